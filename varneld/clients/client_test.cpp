// Starting (or finding) the service through its start command, the state
// record, the connection and its tracing interceptors.
#include "varneld/clients/client.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/json/decode.h"
#include "foundation/tracing/rpc.h"
#include "varneld/clients/files.h"
#include "varneld/clients/projects.h"
#include "varneld/clients/stand_in_test.h"
#include "varneld/proto/meta_service.grpc.pb.h"

namespace varneld::clients {
namespace {

// The user name, the token and the store path hold a space and the email is empty, so the tests
// see whether each value arrives as one argument and whether an empty one is kept.
std::shared_ptr<const Config> Settings() {
  return std::make_shared<Config>(Config{.UserID = "u-1",
                                         .UserName = "Ann Example",
                                         .UserEmail = "",
                                         .UserToken = "secret token",
                                         .RemoteURL = "https://git.example.test",
                                         .StorePath = "/tmp/store dir"});
}

class ServiceStart : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VARNELD_BIN_PATH", start_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("VARNELD_BIN_PATH"); }

  testutil::TempDir dir_;
  // Declared after dir_ because its path is built from it, and members are constructed in the
  // order of declaration.
  testing::StartCommand start_{dir_ / "bin" / "varneld"};
};

TEST_F(ServiceStart, RunsTheStartCommandOnceWithTheTokenInItsEnvironment) {
  testing::InstallRecordingTracer();
  testing::ReplayServer server;
  ASSERT_GT(server.port(), 0);
  server.Script(R"({"*": {"elements": [{"final_response": {}}]}})");
  start_.PrintsPort(server.port());

  auto client = NewClient(Settings());
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ((*client)->VarneldPath, start_.path().string());
  EXPECT_EQ(start_.Read("runs"), "run\n");
  // "start" and "-d" plus six flags with a value each: 2 + 6 * 2 = 14, the empty values counted.
  EXPECT_EQ(start_.Read("argc"), "14\n");
  // Empty values stay as empty arguments; the token's place is kept, empty.
  EXPECT_EQ(start_.Read("args"),
            "[start]\n[-d]\n[--user-id]\n[u-1]\n[--user-name]\n[Ann Example]\n[--user-email]\n[]\n"
            "[--user-token]\n[]\n[--remote-url]\n[https://git.example.test]\n[--store-path]\n[/tmp/store dir]\n");
  EXPECT_EQ(start_.Read("token"), "secret token");

  // The caller's span is the parent of the call's span, on streaming and
  // unary calls alike.
  auto [span, ctx] = foundation::tracing::StartSpan({}, "cmd.files-meta");
  ASSERT_TRUE((*client)->Files().Meta(ctx, {.FileID = "f"}));
  ASSERT_TRUE((*client)->Projects().PartialRepack(ctx, {.ProjectID = "p"}));
  // The first 32 characters of the header are taken as the trace id. Each recorded call must begin
  // with that id and a colon, yet differ from the caller's whole header: the same trace, but a
  // span of its own.
  std::string trace_id = foundation::tracing::TraceHeader(*span).substr(0, 32);
  for (int n : {1, 2}) {
    auto recorded = base::json::Decode(server.Request(n));
    ASSERT_TRUE(recorded);
    std::string header = recorded->Find("traced")->AsText();
    EXPECT_TRUE(header.starts_with(trace_id + ":")) << header;
    EXPECT_NE(header, foundation::tracing::TraceHeader(*span));
  }

  // Closing leaves the service serving: the next client finds the same one.
  EXPECT_FALSE((*client)->Close());
  // NewClient always runs the start command, even when a service is already there, so "runs" gains
  // a second line while the port stays the same.
  auto again = NewClient(Settings());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(start_.Read("runs"), "run\nrun\n");
  EXPECT_TRUE((*again)->Files().Meta({}, {.FileID = "f"}));
  // Two calls through the first client and one through the second. Starting a client adds none,
  // since AwaitConnection waits for the connection without making a call.
  EXPECT_EQ(server.RequestCount(), 3);
}

TEST_F(ServiceStart, EmptyTokenIsStillAnEmptyVariable) {
  // The key "extra" shows that a record with a key the client does not know is still accepted. The
  // client is made whether or not port 1 answers, because AwaitConnection reports no result.
  start_.Prints(R"({"pid": 1, "port": 1, "version": "x", "extra": true})");
  auto client = NewClient(std::make_shared<Config>());
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ(start_.Read("token"), "");
  EXPECT_EQ(start_.Read("args"),
            "[start]\n[-d]\n[--user-id]\n[]\n[--user-name]\n[]\n[--user-email]\n[]\n[--user-token]\n[]\n"
            "[--remote-url]\n[]\n[--store-path]\n[]\n");
}

TEST_F(ServiceStart, FailuresOfTheStartAndItsRecord) {
  struct Case {
    const char* name;
    std::string output;
    int status;
    std::string error_text;
    std::string want;  // the message's start
  };
  const std::string record = foundation::config::State{7, 60485, "1.0.0"}.JSON() + "\n";
  // A message that quotes the output leaves out its last newline but keeps inner ones, so the
  // first case cuts one character off the record while the second keeps the newline before "done".
  // The case of exit 3 with words prints a good record as well: restart looks at the outcome of
  // the run before it decodes, so the record is not used.
  const Case kCases[] = {
      {"log line before the record", "starting varneld\n" + record, 0, "",
       "could not decode varneld response: starting varneld\n" + record.substr(0, record.size() - 1) + ": "},
      {"text after the record", record + "done\n", 0, "", "could not decode varneld response: " + record + "done: "},
      {"nothing printed", "", 0, "", "could not decode varneld response: : "},
      {"exit 3 with words", record, 3, "another instance is stopping\n",
       "varneld failed to re/start: another instance is stopping"},
      {"exit 3 without words", "", 3, "", "varneld failed to re/start: exit status 3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_.Prints(c.output);
    start_.Fails(c.status, c.error_text);
    auto client = NewClient(Settings());
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().Message().starts_with(c.want)) << client.error().Message();
    // The text of a failed run is known in full. After a decoding failure the decoder's own words
    // follow, so only the start is compared there.
    if (c.status != 0) {
      EXPECT_EQ(client.error().Message(), c.want);
    }
  }

  ::setenv("VARNELD_BIN_PATH", (dir_ / "no-such-varneld").c_str(), 1);
  // The path from the variable is taken without a check that the file exists, so the mistake shows
  // only when restart tries to run it.
  auto missing = NewClient(Settings());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("varneld failed to re/start: fork/exec "))
      << missing.error().Message();
}

