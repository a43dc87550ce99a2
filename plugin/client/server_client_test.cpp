/*
 * Runs the server-client against two sorts of registered clients. Real ones come from a Python
 * peer process: Endpoint accepts its connections, reads the key from the request path and
 * registers the socket, while the peer writes what it receives to a record file that Receivers
 * reads back. Fakes come from a factory given to the server; they count calls and can keep their
 * close notice back, so a test can deliver it at a chosen moment. Registrations over sockets,
 * sends to all and close notices finish on other threads, so their effects are polled for with
 * Eventually.
 */
#include "plugin/client/server_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "foundation/fwatcher/inotify_watcher.h"
#include "foundation/fwatcher/registry.h"
#include "plugin/client/internal/test_peer.h"
#include "plugin/client/transport/websocket_server.h"
#include "plugin/message/climsg/climsg.h"
#include "testutil/testutil.h"

namespace plugin::client {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace climsg = message::climsg;
using net::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kXD = "com.adobe.xd";
constexpr std::string_view kProject = "11111111-1111-4111-8111-111111111111";

// Pads the number to twelve digits, so 7 gives 00000000-0000-4000-8000-000000000007 and different
// small numbers give different files.
std::string FileID(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

// The default "HEAD" is not kWorkingCopySHA, so such a key registers without a watched folder; a
// test that wants the watch passes "WorkingCopySHA".
std::string FileKey(int n, std::string_view sha = "HEAD", std::string_view branch = "main") {
  return fmt::format("p:{},b:{},f:{},s:{}", kProject, branch, FileID(n), sha);
}

// The record's lines that carry `id`, as the keys of the instances that got them.
std::multiset<std::string> Receivers(const fs::path& record, const std::string& id) {
  // A multiset, so that a message delivered twice to one instance shows up as two entries. A
  // record file that does not exist yet gives an empty result, which lets callers poll.
  std::multiset<std::string> keys;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    // The match needs the identifier written without a space after the colon. The key is the text
    // before the line's first space, which works because the keys hold no spaces.
    if (line.find("\"_identifier\":\"" + id + "\"") != std::string::npos) keys.insert(line.substr(0, line.find(' ')));
  }
  return keys;
}

// An accepted connection lent for one registration.
class Exchange final : public transport::HTTPExchange {
 public:
  // Takes ownership of `fd`.
  Exchange(int fd, std::string request, int port) : fd_(fd), request_(std::move(request)), port_(port) {}
  ~Exchange() override {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& RequestText() const override { return request_; }
  int LocalPort() const override { return port_; }
  void Refuse(int, std::string_view) override {}
  // Hands the descriptor over and leaves -1 behind, so the destructor does not close a connection
  // that now belongs to the taker.
  int Hijack() override { return std::exchange(fd_, -1); }

 private:
  int fd_;
  const std::string request_;
  const int port_;
};

// Plays the service's websocket endpoint on 127.0.0.1: every connection is
// registered under the path of its opening request.
class Endpoint {
 public:
  // Port 0 lets the system pick a free port, which port() then reads back for the peer's command
  // line.
  explicit Endpoint(ServerClient& server) : server_(server), acceptor_(ioc_, {net::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Endpoint() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    // Also waits for a registration still in progress, which uses server_. The tests declare the
    // endpoint after the server, so it goes first.
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  // Takes connections one at a time: RegisterClient blocks this thread until the client has
  // connected or failed, and the next peer waits in the accept queue meanwhile.
  void Run() {
    for (;;) {
      tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::string request;
      // May read past the blank line; the surplus stays in `request` and goes on to the exchange
      // with it, so no bytes of the peer are lost.
      net::read_until(socket, net::dynamic_buffer(request), "\r\n\r\n", ec);
      if (ec) continue;
      // Skips the space and the slash. In "GET /abc HTTP/1.1" the first space is at 3, so the path
      // starts at 5 and runs to the space at 8, giving "abc". The key is used as sent, without
      // percent-decoding.
      const size_t path = request.find(' ') + 2;
      std::string key = request.substr(path, request.find(' ', path) - path);
      // release() gives up the descriptor, so the end of `socket` does not close what the exchange
      // now owns. The key was cut out above, before the request is moved away.
      auto exchange = std::make_shared<Exchange>(socket.release(), std::move(request), port());
      auto transport = std::make_unique<transport::WebsocketServer>(exchange);
      // Kept rather than asserted here; the tests print these messages when the expected
      // registrations do not turn up.
      if (base::Error err = server_.RegisterClient(key, std::move(transport))) {
        std::lock_guard lock(mu_);
        errors_.push_back(err.Message());
      }
    }
  }

  ServerClient& server_;
  // Declared before the acceptor built on it. The socket calls here block, so the context needs no
  // run().
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::mutex mu_;  // guards errors_
  std::vector<std::string> errors_;
  std::thread thread_;
};

// A registered client that records what reaches it; its Close announces
// itself unless told not to.
class FakeClient final : public Client {
 public:
  FakeClient(std::shared_ptr<Notifier> notifier, base::Error close_err, base::Error connect_err, bool announce)
      : notifier_(std::move(notifier)), close_err_(close_err), connect_err_(connect_err), announce_(announce) {}
  base::Error Close() override {
    // Set before the announcement, as the server expects: on a close notice it takes a client that
    // is still open for a newer one and keeps it.
    closed = true;
    if (announce_) notifier_->OnClose(id_);
    return close_err_;
  }
  base::Error Connect(const base::Context&) override { return connect_err_; }
  std::string ID() const override { return id_; }
  bool IsClosed() const override {
    // Counted because a send to all asks this once of each client it considers, which makes the
    // limit on recipients visible.
    ++is_closed_calls;
    return closed;
  }
  SendResult Send(const base::Context&, std::shared_ptr<message::Outgoing>, std::vector<MessageOption>) override {
    ++sends;
    return {};
  }
  void SetCLIPath(std::string) override {}
  void SetID(std::string id) override { id_ = std::move(id); }

  // Atomic, since the server's notification thread and the detached send threads use these while
  // the test reads them.
  std::atomic<bool> closed{false};
  std::atomic<int> sends{0};
  mutable std::atomic<int> is_closed_calls{0};

 private:
  const std::shared_ptr<Notifier> notifier_;
  const base::Error close_err_, connect_err_;
  const bool announce_;
  std::string id_;
};

// A placeholder for registrations with fakes. Their factory discards it, so no client connects or
// reads through it; RegisterClient itself calls the inherited Admit and, on a closed server,
// Close.
class NullTransport final : public transport::ServerTransport {
 public:
  base::Error Close() override { return {}; }
  base::Error Connect(const base::Context&) override { return {}; }
  base::Result<std::map<std::string, std::string>> DebugInfo() override { return std::map<std::string, std::string>{}; }
  transport::ReadResult Read() override { return {"", transport::ErrClosedConnection}; }
  base::Error SendMessage(const base::Context&, const message::Outgoing&) override { return {}; }
};

class ServerClientTest : public ::testing::Test {
 protected:
  // Set before a test starts its peer process, which inherits it.
  void SetUp() override { setenv("HOME", dir_.path().c_str(), 1); }
  // The watcher is process-wide and would otherwise reach into the next test. This runs after the
  // test's local server is gone and before dir_ is.
  void TearDown() override { foundation::fwatcher::SetProcessWatcher(nullptr); }

  std::shared_ptr<ServerClient> NewServer(ClientFactory factory = {}) {
    auto server = NewServerClient(std::make_shared<internal::StubApps>(), std::string(kXD), notifier_, factory);
    EXPECT_TRUE(server.has_value());
    return *server;
  }

  // A server whose registered clients are fakes, kept in fakes_.
  std::shared_ptr<ServerClient> NewFakeServer(base::Error close_err = {}, base::Error connect_err = {},
                                              bool announce = true) {
    // Captures the settings by value, because the server keeps the factory after this call
    // returns.
    return NewServer([=, this](std::unique_ptr<transport::Transport>, std::shared_ptr<foundation::native::AppManager>,
                               std::string, std::shared_ptr<Notifier> notifier) {
      auto fake = std::make_shared<FakeClient>(notifier, close_err, connect_err, announce);
      std::lock_guard lock(mu_);
      fakes_.push_back(fake);
      // The server builds its own notifier around a queue of close notices; notifier_ has no
      // queue. A test that plays a late notice must therefore send it through this one.
      own_notifier_ = notifier;
      return fake;
    });
  }

  // Call it before registering a working-copy key: RegisterClient finds the watcher through the
  // process-wide registry.
  std::shared_ptr<foundation::fwatcher::DefaultWatcher> StartWatcher() {
    auto inotify = foundation::fwatcher::InotifyWatcher::New();
    EXPECT_TRUE(inotify.has_value());
    inotify_ = *inotify;
    auto watcher = std::make_shared<foundation::fwatcher::DefaultWatcher>(inotify_, store_,
                                                                         foundation::logger::Default());
    foundation::fwatcher::SetProcessWatcher(watcher);
    return watcher;
  }

  // One process plays an instance for each key. With exec the interpreter takes the shell's place,
  // so the process that ChildProcess kills and waits for is Python itself. Keep the result alive:
  // dropping it ends the instances.
  std::unique_ptr<internal::ChildProcess> StartPlugins(int port, const std::vector<std::string>& keys) {
    // The Debian python3, which carries the websockets module (python3-websockets).
    std::string command = "exec /usr/bin/python3 " + (testutil::SourceDir() / "plugin/client/testdata/xd_peer.py").string() +
                          " " + std::to_string(port) + " " + record_.string();
    // Quoted for the shell; the keys must hold no single quote.
    for (const std::string& key : keys) command += " '" + key + "'";
    return std::make_unique<internal::ChildProcess>(command);
  }

  // Declared first, because store_ and record_ are built from it.
  testutil::TempDir dir_;
  fs::path store_ = dir_ / "store";
  fs::path record_ = dir_ / "record";
  std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>(Notifier{
      [](std::string_view, std::string_view, OnProgress) -> base::Result<std::shared_ptr<message::Outgoing>> {
        return std::unexpected(base::Error::New("not handled here"));
      },
      nullptr, {}});
  std::mutex mu_;  // guards fakes_ and own_notifier_
  // The tests read this without the lock, which works because fakes are registered from the test's
  // own thread.
  std::vector<std::shared_ptr<FakeClient>> fakes_;
  std::shared_ptr<Notifier> own_notifier_;
  std::shared_ptr<foundation::fwatcher::InotifyWatcher> inotify_;
};

TEST_F(ServerClientTest, Refusals) {
  EXPECT_EQ(NewServerClient(std::make_shared<internal::StubApps>(), std::string(kXD), nullptr).error().Message(),
            "could not create a new server-client. notifier doesn't exist");
  auto server = NewServer();
  EXPECT_EQ(server->ID(), kXD);
  EXPECT_EQ(server->Send({}, std::make_shared<climsg::Ping>()).err.Message(),
            "client id required for message server-ping");
  EXPECT_EQ(server->Send({}, std::make_shared<climsg::Ping>(), {SendToAll}).err.Message(),
            "aggregate responses are not yet supported for send all");
  // With nobody registered, an optional send to all returns at once, so the missing deadline does
  // no harm.
  SendResult quiet = server->Send({}, std::make_shared<climsg::Ping>(), {SendToAll, SkipResponses, IsOptional});
  EXPECT_FALSE(quiet.err);
  EXPECT_FALSE(quiet.reply);

  // Shared by the sends below. The first one polls until the 300 ms are spent, so the later ones
  // find the time already gone.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  EXPECT_TRUE(base::Is(server->Send(ctx, std::make_shared<climsg::Ping>(), {SendToAll, SkipResponses}).err,
                       ErrNoRegisteredClients));
  auto to_nobody = std::make_shared<climsg::Ping>();
  to_nobody->SetClientID(FileKey(9));
  EXPECT_EQ(server->Send(ctx, to_nobody).err.Message(), "no registered clients with ID " + FileKey(9));
  // Unlike an optional send to all, an optional send to one key waits for its context first and
  // then turns the failure into an empty result.
  SendResult optional = server->Send(ctx, to_nobody, {IsOptional});
  EXPECT_FALSE(optional.err);
  EXPECT_FALSE(optional.reply);
  cancel();
  EXPECT_FALSE(server->Close());
}

TEST_F(ServerClientTest, ThreePluginsByKeyAndAll) {
  auto server = NewServer();
  Endpoint endpoint(*server);
  const std::vector<std::string> keys = {FileKey(0), FileKey(1), FileKey(2)};
  auto plugins = StartPlugins(endpoint.port(), keys);
  ASSERT_TRUE(testutil::Eventually([&] { return server->RegisteredClients().size() == 3; })) << fmt::format(
      "{}", fmt::join(endpoint.Errors(), "; "));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto ping = std::make_shared<climsg::Ping>();
  ping->SetClientID(keys[1]);
  SendResult sent = server->Send(ctx, ping);
  ASSERT_FALSE(sent.err) << sent.err.Message();
  ASSERT_TRUE(sent.reply);
  EXPECT_EQ(sent.reply->ID(), ping->ID());
  // Read without polling, as the reply is already here; this relies on the peer recording a
  // message before it answers.
  EXPECT_EQ(Receivers(record_, ping->ID()), std::multiset<std::string>{keys[1]});

  auto notice = std::make_shared<climsg::NotifyHasChanges>();
  sent = server->Send(ctx, notice, {SendToAll, SkipResponses});
  EXPECT_FALSE(sent.err) << sent.err.Message();
  EXPECT_FALSE(sent.reply);
  EXPECT_TRUE(testutil::Eventually([&] { return Receivers(record_, notice->ID()).size() == 3; }));
  // The count alone would also pass if one instance got the notice twice and another none.
  EXPECT_EQ(Receivers(record_, notice->ID()), std::multiset<std::string>(keys.begin(), keys.end()));

  // A closed instance gets nothing; its notice then takes it out.
  ASSERT_FALSE(server->RegisteredClients()[keys[2]]->Close());
  // Holds whether or not the close notice has been handled yet, because a send to all skips
  // clients that report themselves closed.
  auto second = std::make_shared<climsg::NotifyHasChanges>();
  EXPECT_FALSE(server->Send(ctx, second, {SendToAll, SkipResponses}).err);
  EXPECT_TRUE(testutil::Eventually([&] { return Receivers(record_, second->ID()).size() == 2; }));
  EXPECT_EQ(Receivers(record_, second->ID()), (std::multiset<std::string>{keys[0], keys[1]}));
  EXPECT_TRUE(testutil::Eventually([&] { return !server->RegisteredClients().contains(keys[2]); }));
  // Not earlier: the detached sends go on using this context after Send has returned.
  cancel();

  EXPECT_FALSE(server->Close());
  EXPECT_TRUE(server->IsClosed());
  EXPECT_TRUE(server->RegisteredClients().empty());
  EXPECT_TRUE(endpoint.Errors().empty()) << fmt::format("{}", fmt::join(endpoint.Errors(), "; "));
}

TEST_F(ServerClientTest, SendToAllStartsAtMostAHundred) {
  auto server = NewFakeServer();
  // With 150 registered, the loop of the send stops at the 101st client, before asking whether it
  // is closed.
  for (int i = 0; i < 150; ++i) ASSERT_FALSE(server->RegisterClient(FileKey(i), std::make_unique<NullTransport>()));
  ASSERT_EQ(server->RegisteredClients().size(), 150u);
  SendResult sent = server->Send({}, std::make_shared<climsg::Ping>(), {SendToAll, SkipResponses});
  EXPECT_FALSE(sent.err) << sent.err.Message();
  auto count = [&](auto member) {
    int n = 0;
    for (const auto& fake : fakes_) n += (*fake.*member).load();
    return n;
  };
  // Only the clients looked at can be sent to: exactly a hundred were.
  EXPECT_EQ(count(&FakeClient::is_closed_calls), 100);
  // Polled, unlike the count above: IsClosed is asked before Send returns, but the sends run on
  // their own threads.
  EXPECT_TRUE(testutil::Eventually([&] { return count(&FakeClient::sends) == 100; }));
  EXPECT_FALSE(server->Close());
}

TEST_F(ServerClientTest, KeyRegisteredAgainOutlivesTheEarlierNotice) {
  // Without announcements the second registration closes the first client silently, and the test
  // decides when the notice comes.
  auto server = NewFakeServer({}, {}, /*announce=*/false);
  const std::string key = FileKey(1);
  ASSERT_FALSE(server->RegisterClient(key, std::make_unique<NullTransport>()));
  ASSERT_FALSE(server->RegisterClient(key, std::make_unique<NullTransport>()));
  ASSERT_EQ(fakes_.size(), 2u);
  EXPECT_TRUE(fakes_[0]->closed);
  auto registered = server->RegisteredClients();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[key], fakes_[1]);

