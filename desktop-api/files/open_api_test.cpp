/*
 * Runs OpenUntrackedFileFromAPI against a local HTTP server whose Python handler plays the web
 * API. A test calls Serve first and Params second, because Params takes the server's URL. The
 * outcome is then read from three sides: the files under the store's Documents folder, the
 * server's request log and the URLs handed over for opening.
 */
#include <gtest/gtest.h>

#include "base/json/decode.h"
#include "base/text.h"
#include "base/uuid.h"
#include "desktop-api/files/internal/fixture_test.h"
#include "desktop-api/files/internal/peers_test.h"
#include "testutil/http_server.h"

namespace desktopapi::files {
namespace {

namespace fs = std::filesystem;
using testing::FakeApps;
using testing::FilesTest;
using testing::RecordingRunner;
using testing::SplitURL;

// The web API: the file's info, an export that is pending once and then
// ends as FINAL, and the exported document (SOURCE's bytes).
constexpr std::string_view kStandIn = R"PY(
STATE = {"polls": 0}
def handle(req):
    if req.path.endswith("/info"):
        return (200, [("Content-Type", "application/json")], json.dumps(INFO).encode())
    if req.path.endswith("/export"):
        STATE["polls"] += 1
        status = "pending" if STATE["polls"] % 2 == 1 else FINAL
        url = "http://" + req.headers.get("Host") + "/download/doc" if status == "complete" else ""
        body = {"id": "e1", "projectId": INFO["projectId"], "sha": INFO["sha"], "fileId": "f",
                "status": status, "downloadUrl": url}
        return (200, [("Content-Type", "application/json")], json.dumps(body).encode())
    if req.path == "/download/doc":
        return (200, [("Content-Type", "application/octet-stream")], open(SOURCE, "rb").read())
    return (404, [], b"unexpected")
)PY";

class FilesOpenFromAPITest : public FilesTest {
 protected:
  // The base set-up runs first, then the runner and application manager of svc_ are replaced, so
  // the tests work with the recording runner and fake applications.
  void SetUp() override {
    FilesTest::SetUp();
    svc_->Runner = runner_;
    svc_->AppManager = std::make_shared<FakeApps>();
  }
  // The stand-in answering for a document of `type` read from `corpus`.
  void Serve(const std::string& type, const std::string& corpus, const std::string& final_status = "complete",
             std::string info_project = "", std::string info_tree = "") {
    // An empty argument means the fixture's own id, so a test passes a value only where the answer
    // should differ from the request.
    if (info_project.empty()) info_project = project_;
    if (info_tree.empty()) info_tree = tree_;
    // The name holds a dot on purpose: the edit file must be called "Proto 1-0", which shows the
    // replacement at work.
    const std::string info = R"({"projectId":")" + info_project + R"(","sha":")" + sha_ + R"(","fileTreeSha":")" +
                             info_tree + R"(","fileVersion":2,"info":{"type":")" + type +
                             R"(","name":"Proto 1.0","version":2}})";
    // The settings are written as Python assignments in front of the script, with base::Quote
    // making the string literals. Each call starts a new server, so the poll counter begins at
    // zero again.
    server_ = std::make_unique<testutil::HttpServer>(testutil::HttpServer::Options{
        .handler = "import json\nINFO = json.loads(" + base::Quote(info) + ")\nFINAL = " + base::Quote(final_status) +
                   "\nSOURCE = " + base::Quote((testutil::SharedDir() / "corpus" / corpus).string()) + "\n" +
                   std::string(kStandIn)});
  }
  // The slash in the branch name must be replaced in the file name yet survive in the metadata.
  OpenUntrackedFromAPIParams Params() {
    OpenUntrackedFromAPIParams p;
    p.ProjectID = project_;
    p.ProjectName = "Remote";
    p.BranchID = branch_;
    p.BranchName = "Feature/one";
    p.SHA = sha_;
    p.FileID = file_;
    // The first export answer is "pending", so a short poll interval keeps that extra round from
    // slowing the tests.
    p.APIClient = foundation::api::Client{
        server_->URL(),
        "tok",
        {.request_timeout = std::chrono::seconds(60), .export_poll = std::chrono::milliseconds(20)}};
    return p;
  }
  // Matches by substring, so "/download" also counts requests for "/download/doc".
  int Requests(const std::string& path_part) {
    int n = 0;
    for (const std::string& line : server_->Requests()) {
      if (base::json::Decode(line)->Find("path")->AsText().find(path_part) != std::string::npos) ++n;
    }
    return n;
  }
  fs::path Documents() const { return fs::path(store_->StorePath) / "Documents"; }

  const std::string project_ = base::NewUUID(), branch_ = base::NewUUID(), file_ = base::NewUUID();
  // The two SHAs start differently, so a path built from the wrong one would not match: the cache
  // file uses tree_ and the edit folder the first seven digits of sha_.
  const std::string sha_ = "0123456789abcdef0123456789abcdef01234567";
  const std::string tree_ = "89abcdef0123456789abcdef0123456789abcdef";
  std::unique_ptr<testutil::HttpServer> server_;
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
};

