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
using testing::FakeApps;
using testing::kIllustratorBundle;
using testing::kSketchBundle;
using testing::kXDBundle;
using testing::PluginPeer;

// Matches the raw text with exactly one space after the colon, so a request serialised as
// "_type":"close-files" would not be counted. Order is kept, and no match gives an empty list.
std::vector<std::string> OfType(const std::vector<std::string>& requests, const std::string& type) {
  std::vector<std::string> out;
  for (const std::string& r : requests) {
    if (r.find("\"_type\": \"" + type + "\"") != std::string::npos) out.push_back(r);
  }
  return out;
}

class FilesCloseTest : public AppsTest {
 protected:
  void SetUp() override {
    AppsTest::SetUp();
    sketch_ = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Icons");
    xd_ = StoreCorpusFile("xd/CollinsDictionary--prototype.xd", "Proto");
    ai_ = StoreCorpusFile("ai/juxtapo--logo.ai", "Logo");
  }
  // Replaces the application manager of the current svc_ only. A test that builds a new service
  // has to call this afterwards, or its choice is lost with the old one.
  void Running(std::set<std::string> bundles) { svc_->AppManager = std::make_shared<FakeApps>(std::move(bundles)); }
  // Ids are joined without spaces, so {a, b} becomes "a","b" and no ids give an empty array.
  // Spacing differs from what the peers log, which is why callers use CompareJSON and not string
  // equality.
  std::string Expected(const std::vector<std::string>& ids, bool save, bool close_read_only) const {
    std::string list;
    for (const std::string& id : ids) list += (list.empty() ? "\"" : ",\"") + id + "\"";
    return R"({"_type":"close-files","projectId":")" + project_id_ + R"(","branchId":"master","saveFiles":)" +
           (save ? "true" : "false") + R"(,"closeReadOnly":)" + (close_read_only ? "true" : "false") +
           R"(,"fileIds":[)" + list + "]}";
  }

  std::string sketch_, xd_, ai_;
};

TEST_F(FilesCloseTest, SendsOneRequestPerRunningApplication) {
  Running({std::string(kSketchBundle), std::string(kXDBundle), std::string(kIllustratorBundle)});
  PluginPeer sketch("unix", SketchSocket(), tmp_ / "sketch.jsonl");
  PluginPeer illustrator("ws", "9001", tmp_ / "ai.jsonl");
  ASSERT_TRUE(sketch.Ready() && illustrator.Ready());
  // An XD plug-in showing a file of another project.
  auto xd_sent = RegisterXDPlugin("p:" + base::NewUUID() + ",b:master,f:" + base::NewUUID() + ",s:WorkingCopySHA");
  auto d = WorkingCopy();
  ASSERT_TRUE(d);

  // The star asks for all files, yet each application must be sent only the id of its own kind.
  // The XD plug-in shows a file of another project, so it does not make Close report open files.
  base::Error err = svc_->Close(bg_, *d, {"*"}, true, false);
  ASSERT_FALSE(err) << err.Message();

  const auto sketch_closes = OfType(sketch.Requests(), "close-files");
  ASSERT_EQ(sketch_closes.size(), 1u);
  EXPECT_EQ(CompareJSON(sketch_closes[0], Expected({sketch_}, true, false)), "same");
  const auto ai_closes = OfType(illustrator.Requests(), "close-files");
  ASSERT_EQ(ai_closes.size(), 1u);
  EXPECT_EQ(CompareJSON(ai_closes[0], Expected({ai_}, true, false)), "same");
  // The requests to XD plug-ins are written by tasks of their own.
  const auto xd_texts = xd_sent->WaitFor(1);
  ASSERT_EQ(xd_texts.size(), 1u);
  EXPECT_EQ(CompareJSON(xd_texts[0], Expected({xd_}, true, false)), "same");
}

