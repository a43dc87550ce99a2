/*
 * Runs DiscardChanges against a real repository holding two Sketch documents and one XD document.
 * The tests usually write editing copies first, then dirty the stored trees, and then discard
 * through a fresh working-copy descriptor. The outcome is read from three places: whether the
 * copies still exist, what git status prints, and which requests the Sketch peer recorded.
 * Together they show that copies go before the checkout, and that a refusal or failure in between
 * leaves the stored trees modified.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/peers_test.h"

namespace desktopapi::files {
namespace {

namespace fs = std::filesystem;
using testing::AppsTest;
using testing::CompareJSON;
using testing::kIllustratorBundle;
using testing::kSketchBundle;
using testing::kXDBundle;
using testing::PluginPeer;

class FilesDiscardTest : public AppsTest {
 protected:
  void SetUp() override {
    AppsTest::SetUp();
    sketch_ = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Icons");
    other_ = StoreCorpusFile("sketch/Stacks-Icons--icons.sketch", "Stacks");
    xd_ = StoreCorpusFile("xd/CollinsDictionary--prototype.xd", "Proto");
    // The peer answers on the Sketch socket and records what it receives; set-up stops here if it
    // does not become ready.
    peer_ = std::make_unique<PluginPeer>("unix", SketchSocket(), tmp_ / "sketch.jsonl");
    ASSERT_TRUE(peer_->Ready());
  }
  // A failure is recorded without ending the test, and the caller then gets an empty path. The
  // error is read only when the expectation fails, since a successful result has none.
  std::string EditingCopy(const std::string& id) {
    auto d = WorkingCopy();
    auto path = svc_->CreateEditingFile(bg_, *d, id, "Proj", false, false);
    EXPECT_TRUE(path.has_value()) << path.error().Message();
    return path ? *path : "";
  }
  // An uncommitted change to a stored tree: its info written out anew.
  void ChangeStoredFile(const std::string& id) {
    // The values stay the same and the indentation changes, which is enough for git to see a
    // modified file. The check below makes sure of it, as a clean tree would let the later
    // assertions pass for nothing.
    testutil::MustRun("/usr/bin/python3 -c 'import json; p=\"" + id +
                          ".varnel/info\"; d=json.load(open(p)); json.dump(d, open(p, \"w\"), indent=2)'",
                      repo_);
    ASSERT_NE(Git("git status --porcelain"), "");
  }

  std::string sketch_, other_, xd_;
  std::unique_ptr<PluginPeer> peer_;
};

TEST_F(FilesDiscardTest, AllFilesClosedUnsavedCopiesRemovedTreeCheckedOut) {
  const fs::path sketch_copy = EditingCopy(sketch_), xd_copy = EditingCopy(xd_);
  ChangeStoredFile(sketch_);
  ChangeStoredFile(xd_);
  auto d = WorkingCopy();
  ASSERT_TRUE(d);

  base::Error err = svc_->DiscardChanges(bg_, *d, {"*"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(fs::exists(sketch_copy));
  EXPECT_FALSE(fs::exists(xd_copy));
  EXPECT_EQ(Git("git status --porcelain"), "");
  std::vector<std::string> closes;
  for (const std::string& r : peer_->Requests()) {
    if (r.find("close-files") != std::string::npos) closes.push_back(r);
  }
  // One request for each Sketch document, including the second one, which has no editing copy:
  // requests follow the commit's files, not the copies on disk. The order of the two is left open,
  // so the expected id is taken from whichever came first.
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(CompareJSON(closes[0], R"({"_type":"close-files","projectId":")" + project_id_ +
                                       R"(","branchId":"master","saveFiles":false,"closeReadOnly":false,)"
                                       R"("fileIds":[")" +
                                       (closes[0].find(sketch_) != std::string::npos ? sketch_ : other_) + R"("]})"),
            "same");
}

TEST_F(FilesDiscardTest, DocumentOpenInXDKeepsItsCopyAndTheTree) {
  const fs::path sketch_copy = EditingCopy(sketch_), xd_copy = EditingCopy(xd_);
  ChangeStoredFile(sketch_);
  auto xd_sent = RegisterXDPlugin(Key(xd_));
  auto d = WorkingCopy();
  ASSERT_TRUE(d);

  base::Error err = svc_->DiscardChanges(bg_, *d, {"*"});
  EXPECT_TRUE(base::Is(err, apiutil::ErrFilesOpen)) << err.Message();
  // The loop goes on past the open document, so this copy is gone although the discard as a whole
  // is refused.
  EXPECT_FALSE(fs::exists(sketch_copy));
  EXPECT_TRUE(fs::exists(xd_copy));
  EXPECT_NE(Git("git status --porcelain"), "");
}

// A process without the background service takes no plug-in connections, so
// no XD plug-in can have a document open there: its close goes nowhere and its
// copy goes with the rest.
TEST_F(FilesDiscardTest, WithoutTheServiceAnXDCopyGoesWithoutAClose) {
  const fs::path sketch_copy = EditingCopy(sketch_), xd_copy = EditingCopy(xd_);
  ChangeStoredFile(sketch_);
  ChangeStoredFile(xd_);
  auto alone = std::make_shared<plugin::manager::ClientManager>(std::make_shared<plugin::client::internal::StubApps>());
  // Swapped in after both copies are written, so that the fixture's usual service makes them and
  // the isolated one only discards.
  svc_ = std::static_pointer_cast<service>(NewServiceWithOpts(nullptr, nullptr, nullptr, nullptr, alone));
  // The second round names one file instead of "*". Both copies are already gone by then, so it
  // also shows that a missing copy is no error; the change at the end of the loop body gives that
  // round something to check out.
  for (const std::vector<std::string>& ids : {std::vector<std::string>{"*"}, std::vector<std::string>{xd_}}) {
    SCOPED_TRACE(ids.front());
    auto d = WorkingCopy();
    ASSERT_TRUE(d);
    base::Error err = svc_->DiscardChanges(bg_, *d, ids);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(fs::exists(sketch_copy));
    EXPECT_FALSE(fs::exists(xd_copy));
    EXPECT_EQ(Git("git status --porcelain"), "");
    ChangeStoredFile(xd_);
  }
}

TEST_F(FilesDiscardTest, FailedRemovalLeavesTheWorkingTree) {
  const fs::path sketch_copy = EditingCopy(sketch_), other_copy = EditingCopy(other_);
  // The first copy cannot be removed as one file; the second can.
  fs::remove(sketch_copy);
  // A folder with something in it now stands at the copy's path, and fs::remove refuses a folder
  // that is not empty.
  fs::create_directories(sketch_copy / "inside");
  ChangeStoredFile(sketch_);
  const std::string before = Git("git status --porcelain");
  auto d = WorkingCopy();
  ASSERT_TRUE(d);

  // The failing document comes first, so the removal of the second copy proves that the loop
  // carried on after the failure.
  base::Error err = svc_->DiscardChanges(bg_, *d, {sketch_, other_});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(sketch_copy.string()), std::string::npos) << err.Message();
  EXPECT_FALSE(fs::exists(other_copy));
  EXPECT_EQ(Git("git status --porcelain"), before);
}

TEST_F(FilesDiscardTest, RefusesWhatIsNotTheCheckedOutWorkingCopy) {
  auto head = Resolve(Trimmed("git rev-parse HEAD"));
  ASSERT_TRUE(head);
  // A descriptor of a commit is read-only, which is what refuses it here; the "*" is never
  // examined.
  EXPECT_EQ(svc_->DiscardChanges(bg_, *head, {"*"}).Message(), "can only discard changes to the working tree");
  auto d = WorkingCopy();
  ASSERT_TRUE(d);
  base::Error err = svc_->DiscardChanges(bg_, *d, {"not-an-id"});
  EXPECT_NE(err.Message().find("invalid file id: not-an-id"), std::string::npos) << err.Message();
  const auto* invalid = err.Payload<apiutil::ValidationError>();
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->Field, "file-id");
}

}  // namespace
}  // namespace desktopapi::files
