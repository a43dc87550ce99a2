/*
 * Checks removing, renaming and replacing stored files in a real git repository, along with the
 * deletion of editing copies and cached exports. The tests store corpus files as commits, resolve
 * a descriptor for a branch or SHA, call the service, and then ask git what changed. What they
 * guard above all is that a commit touches nothing beyond its own file and library record, and
 * that a refusal leaves HEAD where it was. A descriptor is resolved after the commits it should
 * see, since it stands for one state of the branch.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/fixture_test.h"
#include "zub/commit.h"

namespace desktopapi::files::testing {
namespace {

class FilesRemoveTest : public FilesTest {
 protected:
  // Records `id` as a library in project.json and commits it.
  void MakeLibrary(const std::string& id, const std::string& name) {
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // git adds the file. It overwrites project.json, leaving this library as the only one.
    std::ofstream(fs::path(repo_) / "project.json")
        << R"({"libraries":{")" << id << R"(":{"fileId":")" << id << R"(","name":")" << name
        << R"(","type":"sketch"}}})";
    Git("git add project.json && git commit -qm library");
  }
  std::string Status() { return Git("git status --porcelain"); }
};

// One operation with the commit it should make. A bar in the diff separates lines, so
// "M\t<F>/info|M\tproject.json" stands for two changed entries.
struct ChangeCase {
  std::string op;
  bool library;
  std::string type;
  std::string message;
  std::string diff;  // name-status lines, "<F>" standing for the file's folder
};

// Remove and rename run through the same checks, each once for a plain file and once for a
// library. Only the library cases may touch project.json.
TEST_F(FilesRemoveTest, CommitsOnlyTheFileAndItsLibraryRecord) {
  const std::vector<ChangeCase> cases = {
      {"remove", false, "FILE_DELETED", "Deleted “Icons”", "D\t<F>/"},
      {"remove", true, "FILE_DELETED", "Deleted “Icons”", "D\t<F>/|M\tproject.json"},
      {"rename", false, "FILE_RENAMED", "Renamed “Icons” to “Glyphs”", "M\t<F>/info"},
      {"rename", true, "FILE_RENAMED", "Renamed “Icons” to “Glyphs”", "M\t<F>/info|M\tproject.json"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.op + (c.library ? " library" : ""));
    const std::string id = StoreCorpusFile("sketch/Geranium--icon.sketch", "Icons");
    // A second file that no case names, so a commit that reached beyond its target would show up
    // in the diff.
    StoreCorpusFile("xd/CollinsDictionary--prototype.xd", "Other");
    if (c.library) MakeLibrary(id, "Icons");
    auto d = Resolve("HEAD");
    ASSERT_TRUE(d);
    auto commit = c.op == "remove" ? svc_->Remove(bg_, *d, id) : svc_->Rename(bg_, *d, id, "Glyphs");
    ASSERT_TRUE(commit.has_value()) << commit.error().Message();
    // The returned commit is the final one at the head of the branch, not the one first created
    // and then finalized.
    EXPECT_EQ(Trimmed("git rev-parse HEAD"), (*commit)->SHA());
    EXPECT_EQ(Trimmed("git cat-file -p HEAD:commit.json"),
              R"({"type":")" + c.type + R"(","fileIds":[")" + id + R"("]})");
    EXPECT_EQ(Trimmed("git log -1 --format=%B HEAD"), c.message);
    std::string want = c.diff;
    // Ends because the replacement text does not contain the marker it searches for.
    for (size_t at; (at = want.find("<F>")) != std::string::npos;) want.replace(at, 3, id + ".varnel");
    for (size_t at; (at = want.find('|')) != std::string::npos;) want[at] = '\n';
    // Beside the commit record; a removed folder's entries as one line.
    const std::string diff = Trimmed("git diff-tree -r --name-status HEAD^ HEAD | grep -v 'commit.json$' | sed " +
                                     std::string(c.op == "remove" ? "'s#/.*#/#'" : "''") + " | uniq");
    EXPECT_EQ(diff, want);
    if (c.library) {
      const std::string meta = Git("git show HEAD:project.json");
      // A removal has to take the id out of the library list, while a rename keeps the id and
      // changes the name beside it.
      EXPECT_EQ(meta.find(id) == std::string::npos, c.op == "remove") << meta;
      if (c.op == "rename") EXPECT_NE(meta.find(R"("name":"Glyphs")"), std::string::npos) << meta;
    }
    // An empty status shows that the working folder was brought in line with the new commit,
    // including a folder that had to vanish.
    EXPECT_EQ(Status(), "");
    EXPECT_EQ(fs::exists(fs::path(repo_) / (id + ".varnel")), c.op == "rename");
    // The trees are written by the service itself, so git is asked to confirm that the objects are
    // well formed.
    testutil::MustRun("git fsck --no-progress 2>&1", repo_);
    // Empties the repository for the next case, which stores the same corpus files again.
    Git("git rm -rq --ignore-unmatch . && git commit -qm clear --allow-empty");
  }
}

// Asking for the name the file already has is refused with an error instead of making a commit
// that changes nothing.
TEST_F(FilesRemoveTest, RenameToTheSameNameWritesNothing) {
  const std::string id = StoreCorpusFile("sketch/Geranium--icon.sketch", "Icons");
  const std::string head = Trimmed("git rev-parse HEAD");
  auto d = Resolve("HEAD");
  ASSERT_TRUE(d);
  auto commit = svc_->Rename(bg_, *d, id, "Icons");
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().Message(), "new filename is same as original file name");
  EXPECT_EQ(Trimmed("git rev-parse HEAD"), head);
}

TEST_F(FilesRemoveTest, AnOlderCommitIsRefusedAndHeadStays) {
  const std::string id = StoreCorpusFile("sketch/Geranium--icon.sketch", "Icons");
  const std::string older = Trimmed("git rev-parse HEAD");
  // Moves the branch on by one commit, so the SHA kept above is no longer its head.
  StoreCorpusFile("xd/CollinsDictionary--prototype.xd", "Later");
  const std::string head = Trimmed("git rev-parse HEAD");
  auto d = Resolve(older);
  ASSERT_TRUE(d);
  for (const std::string op : {"remove", "rename"}) {
    SCOPED_TRACE(op);
    auto commit = op == "remove" ? svc_->Remove(bg_, *d, id) : svc_->Rename(bg_, *d, id, "Glyphs");
    ASSERT_FALSE(commit.has_value());
    const auto* invalid = base::As<apiutil::ValidationError>(commit.error());
    ASSERT_NE(invalid, nullptr) << commit.error().Message();
    // The error names the field at fault, which sets this refusal apart from one about the branch
    // or the file.
    EXPECT_EQ(invalid->Field, "sha");
    EXPECT_EQ(Trimmed("git rev-parse HEAD"), head);
  }
}

// The same dirty working folder is met by each operation twice, from the current branch and from
// another. Removals are stopped only on the current branch, a rename on both.
TEST_F(FilesRemoveTest, UncommittedChangesStopTheOperationsAsTheirModesSay) {
  const std::string id = StoreCorpusFile("sketch/Geranium--icon.sketch", "Icons");
  auto project = store_->GetProject(project_id_);
  ASSERT_TRUE(project.has_value());
  auto master = (*project)->GetBranch("master");
  ASSERT_TRUE(master.has_value());
  auto made = (*project)->CreateBranch(**master, "Other", "");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const std::string other_id = (*made)->ID;
  // Overwrites a tracked file without committing it, which is the change that the guard has to
  // find.
  std::ofstream(fs::path(repo_) / (id + ".varnel") / "info") << "changed";
  const std::string head = Trimmed("git rev-parse HEAD");

  auto current = Resolve("HEAD");
  ASSERT_TRUE(current);
  auto removed = svc_->Remove(bg_, *current, id);
  ASSERT_FALSE(removed.has_value());
  const auto* held = base::As<apiutil::UncommittedChangesError>(removed.error());
  ASSERT_NE(held, nullptr) << removed.error().Message();
  // The error carries the branch that holds the changes, so a caller can point to it.
  EXPECT_EQ(held->BranchID, "master");
  auto* refused = base::As<apiutil::UncommittedChangesError>(svc_->RemoveEditingFile(bg_, *current, id));
  EXPECT_NE(refused, nullptr);
  EXPECT_NE(base::As<apiutil::UncommittedChangesError>(svc_->RemoveCacheFile(bg_, *current, id)), nullptr);

  // Not the current branch: the removals go on, a rename does not.
  auto other = Resolve("HEAD", other_id);
  ASSERT_TRUE(other);
  EXPECT_FALSE(svc_->RemoveEditingFile(bg_, *other, id));
  EXPECT_FALSE(svc_->RemoveCacheFile(bg_, *other, id));
  auto renamed = svc_->Rename(bg_, *other, id, "Glyphs");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_NE(base::As<apiutil::UncommittedChangesError>(renamed.error()), nullptr) << renamed.error().Message();
  EXPECT_EQ(Trimmed("git rev-parse HEAD"), head);
  auto removed_there = svc_->Remove(bg_, *other, id);
  ASSERT_TRUE(removed_there.has_value()) << removed_there.error().Message();
  // The removal went to the other branch, so the checked-out HEAD stays while that branch's own
  // ref moves to the new commit.
  EXPECT_EQ(Trimmed("git rev-parse HEAD"), head);
  EXPECT_EQ(Trimmed("git rev-parse " + other_id), (*removed_there)->SHA());
  // The edit made at the start is still there and still uncommitted. The status code begins with a
  // space, so the output is compared untrimmed.
  EXPECT_EQ(Git("git status --porcelain"), " M " + id + ".varnel/info\n");
}

TEST_F(FilesRemoveTest, EditingCopyAndCacheRemovalDeleteTheirFolders) {
  const std::string id = StoreCorpusFile("sketch/Geranium--icon.sketch", "Icons");
  auto d = Resolve("HEAD");
  ASSERT_TRUE(d);
  // Nothing to delete yet.
  EXPECT_FALSE(svc_->RemoveEditingFile(bg_, *d, id));
  EXPECT_FALSE(svc_->RemoveCacheFile(bg_, *d, id));
  auto file = d->File(bg_, id);
  ASSERT_TRUE(file.has_value());
  const std::string dir = *d->editingFileDir(**file);
  const std::string cache = *d->cacheFilePath(**file);
  fs::create_directories(dir);
  std::ofstream(fs::path(dir) / "Icons.sketch") << "copy";
  // The cache path names a file, so its parent folder is made here, whereas the editing path above
  // is itself a folder.
  fs::create_directories(fs::path(cache).parent_path());
  std::ofstream(cache) << "cached";
  EXPECT_FALSE(svc_->RemoveEditingFile(bg_, *d, id));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(svc_->RemoveCacheFile(bg_, *d, id));
  EXPECT_FALSE(fs::exists(cache));
}

using FilesRemoveReplaceTest = FilesRemoveTest;

// Replacing swaps the content but keeps id and name, so references to the file still hold. It runs
// on the current branch first and then on one that is not checked out.
TEST_F(FilesRemoveReplaceTest, TheNewContentKeepsTheFilesIdentityOnItsBranch) {
  const std::string id = StoreCorpusFile("xd/Lumo--design.xd", "Kept");
  StoreCorpusFile("sketch/Geranium--icon.sketch", "Other");
  auto project = store_->GetProject(project_id_);
  ASSERT_TRUE(project.has_value());
  auto master = (*project)->GetBranch("master");
  ASSERT_TRUE(master.has_value());
  auto feature = (*project)->CreateBranch(**master, "Feature", "");
  ASSERT_TRUE(feature.has_value());
  const std::string source = (testutil::SharedDir() / "corpus/xd/CollinsDictionary--prototype.xd").string();
  // Taken before the calls and compared at the end, to show that the source file is read and not
  // moved or altered.
  const std::string sum = testutil::MustRun("sha256sum '" + source + "'");

  for (const std::string branch : {std::string("master"), (*feature)->ID}) {
    SCOPED_TRACE(branch);
    auto d = Resolve("WorkingCopySHA", branch);
    ASSERT_TRUE(d);
    auto replaced = svc_->Replace(bg_, *d, id, source);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().Message();
    const auto& [commit, file] = *replaced;
    EXPECT_EQ(file->ID(), id);
    EXPECT_EQ(file->Name(), "Kept");
    // For the feature branch this means that Replace also switched the checkout, since master was
    // current until then.
    EXPECT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/" + branch);
    EXPECT_EQ(Trimmed("git rev-parse HEAD"), commit->SHA());
    EXPECT_EQ(Trimmed("git cat-file -p HEAD:commit.json"), R"({"type":"FILE_REPLACED","fileIds":[")" + id + R"("]})");
    EXPECT_EQ(Git("git log -1 --format=%B"), "Replaced file “Kept”\n");
    // Cutting each path at its first slash and removing repeats leaves one line per top-level
    // entry, so any second entry would fail the comparison.
    EXPECT_EQ(Trimmed("git diff-tree -r --name-only HEAD^ HEAD | grep -v '^commit.json$' | sed 's#/.*##' | sort -u"),
              id + ".varnel");
    EXPECT_EQ(Git("git status --porcelain"), "");
  }
  EXPECT_EQ(testutil::MustRun("sha256sum '" + source + "'"), sum);
}

TEST_F(FilesRemoveReplaceTest, RefusalsChangeNothing) {
  const std::string id = StoreCorpusFile("xd/Lumo--design.xd", "Kept");
  const std::string head = Trimmed("git rev-parse HEAD");
  const std::string source = (testutil::SharedDir() / "corpus/xd/CollinsDictionary--prototype.xd").string();
  auto d = Resolve("WorkingCopySHA");
  ASSERT_TRUE(d);
  // An empty source path is refused while the folder is still clean, so this error cannot come
  // from the guard tested next.
  auto unnamed = svc_->Replace(bg_, *d, id, "");
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().Message(), "a file path is required");
  // The file is new and untracked, which shows that the guard does not look at changes to tracked
  // files alone.
  testutil::WriteFileOrDie(fs::path(repo_) / "notes.varnel", "x");
  auto held = svc_->Replace(bg_, *d, id, source);
  ASSERT_FALSE(held.has_value());
  EXPECT_NE(base::As<apiutil::UncommittedChangesError>(held.error()), nullptr) << held.error().Message();
  // Covers both refusals at once, as neither was allowed to add a commit.
  EXPECT_EQ(Trimmed("git rev-parse HEAD"), head);
}

}  // namespace
}  // namespace desktopapi::files::testing
