/*
 * Tests the plug-in client from the outside, through its connect, send and close calls, against
 * three kinds of counterpart. A python3 process on a Unix socket plays the plug-in for replies,
 * time-outs and dropped connections. Transports held in memory script write failures and incoming
 * requests where exact counts or threads matter. A shell-script bundle in a temporary applications
 * folder plays Sketch, so launches, tool runs and restarts can be counted from the files it
 * leaves. The socket fixture points the home folder into its own temporary directory before a
 * client is made, and the Sketch fixture builds on it by redirecting the applications folder too.
 */
#include "plugin/client/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <thread>

#include "foundation/desktop/app_not_installed.h"
#include "foundation/native/app_manager.h"
#include "platform/apps/bundles.h"
#include "plugin/client/internal/test_peer.h"
#include "plugin/client/transport/transport.h"
#include "plugin/client/transport/unix_socket.h"
#include "plugin/message/climsg/climsg.h"
#include "plugin/sketch/enable.h"
#include "testutil/testutil.h"

namespace plugin::client {
namespace {

namespace fs = std::filesystem;
namespace climsg = message::climsg;
using internal::ChildProcess;
using namespace std::chrono_literals;

constexpr std::string_view kSketch = "com.bohemiancoding.sketch3";

// An application that is installed and running, for the tests that are not
// about launching it.
using RunningApps = internal::StubApps;

std::string PeerScript() { return (testutil::SourceDir() / "plugin/client/testdata/peer.py").string(); }

// Lines of a file, waiting up to 5 s for `want` to appear in it.
std::string AwaitText(const fs::path& path, std::string_view want) {
  // Stays empty while the file does not exist, so a peer that has not opened its record yet is
  // simply polled again.
  std::string text;
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(path)) text = testutil::ReadFileOrDie(path);
    // The match is a substring and may lie in a line still being written, so a caller that needs
    // the whole line has to read the file again.
    if (text.find(want) != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  // On a time-out this is the last text read, not a failure. The caller must search it again to
  // know whether the wait succeeded.
  return text;
}

class ClientTest : public ::testing::Test {
 protected:
  // The plug-in settings and the plug-in's own path are looked up below HOME, so this must run
  // before either is used. It keeps the tests off the user's real Sketch settings.
  void SetUp() override { setenv("HOME", dir_.path().c_str(), 1); }

  // The python3 stand-in of the plug-in, listening before this returns.
  void StartPeer(std::string_view mode) {
    // With exec the shell replaces itself by python3, so the process held in peer_ is the peer
    // itself and not a shell around it. The arguments are the socket, the behaviour to play and
    // the file where the peer records what it sees.
    peer_ = std::make_unique<ChildProcess>("exec python3 " + PeerScript() + " " + socket_.string() + " " +
                                           std::string(mode) + " " + record_.string());
    ASSERT_TRUE(internal::WaitForFile(socket_, 15s));
  }

  // The client comes back unconnected and without a notifier. That is why the plug-in's own ping
  // is answered with the "could not handle request" error in the first test.
  std::shared_ptr<Client> NewClient(
      std::shared_ptr<foundation::native::AppManager> apps = std::make_shared<RunningApps>(),
      ClientSettings settings = {}) {
    return NewClientWithNotifier(transport::NewUnixSocket(socket_.string()), std::move(apps), std::string(kSketch),
                                 nullptr, settings);
  }

