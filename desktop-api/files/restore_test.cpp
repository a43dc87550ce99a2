/*
 * Runs Restore against a real git repository and a scripted plug-in process, then checks the
 * outcome with git and python3 instead of the code under test. The fixture stores two contents
 * under one file id with an unrelated file between them, so a restore to the first must bring back
 * one folder and leave the other file alone. The tests cover a branch without a draft, one with a
 * draft, a branch that is not checked out, and each refusal. They share the ids and commit hashes
 * that SetUp records, and one test replaces the recorded restore point before calling the common
 * check.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/fixture_test.h"
#include "plugin/client/internal/test_peer.h"
#include "zub/branch_meta.h"
#include "zub/commit.h"

namespace desktopapi::files {
namespace {

namespace fs = std::filesystem;
using testing::FilesTest;
using testing::kSketchBundle;

// master: the website stored as `file_` ("v1"), another file, then the icons
// document stored under the same id ("v2").
class FilesRestoreTest : public FilesTest {
 protected:
  // The order of the stores fixes the history: v1_ is taken after the first, and other_ comes
  // later, so it doesn't exist at v1_. The third store passes file_ as the id, which makes it a
  // new content of the same file, and v2_ is the head after it.
  void SetUp() override {
    FilesTest::SetUp();
    // The Sketch plug-in: answers every request at once, keeps what it got.
    const fs::path socket = home_ / ".varnel" / kSketchBundle / "sketch.sock";
    peer_ = std::make_unique<plugin::client::internal::ChildProcess>(
        "exec /usr/bin/python3 " + (testutil::SourceDir() / "plugin/client/testdata/peer.py").string() + " '" +
        socket.string() + "' 'finish-with:{}' '" + record_.string() + "'");
    // Restore looks for the plug-in's client, so the socket has to exist before a test starts; the
    // wait gives up after 15 seconds.
    ASSERT_TRUE(plugin::client::internal::WaitForFile(socket, std::chrono::seconds(15)));
    file_ = StoreCorpusFile("sketch/pickadate.js--website.sketch", "Website");
    v1_ = Trimmed("git rev-parse HEAD");
    other_ = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Icons");
    StoreCorpusFile("sketch/typstudio-continued--icon.sketch", "Website", file_);
    v2_ = Trimmed("git rev-parse HEAD");
  }
  // Branches off master where it stands, so straight after SetUp the new branch's head is v2_.
  // Uses EXPECT because ASSERT can't be used in a function that returns a value.
  std::shared_ptr<zub::Branch> Feature() {
    auto project = store_->GetProject(project_id_);
    EXPECT_TRUE(project.has_value());
    auto made = (*project)->CreateBranch(**(*project)->GetBranch("master"), "Feature", "");
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return *made;
  }
  // Evaluates expr in Python with j as the parsed blob. A dict prints in Python's own notation,
  // with single quotes and in stored key order, so expected strings must match that. The script
  // sits in single quotes for the shell, so expr must not contain any.
  std::string PyJSON(const std::string& blob, const std::string& expr) {
    return Trimmed("git show " + blob + " | /usr/bin/python3 -c 'import json,sys; j=json.load(sys.stdin); print(" +
                   expr + ")'");
  }
  // The restored commit's tree differs from `head` only in the file's folder
  // (and commit.json), which equals its folder at v1.
  void ExpectRestored(const std::string& rev, const std::string& head, const std::string& branch) {
    std::istringstream changed(Git("git diff-tree -r --name-only " + head + " " + rev));
    int in_folder = 0;
    for (std::string line; std::getline(changed, line);) {
      if (line == "commit.json") continue;
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(line.rfind(file_ + ".varnel/", 0), 0u) << line;
      ++in_folder;
    }
    // Without this, two identical trees would list no paths and the loop would pass without
    // checking anything.
    EXPECT_GT(in_folder, 0);
    // Equal tree hashes mean the whole folder matches, names and contents alike.
    EXPECT_EQ(Trimmed("git rev-parse " + rev + ":" + file_ + ".varnel"), Trimmed("git rev-parse " + v1_ + ":" + file_ + ".varnel"));
    // The parent must be the old head itself, so the restore adds exactly one commit and
    // finalizing leaves no extra one in the history.
    EXPECT_EQ(Trimmed("git rev-parse " + rev + "^"), head);
    EXPECT_EQ(PyJSON(rev + ":commit.json", "j"), "{'type': 'RESTORE', 'fileIds': ['" + file_ + "'], 'sourceBranchId': '" +
                                                     branch + "', 'sourceSha': '" + v1_ + "'}");
    EXPECT_EQ(Trimmed("git log -1 --format=%B " + rev), "back to the website");
  }
  // The close requests the plug-in got, as python3 reads them.
  std::string CloseRequests() {
    return Trimmed("/usr/bin/python3 -c 'import json,sys\nfor l in open(sys.argv[1]):\n j=json.loads(l)\n "
                   "if j[\"_type\"]==\"close-files\": print(j[\"projectId\"]==\"" + project_id_ +
                   "\", j[\"branchId\"], j[\"saveFiles\"], j[\"closeReadOnly\"], j[\"fileIds\"])' '" +
                   record_.string() + "'");
  }
  // Initialized during construction, before SetUp runs, so it uses tmp_ as the base class's
  // construction left it.
  fs::path record_ = tmp_ / "plugin-record";
  std::unique_ptr<plugin::client::internal::ChildProcess> peer_;
  std::string file_, other_, v1_, v2_;
};

TEST_F(FilesRestoreTest, WithoutADraftCommitsTheHeadTreeWithTheOldFolder) {
  // Makes an editing file for the working copy first, so there is something on disk for Restore to
  // clear; its folder must be gone at the end.
  auto editing = svc_->CreateEditingFile(bg_, *Resolve("WorkingCopySHA"), file_, "Proj", false, false);
  ASSERT_TRUE(editing.has_value()) << editing.error().Message();
  ASSERT_TRUE(fs::exists(*editing));
  auto d = Resolve(v1_);
  ASSERT_FALSE(d->Branch()->HasDraft());
  auto restored = svc_->Restore(bg_, *d, file_, "back to the website");
  ASSERT_TRUE(restored.has_value()) << restored.error().Message();
  EXPECT_EQ((*restored)->SHA(), Trimmed("git rev-parse HEAD"));
  ExpectRestored("HEAD", v2_, "master");
  // Master is checked out here, so a clean status shows that the restored folder reached the
  // working tree as well as the commit.
  EXPECT_EQ(Git("git status --porcelain"), "");
  EXPECT_EQ(Trimmed("git fsck --no-progress --no-dangling 2>&1"), "");
  // Restore sets only the project, branch and file ids, so the two flags are expected to be False.
  EXPECT_EQ(CloseRequests(), "True master False False ['" + file_ + "']");
  // The file's Sketch editing folders on the branch are gone.
  EXPECT_FALSE(fs::exists(fs::path(*editing).parent_path()));
}

TEST_F(FilesRestoreTest, WithADraftCommitsTheDraftPath) {
  auto d = Resolve(v1_);
  // The draft is enabled through the same descriptor that Restore gets, so its HasDraft check sees
  // it and takes the draft way.
  auto draft = d->Branch()->EnableBranchDraft(bg_);
  ASSERT_TRUE(draft.has_value()) << draft.error().Message();
  ASSERT_TRUE(d->Branch()->HasDraft());
  auto restored = svc_->Restore(bg_, *d, file_, "back to the website");
  ASSERT_TRUE(restored.has_value()) << restored.error().Message();
  ExpectRestored((*restored)->SHA(), v2_, "master");
  // The draft must hold the old folder too, not just the commit; otherwise the draft would still
  // carry the replaced content.
  auto tree = d->Branch()->DraftTree(bg_);
  ASSERT_TRUE(tree.has_value()) << tree.error().Message();
  EXPECT_EQ(*(*tree)->EntrySHA(file_ + ".varnel"), Trimmed("git rev-parse " + v1_ + ":" + file_ + ".varnel"));
  EXPECT_EQ(Trimmed("git fsck --no-progress --no-dangling 2>&1"), "");
}

TEST_F(FilesRestoreTest, AnotherBranchLeavesThisWorkingTreeAndHEADAlone) {
  auto feature = Feature();
  // The feature branch gets its own v2 through a checkout of it.
  Git("git checkout -q " + feature->ID);
  // Stores the website content again under file_, now as a commit on the feature branch. Its
  // parent is the branch's starting point, where the file still has the icon content.
  StoreCorpusFile("sketch/pickadate.js--website.sketch", "Website", file_);
  const std::string feature_head = Trimmed("git rev-parse HEAD");
  const std::string feature_v1 = Trimmed("git rev-parse HEAD^");
  Git("git checkout -q master");
  // ExpectRestored compares with v1_, so it has to point at the restore point used here. In this
  // test the restore goes back to the icon content, not to the website.
  v1_ = feature_v1;
  // The status is recorded before the restore and compared afterwards, so the test asks for no
  // change and not for an empty status.
  const std::string status = Git("git status --porcelain");
  const std::string head = Trimmed("git rev-parse HEAD");

  auto restored = svc_->Restore(bg_, *Resolve(feature_v1, feature->ID), file_, "back to the website");
  ASSERT_TRUE(restored.has_value()) << restored.error().Message();
  // Looks at the branch's ref because HEAD stays on master and doesn't show the new commit.
  ExpectRestored("refs/heads/" + feature->ID, feature_head, feature->ID);
  EXPECT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/master");
  EXPECT_EQ(Trimmed("git rev-parse HEAD"), head);
  EXPECT_EQ(Git("git status --porcelain"), status);
  EXPECT_EQ(Trimmed("git diff HEAD --stat"), "");
}

// The cases follow the order of checks in validateRestore, and each is set up to pass the checks
// before the one it aims at. The archived case, for instance, runs with the author's id back in
// place, so it isn't refused for permission first.
TEST_F(FilesRestoreTest, ChecksRefuseInOrder) {
  auto feature = Feature();
  // Builds a check for one field and its exact text. ASSERT_NE works inside the returned lambda
  // because that lambda returns void.
  auto invalid = [](const std::string& field, const std::string& text) {
    return [field, text](const base::Error& e) {
      const auto* v = base::As<apiutil::ValidationError>(e);
      ASSERT_NE(v, nullptr) << e.Message();
      EXPECT_EQ(v->Field, field);
      EXPECT_EQ(e.Message(), text);
    };
  };
  const fs::path stray = fs::path(repo_) / "stray.json";
  struct Case {
    const char* name;
    std::string sha, branch, file, message;
    std::function<void()> before, after;
    std::function<void(const base::Error&)> check;
  };
  auto none = [] {};
  const std::vector<Case> cases = {
      {"the head", v2_, "master", file_, "m", none, none, invalid("sha", "cannot restore to latest commit")},
      {"no file at the commit", v1_, "master", other_, "m", none, none, invalid("file", "no file provided")},
      {"empty message after the file", v1_, "master", file_, "", none, none,
       invalid("message", "message cannot be empty")},
      {"not the author", v1_, feature->ID, file_, "m", [&] { store_->User.ID = "someone-else"; },
       [&] { store_->User.ID = "u1"; },
       [](const base::Error& e) { EXPECT_NE(base::As<apiutil::PermissionError>(e), nullptr) << e.Message(); }},
      {"archived", v1_, feature->ID, file_, "m", [&] { ASSERT_FALSE(feature->Archive()); },
       [&] {
         // Looks the branch up again before unarchiving, so this works on its stored state and not
         // on the object that archived it.
         auto fresh = (*store_->GetProject(project_id_))->GetBranch(feature->ID);
         ASSERT_TRUE(fresh.has_value());
         base::Error err = (*fresh)->Unarchive();
         ASSERT_FALSE(err) << err.Message();
       }, invalid("branch", "Branch status is archived")},
      {"uncommitted changes", v1_, "master", file_, "m", [&] { testutil::WriteFileOrDie(stray, "{}"); },
       [&] { fs::remove(stray); },
       [](const base::Error& e) {
         const auto* changes = base::As<apiutil::UncommittedChangesError>(e);
         ASSERT_NE(changes, nullptr) << e.Message();
         EXPECT_EQ(changes->BranchID, "master");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The setup runs before Resolve, so the descriptor is made from the changed state.
    c.before();
    const std::string head = Trimmed("git rev-parse HEAD");
    auto restored = svc_->Restore(bg_, *Resolve(c.sha, c.branch), c.file, c.message);
    // Undone before any assertion, because a failing ASSERT leaves the test at once and would skip
    // the cleanup.
    c.after();
    ASSERT_FALSE(restored.has_value());
    c.check(restored.error());
    EXPECT_EQ(Trimmed("git rev-parse HEAD"), head);
    // Neither the checked-out branch nor the feature branch may move when a restore is refused;
    // the feature branch still stands where it was created.
    EXPECT_EQ(Trimmed("git rev-parse refs/heads/" + feature->ID), v2_);
  }
  // On master any user may restore.
  store_->User.ID = "someone-else";
  // The same foreign user who was refused on the feature branch succeeds here, since the author
  // check is skipped on master. It also shows that the cases above left nothing behind that blocks
  // a restore.
  auto restored = svc_->Restore(bg_, *Resolve(v1_), file_, "back to the website");
  ASSERT_TRUE(restored.has_value()) << restored.error().Message();
}

}  // namespace
}  // namespace desktopapi::files
