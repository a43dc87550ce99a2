// The Files service: the command-line program's files commands through the
// service served in this process, and the service called message by
// message from python3's grpc.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "desktop-api/files/service.h"
#include "varnel-cli/cmd/internal/files_roads_test.h"
#include "varneld/clients/stand_in_test.h"
#include "varneld/server/grpcsrv/internal/served_road_test.h"
#include "varneld/server/grpcsrv/server.h"

namespace varneld::server::grpcsrv {
namespace {

namespace fs = std::filesystem;
using cli::cmd::filestest::Quoted;

// The commands take the service road: the start command's stand-in names
// the port of the server this process serves.
class FilesServiceTest : public internal::ServedRoad<cli::cmd::filestest::FilesRoadsTest> {
 protected:
  void SetUp() override {
    // Its applications are found as the program finds them; set before the
    // server's tasks start, which read it.
    setenv("VARNEL_APPLICATIONS_PATH", apps_.c_str(), 1);
    ServedRoad::SetUp();
  }
  // The fall-back check runs before the base's teardown. Fixtures override both hooks, so a test
  // body that returns early from a failed ASSERT still passes through here.
  void TearDown() override {
    // A test that makes the start command fail, as the one for rename and remove does with Fails,
    // leaves a status behind and may work in process. With no status, the test's commands must
    // have gone through the service.
    if (start_->Read("status").empty()) ExpectNoFallBack();
    ServedRoad::TearDown();
  }

  // A python3 grpc client: `body` runs with `stub` (the Files service),
  // `f` (its messages), `config` (a request configuration for this store)
  // and the project's and file's ids; its output.
  std::string Python(const std::string& body) {
    const fs::path dir = tmp_ / "py";
    // The generated module marks the stubs as built, so a test that calls Python twice runs protoc
    // once. The client script below is written afresh on each call.
    if (!fs::exists(dir / "files_service_pb2.py")) {
      fs::create_directories(dir);
      // The command runs inside dir, so its "." outputs land beside client.py, where the script's
      // imports find them. common.proto and varnel.proto are compiled too because the script
      // builds its Config and User from their modules.
      testutil::MustRun("/usr/bin/python3 -m grpc_tools.protoc -I " +
                            Quoted(varneld::clients::testing::ProtoDir().string()) +
                            " --python_out=. --grpc_python_out=. common.proto zub.proto varnel.proto "
                            "files_service.proto",
                        dir);
    }
    // The port, paths and ids are pasted between single quotes, so they must hold no quote or
    // backslash. body follows at top level: its first line must start at column zero, and it may
    // use the names set here.
    testutil::WriteFileOrDie(dir / "client.py",
                             "import sys, grpc\n"
                             "sys.path.insert(0, '.')\n"
                             "import files_service_pb2 as f, files_service_pb2_grpc as g, common_pb2, varnel_pb2\n"
                             "stub = g.FilesServiceStub(grpc.insecure_channel('127.0.0.1:" +
                                 std::to_string(listener_->port()) +
                                 "'))\n"
                                 "config = common_pb2.Config(store_path='" +
                                 store_dir_.string() +
                                 "', user=varnel_pb2.User(id='u1', name='Una', email='una@example.com'))\n"
                                 "project, file = '" +
                                 project_id_ + "', '" + file_id_ + "'\n" + body);
    // An RpcError that body doesn't catch ends python3 with a non-zero status, so a body that
    // expects a refusal has to catch it and print it.
    return testutil::MustRun("/usr/bin/python3 client.py", dir);
  }

};

// The scenario isn't tied to the service. Running it in this fixture is what sends the commands
// there, and TearDown then checks that they did not quietly work in process.
TEST_F(FilesServiceTest, ImportThroughTheService) { ImportScenario(); }

TEST_F(FilesServiceTest, ExportThroughTheService) { ExportScenario(); }

TEST_F(FilesServiceTest, UpgradeThroughTheService) { UpgradeScenario(); }

TEST_F(FilesServiceTest, ChangesThroughTheService) { ChangesScenario(); }

// With the start command failing, rename and remove must exit with 1, print nothing to standard
// output and leave the store's head where it was, while create still succeeds.
TEST_F(FilesServiceTest, RenameAndRemoveNeverRunInProcessWithoutAService) {
  start_->Fails(1, "no service");
  const std::string head = Head();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"rename", file_id_, "Other"}, {"remove", file_id_}}) {
    std::vector<std::string> full = {"files"};
    full.insert(full.end(), args.begin(), args.end());
    full.insert(full.end(), {"--project-id", project_id_, "--branch-id", "master"});
    cli::cmd::filestest::CliRun refused = Cli(full);
    EXPECT_EQ(refused.status, 1) << args[0];
    EXPECT_EQ(refused.out, "") << args[0];
  }
  // One comparison covers both refused commands, since a commit by either would have moved the
  // head. It must come before create, which does move it.
  EXPECT_EQ(Head(), head);
  // create falls back and works in process.
  cli::cmd::filestest::CliRun created = Cli({"files", "create", "Board", "xd", "--project-id", project_id_});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_NE(Head(), head);
}

