/*
 * Tests the plug-in calls in two ways. CallsTest runs them through a real client over a Unix
 * socket to a python3 peer, whose mode string says how it answers and whose record file shows what
 * it received. The Calls test swaps the client for a Recorder, which sends nothing and keeps the
 * options, message type and deadline, so the fixed send options of each call can be compared
 * without a peer.
 */
#include "plugin/api/api.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "plugin/client/internal/test_peer.h"
#include "plugin/client/transport/unix_socket.h"
#include "testutil/testutil.h"

namespace plugin::api {
namespace {

namespace fs = std::filesystem;
namespace climsg = message::climsg;
using namespace std::chrono_literals;

constexpr std::string_view kSketch = "com.bohemiancoding.sketch3";

// Calls against the python3 stand-in of the Sketch plug-in.
class CallsTest : public ::testing::Test {
 protected:
  // Keeps code that goes by HOME inside the temporary folder.
  void SetUp() override { setenv("HOME", dir_.path().c_str(), 1); }

  void StartPeer(const std::string& mode) {
    // The old peer goes first, then its files: a socket file left over would satisfy WaitForFile
    // before the new peer listens.
    peer_.reset();
    fs::remove(socket_);
    fs::remove(record_);
    // `exec` puts python3 in the shell's place, so that the child is the peer itself. The mode is
    // in single quotes because its JSON has double quotes and spaces.
    peer_ = std::make_unique<client::internal::ChildProcess>(
        "exec python3 " + (testutil::SourceDir() / "plugin/client/testdata/peer.py").string() + " " +
        socket_.string() + " '" + mode + "' " + record_.string());
    ASSERT_TRUE(client::internal::WaitForFile(socket_, 15s));
  }

  std::shared_ptr<client::Client> NewClient(bool running = true) {
    return client::NewClientWithNotifier(client::transport::NewUnixSocket(socket_.string()),
                                         std::make_shared<client::internal::StubApps>(running), std::string(kSketch),
                                         nullptr);
  }

