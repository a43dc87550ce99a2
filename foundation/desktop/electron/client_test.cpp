#include "foundation/desktop/electron/client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "foundation/logger/logger.h"
#include "testutil/desktop_server.h"
#include "testutil/testutil.h"

namespace foundation::desktop::electron {
namespace {

TEST(DesktopClient, CallsTheStandInServer) {
  testutil::DesktopServer server;
  const std::string& port = server.Port();
  ASSERT_FALSE(port.empty()) << "the stand-in server did not start";
  auto client = NewClientAt(std::stoi(port));
  ASSERT_TRUE(client);

  ::desktop::CommitRequest empty;  // all fields empty and false: an empty message
  ASSERT_TRUE((*client)->Commit({}, empty)) << "commit failed";
  // The server's record spells out unset fields with their defaults; size 0 goes with a message
  // that has no field set.
  EXPECT_EQ(server.Commit(1),
            R"({"advanced": false, "branchId": "", "description": "", "fileId": "", "layerId": "", "pageId": "", )"
            R"("perform_commit": false, "projectId": "", "size": 0, "title": "", "traced": false})");

  ::desktop::NotifyFileSaveRequest save;
  save.set_project_id("p");
  save.set_branch_has_changes(true);
  EXPECT_TRUE((*client)->NotifyFileSave({}, save));
  // Size 5 fits the encoded message: tag, length and one character for project_id make 3 bytes,
  // tag and value of the true flag make 2.
  EXPECT_EQ(server.Save(1), R"({"branch_has_changes": true, "branch_id": "", "file_id": "", "file_type": "", )"
                            R"("project_id": "p", "size": 5, "traced": false})");
}

TEST(DesktopClient, NothingListeningIsUnavailable) {
  auto client = NewClientAt(testutil::FreePort());
  ASSERT_TRUE(client);  // the dial itself does not fail
  // The limit only keeps the test from hanging; the refused connection should end the call long
  // before it.
  auto [ctx, cancel] = base::WithTimeout({}, std::chrono::seconds(10));
  ::desktop::CommitRequest request;
  request.set_title("t");
  auto reply = (*client)->Commit(ctx, request);
  cancel();
  ASSERT_FALSE(reply);
  // The code is read from the payload, so callers can tell an absent server from other failures
  // without parsing the message.
  const auto* status = base::As<RpcStatus>(reply.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 14) << reply.error().Message();
  EXPECT_TRUE(reply.error().Message().starts_with("rpc error: code = Unavailable desc = "));
}

// The context's end cancels the call from the timer's thread while the call
// may already be returning: every round fails cleanly.
TEST(DesktopClient, ASilentServerFailsAtTheContextsEnd) {
  testutil::DesktopServer server(/*silent=*/true);
  ASSERT_FALSE(server.Port().empty());
  // Each round builds a new client and a new 200 ms context, giving the race between callback and
  // returning call several chances to show.
  for (int round = 0; round < 5; ++round) {
    auto client = NewClientAt(std::stoi(server.Port()));
    ASSERT_TRUE(client);
    auto [ctx, cancel] = base::WithTimeout({}, std::chrono::milliseconds(200));
    auto reply = (*client)->Commit(ctx, ::desktop::CommitRequest());
    cancel();
    ASSERT_FALSE(reply);
    const auto* status = base::As<RpcStatus>(reply.error());
    ASSERT_NE(status, nullptr) << reply.error().Message();
    // Two things end the call at about the same moment: the deadline set on it, which gives 4, and
    // TryCancel from the context's callback, which gives 1. Either may win.
    EXPECT_TRUE(status->code == 1 || status->code == 4) << reply.error().Message();  // cancelled or deadline
  }
}

// Collects what reaches the root logging manager.
class CapturingLogger : public logger::Logger {
 public:
  // The four levels write to one list, so the test counts lines without depending on the level
  // used.
  void Debug(std::string_view t) override { lines.emplace_back(t); }
  void Error(std::string_view t) override { lines.emplace_back(t); }
  void Info(std::string_view t) override { lines.emplace_back(t); }
  void Log(std::string_view t) override { lines.emplace_back(t); }
  // RemoveLogger is given this same name at the end of the test.
  std::string Name() const override { return "capture"; }
  base::Error Close() override { return {}; }
  std::vector<std::string> lines;
};

TEST(DesktopClient, ServerInformationFile) {
  testutil::TempDir home;
  // Copied into a string because the setenv that follows may invalidate the pointer getenv
  // returned.
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  auto capture = std::make_shared<CapturingLogger>();
  logger::Default()->AddLogger(capture);
  // Its folder need not be made here: GetServerInfo goes through VarnelDirectory, which creates it
  // even when the file is missing.
  auto info_file = home / "Library/Application Support/Varnel/serverInfo.json";

  // No file: one line logged, the default port used.
  EXPECT_FALSE(GetServerInfo());
  EXPECT_TRUE(NewClient());
  // Two reads have failed by now but only one line is there, since GetServerInfo returns its error
  // silently and NewClient does the logging.
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_NE(capture->lines[0].find("could not read/parse the info file: "), std::string::npos);
  EXPECT_NE(capture->lines[0].find(". Using the default one"), std::string::npos);

  // A text where the port should be: decoding fails, the default is used.
  testutil::WriteFileOrDie(info_file, R"({"port":"59037"})");
  EXPECT_FALSE(GetServerInfo());
  EXPECT_TRUE(NewClient());
  EXPECT_EQ(capture->lines.size(), 2u);

  // Other members are ignored; the port is what the stand-in listens on.
  testutil::DesktopServer server;
  const std::string& port = server.Port();
  ASSERT_FALSE(port.empty());
  testutil::WriteFileOrDie(info_file, R"({"pid":12,"port":)" + port + "}");
  auto info = GetServerInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Port, std::stoi(port));
  auto client = NewClient();
  ASSERT_TRUE(client);
  EXPECT_TRUE((*client)->Commit({}, ::desktop::CommitRequest()));
  // Still the two lines from the failed reads: a port read from the file is used without logging.
  EXPECT_EQ(capture->lines.size(), 2u);

  logger::Default()->RemoveLogger("capture");
  ::setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace foundation::desktop::electron
