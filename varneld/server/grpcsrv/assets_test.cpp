// The Assets service through the stubs and a python3 grpcio client: exports
// rendered by the stand-in of Sketch's tool and uploaded to a stand-in of the
// object service, downloads checked with unzip.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testutil/http_server.h"
#include "testutil/sketch/app.h"
#include "varneld/server/grpcsrv/internal/fixture_test.h"
#include "zub/assets/assets.h"

namespace varneld::server::grpcsrv {
namespace {

namespace fs = std::filesystem;

// The object service takes every upload; "/files/<name>" serves "bytes of
// <name>".
constexpr const char* kObjects = R"PY(
import json
def handle(req):
    if req.path == "/dqn/objects.sync":
        return (200, [("Content-Type", "application/json")],
                json.dumps({"uploadToken": "up", "object": {"objectInstanceId": "i1"}}).encode())
    if req.path == "/dqn/objects.upload":
        return (201, [], b"")
    if req.path.startswith("/files/"):
        return (200, [], ("bytes of " + req.path[len("/files/"):]).encode())
    return (404, [], b"")
)PY";

class AssetsServiceTest : public internal::ServiceFixture {
 protected:
  void SetUp() override {
    // The base comes first, since the stub below is built on its channel_.
    ServiceFixture::SetUp();
    stub_ = varneld::AssetsService::NewStub(channel_);
  }
  // The python lines that set `config` for the requests.
  std::string Config() const {
    return "import common_pb2\nconfig = common_pb2.Config(bundle_ids=['com.bohemiancoding.sketch3'], api_url='" +
           objects_.URL() + "', dqn_url='" + objects_.URL() + "')\n";
  }
  // The tool names its renders as the document's assets expect.
  void NameRenders(const std::shared_ptr<files::fileapi::File>& doc) {
    zub::assets::ExportOptions options;
    options.AddDefaultAsset = true;
    auto assets = zub::assets::Read(bg_, doc, options);
    ASSERT_TRUE(assets.has_value()) << assets.error().Message();
    std::map<std::string, std::vector<std::string>> names;
    for (const auto& a : *assets) names[a.ExportID].push_back(a.ExportedFilename());
    for (const auto& [id, files] : names) sketch_.Names(id, files);
  }

