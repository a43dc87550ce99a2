/*
 * Runs a real message server on a socket under a temporary HOME and talks to it, mostly through a
 * Python client started as a child process and once through the program's own client. The server's
 * callback records each message under a lock, then answers from another thread with a progress and
 * a finished reply. Tests compare the client's output, the recorded messages and the captured log
 * lines. Because recording comes before answering, a client that holds its reply proves that its
 * message is already in received_, so no wait is needed there.
 */
#include "VarnelSketchPlugin/sdk/message_server.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <thread>

#include "VarnelSketchPlugin/host/queues.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/sketch/sketch_instance.h"
#include "base/json/decode.h"
#include "plugin/client/client.h"
#include "plugin/client/internal/test_peer.h"
#include "plugin/client/transport/unix_socket.h"
#include "plugin/message/climsg/climsg.h"
#include "testutil/testutil.h"

namespace sketchplugin::sdk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The single quotes keep each path one shell word, while the mode stays unquoted so that "silent
// 3" reaches the script as two arguments.
std::string Client(const fs::path& socket, std::string_view mode) {
  const auto script = testutil::SourceDir() / "VarnelSketchPlugin/sdk/testdata/socket_client.py";
  return "/usr/bin/python3 '" + script.string() + "' '" + socket.string() + "' " + std::string(mode);
}

// A home of its own, the stand-in's queues, the server's log lines kept, and
// a callback that records every message and answers it.
class MessageServerTest : public ::testing::Test {
 protected:
  // HOME has to change before StartServer, because SocketPathForSketch derives the socket's folder
  // from it.
  void SetUp() override {
    if (const char* home = getenv("HOME")) old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    logging::Destinations()->add_sink(log_);
  }
  void TearDown() override {
    // The server goes first: its callback uses mu_ and received_, which are declared after server_
    // and so would be destroyed before it. Its last log lines also still reach log_ this way.
    server_.reset();
    logging::Destinations()->set_sinks({});
    setenv("HOME", old_home_.c_str(), 1);
  }

  void StartServer(std::chrono::milliseconds ping_interval = kHealthPingInterval) {
    socket_ = VarnelMessageServer::SocketPathForSketch(sketch::SketchInstance("com.bohemiancoding.sketch3"));
    // On a second call in one test the assignment destroys the previous server before Start runs,
    // so the old one's clean-up of the same socket path cannot remove the new one's file.
    server_ = std::make_unique<VarnelMessageServer>(dispatch_, socket_, ping_interval);
    server_->Start([this](std::shared_ptr<SketchMessage> message, VarnelMessageServer::ReplyBlock reply) {
      {
        std::lock_guard lock(mu_);
        received_.push_back(message);
      }
      // Replies come later and from another thread, as the plug-in's handlers send them.
      std::thread([message, reply] {
        reply(message->ProgressMessage(base::json::Map{{"step", 1}}));
        reply(message->FinishedMessage(base::json::Map{{"files", base::json::List()}}));
      }).detach();
    });
  }

