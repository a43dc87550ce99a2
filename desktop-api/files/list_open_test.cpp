/*
 * Checks how open documents are collected when just one design application is running. A fake
 * application list decides which one counts as running, a socket peer plays the Sketch plug-in
 * with a canned answer, and a registered key stands for an XD document. Both tests register the XD
 * plug-in, so the difference between them comes from the running state.
 */
#include <gtest/gtest.h>

#include "desktop-api/files/internal/peers_test.h"

namespace desktopapi::files {
namespace {

using testing::AppsTest;
using testing::FakeApps;
using testing::kIllustratorBundle;
using testing::kSketchBundle;
using testing::kXDBundle;
using testing::PluginPeer;

class FilesOpenListTest : public AppsTest {
 protected:
  void SetUp() override {
    AppsTest::SetUp();
    sketch_ = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Icons");
    xd_ = StoreCorpusFile("xd/CollinsDictionary--prototype.xd", "Proto");
  }

  std::string sketch_, xd_;
};

TEST_F(FilesOpenListTest, RunningSketchAnswersForItsDocuments) {
  svc_->AppManager = std::make_shared<FakeApps>(std::set<std::string>{std::string(kSketchBundle)});
  PluginPeer peer("unix", SketchSocket(), tmp_ / "sketch.jsonl",
                  R"([{"fileId":"F1","name":"One","projectId":"P"},{"fileId":"F2","name":"Two","projectId":"P"}])");
  ASSERT_TRUE(peer.Ready());
  // Registered although XD is not running, so the empty list below shows that the running check
  // comes before the registrations.
  auto xd_sent = RegisterXDPlugin("p:" + project_id_ + ",b:master,f:" + xd_ + ",s:WorkingCopySHA");
  auto d = WorkingCopy();
  ASSERT_TRUE(d);

  auto open = svc_->ListOpenFiles(bg_, *d, {xd_});
  ASSERT_TRUE(open.has_value()) << open.error().Message();
  EXPECT_TRUE(open->empty()) << "only XD was asked, and it is not running";

  // The wildcard brings in the Sketch kind as well; the two records are the peer's answer, and XD
  // still adds nothing.
  open = svc_->ListOpenFiles(bg_, *d, {"*"});
  ASSERT_TRUE(open.has_value()) << open.error().Message();
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ((*open)[0].FileID, "F1");
  EXPECT_EQ((*open)[1].Name, "Two");
}

TEST_F(FilesOpenListTest, RunningXDAnswersFromItsRegistrations) {
  svc_->AppManager = std::make_shared<FakeApps>(std::set<std::string>{std::string(kXDBundle)});
  auto xd_sent = RegisterXDPlugin("p:" + project_id_ + ",b:master,f:" + xd_ + ",s:WorkingCopySHA");
  auto d = WorkingCopy();
  ASSERT_TRUE(d);

  // Each field expected below is read back from the key: p gives the project, b the branch and f
  // the file.
  auto open = svc_->ListOpenFiles(bg_, *d, {xd_});
  ASSERT_TRUE(open.has_value()) << open.error().Message();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].ProjectID, project_id_);
  EXPECT_EQ((*open)[0].BranchID, "master");
  EXPECT_EQ((*open)[0].FileID, xd_);
  EXPECT_FALSE((*open)[0].ReadOnly);
  EXPECT_TRUE(xd_sent->Texts().empty()) << "nothing is sent to the XD plug-ins";
}

}  // namespace
}  // namespace desktopapi::files