  // The first client's notice arrives only now.
  internal::LogRecorder log;
  ASSERT_TRUE(own_notifier_->OnClose(key));
  // The log line is the sign that the notice has been handled; checking the registrations sooner
  // could pass before anything happened.
  EXPECT_TRUE(testutil::Eventually([&] { return log.Text().find("a close notice for " + key) != std::string::npos; }));
  EXPECT_EQ(server->RegisteredClients()[key], fakes_[1]);
  EXPECT_FALSE(fakes_[1]->closed);

  // The second one's own notice removes it.
  ASSERT_FALSE(fakes_[1]->Close());
  // The same notice as before, as it carries just the key. What differs is that the client under
  // the key now reports itself closed.
  ASSERT_TRUE(own_notifier_->OnClose(key));
  EXPECT_TRUE(testutil::Eventually([&] { return server->RegisteredClients().empty(); }));
  EXPECT_FALSE(server->Close());
}

TEST_F(ServerClientTest, RefusedRegistrationsLeaveNothing) {
  auto watcher = StartWatcher();
  struct Case {
    std::string key;
    std::string want;  // the start of the failure
    base::Error connect_err;
  };
  // The first three connect and fail afterwards, when the key is turned into a folder: one does
  // not parse, two have a branch that climbs out with "..". The last has a good key and fails
  // while connecting.
  const Case kCases[] = {
      {"nonsense", "could not create file ref from string nonsense: file key is invalid", {}},
      {FileKey(1, "WorkingCopySHA", ".."), "could not get editing file relative directory", {}},
      {FileKey(1, "WorkingCopySHA", "a/../../b"), "could not get editing file relative directory", {}},
      {FileKey(1), "could not connect: refused", base::Error::New("refused")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    // Leaves just this case's client, so that the size and index checks below refer to it.
    fakes_.clear();
    auto server = NewFakeServer({}, c.connect_err);
    base::Error err = server->RegisterClient(c.key, std::make_unique<NullTransport>());
    EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    EXPECT_TRUE(server->RegisteredClients().empty());
    EXPECT_TRUE(watcher->WatchedDirs().empty());
    ASSERT_EQ(fakes_.size(), 1u);
    EXPECT_TRUE(fakes_[0]->closed) << "the refused connection is not left open";
    EXPECT_FALSE(server->Close());
  }
}

TEST_F(ServerClientTest, WorkingCopyKeyWatchesItsEditingFolderWhileConnected) {
  auto watcher = StartWatcher();
  const std::string key = FileKey(1, "WorkingCopySHA");
  const fs::path folder = store_ / "Documents/com.adobe.xd/Edits" / kProject / "main" / FileID(1) / "latest";
  // Made beforehand, since inotify can watch only a path that exists.
  fs::create_directories(folder);
  auto server = NewServer();
  Endpoint endpoint(*server);
  auto plugin = StartPlugins(endpoint.port(), {key, FileKey(2)});
  ASSERT_TRUE(testutil::Eventually([&] { return server->RegisteredClients().size() == 2; })) << fmt::format(
      "{}", fmt::join(endpoint.Errors(), "; "));
  // No polling needed: the watch is set before the key is stored. The second key names "HEAD" and
  // so adds no folder.
  EXPECT_EQ(watcher->WatchedDirs(), (std::map<std::string, fs::path>{{key, folder}}));

  // A save there reaches the watcher.
  testutil::WriteFileOrDie(folder / "doc.xd", "x");
  // Waits up to 20 s for the descriptor to become readable; the result 1 is the number of ready
  // descriptors, and 0 would mean a timeout.
  pollfd ready{inotify_->fd(), POLLIN, 0};
  EXPECT_EQ(poll(&ready, 1, 20000), 1);

  plugin.reset();  // the instances go away
  EXPECT_TRUE(testutil::Eventually([&] { return server->RegisteredClients().empty(); }));
  // Needs no polling either, because the server drops the watch before it removes the key.
  EXPECT_TRUE(watcher->WatchedDirs().empty());
  EXPECT_FALSE(server->Close());
}

TEST_F(ServerClientTest, CloseNeverWaits) {
  {
    // More notices than the queue holds, and nobody reads them any more.
    auto server = NewFakeServer();
    // Sixty clients against a queue of 50. Close stops the reader first and then closes them while
    // holding the locks, so an announcement that waited for room would hang here.
    for (int i = 0; i < 60; ++i) ASSERT_FALSE(server->RegisterClient(FileKey(i), std::make_unique<NullTransport>()));
    EXPECT_FALSE(server->Close());
    EXPECT_TRUE(server->IsClosed());
    EXPECT_TRUE(server->RegisteredClients().empty());
    for (const auto& fake : fakes_) EXPECT_TRUE(fake->closed);
    // A second Close finds the server closed and reports success without touching the clients
    // again.
    EXPECT_FALSE(server->Close());
    EXPECT_TRUE(base::Is(server->RegisterClient(FileKey(0), std::make_unique<NullTransport>()),
                         ErrServerClientClosed));
  }
  // Keeps the first server's fakes out of the last loop.
  fakes_.clear();
  // Clients that fail to close stay; the last failure is returned.
  auto server = NewFakeServer(base::Error::New("stuck"));
  ASSERT_FALSE(server->RegisterClient(FileKey(1), std::make_unique<NullTransport>()));
  ASSERT_FALSE(server->RegisterClient(FileKey(2), std::make_unique<NullTransport>()));
  EXPECT_EQ(server->Close().Message(), "stuck");
  // Close erases an entry only when its client closed without an error, so both stay registered
  // although the server itself now counts as closed.
  EXPECT_EQ(server->RegisteredClients().size(), 2u);
  for (const auto& fake : fakes_) EXPECT_TRUE(fake->closed);
}

}  // namespace
}  // namespace plugin::client