// A missing port is not a decoding error, and AwaitConnection returns nothing, so NewClient
// succeeds and the failure first shows in a call.
TEST_F(ServiceStart, RecordWithoutPortGivesAClientWhoseFirstCallIsUnavailable) {
  start_.Prints(R"({"pid": 12, "version": "1.0.0"})");
  auto client = NewClient(Settings());
  ASSERT_TRUE(client) << client.error().Message();
  // Bounds the call, so that the test ends even if the call were to wait for a connection.
  auto [ctx, cancel] = base::WithTimeout({}, std::chrono::seconds(20));
  auto out = (*client)->Projects().Pull(ctx, {.ProjectID = "p"});
  cancel();
  ASSERT_FALSE(out);
  // The grpc::Status stays reachable inside the returned error, so callers can test the code
  // instead of the message text.
  const auto* status = base::As<grpc::Status>(out.error());
  ASSERT_NE(status, nullptr) << out.error().Message();
  EXPECT_EQ(status->error_code(), grpc::StatusCode::UNAVAILABLE) << out.error().Message();
  EXPECT_TRUE(out.error().Message().starts_with("rpc error: code = Unavailable desc = "));
}

// Run by the next test as a copy of this program in a folder of its own.
TEST(ServiceStartChild, StartsTheProgramBesideTheExecutable) {
  const char* out = std::getenv("VARNEL_CLIENTS_CHILD_OUT");
  if (out == nullptr) GTEST_SKIP() << "run by EmptyBinPathActsAsUnset";
  auto client = NewClient(std::make_shared<Config>());
  // Writes the error in place of the path on failure, so that the comparison in the parent test
  // shows the reason.
  testutil::WriteFileOrDie(out, client ? (*client)->VarneldPath : "error: " + client.error().Message());
}