  // Declared first and so destroyed last: the folder outlives the peer that works in it, and the
  // two paths are built from it.
  testutil::TempDir dir_;
  fs::path socket_ = dir_ / "p/sketch.sock";
  fs::path record_ = dir_ / "record";
  std::unique_ptr<client::internal::ChildProcess> peer_;
};

TEST_F(CallsTest, ListOpenFilesKeepsWhatTheReplySays) {
  struct Case {
    std::string mode;
    std::optional<size_t> files;  // none: no list at all
  };
  const Case kCases[] = {
      {"finish-with:{}", std::nullopt},
      {R"(finish-with:{"files": null})", std::nullopt},
      {R"(finish-with:{"files": []})", 0},
      {R"(finish-with:{"files": [{"fileId": "F", "name": "Doc"}]})", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    StartPeer(c.mode);
    auto client = NewClient();
    ListOpenFilesResult result = ListOpenFiles({}, *client);
    EXPECT_TRUE(result.Success()) << result.Error().Message();
    ASSERT_EQ(result.Value().has_value(), c.files.has_value());
    if (c.files) {
      ASSERT_EQ(result.Value()->size(), *c.files);
      if (*c.files == 1) {
        EXPECT_EQ(result.Value()->front().FileID, "F");
      }
    }
    EXPECT_FALSE(client->Close());
  }
}

// No peer is started: an optional call to an application that is not running must succeed before
// it touches the socket.
TEST_F(CallsTest, ListOpenFilesWhileSketchIsNotRunning) {
  auto client = NewClient(/*running=*/false);
  ListOpenFilesResult result = ListOpenFiles({}, *client);
  EXPECT_TRUE(result.Success()) << result.Error().Message();
  ASSERT_TRUE(result.Value().has_value());
  EXPECT_TRUE(result.Value()->empty());
  // The made-up reply has the form of a real final one, its type being the finished prefix and the
  // request's type, and keeps the request's identifier.
  EXPECT_EQ(result.Typ, "finished:list-open-files");
  EXPECT_TRUE(result.IsFinished());
  EXPECT_FALSE(result.Identifier.empty());
}

TEST_F(CallsTest, PingQuitOpenAndAssemble) {
  StartPeer("finish-with:{}");
  auto client = NewClient();
  EXPECT_TRUE(Ping(*client).Success());
  EXPECT_TRUE(Quit(*client).Success());
  auto open = std::make_shared<climsg::OpenFilePath>();
  open->FilePath = "/docs/a.sketch";
  EXPECT_FALSE(Open({}, *client, open).err);
  EXPECT_FALSE(AssembleLegacyVarnelFile({}, *client, "/tree", "/out.sketch"));
  std::string record = testutil::ReadFileOrDie(record_);
  // Looked for as text in the peer's record, so the order of the two assemble fields counts, the
  // order of the messages does not.
  for (std::string_view want : {R"("_type":"server-ping")", R"("_type":"safe-terminate")", R"("_type":"open-file-path")",
                                R"("_type":"assemble-legacy-varnel-file")", R"("fileTreePath":"/tree","outputPath":"/out.sketch")"}) {
    EXPECT_NE(record.find(want), std::string::npos) << want << " in " << record;
  }
  EXPECT_FALSE(client->Close());

  // Now the send itself works and the error is in the reply; AssembleLegacyVarnelFile has to hand
  // on that one.
  StartPeer(R"(finish-with:{"error": "could not assemble the file"})");
  client = NewClient();
  EXPECT_EQ(AssembleLegacyVarnelFile({}, *client, "/tree", "/out.sketch").Message(), "could not assemble the file");
  EXPECT_FALSE(client->Close());
}

// A client that keeps the options and the time limit of the one send it gets.
class Recorder final : public client::Client {
 public:
  explicit Recorder(base::Error err = {}) : err_(std::move(err)) {}
  base::Error Close() override { return {}; }
  base::Error Connect(const base::Context&) override { return {}; }
  std::string ID() const override { return ""; }
  bool IsClosed() const override { return false; }
  client::SendResult Send(const base::Context& ctx, std::shared_ptr<message::Outgoing> msg,
                          std::vector<client::MessageOption> options) override {
    // `this->` is needed: the parameter hides the member of the same name.
    for (const auto& option : options) option(this->options);
    type = msg->Type();
    deadline = ctx.Deadline();
    // Taken during the send, since the caller cancels its context once Send has returned.
    canceled = ctx.Done();
    return {nullptr, err_};
  }
  void SetCLIPath(std::string) override {}
  void SetID(std::string) override {}

  client::MessageOptions options;
  std::string type;
  std::optional<base::Clock::time_point> deadline;
  bool canceled = false;

 private:
  const base::Error err_;
};

TEST(Calls, SendOptionsAndTimeLimits) {
  struct Case {
    std::string type;
    std::function<void(client::Client&)> call;
    bool optional, skip, all;
  };
  const Case kCases[] = {
      {"server-ping", [](client::Client& c) { Ping(c); }, false, false, false},
      {"safe-terminate", [](client::Client& c) { Quit(c); }, false, false, false},
      {"list-open-files", [](client::Client& c) { ListOpenFiles({}, c); }, true, false, false},
      {"notify-has-changes",
       [](client::Client& c) { NotifyHasChanges({}, c, std::make_shared<climsg::NotifyHasChanges>()); }, true, true,
       true},
      {"notify-branches-update",
       [](client::Client& c) { NotifyBranchesUpdate({}, c, std::make_shared<climsg::NotifyBranchesUpdate>()); }, true,
       true, true},
      {"open-file", [](client::Client& c) { Open({}, c, std::make_shared<climsg::OpenFile>()); }, false, false, false},
      {"close-files",
       [](client::Client& c) {
         // IsOptional comes twice here, from the caller and from CloseFiles, and must still read
         // as set; SkipResponses must pass through.
         CloseFiles({}, c, std::make_shared<climsg::CloseFiles>(), {client::SkipResponses, client::IsOptional});
       },
       true, true, false},
      {"assemble-legacy-varnel-file", [](client::Client& c) { (void)AssembleLegacyVarnelFile({}, c, "t", "o"); },
       false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    Recorder recorder;
    const auto before = base::Clock::now();
    c.call(recorder);
    EXPECT_EQ(recorder.type, c.type);
    EXPECT_EQ(recorder.options.isOptional, c.optional);
    EXPECT_EQ(recorder.options.skipResponses, c.skip);
    EXPECT_EQ(recorder.options.sendToAll, c.all);
    ASSERT_TRUE(recorder.deadline.has_value());
    // `before` is taken ahead of the call, so a deadline of call time plus 300 s can never lie
    // below this bound.
    EXPECT_GE(*recorder.deadline, before + kCallTimeout);
    EXPECT_FALSE(recorder.canceled);
  }

  // A failed send still gives a list, an empty one.
  Recorder failing(base::Error::New("connection refused"));
  ListOpenFilesResult result = ListOpenFiles({}, failing);
  EXPECT_EQ(result.Error().Message(), "connection refused");
  EXPECT_FALSE(result.Success());
  ASSERT_TRUE(result.Value().has_value());
  EXPECT_TRUE(result.Value()->empty());
}

}  // namespace
}  // namespace plugin::api