// Both requests carry the invalid store_impl 7, so the error shows which check came first. With an
// empty branch the answer is about the branch; with master the same request gets as far as the
// store and fails there.
TEST_F(FilesServiceTest, SaveChecksTheBranchBeforeBuildingAStore) {
  EXPECT_EQ(Python("for branch in ['', 'master']:\n"
                   "    req = f.FilesSaveRequest(config=config, project_id=project, branch_id=branch)\n"
                   "    req.config.store_impl = 7\n"
                   "    try:\n"
                   "        print(len(list(stub.Save(req))))\n"
                   "    except grpc.RpcError as e:\n"
                   "        print(e.code().name, e.details())\n"),
            "UNKNOWN branch id is required\nFAILED_PRECONDITION invalid git implementation 7\n");
}

// Each request has a single relative path among otherwise usable fields, so the refusal can be
// pinned on it. For Meta it is the store path, set on a copy so that config stays absolute for the
// other calls.
TEST_F(FilesServiceTest, RelativePathsAreRefusedBeforeAnythingIsRead) {
  const std::string head = Head();
  const std::string read = Python(
      "def call(name, req):\n"
      "    try:\n"
      "        list(getattr(stub, name)(req))\n"
      "        print(name, 'OK')\n"
      "    except grpc.RpcError as e:\n"
      "        print(name, e.code().name, e.details())\n"
      "relative = common_pb2.Config()\n"
      "relative.CopyFrom(config)\n"
      "relative.store_path = 'store'\n"
      "call('Export', f.FilesExportRequest(config=config, project_id=project, branch_id='master', sha='HEAD', "
      "file_id=file, output_file_path='out.sketch'))\n"
      "call('Save', f.FilesSaveRequest(config=config, project_id=project, branch_id='master', file_path='in.sketch'))\n"
      "call('Import', f.FilesImportRequest(config=config, project_id=project, branch_id='master', "
      "params=[f.FilesImportParams(path='in.sketch')]))\n"
      "call('Replace', f.FilesReplaceRequest(config=config, project_id=project, branch_id='master', file_id=file, "
      "file_path='in.sketch'))\n"
      "call('GeneratePreviews', f.FilesGeneratePreviewsRequest(config=config, project_id=project, branch_id='master', "
      "sha='HEAD', file_id=file, layer_ids=['x'], output_path_format='%s.png'))\n"
      "call('Meta', f.FilesMetaRequest(config=relative, project_id=project, branch_id='master', file_id=file))\n");
  // The refused value is quoted ahead of this text. GeneratePreviews is judged on its output
  // format as given, so the message shows "%s.png" with the placeholder unfilled.
  const std::string tail = " is a relative path: the service takes absolute paths\n";
  EXPECT_EQ(read, "Export INVALID_ARGUMENT \"out.sketch\"" + tail + "Save INVALID_ARGUMENT \"in.sketch\"" + tail +
                      "Import INVALID_ARGUMENT \"in.sketch\"" + tail + "Replace INVALID_ARGUMENT \"in.sketch\"" + tail +
                      "GeneratePreviews INVALID_ARGUMENT \"%s.png\"" + tail + "Meta INVALID_ARGUMENT \"store\"" + tail);
  EXPECT_EQ(Head(), head);
  // The client ran in tmp_/py, so a relative output or store path taken from its directory would
  // have shown up here.
  EXPECT_FALSE(fs::exists(tmp_ / "py" / "out.sketch"));
  EXPECT_FALSE(fs::exists(tmp_ / "py" / "store"));
}