TEST_F(ServiceStart, EmptyBinPathActsAsUnset) {
  testing::StartCommand beside(dir_ / "copy" / "varneld");
  beside.Prints(R"({"pid": 1, "port": 1, "version": "x"})");
  testutil::CopySelf(dir_ / "copy" / "clients_tests");
  testutil::MustRun("VARNELD_BIN_PATH= VARNEL_CLIENTS_CHILD_OUT='" + (dir_ / "out").string() +
                        "' ./copy/clients_tests --gtest_filter=ServiceStartChild.*",
                    dir_.path());
  EXPECT_EQ(testutil::ReadFileOrDie(dir_ / "out"), (dir_ / "copy" / "varneld").string());
  EXPECT_EQ(beside.Read("runs"), "run\n");
  EXPECT_EQ(start_.Read("runs"), "");
}

// A channel to 127.0.0.1:<port> whose connection attempts give up after
// `limit`, retried after a tenth of a second.
std::shared_ptr<grpc::Channel> ChannelWithAttemptLimit(int port, std::chrono::milliseconds limit) {
  grpc::ChannelArguments args;
  // The library also uses this least back-off as the time limit of one connection attempt.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(limit.count()));
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

// The first attempt reaches a listener that accepts and never answers, as a
// service too loaded to answer in time; the next reaches a service: the wait
// lasts until it is connected. A refused connection is not waited on again.
TEST(AwaitConnection, TriesOnceMoreOnlyAfterAnAttemptRanOutOfTime) {
  // With 3000 ms, AwaitConnection takes a failure before 1500 ms for a refusal and waits up to
  // 6000 ms for the second attempt.
  constexpr std::chrono::milliseconds kLimit{3000};
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Lets the server below bind the same port while the accepted connection is still open.
  const int reuse = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The address was bound with port 0, so the system chose a port, which is read back here.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  auto channel = ChannelWithAttemptLimit(port, kLimit);
  // AwaitConnection blocks, so it runs on its own thread while this one replaces the listener with
  // a server.
  std::thread waiter([&] { AwaitConnection(*channel, kLimit); });
  // Returns once the first attempt has arrived, so the listener is closed only after that. The
  // accepted socket must stay open until the wait is over: closing it would end the attempt early,
  // and a quick failure is not waited on again.
  const int held = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  // A service without any method of its own is enough, since only the connection matters.
  varneld::MetaService::Service unimplemented;
  grpc::ServerBuilder builder;
  builder.RegisterService(&unimplemented);
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // The checks on held and server come after the join: an ASSERT that returned earlier would
  // destroy a joinable thread, which terminates the program.
  waiter.join();
  EXPECT_GE(held, 0);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
  if (held >= 0) ::close(held);
  server->Shutdown();

  auto refused = ChannelWithAttemptLimit(testutil::FreePort(), kLimit);
  const auto began = std::chrono::steady_clock::now();
  AwaitConnection(*refused, kLimit);
  // Less than 1500 ms shows that the second wait, of up to 6000 ms, was not entered.
  EXPECT_LT(std::chrono::steady_clock::now() - began, kLimit / 2);
  EXPECT_NE(refused->GetState(false), GRPC_CHANNEL_READY);
}

TEST(VarneldPathBeside, AbsoluteRelativeAndUnknown) {
  const std::string kFailure = "could not get path of current executable: ";
  struct Case {
    std::string executable;
    std::optional<std::string> start_dir;
    std::string want;
  };
  // ".." is resolved in the text of the path: "../x/varnel-cli" from "/home/ann" gives "/home/x",
  // where "varneld" is then looked for. A relative path without a start folder and an empty path
  // fail with different causes.
  const Case kCases[] = {
      {"/opt/varnel/bin/varnel-cli", "/w", "/opt/varnel/bin/varneld"},
      {"/opt/varnel/bin/../lib/varnel-cli", "/w", "/opt/varnel/lib/varneld"},
      {"./bin/varnel-cli", "/home/ann", "/home/ann/bin/varneld"},
      {"varnel-cli", "/home/ann", "/home/ann/varneld"},
      {"../x/varnel-cli", "/home/ann", "/home/x/varneld"},
      {"bin/varnel-cli", std::nullopt, kFailure + "the working folder at start is unknown"},
      {"", "/w", kFailure + "no executable path"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.executable);
    auto got = VarneldPathBeside(c.executable, c.start_dir);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace varneld::clients