  // The initialiser uses tmp_, which belongs to the base class and so exists before this member is
  // built.
  testutil::sketch::StandInSketch sketch_{tmp_.path() / "apps"};
  testutil::HttpServer objects_{{.handler = kObjects}};
  std::unique_ptr<varneld::AssetsService::Stub> stub_;
};

TEST_F(AssetsServiceTest, ExportsStreamTheirProgressThenOneEmptyFinalMessage) {
  auto doc = Read(zubapi::internal::Corpus("sketch/Geranium--icon.sketch"));
  auto commit = CommitDocs("master", {doc}, "icon");
  NameRenders(doc);
  // The command "true" touches no file, so this commit brings no change and gives ExportChanged
  // nothing to export.
  const std::string unchanged = GitCommit("true")->SHA();
  // For each stream the script prints the last message kind, the number of final messages, whether
  // the last step reached 100 percent, the distinct step names and the size of the final message.
  // Step names go through a set because the number of progress messages is not part of the
  // contract.
  const std::string out = PythonClient(Config() + R"(
import assets_service_pb2 as pb, assets_service_pb2_grpc as rpc
stub = rpc.AssetsServiceStub(channel)
def show(stream):
    msgs = list(stream)
    kinds = [m.WhichOneof('type') for m in msgs]
    steps = [m.progress for m in msgs if m.HasField('progress')]
    final = msgs[-1].final_response
    print(kinds[-1], kinds.count('final_response'), len(steps) > 0 and steps[-1].percentage == 100,
          sorted(set(s.step_name for s in steps)), final.ByteSize())
show(stub.Export(pb.AssetsExportRequest(config=config, project_id=')" +
                                       project_->ID() + R"(', branch_id='master', file_id=')" + doc->ID() +
                                       R"(', sha=')" + commit->SHA() + R"(')))
show(stub.ExportChanged(pb.AssetsExportChangedRequest(config=config, project_id=')" +
                                       project_->ID() + R"(', sha=')" + commit->SHA() + R"(')))
msgs = list(stub.ExportChanged(pb.AssetsExportChangedRequest(config=config, project_id=')" +
                                       project_->ID() + R"(', sha=')" + unchanged + R"(')))
print([m.WhichOneof('type') for m in msgs])
try:
    list(stub.Export(pb.AssetsExportRequest(config=config, project_id=')" + project_->ID() +
                                       R"(', branch_id='master', file_id='nope', sha=')" + commit->SHA() + R"(')))
except grpc.RpcError as e:
    print(e.code().name, e.details())
)");
  // Size 0 shows that the final message is empty. The commit without changes yields a final
  // message and no progress at all, and the unknown file id surfaces as an error while the stream
  // is being read.
  EXPECT_EQ(out,
            "final_response 1 True ['generate-assets', 'upload-assets'] 0\n"
            "final_response 1 True ['generate-assets', 'upload-assets'] 0\n"
            "['final_response']\n"
            "INVALID_ARGUMENT invalid file id: nope\n");
  EXPECT_FALSE(sketch_.Calls().empty());
  size_t uploads = 0;
  // Each comparison adds 1 for an upload request and 0 otherwise.
  for (const std::string& r : objects_.Requests()) uploads += r.find("/dqn/objects.upload") != std::string::npos;
  EXPECT_GT(uploads, 0u);
}

TEST_F(AssetsServiceTest, DownloadWritesSeparateFilesOrOneArchive) {
  const fs::path files = tmp_ / "files";
  const fs::path archive = tmp_ / "pack" / "assets";
  // The same two files are requested in both modes, so the results differ only by expand.
  for (bool expand : {true, false}) {
    SCOPED_TRACE(expand);
    varneld::AssetsDownloadRequest request;
    request.mutable_config()->set_dqn_url(objects_.URL());
    for (const char* name : {"one", "two"}) {
      request.add_urls(objects_.URL() + "/files/" + name);
      // The slash in the name is deliberate: "icons/one.png" becomes the flat file "icons_one.png"
      // when expanded but stays a path inside the archive.
      request.add_file_names(std::string("icons/") + name + ".png");
    }
    // The test creates neither "files" nor "pack", so the download has to make the directories it
    // needs.
    request.set_output(expand ? files.string() : archive.string());
    request.set_expand(expand);
    auto [messages, status] =
        internal::ReadAll<varneld::AssetsDownloadResponse>(*stub_, &varneld::AssetsService::Stub::Download, request);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].has_final_response());
  }
  EXPECT_EQ(testutil::ReadFileOrDie(files / "icons_one.png"), "bytes of one");
  EXPECT_EQ(testutil::ReadFileOrDie(files / "icons_two.png"), "bytes of two");
  // "-Z1" lists the entry names one per line in archive order, which must follow the request; "-p"
  // then prints the entry's bytes, which end without a newline.
  EXPECT_EQ(testutil::MustRun("unzip -Z1 " + archive.string() + ".zip && unzip -p " + archive.string() +
                              ".zip icons/two.png"),
            "icons/one.png\nicons/two.png\nbytes of two");
  // The path as requested stays unused, since the archive is written beside it with ".zip" added.
  EXPECT_FALSE(fs::exists(archive));

  // Unequal lists are refused before anything is written.
  varneld::AssetsDownloadRequest uneven;
  // One URL against no file names makes the lists unequal, 1 to 0.
  uneven.add_urls(objects_.URL() + "/files/one");
  uneven.set_output((tmp_ / "none").string());
  uneven.set_expand(true);
  auto [nothing, refused] =
      internal::ReadAll<varneld::AssetsDownloadResponse>(*stub_, &varneld::AssetsService::Stub::Download, uneven);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << refused.error_message();
  EXPECT_TRUE(nothing.empty());
  EXPECT_FALSE(fs::exists(tmp_ / "none"));
}

TEST_F(AssetsServiceTest, HasChangesAnswersTheOperationAndAStoreFailureIsAPrecondition) {
  varneld::AssetsHasChangesRequest request;
  request.set_project_id(project_->ID());
  request.set_sha(Trimmed("git rev-parse master"));
  auto [messages, status] =
      internal::ReadAll<varneld::AssetsHasChangesResponse>(*stub_, &varneld::AssetsService::Stub::HasChanges, request);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].final_response().has_changes());

  // An open proto3 enum keeps numbers it has no name for, so 7 travels to the service and is
  // refused there, by the number the message repeats.
  request.mutable_config()->set_store_impl(static_cast<varneld::StoreImpl>(7));
  auto [none, refused] =
      internal::ReadAll<varneld::AssetsHasChangesResponse>(*stub_, &varneld::AssetsService::Stub::HasChanges, request);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error_message(), "invalid git implementation 7");
  EXPECT_TRUE(none.empty());

  // Only the config is filled in. The call must end with the same code and no message, although
  // Download resolves no target.
  varneld::AssetsDownloadRequest download;
  *download.mutable_config() = request.config();
  auto [no_download, download_refused] =
      internal::ReadAll<varneld::AssetsDownloadResponse>(*stub_, &varneld::AssetsService::Stub::Download, download);
  EXPECT_EQ(download_refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_TRUE(no_download.empty());
}

}  // namespace
}  // namespace varneld::server::grpcsrv
