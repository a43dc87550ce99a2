/*
 * Runs the cache functions against real temporary folders and then looks at the files left on
 * disk. Each test builds its own store, so none depends on another's leftovers. Besides the plain
 * results, the tests pin down two rules that callers lean on: an unsafe name is refused before
 * anything is removed, and trimming goes by age until the sum is strictly below the limit.
 */
#include "foundation/cache/cache.h"

#include <gtest/gtest.h>

#include "foundation/fileutil/path_segment.h"
#include "testutil/testutil.h"

namespace foundation::cache {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kProject = "0b9c1b6e-3f5a-4c9e-9d3a-2f1e7c6b5a49";

TEST(Cache, WriteThenRead) {
  testutil::TempDir store;
  ASSERT_FALSE(Write(store.path(), kProject, "changesets-v16", "main-abc", "{\"a\":1}"));
  auto back = Read(store.path(), kProject, "changesets-v16", "main-abc");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "{\"a\":1}");
  EXPECT_TRUE(fs::is_regular_file(store / "DerivedData" / kProject / "changesets-v16/main-abc"));
  // A missing blob is a failure for both Read and Map, unlike ReadIfPresent.
  EXPECT_FALSE(Read(store.path(), kProject, "changesets-v16", "never"));
  EXPECT_FALSE(Map(store.path(), kProject, "changesets-v16", "never"));

  // Each row spoils one part: the project, the kind, the key, then the project again by leaving it
  // empty. All three calls must report the same error, since they share BlobFolder.
  for (auto [project, kind, key] : std::vector<std::array<std::string_view, 3>>{
           {"..", "k", "x"}, {kProject, "../..", "x"}, {kProject, "k", "a/b"}, {"", "k", "x"}}) {
    EXPECT_TRUE(base::Is(Write(store.path(), project, kind, key, "x"), fileutil::ErrUnsafePathSegment));
    EXPECT_TRUE(base::Is(Read(store.path(), project, kind, key).error(), fileutil::ErrUnsafePathSegment));
    EXPECT_TRUE(base::Is(Map(store.path(), project, kind, key).error(), fileutil::ErrUnsafePathSegment));
  }
}

// A mapped blob keeps the bytes it was mapped from when a writer replaces it.
TEST(Cache, MapKeepsItsBytesWhenReplaced) {
  testutil::TempDir store;
  ASSERT_FALSE(Write(store.path(), kProject, "files-v2", "abc", "{\"old\":1}"));
  auto mapped = Map(store.path(), kProject, "files-v2", "abc");
  ASSERT_TRUE(mapped);
  // The new text is one byte longer than the old, so a mapping that followed the replacement would
  // differ in content and would not fit its old size.
  ASSERT_FALSE(Write(store.path(), kProject, "files-v2", "abc", "{\"new\":22}"));
  auto text = [](const base::MappedFile& m) {
    return std::string(reinterpret_cast<const char*>(m.Bytes().data()), m.Bytes().size());
  };
  EXPECT_EQ(text(*mapped), "{\"old\":1}");
  auto again = Map(store.path(), kProject, "files-v2", "abc");
  ASSERT_TRUE(again);
  EXPECT_EQ(text(*again), "{\"new\":22}");
}

// Three previews of 400 bytes, A oldest, plus files that never count.
void MakePreviews(const fs::path& store) {
  const fs::path previews = store / "DerivedData" / kProject / "previews";
  // Ages are set explicitly, since files written this quickly could share a time stamp. A becomes
  // 3 hours old, B 2 and C 1.
  auto now = fs::file_time_type::clock::now();
  int age = 3;
  for (std::string_view name : {"ab/cdef/A.png", "ab/cdef/B.png", "12/3456/C.png"}) {
    testutil::WriteFileOrDie(previews / name, std::string(400, 'p'));
    fs::last_write_time(previews / name, now - std::chrono::hours(age--));
  }
  // Oldest and largest of all: if it were counted, the sum would be 6200 instead of 1200 and this
  // file would be the first to go.
  testutil::WriteFileOrDie(previews / "_wip/old.png", std::string(5000, 'w'));
  fs::last_write_time(previews / "_wip/old.png", now - std::chrono::hours(100));
  testutil::WriteFileOrDie(previews / "ab/cdef/notes.txt", std::string(5000, 't'));
}

TEST(Cache, TrimsOldestPreviews) {
  struct Case {
    int64_t limit;
    std::vector<std::string> kept;
  };
  // The countable sum is 1200. Limit 1000 removes A and stops at 800; limit 700 also removes B and
  // stops at 400. Limit 1200 still removes A, because 1200 is not below 1200. With limit 0 the sum
  // can never fall below it, so the loop runs until no preview is left.
  const Case kCases[] = {
      {1000, {"B.png", "C.png"}},
      {700, {"C.png"}},
      {2000, {"A.png", "B.png", "C.png"}},
      {1200, {"B.png", "C.png"}},  // equal to the sum: not below it
      {0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.limit);
    testutil::TempDir store;
    MakePreviews(store.path());
    EXPECT_FALSE(GCPreviewsCache(store.path(), c.limit));
    std::vector<std::string> kept;
    for (const auto& entry : fs::recursive_directory_iterator(store / "DerivedData")) {
      std::string name = entry.path().filename().string();
      // Five characters fit "A.png" but not "old.png", which keeps the "_wip" file out of the
      // comparison.
      if (name.size() == 5 && name.ends_with(".png")) kept.push_back(name);
    }
    // Directory iteration has no fixed order, so the names are sorted before comparing.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept);
    EXPECT_TRUE(fs::exists(store / "DerivedData" / kProject / "previews/_wip/old.png"));
    EXPECT_TRUE(fs::exists(store / "DerivedData" / kProject / "previews/ab/cdef/notes.txt"));
  }
  // The folder does not open, so the total stays 0, which is below 1, and the call returns
  // success.
  EXPECT_FALSE(GCPreviewsCache("/nonexistent/store", 1)) << "never fails";
}