TEST_F(FilesServiceTest, UpgradeStreamsProgressOfEachKindBeforeTheOneFinalMessage) {
  RunningSketch sketch(*this, 1);
  ASSERT_TRUE(sketch.peer.Ready());
  const std::string read = Python(
      "req = f.FilesUpgradeRequest(config=config, project_id=project, branch_id='master', file_ids=[file])\n"
      "for m in stub.Upgrade(req):\n"
      "    kind = m.WhichOneof('type')\n"
      "    print(kind, m.progress.type if kind == 'progress' else m.final_response.commit.sha)\n");
  // Head is read after the client has finished, so it names the upgrade's own commit, which the
  // final message must carry. The progress types must come in rising order, 0 to 2, ahead of it.
  EXPECT_EQ(read, "progress 0\nprogress 1\nprogress 2\nfinal_response " + Head() + "\n");
  // Fourteen characters cover "FILE_UPGRADED" and the space after it, so the rest of the recorded
  // line is left unchecked.
  EXPECT_EQ(Recorded("HEAD").substr(0, 14), "FILE_UPGRADED ");
}

// The first add commits. Repeating it with the same library, then removing a fresh id that no
// library has, must each give one final message with the commit field unset, which HasField tells
// apart from an empty commit.
TEST_F(FilesServiceTest, LibrariesAlreadyThereOrAbsentEndWithoutACommit) {
  const std::string head = Head();
  EXPECT_EQ(Python("def final(call, req):\n"
                   "    ms = list(call(req))\n"
                   "    print(len(ms), ms[-1].WhichOneof('type'), ms[-1].final_response.HasField('commit'))\n"
                   "lib = common_pb2.LibraryFile(file_id=file, name='Icons', type='sketch')\n"
                   "for _ in range(2):\n"
                   "    final(stub.AddLibraries, f.FilesAddLibrariesRequest(config=config, project_id=project, "
                   "branch_id='master', libraries=[lib]))\n"
                   "final(stub.RemoveLibraries, f.FilesRemoveLibrariesRequest(config=config, project_id=project, "
                   "branch_id='master', file_ids=['" +
                   base::NewUUID() + "']))\n"),
            "1 final_response True\n1 final_response False\n1 final_response False\n");
  // Counting from the head taken at the start confirms it in the history: three calls, one commit.
  EXPECT_EQ(Trimmed("git rev-list --count " + head + "..HEAD"), "1");
}

// The configuration lists an application id that is not meant to exist, and the rename must still
// commit and answer with a single message.
TEST_F(FilesServiceTest, RenameIgnoresTheConfiguredApplications) {
  const std::string read = Python(
      "config.bundle_ids.append('com.example.nowhere')\n"
      "ms = list(stub.Rename(f.FilesRenameRequest(config=config, project_id=project, branch_id='master', "
      "file_id=file, name='Glyphs')))\n"
      "print(len(ms), ms[0].final_response.commit.sha)\n");
  EXPECT_EQ(read, "1 " + Head() + "\n");
  EXPECT_EQ(Recorded("HEAD"), "FILE_RENAMED " + file_id_ + " Renamed “Icons” to “Glyphs”\n");
}

TEST_F(FilesServiceTest, RemoveEditingFileClearsTheCacheOnlyWhenAsked) {
  // This second service is built just to learn where the file's editing directory and cache lie.
  // The branch and SHA used to resolve the descriptor match those in the request below, so both
  // sides mean the same paths.
  auto files = desktopapi::files::NewServiceWithOpts(nullptr, nullptr, nullptr, nullptr);
  auto d = files->ResolveDescriptor(base::Context::Background(), store_, project_id_, {},
                                    {.BranchID = "master", .SHA = "HEAD", .SkipNetworkOps = true});
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  auto file = (*d)->File(base::Context::Background(), file_id_);
  ASSERT_TRUE(file.has_value());
  const fs::path dir = *(*d)->editingFileDir(**file);
  const fs::path cache = *(*d)->cacheFilePath(**file);
  // Both paths are filled again in each round, because the call removes the editing directory
  // whichever way the flag is set.
  for (bool clear : {false, true}) {
    fs::create_directories(dir);
    testutil::WriteFileOrDie(dir / "Icons.sketch", "copy");
    testutil::WriteFileOrDie(cache, "cached");
    EXPECT_EQ(Python("print(len(list(stub.RemoveEditingFile(f.FilesRemoveEditingFileRequest(config=config, "
                     "project_id=project, branch_id='master', sha='HEAD', file_id=file, clear_cache=" +
                     std::string(clear ? "True" : "False") + ")))))\n"),
              "1\n");
    EXPECT_FALSE(fs::exists(dir)) << clear;
    // With clear false the cache file must survive; with clear true it must be gone.
    EXPECT_EQ(fs::exists(cache), !clear);
  }
}

}  // namespace
}  // namespace varneld::server::grpcsrv