  // Declared first because the paths below are built from it, and members are destroyed in
  // reverse: peer_ goes before the directory that holds its socket and record.
  testutil::TempDir dir_;
  fs::path socket_ = dir_ / "p/sketch.sock";
  fs::path record_ = dir_ / "record";
  std::unique_ptr<ChildProcess> peer_;
};

TEST_F(ClientTest, ProgressThenFinishedAndThePluginsOwnRequests) {
  StartPeer("answer");
  auto client = NewClient();
  client->SetCLIPath("/opt/varnel/varnel-cli");
  auto msg = std::make_shared<climsg::ListOpenFiles>();
  std::atomic<int> progress{0};
  msg->OnProgress = [&](const std::shared_ptr<message::Incoming>& reply) {
    EXPECT_TRUE(reply->IsProgress());
    // Keeps the handler busy, so that a Send returning without waiting for it would be caught with
    // a count below 2.
    std::this_thread::sleep_for(100ms);
    ++progress;
  };
  SendResult sent = client->Send({}, msg);
  EXPECT_EQ(progress.load(), 2) << "both progress calls end before Send returns";
  ASSERT_FALSE(sent.err) << sent.err.Message();
  ASSERT_TRUE(sent.reply);
  EXPECT_TRUE(sent.reply->IsFinished());
  EXPECT_EQ(sent.reply->ID(), msg->ID());
  // The reply must have been parsed into the response type that belongs to the request, not just
  // into a general incoming message.
  EXPECT_NE(dynamic_cast<climsg::ListOpenFilesResponse*>(sent.reply.get()), nullptr);

  // Our answer to the plug-in's ping; none to the request that asked for none.
  std::string record = AwaitText(record_, "ping-1");
  // Gives the ping's line time to be complete and an unwanted answer to skip-1 time to show up.
  // Without the pause the check for its absence could pass merely by being early.
  std::this_thread::sleep_for(300ms);
  record = testutil::ReadFileOrDie(record_);
  // The message is marshalled again after the send and must equal the recorded line byte for byte,
  // newline included.
  EXPECT_NE(record.find(*msg->MarshalJSON() + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("\"_cliPath\":\"/opt/varnel/varnel-cli\""), std::string::npos);
  EXPECT_NE(record.find("{\"_type\":\"finished:server-ping\",\"_identifier\":\"ping-1\",\"_skipResponse\":false,"
                        "\"_cliPath\":\"/opt/varnel/varnel-cli\",\"ClientIdentifier\":\"\","
                        "\"error\":\"internal error - could not handle request\"}\n"),
            std::string::npos)
      << record;
  EXPECT_EQ(record.find("skip-1"), std::string::npos) << record;
  EXPECT_FALSE(client->Close());
  EXPECT_TRUE(client->IsClosed());
  // Closing twice is allowed and gives no error, whereas a send after closing is refused.
  EXPECT_FALSE(client->Close());
  EXPECT_TRUE(base::Is(client->Send({}, std::make_shared<climsg::Ping>()).err, ErrClientClosing));
}

TEST_F(ClientTest, ReaderEndFailsEveryWaitingSend) {
  // socat does not create the folder of its socket, so it has to exist first.
  fs::create_directories(socket_.parent_path());
  // Takes two lines, then hangs up.
  peer_ = std::make_unique<ChildProcess>("socat UNIX-LISTEN:" + socket_.string() + " SYSTEM:'head -n 2 >" +
                                         record_.string() + "'");
  ASSERT_TRUE(internal::WaitForFile(socket_, 15s));
  auto client = NewClient();
  // Each thread fills its own result, and both are read only after the joins, so no lock is
  // needed.
  SendResult first, second;
  std::thread a([&] { first = client->Send({}, std::make_shared<climsg::Ping>()); });
  std::thread b([&] { second = client->Send({}, std::make_shared<climsg::Ping>()); });
  a.join();
  b.join();
  EXPECT_TRUE(base::Is(first.err, ErrCanceledByReader)) << first.err.Message();
  EXPECT_TRUE(base::Is(second.err, ErrCanceledByReader)) << second.err.Message();
  // The caller gets the plain text, with nothing wrapped around it.
  EXPECT_EQ(first.err.Message(), "message canceled by the reader");
  // The reader answers the waiting sends, then closes the client.
  EXPECT_TRUE(testutil::Eventually([&] { return client->IsClosed(); }));
}

TEST_F(ClientTest, BrokenPipeIsResentOnceAfterReconnecting) {
  StartPeer("shut-read:1");
  internal::LogRecorder log;
  auto client = NewClient();
  // Connecting apart from sending leaves the peer time to shut its reading side. Send alone would
  // connect and write in one go, and the write might still succeed.
  ASSERT_FALSE(client->Connect({}));
  // The first connection stops reading before anything is written to it.
  ASSERT_NE(AwaitText(record_, "shut").find("shut"), std::string::npos);
  auto msg = std::make_shared<climsg::Ping>();
  SendResult sent = client->Send({}, msg);
  ASSERT_FALSE(sent.err) << sent.err.Message();
  EXPECT_EQ(sent.reply->ID(), msg->ID());
  // The reply alone would not prove a resend; the log shows that the first write failed and the
  // retry path was taken.
  EXPECT_NE(log.Text().find("retrying"), std::string::npos);
  EXPECT_FALSE(client->IsClosed());
  EXPECT_FALSE(client->Close());
}

// A transport whose writes fail as scripted and whose reads answer every
// written message with its final reply.
class ScriptedTransport final : public transport::Transport {
 public:
  // Holds one entry per write, in order, where an empty error means success. Once the list is used
  // up, further writes succeed.
  explicit ScriptedTransport(std::deque<base::Error> writes) : writes_(std::move(writes)) {}
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  base::Error Connect(const base::Context&) override {
    // Lets a test tell a plain send, one connect, from a send that had to reconnect, two.
    ++connects;
    return {};
  }
  base::Result<std::map<std::string, std::string>> DebugInfo() override { return std::map<std::string, std::string>{}; }
  transport::ReadResult Read() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !inbox_.empty(); });
    // Checked before the inbox, so lines still queued at closing are dropped.
    if (closed_) return {"", transport::ErrClosedConnection};
    std::string line = std::move(inbox_.front());
    inbox_.pop_front();
    return {std::move(line), {}};
  }
  base::Error SendMessage(const base::Context&, const message::Outgoing& msg) override {
    std::lock_guard lock(mu_);
    base::Error err;
    if (!writes_.empty()) {
      err = writes_.front();
      writes_.pop_front();
    }
    // Only a successful write earns a reply, and it is queued before the write returns. The reader
    // may therefore see the answer while the sender is still coming back from SendMessage.
    if (!err) inbox_.push_back("{\"_identifier\":\"" + msg.ID() + "\",\"_type\":\"finished:" + msg.Type() + "\"}\n");
    cv_.notify_all();
    return err;
  }