  std::vector<std::shared_ptr<SketchMessage>> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Looks at the log as it is now, for lines that must already be there or must be absent. The
  // lines carry the logger's own prefix, so the text is searched for within them.
  bool Logged(std::string_view text) const {
    for (const auto& line : log_->last_formatted()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // For lines written by the server's own queues after the client's step.
  bool AwaitLogged(std::string_view text) const {
    // Polls every 10 ms and gives up after 60 s, so a passing test returns soon after the line
    // appears and only a missing line costs the full minute.
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      if (Logged(text)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testutil::TempDir home_;
  std::string old_home_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(500);
  host::StandInDispatch dispatch_;
  fs::path socket_;
  std::unique_ptr<VarnelMessageServer> server_;
  std::mutex mu_;  // guards received_
  std::vector<std::shared_ptr<SketchMessage>> received_;
};

TEST_F(MessageServerTest, LinesCutAnywhereAreReadWholeOnceAndInOrder) {
  StartServer();
  const std::string out = testutil::MustRun(Client(socket_, "framing"));
  std::vector<std::string> ids, types;
  for (const auto& m : Received()) {
    ids.push_back(m->Identifier());
    types.push_back(m->Type());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(types, (std::vector<std::string>{"t1", "t2", "t3", "t4"}));
  ASSERT_EQ(Received().size(), 4u);
  // The last letter takes two bytes in UTF-8, so this also shows that text beyond ASCII arrives
  // undamaged.
  EXPECT_EQ(Received()[2]->Info().Find("text")->AsText(), "caf\u00e9");
  // The reply to the object after the broken line shows the connection lived on.
  EXPECT_EQ(out, R"([["_identifier", "1"], ["_type", "finished:t1"], ["files", []]])"
                 "\n"
                 R"([["_identifier", "2"], ["_type", "finished:t2"], ["files", []]])"
                 "\n"
                 R"([["_identifier", "3"], ["_type", "finished:t3"], ["files", []]])"
                 "\n"
                 R"([["_identifier", "4"], ["_type", "finished:t4"], ["files", []]])"
                 "\n");
  EXPECT_TRUE(AwaitLogged("[MessageServer] error deserializing json")) << "the line that is not JSON";
}

TEST_F(MessageServerTest, RepliesAreCompactLinesInTheOrderGiven) {
  StartServer();
  // The line with "step" comes from the progress reply and the one with "files" from the finished
  // reply, the order in which the callback's thread gave them.
  EXPECT_EQ(testutil::MustRun(Client(socket_, "request")), R"([["_identifier", "_type", "step"], true, 1])"
                                                           "\n"
                                                           R"([["_identifier", "_type", "files"], true, 1])"
                                                           "\n");
  EXPECT_EQ(Received().at(0)->Identifier(), "R1");
}

TEST_F(MessageServerTest, ASilentClientIsPingedEveryInterval) {
  StartServer(200ms);
  // The default interval of ten seconds would make three pings take half a minute; at 200 ms they
  // take well under a second.
  const std::string out = testutil::MustRun(Client(socket_, "silent 3"));
  std::set<int64_t> client_ids;
  std::set<std::string> message_ids;
  size_t lines = 0;
  // Cuts the output at each newline and decodes one ping a turn; anything after the last newline
  // would not be counted.
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
    // Integers are kept as such so that the IsInt check on clientId below can hold.
    auto ping = base::json::Decode(std::string_view(out).substr(start, end - start), {.keep_integers = true});
    ASSERT_TRUE(ping.has_value() && ping->IsMap()) << out;
    const auto& map = ping->AsMap();
    EXPECT_EQ(map.Size(), 3u) << out;
    EXPECT_EQ(map.Find("_type")->AsText(), "server-ping");
    ASSERT_TRUE(map.Find("clientId") && map.Find("clientId")->IsInt()) << out;
    client_ids.insert(map.Find("clientId")->AsInt());
    message_ids.insert(map.Find("_identifier")->AsText());
  }
  EXPECT_EQ(lines, 3u);
  EXPECT_EQ(client_ids.size(), 1u) << "one client";
  EXPECT_EQ(message_ids.size(), 3u) << "a new identifier each";
  // The callback saw nothing, so sending pings does not by itself produce messages on the server's
  // side.
  EXPECT_TRUE(Received().empty());
}

TEST_F(MessageServerTest, TheProgramsClientPingsThroughIt) {
  StartServer(100ms);
  // Its answers to our pings ("finished:server-ping") never reach the callback.
  auto client = plugin::client::NewClientWithNotifier(plugin::client::transport::NewUnixSocket(socket_.string()),
                                                      std::make_shared<plugin::client::internal::StubApps>(),
                                                      "com.bohemiancoding.sketch3", nullptr);
  auto ping = std::make_shared<plugin::message::climsg::Ping>();
  auto sent = client->Send({}, ping);
  ASSERT_FALSE(sent.err) << sent.err.Message();
  ASSERT_TRUE(sent.reply);
  // The reply is matched to its request by identifier, and Send returned the finished reply
  // although the callback sends a progress one first.
  EXPECT_EQ(sent.reply->ID(), ping->ID());
  EXPECT_TRUE(sent.reply->IsFinished());
  std::this_thread::sleep_for(500ms);  // several pings answered meanwhile
  auto second = client->Send({}, std::make_shared<plugin::message::climsg::Ping>());
  ASSERT_FALSE(second.err) << second.err.Message();
  EXPECT_FALSE(client->Close());
  std::vector<std::string> types;
  for (const auto& m : Received()) types.push_back(m->Type());
  // Exactly the two pings sent by this test. An answer to one of the server's pings that got
  // through would show up here as "finished:server-ping".
  EXPECT_EQ(types, (std::vector<std::string>{"server-ping", "server-ping"}));
  // The server notices the closed connection on its own queue, some time after Close has returned,
  // hence the wait.
  EXPECT_TRUE(AwaitLogged("[MessageServer] client shutdown"));
}

TEST_F(MessageServerTest, OnlyThisUsersProcessesAreServed) {
  StartServer();
  struct stat st;
  ASSERT_EQ(stat(socket_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The folder's mode has been checked by now for any user; only the rest needs root, since
  // setpriv has to change the user id.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // Opened up here so that another user reaches the socket at all.
  fs::permissions(home_.path(), fs::perms::all);
  // Connecting needs search permission on each folder of the path and write permission on the
  // socket. With all of them opened, a refusal can only come from the server's look at the
  // client's user id.
  fs::permissions(socket_.parent_path().parent_path(), fs::perms::all);
  fs::permissions(socket_.parent_path(), fs::perms::all);
  fs::permissions(socket_, fs::perms::all);
  // Closed unread: the write may already fail, or the read sees the end.
  const std::string script =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.settimeout(60)\n"
      "try:\n"
      "  s.sendall(b'{\\\"_type\\\":\\\"list-open-files\\\",\\\"_identifier\\\":\\\"X\\\"}\\\\n')\n"
      "  print('closed' if s.recv(100) == b'' else 'answered')\n"
      "except (BrokenPipeError, ConnectionResetError):\n"
      "  print('closed')";
  // The script is read three times over: C++ turns each escaped quote into a backslash and a
  // quote, the shell's double quotes reduce that to a plain quote, and the doubled backslash
  // before the n ends up as Python's newline escape.
  EXPECT_EQ(testutil::MustRun("setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c \"" + script +
                              "\" '" + socket_.string() + "'"),
            "closed\n");
  EXPECT_TRUE(AwaitLogged("[MessageServer] refusing a client of user 65534"));
  // Served as usual afterwards.
  EXPECT_EQ(testutil::Run(Client(socket_, "request")).exit_code, 0);
  // Only the later client's message counts; the refused client's, with identifier X, never reached
  // the callback.
  ASSERT_EQ(Received().size(), 1u);
  EXPECT_EQ(Received()[0]->Identifier(), "R1");
}

TEST_F(MessageServerTest, AStaleSocketFileIsReplacedAndRemovedAtShutdown) {
  socket_ = VarnelMessageServer::SocketPathForSketch(sketch::SketchInstance("com.bohemiancoding.sketch3"));
  // SocketPathForSketch has already made the folder, so a file can be put there before a server
  // exists. Binding to an existing path fails, so Start has to unlink it first.
  testutil::WriteFileOrDie(socket_, "left from an earlier run");
  StartServer();
  EXPECT_GE(server_->FileDescriptor(), 0);
  EXPECT_FALSE(Logged("error unlinking socket path"));
  EXPECT_EQ(testutil::Run(Client(socket_, "request")).exit_code, 0);
  server_->Invalidate();
  EXPECT_FALSE(fs::exists(socket_));
  EXPECT_EQ(server_->FileDescriptor(), -1);
  EXPECT_TRUE(server_->SocketPath().empty());
  // A start without a file logs the failed removal and listens.
  StartServer();
  // The number is errno, and 2 is ENOENT: Invalidate has already removed the file, so the unlink
  // finds nothing, yet listening goes on.
  EXPECT_TRUE(Logged("[MessageServer] error unlinking socket path, 2"));
  EXPECT_EQ(testutil::Run(Client(socket_, "request")).exit_code, 0);
}

TEST_F(MessageServerTest, APathTooLongForTheAddressIsRefused) {
  // A Unix socket address holds about a hundred bytes of path (108 on Linux). This name of 100
  // together with "/.varnel/", the bundle id and "/sketch.sock" makes 147 even before the
  // temporary folder's own path.
  const fs::path long_home = home_.path() / std::string(100, 'h');
  fs::create_directories(long_home);
  setenv("HOME", long_home.c_str(), 1);
  StartServer();
  EXPECT_EQ(server_->FileDescriptor(), -1);
  EXPECT_TRUE(Logged("[MessageServer] socket path too long"));
  EXPECT_FALSE(fs::exists(socket_));
  // Nothing bound at the path cut to the address's size either.
  for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
    EXPECT_FALSE(entry.is_socket()) << entry.path();
  }
}

TEST_F(MessageServerTest, RepliesToAClientThatHasGoneAreDropped) {
  StartServer();
  // No client has connected, so no client has this key.
  server_->SendMessage(std::make_shared<SketchMessage>("x", base::json::Map()), 12345);
  // Invalidate waits for the queued work, so a line about the dropped message would be in the log
  // by the time it is looked for.
  server_->Invalidate();
  EXPECT_FALSE(Logged("not sending message"));
}

}  // namespace
}  // namespace sketchplugin::sdk
