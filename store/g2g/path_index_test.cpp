// The index at a commit's paths, against git: a commit staged and checked
// out through it leaves the index as git sees a whole one, whatever else the
// index holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/io.h"
#include "gitengine/plumbing/format/index/decoder.h"
#include "store/g2g/g2g.h"
#include "store/g2g/internal/test_repo.h"
#include "testutil/testutil.h"

namespace store::g2g {
namespace {

std::string Trim(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The names of the directories whose trees the index file caches.
std::vector<std::string> CachedTrees(const std::filesystem::path& repo) {
  auto file = base::File::Open(repo / ".git/index");
  EXPECT_TRUE(file.has_value());
  gitengine::plumbing::format::index::Index index;
  auto decoder = gitengine::plumbing::format::index::NewDecoder(*file);
  EXPECT_TRUE(decoder.Decode(index).ok());
  std::vector<std::string> dirs;
  if (index.Cache) {
    for (const auto& entry : index.Cache->Entries) dirs.push_back(entry.Path);
  }
  return dirs;
}

// The document folder edited every way (`added` a new file in it),
// committed with a meta file through the index at doc and meta, then the
// index moved to the new head; with `failed`, the move's failure is put there
// instead of failing the test.
void CommitDocument(testutil::TempRepo& git, const std::string& added = "doc/new", std::string* failed = nullptr) {
  auto repo = testing::Open(git.path());
  auto one = *repo->GetCommit(Trim(git.Git("git rev-parse HEAD")));
  git.Git("printf edited > doc/edit && rm doc/gone && printf n > " + added);
  auto index = repo->IndexAt({"doc", "meta"});
  ASSERT_TRUE(index.has_value()) << index.error().Message();
  ASSERT_TRUE((*index)->AddPath("doc/edit").ok());
  ASSERT_TRUE((*index)->AddPath(added).ok());
  ASSERT_TRUE((*index)->RemovePath("doc/gone").ok());
  auto staged = (*index)->TreeWithPaths(one->Tree(), {"doc/edit", added, "doc/gone"});
  ASSERT_TRUE(staged.has_value()) << staged.error().Message();
  auto builder = (*staged)->TreeBuilder();
  ASSERT_TRUE(builder->WriteBlob("meta", "m").ok());
  auto tree = builder->Tree();
  ASSERT_TRUE(tree.has_value());
  auto two = repo->CreateCommit("refs/heads/main", testing::Signature(), "two", *tree, {one->SHA()});
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  auto checked_out = repo->CheckoutPathsFrom("main", one->Tree(), {"meta"});
  if (failed != nullptr) {
    *failed = checked_out.Message();
    return;
  }
  ASSERT_TRUE(checked_out.ok()) << checked_out.Message();
}

TEST(PathIndex, ACommitAtPathsLeavesTheIndexAsGitSeesIt) {
  struct Case {
    std::string name;
    std::string setup;   // git commands before the commit
    std::string staged;  // git diff --cached --name-only HEAD after it
    std::string status;  // git status --porcelain after it
  };
  const Case kCases[] = {
      {"nothing else", "true", "", ""},
      {"a file staged elsewhere", "printf o2 > other/o && git add other/o", "other/o\n", "M  other/o\n"},
      {"a file to be added elsewhere (extended flags)", "printf n > other/n && git add -N other/n", "",
       " A other/n\n"},
      // A file changed within the second the index was written, to its
      // recorded size and time: only a look at its content tells.
      {"a change the stat data do not show",
       "git config core.trustctime false && printf R > other/r && touch -d @1700000000 other/r && git add other/r && "
       "printf S > other/r && touch -d @1700000000 other/r .git/index",
       "other/r\n", "AM other/r\n"},
      {"cached trees", "git read-tree HEAD && git update-index --refresh -q", "", ""},
      {"an index of version 4", "git update-index --index-version 4", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempRepo git;
    git.Git(
        "mkdir -p doc other && printf 1 > doc/edit && printf 2 > doc/gone && printf 3 > doc/same && "
        "printf o > other/o && printf k > keep && printf m0 > meta && "
        "git add doc other/o keep meta && git commit -qm one");
    git.Git(c.setup);
    CommitDocument(git);
    EXPECT_EQ(git.Git("git diff --cached --name-only HEAD"), c.staged);
    EXPECT_EQ(git.Git("git status --porcelain"), c.status);
    EXPECT_EQ(testutil::ReadFileOrDie(git.path() / "meta"), "m");
    EXPECT_EQ(git.Git("git ls-files -s doc | awk '{print $1, $2, $4}'"),
              git.Git("git ls-tree -r HEAD doc | awk '{print $1, $3, $4}'"));
    testutil::MustRun("git fsck --strict --no-progress 2>&1", git.path());
  }
}

// An index of a thousand entries or more around the document's: those that the
// commit does not change stay as they were, byte for byte, wherever they
// lie, and the file's sum is the one git takes.
TEST(PathIndex, TheEntriesAroundTheDocumentStayAsTheyWere) {
  struct Case {
    std::string name;
    std::string many;   // the folder of the many files
    int files;
    std::string setup;  // git commands before the commit
    std::string added;  // to the document
  };
  const Case kCases[] = {
      {"before the document", "a", 3000, "true", "doc/new"},
      {"fewer before the document", "a", 1000, "true", "doc/new"},
      {"after the document", "z", 3000, "true", "doc/new"},
      // Its entry's size is cleared; the entries before it stay.
      {"a racy entry among those before", "a", 3000,
       "printf R > a/racy && touch -d @1700000000 a/racy && git add a/racy && git commit -qm racy && "
       "touch -d @1700000000 .git/index",
       "doc/new"},
      {"a new entry first in the document", "a", 3000, "true", "doc/0"},
      // Over a megabyte, summed on a thread while its entries are read.
      {"a large index", "a", 10000, "true", "doc/new"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempRepo git;
    git.Git("mkdir -p doc " + c.many + " && (cd " + c.many +
            " && seq -f 'file-%g-of-the-many-around-the-document' " + std::to_string(c.files) + " | xargs touch) && printf 1 > doc/edit && "
            "printf 2 > doc/gone && printf m0 > meta && git add -A && git commit -qm one");
    git.Git(c.setup);
    const std::string around =
        "git ls-files --stage --debug " + c.many + " | awk '/\\/racy$/ { skip = 6 } skip { skip--; next } 1'";
    const std::string before = git.Git(around);
    CommitDocument(git, c.added);
    // Before any git command that may write the index again: fsck checks
    // the file's sum, which a read for status does not.
    testutil::MustRun("git fsck --strict --no-progress 2>&1", git.path());
    EXPECT_EQ(git.Git(around), before);
    EXPECT_EQ(git.Git("git ls-files -s doc | awk '{print $1, $2, $4}'"),
              git.Git("git ls-tree -r HEAD doc | awk '{print $1, $3, $4}'"));
    EXPECT_EQ(git.Git("git status --porcelain"), "");
  }
}

// An index whose sum does not match its bytes, small or large enough to be
// summed on a thread, is told before any tree is built from it, and neither
// it nor the branch is written.
TEST(PathIndex, ACorruptIndexIsToldBeforeATreeIsBuilt) {
  for (const int files : {10, 10000}) {
    SCOPED_TRACE(files);
    testutil::TempRepo git;
    git.Git("mkdir -p doc a && (cd a && seq -f 'file-%g-of-the-many-around-the-document' " + std::to_string(files) +
            " | xargs touch) && printf 1 > doc/edit && git add -A && git commit -qm one");
    // One byte of the stat data of an entry far from the document's.
    const std::filesystem::path file = git.path() / ".git/index";
    std::string bytes = testutil::ReadFileOrDie(file);
    const size_t name = bytes.find("a/file-" + std::to_string(files / 2) + "-of");
    ASSERT_NE(name, std::string::npos);
    bytes[name - 62] ^= 1;
    ASSERT_FALSE(base::WriteFile(file, bytes));
    const std::string head = git.Git("git rev-parse HEAD");
    auto repo = testing::Open(git.path());
    auto one = *repo->GetCommit(Trim(head));
    git.Git("printf edited > doc/edit");
    auto index = repo->IndexAt({"doc"});
    base::Error err = index ? base::Error() : index.error();
    if (!err) {
      ASSERT_TRUE((*index)->AddPath("doc/edit").ok());
      auto staged = (*index)->TreeWithPaths(one->Tree(), {"doc/edit"});
      ASSERT_FALSE(staged.has_value());
      err = staged.error();
      EXPECT_EQ((*index)->Write().Message(), err.Message());
    }
    EXPECT_EQ(err.Message(), "the index file is corrupt");
    EXPECT_EQ(testutil::ReadFileOrDie(file), bytes);
    EXPECT_EQ(git.Git("git rev-parse HEAD"), head);
  }
}

// The rewrite goes over the file the one before replaced, kept beside the
// index, only where that file is linked nowhere else; the file it replaces
// is kept in turn. A lock held stops it before anything is written.
TEST(PathIndex, TheRewriteGoesOverTheFileReplacedBefore) {
  struct Case {
    std::string name;
    std::string setup;  // shell commands in .git before the commit
    std::string fails;  // the start of the move's failure, if it fails
  };
  const Case kCases[] = {
      {"none kept", "true", ""},
      {"one larger than the new file", "head -c 100000 /dev/urandom > index.spare", ""},
      // As a command killed after keeping it and before its rename leaves it.
      {"the index itself", "ln index index.spare", ""},
      {"one linked elsewhere", "head -c 1000 /dev/urandom > index.spare && ln index.spare elsewhere", ""},
      {"a lock held", "head -c 1000 /dev/urandom > index.spare && printf held > index.lock", "lock "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempRepo git;
    git.Git("mkdir -p doc a && (cd a && seq -f 'file-%g' 300 | xargs touch) && printf 1 > doc/edit && "
            "printf 2 > doc/gone && printf m0 > meta && git add -A && git commit -qm one");
    git.Git("cd .git && " + c.setup);
    const std::filesystem::path dir = git.path() / ".git";
    const std::string index = testutil::ReadFileOrDie(dir / "index");
    auto bytes_of = [&](const char* name) {
      return std::filesystem::exists(dir / name) ? testutil::ReadFileOrDie(dir / name) : std::string();
    };
    const std::string spare = bytes_of("index.spare");
    const std::string elsewhere = bytes_of("elsewhere");
    std::string failed;
    CommitDocument(git, "doc/new", &failed);
    EXPECT_EQ(failed.substr(0, c.fails.size()), c.fails) << failed;
    if (!c.fails.empty()) {
      EXPECT_TRUE(testutil::ReadFileOrDie(dir / "index") == index);
      EXPECT_TRUE(testutil::ReadFileOrDie(dir / "index.spare") == spare);
      EXPECT_EQ(testutil::ReadFileOrDie(dir / "index.lock"), "held");
      continue;
    }
    testutil::MustRun("git fsck --strict --no-progress 2>&1", git.path());
    EXPECT_EQ(git.Git("git status --porcelain"), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "index.lock"));
    EXPECT_TRUE(testutil::ReadFileOrDie(dir / "index.spare") == index);
    EXPECT_FALSE(std::filesystem::equivalent(dir / "index", dir / "index.spare"));
    if (!elsewhere.empty()) {
      EXPECT_TRUE(testutil::ReadFileOrDie(dir / "elsewhere") == elsewhere);
    }
  }
}

// git's own commit after the index was moved uses the cached trees: those of
// the folders that changed must be gone, the others kept.
TEST(PathIndex, TheCachedTreesOfChangedFoldersGo) {
  testutil::TempRepo git;
  git.Git(
      "mkdir -p doc other/deep && printf 1 > doc/edit && printf 2 > doc/gone && printf o > other/deep/o && "
      "printf m0 > meta && git add -A && git commit -qm one && git read-tree HEAD");
  ASSERT_EQ(CachedTrees(git.path()), (std::vector<std::string>{"", "doc", "other", "deep"}));
  CommitDocument(git);
  EXPECT_EQ(CachedTrees(git.path()), (std::vector<std::string>{"other", "deep"}));
  EXPECT_EQ(Trim(git.Git("git write-tree")), Trim(git.Git("git rev-parse HEAD^{tree}")));
}

// What is staged at the paths and not written counts for the whole index,
// until it is dropped by reading the file again.
TEST(PathIndex, StagedAtPathsReachesTheWholeIndexUntilRead) {
  for (const bool reread : {false, true}) {
    SCOPED_TRACE(reread ? "read again" : "kept");
    testutil::TempRepo git;
    git.Git("mkdir doc && printf 1 > doc/a && printf k > keep && git add -A && git commit -qm one");
    auto repo = testing::Open(git.path());
    git.Git("printf 2 > doc/a");
    auto at = repo->IndexAt({"doc"});
    ASSERT_TRUE(at.has_value()) << at.error().Message();
    ASSERT_TRUE((*at)->AddPath("doc/a").ok());
    if (reread) {
      ASSERT_TRUE((*at)->Reread().ok());
    }
    auto whole = repo->Index();
    ASSERT_TRUE(whole.has_value());
    ASSERT_TRUE((*whole)->Write().ok());
    EXPECT_EQ(git.Git("git diff --cached --name-only"), reread ? "" : "doc/a\n");
    EXPECT_EQ(git.Git("git ls-files"), "doc/a\nkeep\n");
  }
}

}  // namespace
}  // namespace store::g2g