// Opens the same document three times: with no cache, with a filled cache and with a cache file
// cut to zero bytes. The download count goes 1, 1, 2. The export polls run pending, complete, then
// pending, complete again for the third opening.
TEST_F(FilesOpenFromAPITest, CachedDownloadReusedUnlessEmpty) {
  Serve("xd", "xd/CollinsDictionary--prototype.xd");
  const auto params = Params();
  const fs::path cache = Documents() / "com.adobe.xd/Edits/.fileCache" / project_ / (tree_ + ".xd");
  const fs::path edit = Documents() / "com.adobe.xd/Edits" / project_ / branch_ / file_ / "0123456" /
                        "Proto 1-0 (Feature-one @ 0123456).xd";

  base::Error err = svc_->OpenUntrackedFileFromAPI(bg_, store_, &params);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Requests("/download/doc"), 1);
  // An XD document is a zip archive, so testing the archive shows that the copy is whole after the
  // metadata was written.
  testutil::MustRun("unzip -tq '" + edit.string() + "' > /dev/null");
  auto metadata = ::files::registry::ReadMetadataFromPath(bg_, edit);
  ASSERT_TRUE(metadata.has_value() && *metadata) << (metadata ? "none" : metadata.error().Message());
  EXPECT_TRUE((*metadata)->ReadOnly());
  EXPECT_EQ((*metadata)->FileTreeSHA(), tree_);
  EXPECT_EQ((*metadata)->BranchName(), "Feature/one");
  ASSERT_EQ(OpenedURLs().size(), 1u);
  // SplitURL gives scheme, path and query parted by bars; the empty last part means that no object
  // is addressed.
  EXPECT_EQ(SplitURL(OpenedURLs()[0].first), "file|" + edit.string() + "|");
  EXPECT_FALSE(OpenedURLs()[0].second);

  ASSERT_FALSE(svc_->OpenUntrackedFileFromAPI(bg_, store_, &params));
  EXPECT_EQ(Requests("/download/doc"), 1) << "the cached copy serves";

  // The file still exists, so this reaches the size test and not just the existence test.
  fs::resize_file(cache, 0);
  ASSERT_FALSE(svc_->OpenUntrackedFileFromAPI(bg_, store_, &params));
  EXPECT_EQ(Requests("/download/doc"), 2) << "an empty cache file is fetched again";
  EXPECT_GT(fs::file_size(cache), 0u);
}

// The branch id "master" together with MasterToMain gives "Main" in the file name and the
// metadata, while the folder is still called "master".
TEST_F(FilesOpenFromAPITest, IllustratorCopyKeepsItsMetadataInAttributes) {
  Serve("illustrator", "ai/juxtapo--logo.ai");
  auto params = Params();
  params.BranchID = "master";
  params.MasterToMain = true;
  base::Error err = svc_->OpenUntrackedFileFromAPI(bg_, store_, &params);
  ASSERT_FALSE(err) << err.Message();
  const fs::path edit = Documents() / "com.adobe.illustrator/Edits" / project_ / "master" / file_ / "0123456" /
                        "Proto 1-0 (Main @ 0123456).ai";
  const std::string attrs = Getfattr(edit);
  EXPECT_NE(attrs.find("com.varnelapp.metadata.readOnly=\"true\""), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("com.varnelapp.metadata.branchName=\"Main\""), std::string::npos) << attrs;
}

// With a final status other than "complete" the handler sends an empty download URL. The error
// must then hold the response as JSON, hence the opening brace in the expected text.
TEST_F(FilesOpenFromAPITest, FailedExportEndsWithTheResponse) {
  Serve("sketch", "sketch/jupyter-renderers--icons-9a4f6bb.sketch", "failed");
  const auto params = Params();
  base::Error err = svc_->OpenUntrackedFileFromAPI(bg_, store_, &params);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to download untracked file from API - {")) << err.Message();
  EXPECT_NE(err.Message().find(R"("status":"failed")"), std::string::npos) << err.Message();
  EXPECT_TRUE(OpenedURLs().empty());
}

// The first four cases spoil a parameter and must fail before any request. The last two leave the
// parameters valid and spoil the server's answer, so they fail only after the info was fetched.
TEST_F(FilesOpenFromAPITest, UnsafeIdsAreRefusedWithNothingWritten) {
  struct Case {
    std::string name;
    std::function<void(OpenUntrackedFromAPIParams&)> change;
    std::string info_project, info_tree, error;
  };
  const std::vector<Case> cases = {
      {"file id", [](auto& p) { p.FileID = "../../x"; }, "", "", "invalid file id, must be a uuid"},
      {"project id", [](auto& p) { p.ProjectID = "../p"; }, "", "", "invalid project id, must be a uuid"},
      {"branch id", [](auto& p) { p.BranchID = ".."; }, "", "", "branch"},
      {"short sha", [](auto& p) { p.SHA = "abc"; }, "", "", "invalid sha: abc"},
      {"answered project", [](auto&) {}, "../../../escape", "", "invalid project id: ../../../escape"},
      {"answered tree", [](auto&) {}, "", "../../../escape", "invalid file tree sha: ../../../escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case also means a new request log, so the counts below belong to this
    // case alone.
    Serve("xd", "xd/CollinsDictionary--prototype.xd", "complete", c.info_project, c.info_tree);
    auto params = Params();
    c.change(params);
    base::Error err = svc_->OpenUntrackedFileFromAPI(bg_, store_, &params);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    // Info requests are left out of the sum because the last two cases need one to receive the bad
    // answer.
    EXPECT_EQ(Requests("/export") + Requests("/download"), 0);
    // Both the cache and the edit copies live under Documents, so its absence shows that neither
    // was begun.
    EXPECT_FALSE(fs::exists(Documents()));
    EXPECT_FALSE(fs::exists(fs::path(store_->StorePath).parent_path() / "escape"));
  }
}

}  // namespace
}  // namespace desktopapi::files