  std::atomic<int> connects{0};

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<base::Error> writes_;
  std::deque<std::string> inbox_;
  bool closed_ = false;
};

TEST(ClientRetry, OneResendPerMessage) {
  // A null want stands for two outcomes told apart by connects: 1 means the plain i/o error is
  // passed on, 2 means the resend worked.
  struct Case {
    const char* name;
    std::deque<base::Error> writes;
    const base::Error* want;
    int connects;
    bool closed;
  };
  // In the second case the first write fails, the client reconnects, the second write fails too,
  // and that error ends the send and closes the client: two connects, not three. The third case
  // shows that only a closed connection leads to a resend, and that another write error leaves the
  // client open.
  const Case kCases[] = {
      {"resent once", {transport::ErrClosedConnection}, nullptr, 2, false},
      {"second failure closes",
       {transport::ErrClosedConnection, transport::ErrClosedConnection},
       &transport::ErrClosedConnection,
       2,
       true},
      {"other failures are not resent", {base::Error::New("write: i/o timeout")}, nullptr, 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<ScriptedTransport>(c.writes);
    // Borrowed from the client, which owns the transport, so it may be used only while the client
    // lives.
    ScriptedTransport* scripted = owned.get();
    auto client =
        NewClientWithNotifier(std::move(owned), std::make_shared<RunningApps>(), "com.adobe.illustrator", nullptr);
    SendResult sent = client->Send({}, std::make_shared<climsg::Ping>());
    if (c.want) {
      EXPECT_TRUE(base::Is(sent.err, *c.want)) << sent.err.Message();
    } else if (c.connects == 1) {
      EXPECT_EQ(sent.err.Message(), "write: i/o timeout");
    } else {
      EXPECT_FALSE(sent.err) << sent.err.Message();
    }
    EXPECT_EQ(scripted->connects.load(), c.connects);
    // The send ends first, then the dead client closes.
    for (int i = 0; i < 200 && c.closed && !client->IsClosed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(client->IsClosed(), c.closed);
    // Must succeed for the client that already closed itself as well as for the open ones.
    EXPECT_FALSE(client->Close());
  }
}

// A transport that delivers the given lines, then waits to be closed, and
// records what is written and on which task.
class InboundTransport final : public transport::Transport {
 public:
  explicit InboundTransport(std::deque<std::string> lines) : inbox_(std::move(lines)) {}
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  base::Error Connect(const base::Context&) override { return {}; }
  base::Result<std::map<std::string, std::string>> DebugInfo() override { return std::map<std::string, std::string>{}; }
  transport::ReadResult Read() override {
    std::unique_lock lock(mu_);
    // Noted before waiting, so the thread is known by the time a line is handed out and an answer
    // to it is written.
    reader_ = std::this_thread::get_id();
    cv_.wait(lock, [&] { return closed_ || !inbox_.empty(); });
    // Looks at the inbox, not at the closed flag, so queued lines are still delivered after Close.
    if (inbox_.empty()) return {"", transport::ErrClosedConnection};
    std::string line = std::move(inbox_.front());
    inbox_.pop_front();
    return {std::move(line), {}};
  }
  base::Error SendMessage(const base::Context&, const message::Outgoing& msg) override {
    std::lock_guard lock(mu_);
    sent_.push_back(msg.ID());
    // Once false it stays false: a single write from another thread is enough to fail the test.
    on_reader_ = on_reader_ && std::this_thread::get_id() == reader_;
    cv_.notify_all();
    return {};
  }
  // The identifiers written, once `count` are; whether the reader wrote them all.
  std::pair<std::vector<std::string>, bool> AwaitSent(size_t count) {
    std::unique_lock lock(mu_);
    // After 20 s the list is returned as it is, so missing answers fail the comparison instead of
    // hanging the test.
    cv_.wait_for(lock, 20s, [&] { return sent_.size() >= count; });
    return {sent_, on_reader_};
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  std::vector<std::string> sent_;
  std::thread::id reader_;
  bool on_reader_ = true;
  bool closed_ = false;
};

TEST(ClientIncoming, RequestsAnsweredAtOnceAreAnsweredByTheReaderInTheirOrder) {
  std::deque<std::string> lines;
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back("ping-" + std::to_string(i));
    // The newline is a separate ordinary literal because a raw string would keep the backslash as
    // text. The first line reads {"_identifier":"ping-0","_type":"server-ping"}.
    lines.push_back(R"({"_identifier":")" + ids.back() + R"(","_type":"server-ping"})" "\n");
  }
  auto owned = std::make_unique<InboundTransport>(std::move(lines));
  InboundTransport* inbound = owned.get();
  auto notifier = std::make_shared<Notifier>();
  notifier->AnswersAtOnce = {"server-ping"};
  // A failing handler still leads to one written answer per request, under the request's
  // identifier, so the identifiers are enough to check the order.
  notifier->OnIncomingRequest = [](std::string_view, std::string_view, OnProgress)
      -> base::Result<std::shared_ptr<message::Outgoing>> { return std::unexpected(base::Error::New("no")); };
  auto client =
      NewClientWithNotifier(std::move(owned), std::make_shared<RunningApps>(), "com.adobe.illustrator", notifier);
  // Nothing is sent in this test, so connecting alone has to start the reader.
  ASSERT_FALSE(client->Connect({}));
  auto [sent, on_reader] = inbound->AwaitSent(ids.size());
  EXPECT_EQ(sent, ids);
  EXPECT_TRUE(on_reader);
  EXPECT_FALSE(client->Close());
}

TEST_F(ClientTest, ProgressiveTimeout) {
  struct Case {
    std::string mode;
    bool times_out;
  };
  // Ticks every 250 ms keep a 3 s limit alive for 2 s (the limit is wide so
  // that a peer slowed by a loaded machine still ticks in time); silence
  // after two ticks ends it. Below, a limit of 100 ms is passed by 200 ms ticks, whose
  // late replies then match nothing and block nobody.
  const Case kCases[] = {{"ticks:8:250", false}, {"ticks-silent:2:100", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    StartPeer(c.mode);
    auto client = NewClient();
    auto msg = std::make_shared<climsg::Ping>();
    std::atomic<int> ticks{0};
    msg->OnProgress = [&](const std::shared_ptr<message::Incoming>&) { ++ticks; };
    SendResult sent = client->Send({}, msg, {ProgressiveTimeout(3000ms)});
    if (c.times_out) {
      EXPECT_TRUE(base::Is(sent.err, ErrMessageTimedOut)) << sent.err.Message();
      EXPECT_EQ(sent.err.Message(), "the message timed out");
    } else {
      EXPECT_FALSE(sent.err) << sent.err.Message();
      EXPECT_EQ(ticks.load(), 8);
    }
    EXPECT_FALSE(client->Close());
    // The old socket file has to go, or the next StartPeer would find it at once and return before
    // the new peer listens.
    peer_.reset();
    fs::remove(socket_);
  }

  StartPeer("ticks:3:200");
  internal::LogRecorder log;
  auto client = NewClient();
  auto late = std::make_shared<climsg::Ping>();
  EXPECT_TRUE(base::Is(client->Send({}, late, {ProgressiveTimeout(100ms)}).err, ErrMessageTimedOut));
  std::string logged;
  // The late ticks arrive only after Send has given up, so the log is polled for up to 3 s.
  for (int i = 0; i < 300 && logged.find("might have timed out") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    logged = log.Text();
  }
  EXPECT_NE(logged.find("failed to find message " + late->ID() + " from the pool (might have timed out)"),
            std::string::npos);
  EXPECT_FALSE(client->Close());
}

TEST_F(ClientTest, ContextEndIsATimeOut) {
  // This peer sends no ticks and no final reply. As no progressive limit is set either, only the
  // context's 300 ms can end the send.
  StartPeer("ticks-silent:0:0");
  auto client = NewClient();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  SendResult sent = client->Send(ctx, std::make_shared<climsg::Ping>());
  cancel();
  EXPECT_TRUE(base::Is(sent.err, ErrMessageTimedOut)) << sent.err.Message();
  EXPECT_FALSE(client->Close());
}

// Sketch as a bundle in a temporary applications folder: its executable logs
// each start and quits on SIGTERM; its sketchtool runs the given script.
class StandInSketch : public ClientTest {
 protected:
  void SetUp() override {
    // Runs first so that HOME already points into the temporary directory when the Sketch part is
    // set up.
    ClientTest::SetUp();
    setenv("VARNEL_APPLICATIONS_PATH", (dir_ / "Applications").c_str(), 1);
  }
  void TearDown() override {
    if (auto bundle = platform::apps::ReadBundle(app_)) {
      // Killing takes a moment and the tests may have started the application more than once, so
      // the search is repeated until no running copy is found. Without an installed bundle there
      // is nothing to look for.
      while (auto running = platform::apps::FindRunning(*bundle))
        kill(running->pid, SIGKILL), std::this_thread::sleep_for(10ms);
    }
    // This peer was started in the background by the tool script, not through peer_, so its
    // recorded process number is the only handle on it.
    if (fs::exists(dir_ / "peer.pid")) {
      pid_t pid = std::stoi(testutil::ReadFileOrDie(dir_ / "peer.pid"));
      kill(pid, SIGKILL);
    }
    // The environment outlives the fixture, and later tests must not be sent to a deleted folder.
    unsetenv("VARNEL_APPLICATIONS_PATH");
  }

  // The script given here runs after the line that logs the arguments, so each run of the tool
  // leaves one line whatever the script does. An empty script makes a tool that succeeds without
  // starting a plug-in.
  void Install(const std::string& sketchtool_script) {
    testutil::WriteFileOrDie(app_ / "Contents/Info.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                             "<key>CFBundleIdentifier</key><string>" +
                                 std::string(kSketch) +
                                 "</string>\n"
                                 "<key>CFBundleExecutable</key><string>Sketch</string>\n"
                                 "<key>CFBundleName</key><string>Sketch</string>\n</dict>\n</plist>\n");
    Script(app_ / "Contents/MacOS/Sketch",
           "echo started >> " + (dir_ / "launches").string() + "\ntrap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n");
    Script(app_ / "Contents/Resources/sketchtool/bin/sketchtool",
           "echo \"$@\" >> " + (dir_ / "sketchtool").string() + "\n" + sketchtool_script);
  }

  static void Script(const fs::path& path, const std::string& body) {
    testutil::WriteFileOrDie(path, "#!/bin/sh\n" + body);
    // Without the execute permission neither the application nor its tool could be started.
    chmod(path.c_str(), 0755);
  }

  // Sketch's plug-in settings, holding the plug-in's entry.
  void DisablePlugin() {
    auto path = sketch::pluginsPlistPath();
    fs::create_directories(path->parent_path());
    // An entry under the plug-in's identifier is what re-enabling has to remove. The unrelated key
    // is there to show that the rest of the settings survives.
    testutil::MustRun("python3 -c 'import plistlib, sys; plistlib.dump({\"" + std::string(sketch::kPluginIdentifier) +
                      "\": {}, \"other\": 1}, open(sys.argv[1], \"wb\"))' \"" + path->string() + "\"");
  }
  std::string PluginSettings() {
    // Prints the sorted top-level keys, so settings with only the unrelated key left give
    // ['other'] and a newline.
    return testutil::MustRun(
        "python3 -c 'import plistlib, sys; print(sorted(plistlib.load(open(sys.argv[1], \"rb\"))))' \"" +
        sketch::pluginsPlistPath()->string() + "\"");
  }
  // No file means that the application was never started, which counts as 0.
  int Launches() {
    std::string text = fs::exists(dir_ / "launches") ? testutil::ReadFileOrDie(dir_ / "launches") : "";
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  fs::path app_ = dir_ / "Applications/Sketch.app";
  std::shared_ptr<foundation::native::AppManager> apps_ = std::make_shared<foundation::native::DefaultAppManager>();
};

TEST_F(StandInSketch, ToolStartsThePluginAfterTheFirstFailedAttempt) {
  // The peer runs in the background with its output discarded, so the tool returns at once and
  // holds no pipe open. Its process number is saved for TearDown.
  Install("python3 " + PeerScript() + " " + socket_.string() + " answer " + record_.string() + " >/dev/null 2>&1 &\n" +
          "echo $! > " + (dir_ / "peer.pid").string() + "\n");
  DisablePlugin();
  // However slowly the peer starts on a busy machine, no restart here.
  auto client = NewClient(apps_, {.attemptsBeforeRestart = 1000});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  SendResult sent = client->Send(ctx, std::make_shared<climsg::Ping>());
  cancel();
  ASSERT_FALSE(sent.err) << sent.err.Message();
  EXPECT_EQ(Launches(), 1) << "Sketch was not running";
  // Comparing the whole file also shows that the tool ran exactly once.
  EXPECT_EQ(testutil::ReadFileOrDie(dir_ / "sketchtool"),
            "run " +
                (dir_ / "Library/Application Support/com.bohemiancoding.sketch3/Plugins/Varnel.sketchplugin").string() +
                " start\n");
  EXPECT_EQ(PluginSettings(), "['other']\n") << "re-enabled";
  EXPECT_FALSE(client->Close());
}

TEST_F(StandInSketch, TenthFailureRestartsSketchOnce) {
  // The tool starts nothing, so no attempt can ever connect and the failures add up to the
  // restart.
  Install("");
  DisablePlugin();
  // Ten attempts 100 ms apart take about one second of waiting, well inside the 10 s of the
  // context.
  auto client = NewClient(apps_, {.attemptInterval = 100ms});
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), 10s);  // room for ten failures on a loaded machine
  SendResult sent = client->Send(ctx, std::make_shared<climsg::Ping>());
  cancel();
  EXPECT_TRUE(base::Is(sent.err, ErrMessageTimedOut)) << sent.err.Message();
  // The time left after the restart would hold several more rounds of ten failures, so a count of
  // 2 shows that the restart is not repeated.
  EXPECT_EQ(Launches(), 2) << "opened, then quit and reopened once";
  EXPECT_EQ(PluginSettings(), "['other']\n");
  std::string tool = testutil::ReadFileOrDie(dir_ / "sketchtool");
  // The tool is not run again after the restart either.
  EXPECT_EQ(std::count(tool.begin(), tool.end(), '\n'), 1) << tool;
}

TEST_F(StandInSketch, OptionalSendsNeverLaunch) {
  Install("");
  auto client = NewClient(apps_, {.attemptInterval = 20ms});
  SendResult sent = client->Send({}, std::make_shared<climsg::Ping>(), {IsOptional});
  EXPECT_FALSE(sent.err) << sent.err.Message();
  EXPECT_FALSE(sent.reply);
  EXPECT_EQ(Launches(), 0);
  // Giving up on an optional message must leave the client usable for later sends.
  EXPECT_FALSE(client->IsClosed());
}

TEST_F(StandInSketch, NotInstalled) {
  // Install is not called, so the applications folder holds no Sketch to find.
  auto client = NewClient(apps_);
  SendResult sent = client->Send({}, std::make_shared<climsg::Ping>());
  EXPECT_EQ(sent.err.Message(), "app com.bohemiancoding.sketch3 not installed");
  // Stops the test before the next line would dereference a null pointer.
  ASSERT_NE(base::As<foundation::desktop::AppNotInstalledError>(sent.err), nullptr);
  EXPECT_EQ(base::As<foundation::desktop::AppNotInstalledError>(sent.err)->BundleID, kSketch);
  // The same missing application is no error for an optional message, and the earlier failure does
  // not carry over to this send.
  sent = client->Send({}, std::make_shared<climsg::Ping>(), {IsOptional});
  EXPECT_FALSE(sent.err) << sent.err.Message();
}

}  // namespace
}  // namespace plugin::client