TEST_F(FilesCloseTest, ApplicationsNotRunningGetNothing) {
  // The plug-ins below are connected all the same, so silence can only come from the application
  // not counting as running.
  Running({});
  PluginPeer sketch("unix", SketchSocket(), tmp_ / "sketch.jsonl");
  ASSERT_TRUE(sketch.Ready());
  auto xd_sent = RegisterXDPlugin(Key(xd_));
  auto d = WorkingCopy();
  ASSERT_TRUE(d);

  base::Error err = svc_->Close(bg_, *d, {}, false, true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(sketch.Requests().empty());
  // A missing message cannot be waited for. The pause gives a wrongly started XD task time to
  // write before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(xd_sent->Texts().empty());
}

TEST_F(FilesCloseTest, XDDocumentStillRegisteredIsStillOpen) {
  Running({std::string(kXDBundle)});
  auto xd_sent = RegisterXDPlugin(Key(xd_));
  auto d = WorkingCopy();
  ASSERT_TRUE(d);

  // The registration for this very document is still there after the request, so Close has to
  // return ErrFilesOpen although the request itself was sent.
  base::Error err = svc_->Close(bg_, *d, {xd_}, false, true);
  EXPECT_TRUE(base::Is(err, apiutil::ErrFilesOpen)) << err.Message();
  EXPECT_EQ(err.Message(), "some of the files are open, please close them");
  const auto xd_texts = xd_sent->WaitFor(1);
  ASSERT_EQ(xd_texts.size(), 1u);
  EXPECT_EQ(CompareJSON(xd_texts[0], Expected({xd_}, false, true)), "same");
}

TEST_F(FilesCloseTest, WithoutTheServiceARunningXDHasNothingToClose) {
  // A manager that serves no XD plug-ins, as in a process without the service.
  auto alone = std::make_shared<plugin::manager::ClientManager>(std::make_shared<plugin::client::internal::StubApps>());
  // Replaces the fixture's service, so the call to Running has to come after this line.
  svc_ = std::static_pointer_cast<service>(NewServiceWithOpts(nullptr, nullptr, nullptr, nullptr, alone));
  Running({std::string(kXDBundle)});
  for (const std::vector<std::string>& ids : {std::vector<std::string>{"*"}, std::vector<std::string>{xd_}}) {
    SCOPED_TRACE(ids.front());
    auto d = WorkingCopy();
    ASSERT_TRUE(d);
    base::Error err = svc_->Close(bg_, *d, ids, true, false);
    EXPECT_FALSE(err) << err.Message();
  }
}

TEST_F(FilesCloseTest, OneKindFailingLeavesTheOthersClosed) {
  // A stored file of a kind no application handles.
  const std::string odd = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Odd");
  // Only the type in the stored record is changed, which makes Close meet a kind it cannot
  // dispatch while the Sketch document beside it stays valid.
  testutil::MustRun("/usr/bin/python3 -c 'import json; p=\"" + odd +
                        ".varnel/info\"; d=json.load(open(p)); d[\"type\"]=\"figma\"; json.dump(d, open(p, \"w\"))'",
                    repo_);
  Git("git commit -qam odd");
  Running({std::string(kSketchBundle)});
  PluginPeer sketch("unix", SketchSocket(), tmp_ / "sketch.jsonl");
  ASSERT_TRUE(sketch.Ready());
  plugin::client::internal::LogRecorder log;
  auto d = WorkingCopy();
  ASSERT_TRUE(d);

  // The failing kind is both logged and returned, and the Sketch request must still go out.
  base::Error err = svc_->Close(bg_, *d, {"*"}, true, false);
  EXPECT_EQ(err.Message(), "unsupported file type figma");
  EXPECT_NE(log.Text().find("error while closing file: unsupported file type figma"), std::string::npos) << log.Text();
  const auto closes = OfType(sketch.Requests(), "close-files");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(CompareJSON(closes[0], Expected({sketch_}, true, false)), "same");
}

}  // namespace
}  // namespace desktopapi::files
