/*
 * Runs Commit and Create against a real git repository and checks the outcome mostly with git's
 * own commands. Documents are either stored as commits or written to the working tree only, then a
 * descriptor for the working copy is resolved and passed to the service. The checks cover the
 * commit's tree and parent, the index, the working folder and the branch that HEAD names. Refused
 * calls must leave HEAD where it was.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/uuid.h"
#include "desktop-api/apiutil/errors.h"
#include "desktop-api/apiutil/ids.h"
#include "desktop-api/files/internal/fixture_test.h"
#include "desktop-api/files/internal/peers_test.h"
#include "desktop-api/files/internal/upgrade_peer_test.h"
#include "files/fileapi/file.h"
#include "zub/commit.h"

namespace desktopapi::files::testing {
namespace {

class FilesCommitTest : public FilesTest {
 protected:
  // A corpus document stored in the working tree only.
  std::string WriteUncommitted(const std::string& corpus, const std::string& name) {
    const std::string id = base::NewUUID();
    auto read = ::files::registry::NewPathReader(testutil::SharedDir() / "corpus" / corpus)->Read(bg_);
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed read is
    // recorded here and the id is returned with nothing stored under it.
    EXPECT_TRUE(read.has_value()) << read.error().Message();
    if (!read) return id;
    (*read)->SetID(id).SetName(name);
    EXPECT_FALSE(::files::registry::WriteToPath(bg_, *read, fs::path(repo_) / (id + ".varnel"), false));
    return id;
  }
  // Resolve this again after HEAD has moved, as the tests do when they store another document
  // between two calls.
  std::shared_ptr<Descriptor> WorkingCopy(const std::string& branch = "master") {
    return Resolve("WorkingCopySHA", branch);
  }
};

TEST_F(FilesCommitTest, AStarOrNoIdsCommitEveryStoredFileOfTheWorkingCopy) {
  // Commit clears a list that holds just the star, so both spellings take the same path through
  // the working copy's file ids.
  for (const std::vector<std::string>& ids : {std::vector<std::string>{"*"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(ids.empty() ? "none" : "*");
    const std::string kept = StoreCorpusFile("sketch/Geranium--icon.sketch", "Kept");
    const std::string added = WriteUncommitted("xd/Lumo--design.xd", "Added");
    // The folder has the ending of a stored document but starts with a dot. It must not be picked
    // up, and so it is the one untracked entry left in the status below.
    fs::create_directories(fs::path(repo_) / ".hidden.varnel");
    testutil::WriteFileOrDie(fs::path(repo_) / ".hidden.varnel" / "info", "{}");
    auto d = WorkingCopy();
    ASSERT_TRUE(d);
    auto made = svc_->Commit(bg_, *d, "Work of the day", ids, false, "");
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    EXPECT_EQ(made->first->ID, "master");
    EXPECT_EQ(Trimmed("git rev-parse HEAD"), made->second->SHA());
    const std::string tree = Git("git ls-tree --name-only HEAD");
    EXPECT_NE(tree.find(kept + ".varnel\n"), std::string::npos) << tree;
    EXPECT_NE(tree.find(added + ".varnel\n"), std::string::npos) << tree;
    EXPECT_EQ(tree.find(".hidden"), std::string::npos) << tree;
    EXPECT_EQ(Git("git log -1 --format=%B"), "Work of the day\n");
    EXPECT_EQ(Git("git status --porcelain"), "?? .hidden.varnel/\n");
    // Removes the tracked documents and the untracked hidden folder, so the second round does not
    // pass on what the first one left behind.
    Git("git rm -rq . && git clean -fdq && git commit -qm clear");
  }
}

TEST_F(FilesCommitTest, GivenIdsAreCommittedWithOrWithoutTheirEnding) {
  const std::string first = WriteUncommitted("xd/Lumo--design.xd", "First");
  const std::string second = WriteUncommitted("sketch/Geranium--icon.sketch", "Second");
  const std::string left = WriteUncommitted("xd/Lumo--design.xd", "Left");
  auto d = WorkingCopy();
  ASSERT_TRUE(d);
  // One id is bare and one carries the ending. With validation on, Commit has to strip the ending
  // for Validate and put it back for the paths.
  auto made = svc_->Commit(bg_, *d, "Two", {first, second + ".varnel"}, true, "");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  // The ids are random, so their order is unknown until run time and the expected names are
  // sorted. The grep drops other entries of the tree, such as commit.json.
  EXPECT_EQ(Git("git ls-tree --name-only HEAD | grep varnel"),
            Git("printf '%s\\n' " + first + ".varnel " + second + ".varnel | sort"));
  EXPECT_EQ(Git("git status --porcelain"), "?? " + left + ".varnel/\n");
}

// A one-document commit in a project of several: the commit holds the head
// with that document as the working tree has it (as git itself writes the
// tree), the index holds the commit at the committed paths, and every other
// document keeps its staged and unstaged changes.
TEST_F(FilesCommitTest, APathCommitLeavesTheOtherDocumentsStagedAndUnstagedAsTheyWere) {
  const std::string committed = StoreCorpusFile("sketch/Geranium--icon.sketch", "Committed");
  const std::string unstaged = StoreCorpusFile("sketch/Geranium--icon.sketch", "Unstaged");
  const std::string staged = StoreCorpusFile("sketch/Geranium--icon.sketch", "Staged");
  const std::string a = committed + ".varnel/", b = unstaged + ".varnel/", c = staged + ".varnel/";
  // Files of the committed document to change, remove (a folder emptied) and
  // turn into a folder; one of each other document.
  Git("mkdir -p " + a + "extra/gone && echo 1 > " + a + "extra/edit.json && echo 2 > " + a +
      "extra/gone/only.json && echo 3 > " + a + "extra/shape && echo b > " + b + "notes.json && echo c > " + c +
      "notes.json && git add -A && git commit -qm extras");
  const std::string before = Trimmed("git rev-parse HEAD");
  // The old file called shape has to be removed before mkdir can create a folder of that name.
  // Together the steps cover an edit, a removed folder, a file turned into a folder and a new
  // nested folder.
  Git("echo edited > " + a + "extra/edit.json && rm -r " + a + "extra/gone " + a + "extra/shape && mkdir -p " + a +
      "extra/shape " + a + "extra/fresh/deeper && echo in > " + a + "extra/shape/inner.json && echo n > " + a +
      "extra/fresh/deeper/n.json");
  // The staged file changed again to another size: git would take a change
  // within the same clock tick for none.
  Git("echo b2 > " + b + "notes.json && echo c2 > " + c + "notes.json && git add " + c + "notes.json && " +
      "echo c3-unstaged > " + c + "notes.json && echo loose > loose.txt");
  // The untracked loose.txt appears in the status but in neither diff, so all three outputs are
  // needed to see the whole state.
  const std::string others = b + " " + c + " loose.txt";
  const std::string cached_before = Git("git diff --cached -- " + others);
  const std::string work_before = Git("git diff -- " + others);
  const std::string status_before = Git("git status --porcelain -- " + others);
  // Without a staged change, the comparison after the commit would hold trivially, with empty text
  // on both sides.
  ASSERT_NE(cached_before, "");

  auto made = svc_->Commit(bg_, *WorkingCopy(), "One of three", {committed}, false, "");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(Trimmed("git rev-parse HEAD"), made->second->SHA());
  // Just one commit may be added: the parent of the new HEAD is the commit that was there before
  // the call.
  EXPECT_EQ(Trimmed("git rev-parse HEAD^"), before);
  // git's own tree of the head before with the document's folder added from
  // the working tree and the commit's record beside it.
  const std::string want = Trimmed(
      "export GIT_INDEX_FILE=\"$PWD/.git/expected-index\" && git read-tree " + before + " && git add -A -- " + a +
      " && git update-index --add --cacheinfo 100644,$(git rev-parse HEAD:commit.json),commit.json && "
      "git write-tree && rm \"$GIT_INDEX_FILE\"");
  // A tree's hash covers every name, mode and content below it, so this single comparison would
  // reveal a stray or missing entry anywhere in the project.
  EXPECT_EQ(Trimmed("git rev-parse HEAD^{tree}"), want);
  // Nothing of extra/gone may remain, and shape now appears only through the file inside it. Git
  // lists the entries in name order, which the expected text follows.
  EXPECT_EQ(Git("git ls-tree -r --name-only HEAD -- " + a + "extra"),
            a + "extra/edit.json\n" + a + "extra/fresh/deeper/n.json\n" + a + "extra/shape/inner.json\n");
  // The committed paths: the index and the working tree hold the commit.
  EXPECT_EQ(Git("git diff --cached --name-status -- " + a + " commit.json"), "");
  // The status also compares the working tree with the index, which the cached diff above does
  // not.
  EXPECT_EQ(Git("git status --porcelain -- " + a + " commit.json"), "");
  // The other documents, staged and unstaged, as they were.
  EXPECT_EQ(Git("git diff --cached -- " + others), cached_before);
  EXPECT_EQ(Git("git diff -- " + others), work_before);
  EXPECT_EQ(Git("git status --porcelain -- " + others), status_before);
  testutil::MustRun("git fsck --strict --no-progress 2>&1", repo_);
}

TEST_F(FilesCommitTest, RefusalsCommitNothing) {
  const std::string good = WriteUncommitted("xd/Lumo--design.xd", "Good");
  const std::string broken = base::NewUUID();
  fs::create_directories(fs::path(repo_) / (broken + ".varnel"));
  // This is not JSON, so the document fails validation while the good one beside it passes. One
  // bad file is enough to refuse the whole commit.
  testutil::WriteFileOrDie(fs::path(repo_) / (broken + ".varnel") / "info", "not a record");
  Git("git commit -q --allow-empty -m start");
  const std::string head = Trimmed("git rev-parse HEAD");
  auto d = WorkingCopy();
  ASSERT_TRUE(d);

  auto invalid = svc_->Commit(bg_, *d, "m", {good, broken}, true, "");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(base::Is(invalid.error(), ErrInvalidFileData)) << invalid.error().Message();
  // The star means everything only when it is the sole entry. Next to another id it is checked
  // like any id and refused, as is a path that climbs out of the repository.
  for (const std::string& id : {std::string("../outside"), std::string("*")}) {
    SCOPED_TRACE(id);
    auto refused = svc_->Commit(bg_, *d, "m", {good, id}, false, "");
    ASSERT_FALSE(refused.has_value());
    const auto* field = base::As<apiutil::ValidationError>(refused.error());
    ASSERT_NE(field, nullptr) << refused.error().Message();
    EXPECT_EQ(field->Field, "file-id");
  }
  // An id that the project does not hold, beside one it does.
  auto unknown = svc_->Commit(bg_, *d, "m", {good, base::NewUUID()}, false, "");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), apiutil::ErrNoMatchingFile)) << unknown.error().Message();
  EXPECT_EQ(Trimmed("git rev-parse HEAD"), head);

  // A stored file that did not change since (as after a failed save).
  const std::string kept = StoreCorpusFile("sketch/Geranium--icon.sketch", "Kept");
  const std::string stored = Trimmed("git rev-parse HEAD");
  // The descriptor is resolved anew because storing the document moved HEAD after d was made.
  auto unchanged = svc_->Commit(bg_, *WorkingCopy(), "m", {kept}, false, "");
  ASSERT_FALSE(unchanged.has_value());
  const auto* nothing = base::As<apiutil::ValidationError>(unchanged.error());
  ASSERT_NE(nothing, nullptr) << unchanged.error().Message();
  EXPECT_EQ(nothing->Err, ErrNothingToCommit);
  // The plural sets this apart from the field "file-id", which reports a single malformed id.
  EXPECT_EQ(nothing->Field, "file-ids");
  EXPECT_EQ(Trimmed("git rev-parse HEAD"), stored);
}

TEST_F(FilesCommitTest, ANewBranchTakesTheCommitAndTheEditingCopiesGo) {
  const std::string id = StoreCorpusFile("sketch/Geranium--icon.sketch", "Icons");
  const std::string start = Trimmed("git rev-parse HEAD");
  // Changes the stored record without committing it. Otherwise the commit's tree would equal the
  // head's and Commit would answer ErrNothingToCommit before making a branch.
  testutil::MustRun("/usr/bin/python3 -c 'import json; p=\"" + id +
                        ".varnel/info\"; d=json.load(open(p)); d[\"name\"]=\"Changed\"; json.dump(d, open(p, \"w\"))'",
                    repo_);
  auto d = WorkingCopy();
  ASSERT_TRUE(d);
  auto file = d->File(bg_, id);
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  const std::string editing = *d->editingFileDir(**file);
  // Plants an editing copy for Commit to remove. That cleanup belongs to the new-branch path, as a
  // commit on the existing branch returns before reaching it.
  fs::create_directories(editing);
  testutil::WriteFileOrDie(fs::path(editing) / "Icons.sketch", "copy");

  // The last argument is not empty, which is what sends Commit down the new-branch path.
  auto made = svc_->Commit(bg_, *d, "On a branch", {id}, false, "Feature");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const auto& [branch, commit] = *made;
  EXPECT_TRUE(apiutil::IsFileIDValid(branch->ID)) << branch->ID;  // a UUID
  EXPECT_EQ(branch->Name(), "Feature");
  EXPECT_EQ(branch->ParentID(), "master");
  EXPECT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/" + branch->ID);
  EXPECT_EQ(Trimmed("git rev-parse HEAD"), commit->SHA());
  // The old branch must not move: master stays at the starting commit, and that same commit is the
  // parent of the new branch's head.
  EXPECT_EQ(Trimmed("git rev-parse master"), start);
  EXPECT_EQ(Trimmed("git rev-parse HEAD^"), start);
  EXPECT_FALSE(fs::exists(editing));
  // The one changed document went into the commit, so nothing is left over to carry to the new
  // branch.
  EXPECT_EQ(Git("git status --porcelain"), "");
}

// The new branch starts where the checked-out one stands: the other files'
// saved work stays in the working folder, as the new branch's uncommitted
// changes.
TEST_F(FilesCommitTest, ANewBranchKeepsTheOtherFilesSavedWork) {
  const std::string committed = StoreCorpusFile("sketch/Geranium--icon.sketch", "Icons");
  const std::string changed = StoreCorpusFile("sketch/Geranium--icon.sketch", "Changed");
  const std::string added = WriteUncommitted("xd/Lumo--design.xd", "Added");
  // Both documents get the same kind of change, but only the first is named in the commit. The
  // second must come out still modified.
  for (const std::string& id : {committed, changed}) {
    testutil::MustRun("/usr/bin/python3 -c 'import json; p=\"" + id +
                          ".varnel/info\"; d=json.load(open(p)); d[\"name\"]=\"Saved\"; json.dump(d, open(p, \"w\"))'",
                      repo_);
  }
  // Taken before the commit, since this text is later compared with the stored blob to show that
  // the saved content was committed unaltered.
  const std::string info = testutil::ReadFileOrDie(fs::path(repo_) / (committed + ".varnel") / "info");
  const std::string saved = Git("git diff -- " + changed + ".varnel");

  auto made = svc_->Commit(bg_, *WorkingCopy(), "On a branch", {committed}, false, "Feature");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/" + made->first->ID);
  // The blank before the M means the change is in the working tree and not staged, and the
  // question marks show that the added document is still untracked. Neither file's state was
  // altered by the move to the new branch.
  EXPECT_EQ(Git("git status --porcelain"), " M " + changed + ".varnel/info\n?? " + added + ".varnel/\n");
  EXPECT_EQ(Git("git diff -- " + changed + ".varnel"), saved);
  EXPECT_EQ(Git("git show HEAD:" + committed + ".varnel/info"), info);
  // The new branch is one commit ahead, with master left at its start.
  EXPECT_EQ(Trimmed("git rev-parse HEAD^"), Trimmed("git rev-parse master"));
}

using FilesCommitCreateTest = FilesCommitTest;

TEST_F(FilesCommitCreateTest, ASketchFileComesThroughThePlugin) {
  // The peer has to listen before Create runs, because a new Sketch document is sent through the
  // plug-in before it is stored.
  UpgradePeer peer(home_ / ".varnel" / kSketchBundle / "sketch.sock", tmp_ / "sketch.jsonl", 1, 0, "101.3");
  ASSERT_TRUE(peer.Ready());
  auto d = WorkingCopy();
  ASSERT_TRUE(d);
  auto made = svc_->Create(bg_, *d, "Fresh", "sketch", false);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const auto& [file, commit] = *made;
  EXPECT_EQ(file->Name(), "Fresh");
  EXPECT_TRUE(apiutil::IsFileIDValid(file->ID())) << file->ID();
  // Create gives the document version 46.2 before handing it over. Finding 101.3 here shows that
  // the returned file was read from the plug-in's result and is not the initial one.
  EXPECT_EQ(file->Info()->AppVersion(), "101.3");
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_NE(peer.Requests()[0].find(R"("resetColorProfile": true)"), std::string::npos) << peer.Requests()[0];
  EXPECT_EQ(Trimmed("git rev-parse HEAD"), commit->SHA());
  // The record is compared as exact text, so its key order and lack of spaces matter here.
  EXPECT_EQ(Trimmed("git cat-file -p HEAD:commit.json"),
            R"({"type":"FILE_ADDED","fileIds":[")" + file->ID() + R"("]})");
  EXPECT_EQ(Git("git log -1 --format=%B"), "Added file “Fresh”\n");
  EXPECT_NE(Git("git show HEAD:" + file->ID() + ".varnel/info").find(R"("name":"Fresh")"), std::string::npos);
  EXPECT_EQ(Git("git status --porcelain"), "");
  // Create deletes the upgraded file once it has been read. The folder may be absent or empty, but
  // no file may stay in it.
  EXPECT_TRUE(!fs::exists(fs::path(store_->TmpPath()) / "upgrade-files") ||
              fs::is_empty(fs::path(store_->TmpPath()) / "upgrade-files"));
  testutil::MustRun("git fsck --no-progress 2>&1", repo_);
}

TEST_F(FilesCommitCreateTest, AnXDLibraryKeepsTheLibrariesOfTheWorkingCopy) {
  const std::string pending = base::NewUUID();
  // This library is in the working tree only and was never committed. If Create took the project's
  // metadata from the branch head, the entry would be missing afterwards.
  testutil::WriteFileOrDie(fs::path(repo_) / "project.json",
                           R"({"libraries":{")" + pending + R"(":{"fileId":")" + pending + R"(","name":"Pending"}}})");
  auto d = WorkingCopy();
  ASSERT_TRUE(d);
  auto made = svc_->Create(bg_, *d, "Kit", "xd", true);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const std::string id = made->first->ID();
  EXPECT_EQ(Trimmed("git cat-file -p HEAD:commit.json"), R"({"type":"FILE_ADDED","fileIds":[")" + id + R"("]})");
  // Both ids are random, so the order of the two keys is not known in advance and the JSON is
  // compared by content. The pending entry had no type and must come back without one, while the
  // new entry gets the type xd.
  EXPECT_EQ(CompareJSON(Git("git show HEAD:project.json"),
                        R"({"libraries":{")" + pending + R"(":{"fileId":")" + pending + R"(","name":"Pending"},")" +
                            id + R"(":{"fileId":")" + id + R"(","name":"Kit","type":"xd"}}})"),
            "same");
  // The metadata file has to be part of the commit too. Had only the document been committed,
  // project.json would show up here.
  EXPECT_EQ(Git("git status --porcelain"), "");
}

TEST_F(FilesCommitCreateTest, RefusalsCommitNothing) {
  const std::string head = Trimmed("git rev-parse HEAD");
  auto d = WorkingCopy();
  ASSERT_TRUE(d);
  // The kind is valid, so only the empty name can cause this refusal. The call below does the
  // reverse, with a usable name and a kind that cannot be created.
  auto unnamed = svc_->Create(bg_, *d, "", "xd", false);
  ASSERT_FALSE(unnamed.has_value());
  const auto* invalid = base::As<apiutil::ValidationError>(unnamed.error());
  ASSERT_NE(invalid, nullptr) << unnamed.error().Message();
  EXPECT_EQ(invalid->Field, "file name");
  EXPECT_EQ(unnamed.error().Message(), "a valid file name is required");
  auto other = svc_->Create(bg_, *d, "Logo", "illustrator", false);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), "cannot create files of kind illustrator");
  ASSERT_NE(base::As<apiutil::ValidationError>(other.error()), nullptr);
  EXPECT_EQ(base::As<apiutil::ValidationError>(other.error())->Field, "file type");
  // Checked once for both refusals: each must have returned before a file was written or a commit
  // made.
  EXPECT_EQ(Trimmed("git rev-parse HEAD"), head);
  EXPECT_EQ(Git("git status --porcelain"), "");
}

}  // namespace
}  // namespace desktopapi::files::testing