TEST(Cache, ClearsCommitPreviewsAndEmptyParents) {
  testutil::TempDir store;
  const fs::path previews = store / "DerivedData" / kProject / "previews";
  // Two commits under "ab" and two under "cd": clearing both of the first pair and one of the
  // second shows a parent that empties and one that does not.
  for (std::string_view sha : {"ab111", "ab222", "cd333", "cd444"}) {
    testutil::WriteFileOrDie(previews / sha.substr(0, 2) / sha.substr(2) / "p.png", "x");
  }
  ASSERT_FALSE(ClearPreviewsForCommits(store.path(), kProject, {"ab111", "ab222", "cd333"}));
  EXPECT_FALSE(fs::exists(previews / "ab")) << "emptied, so removed";
  EXPECT_FALSE(fs::exists(previews / "cd/333"));
  EXPECT_TRUE(fs::exists(previews / "cd/444/p.png")) << "a parent with other commits stays";

  // The valid "cd444" stands before the bad SHA, so removing while checking would already have
  // deleted it. "ab" and "a" leave nothing after the two-character folder; the other two contain a
  // slash.
  for (std::string_view bad : {"ab", "a", "../x", "ab/.."}) {
    EXPECT_TRUE(base::Is(ClearPreviewsForCommits(store.path(), kProject, {"cd444", std::string(bad)}),
                         fileutil::ErrUnsafePathSegment))
        << bad;
  }
  EXPECT_TRUE(fs::exists(previews / "cd/444/p.png")) << "nothing removed on refusal";
}

TEST(Cache, RemovesProjectsAndBranchEdits) {
  testutil::TempDir store;
  // Removing folders that do not exist counts as success, so the call can be repeated.
  EXPECT_FALSE(RemoveProject(store.path(), kProject, {"f1"})) << "nothing there to remove";

  const fs::path derived = store / "DerivedData" / kProject;
  const fs::path edits = store / "Documents/com.bohemiancoding.sketch3/Edits";
  const fs::path beta = store / "Documents/com.bohemiancoding.sketch3.beta/Edits";
  // "f1" has two branches and a beta copy, "f2" is a file that no call names, and "assets" is a
  // kind RemoveProject does not list. These are what the later checks expect to survive or vanish.
  for (const fs::path& p : {derived / "previews/ab/cd/p.png", derived / "previews/_wip/w.png",
                            derived / "changesets/c", derived / "assets/a.png", edits / ".fileCache" / kProject / "x",
                            beta / ".fileCache" / kProject / "x", edits / "f1/main/doc.sketch",
                            edits / "f1/dev/doc.sketch", beta / "f1/dev/doc.sketch", edits / "f2/dev/doc.sketch"}) {
    testutil::WriteFileOrDie(p, "x");
  }
  ASSERT_FALSE(RemoveUncommittedPreviews(store.path(), kProject));
  EXPECT_FALSE(fs::exists(derived / "previews/_wip"));
  EXPECT_TRUE(fs::exists(derived / "previews/ab/cd/p.png"));

  // Only "dev" of "f1" goes, in both the release and beta folders; its "main" branch and the "dev"
  // branch of "f2" stay.
  ASSERT_FALSE(ClearBranchEdits(store.path(), kProject, "dev", {"f1"}));
  EXPECT_FALSE(fs::exists(edits / "f1/dev"));
  EXPECT_FALSE(fs::exists(beta / "f1/dev"));
  EXPECT_TRUE(fs::exists(edits / "f1/main/doc.sketch"));
  EXPECT_TRUE(fs::exists(edits / "f2/dev/doc.sketch"));

  EXPECT_TRUE(base::Is(ClearBranchEdits(store.path(), kProject, "..", {"f1"}), fileutil::ErrUnsafePathSegment));
  // The good id comes first here too, so the later check on "f1/main" proves that the whole list
  // is examined before removal starts.
  EXPECT_TRUE(base::Is(RemoveProject(store.path(), kProject, {"f1", "."}), fileutil::ErrUnsafePathSegment));
  EXPECT_TRUE(base::Is(RemoveProject(store.path(), "", {}), fileutil::ErrUnsafePathSegment));
  EXPECT_TRUE(fs::exists(edits / "f1/main/doc.sketch")) << "a refused call removes nothing";
  EXPECT_TRUE(fs::exists(derived / "changesets/c"));

  // No branch is given, so the folder of "f1" goes whole, including the "main" copy that
  // ClearBranchEdits had left.
  ASSERT_FALSE(RemoveProject(store.path(), kProject, {"f1"}));
  EXPECT_FALSE(fs::exists(derived / "previews"));
  EXPECT_FALSE(fs::exists(derived / "changesets"));
  EXPECT_FALSE(fs::exists(edits / ".fileCache" / kProject));
  EXPECT_FALSE(fs::exists(beta / ".fileCache" / kProject));
  EXPECT_FALSE(fs::exists(edits / "f1"));
  EXPECT_TRUE(fs::exists(derived / "assets/a.png")) << "other subsystems' folders stay";
  EXPECT_TRUE(fs::exists(edits / "f2/dev/doc.sketch"));

  // A folder that cannot be removed: a file in the way of the path's parent.
  testutil::WriteFileOrDie(store / "blocked/DerivedData", "not a folder");
  // The previews folder is first in the removal list, so its description is the one in the
  // message.
  base::Error err = RemoveProject(store / "blocked", kProject, {});
  EXPECT_EQ(err.Message(), "Error removing previews cache cache for project " + std::string(kProject));
}

}  // namespace
}  // namespace foundation::cache
