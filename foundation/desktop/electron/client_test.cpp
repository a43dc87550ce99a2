#include "foundation/desktop/electron/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/logger/logger.h"
#include "testutil/testutil.h"

namespace foundation::desktop::electron {
namespace {

// A stand-in of the desktop application's service, made with python's grpc
// from the same protocol file; it writes what it received into files.
class StandInServer {
 public:
  StandInServer() {
    auto proto = testutil::SourceDir() / "foundation/desktop/electron";
    testutil::MustRun("/usr/bin/python3 -m grpc_tools.protoc -I '" + proto.string() +
                          "' --python_out=. --grpc_python_out=. desktop.proto",
                      dir_.path());
    testutil::WriteFileOrDie(dir_ / "server.py", R"(
import grpc, json, sys
from concurrent import futures
import desktop_pb2, desktop_pb2_grpc
class Desktop(desktop_pb2_grpc.DesktopServicer):
    def Commit(self, request, context):
        meta = dict(context.invocation_metadata())
        with open('commit.tmp', 'w') as f:
            json.dump({'size': request.ByteSize(), 'fileId': request.fileId, 'title': request.title,
                       'perform': request.perform_commit, 'traced': 'uber-trace-id' in meta}, f, sort_keys=True)
        import os; os.rename('commit.tmp', 'commit.json')
        return desktop_pb2.CommitReply()
    def NotifyFileSave(self, request, context):
        return desktop_pb2.NotifyFileSaveResponse()
server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
desktop_pb2_grpc.add_DesktopServicer_to_server(Desktop(), server)
port = server.add_insecure_port('127.0.0.1:0')
server.start()
with open('port.tmp', 'w') as f: f.write(str(port))
import os; os.rename('port.tmp', 'port')
server.wait_for_termination(60)
)");
    pid_ = testutil::MustRun("/usr/bin/python3 server.py > server.log 2>&1 & echo $!", dir_.path());
  }
  ~StandInServer() { testutil::Run("kill " + pid_); }

  // Waits for a file the server writes.
  std::string Await(const std::string& name) {
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_ / name); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::filesystem::exists(dir_ / name) ? testutil::ReadFileOrDie(dir_ / name) : "";
  }

 private:
  testutil::TempDir dir_;
  std::string pid_;
};

TEST(DesktopClient, CallsTheStandInServer) {
  StandInServer server;
  std::string port = server.Await("port");
  ASSERT_FALSE(port.empty()) << "the stand-in server did not start";
  auto client = NewClientAt(std::stoi(port));
  ASSERT_TRUE(client);

  ::desktop::CommitRequest empty;  // all fields empty and false: an empty message
  ASSERT_TRUE((*client)->Commit({}, empty)) << "commit failed";
  EXPECT_EQ(server.Await("commit.json"),
            R"({"fileId": "", "perform": false, "size": 0, "title": "", "traced": false})");

  ::desktop::NotifyFileSaveRequest save;
  save.set_project_id("p");
  save.set_branch_has_changes(true);
  EXPECT_TRUE((*client)->NotifyFileSave({}, save));
}

TEST(DesktopClient, NothingListeningIsUnavailable) {
  auto client = NewClientAt(testutil::FreePort());
  ASSERT_TRUE(client);  // the dial itself does not fail
  auto [ctx, cancel] = base::WithTimeout({}, std::chrono::seconds(10));
  ::desktop::CommitRequest request;
  request.set_title("t");
  auto reply = (*client)->Commit(ctx, request);
  cancel();
  ASSERT_FALSE(reply);
  const auto* status = base::As<RpcStatus>(reply.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 14) << reply.error().Message();
  EXPECT_TRUE(reply.error().Message().starts_with("rpc error: code = Unavailable desc = "));
}

// Collects what reaches the root logging manager.
class CapturingLogger : public logger::Logger {
 public:
  void Debug(std::string_view t) override { lines.emplace_back(t); }
  void Error(std::string_view t) override { lines.emplace_back(t); }
  void Info(std::string_view t) override { lines.emplace_back(t); }
  void Log(std::string_view t) override { lines.emplace_back(t); }
  std::string Name() const override { return "capture"; }
  base::Error Close() override { return {}; }
  std::vector<std::string> lines;
};

TEST(DesktopClient, ServerInformationFile) {
  testutil::TempDir home;
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  auto capture = std::make_shared<CapturingLogger>();
  logger::Default()->AddLogger(capture);
  auto info_file = home / "Library/Application Support/Varnel/serverInfo.json";

  // No file: one line logged, the default port used.
  EXPECT_FALSE(GetServerInfo());
  EXPECT_TRUE(NewClient());
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_NE(capture->lines[0].find("could not read/parse the info file: "), std::string::npos);
  EXPECT_NE(capture->lines[0].find(". Using the default one"), std::string::npos);

  // A text where the port should be: decoding fails, the default is used.
  testutil::WriteFileOrDie(info_file, R"({"port":"59037"})");
  EXPECT_FALSE(GetServerInfo());
  EXPECT_TRUE(NewClient());
  EXPECT_EQ(capture->lines.size(), 2u);

  // Other members are ignored; the port is what the stand-in listens on.
  StandInServer server;
  std::string port = server.Await("port");
  ASSERT_FALSE(port.empty());
  testutil::WriteFileOrDie(info_file, R"({"pid":12,"port":)" + port + "}");
  auto info = GetServerInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Port, std::stoi(port));
  auto client = NewClient();
  ASSERT_TRUE(client);
  EXPECT_TRUE((*client)->Commit({}, ::desktop::CommitRequest()));
  EXPECT_EQ(capture->lines.size(), 2u);

  logger::Default()->RemoveLogger("capture");
  ::setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace foundation::desktop::electron
