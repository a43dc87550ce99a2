#include "varneld/server/httpsrv/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "plugin/client/internal/test_peer.h"
#include "plugin/manager/manager.h"
#include "plugin/message/climsg/climsg.h"
#include "testutil/loopback.h"
#include "testutil/testutil.h"
#include "varneld/server/core/core.h"

namespace varneld::server::httpsrv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugin::client::internal::ChildProcess;
using plugin::client::internal::LogRecorder;

constexpr std::string_view kXD = "com.adobe.xd";

std::string FileKey(int n) {
  return fmt::format("p:11111111-1111-4111-8111-111111111111,b:main,f:00000000-0000-4000-8000-{:012},s:HEAD", n);
}

// Accepts on a free loopback port and hands every connection over, as the
// one-port multiplexer does.
class Listener {
 public:
  explicit Listener(Server& server) : server_(server) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size), 0);
    EXPECT_EQ(::listen(fd_, 128), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        // Non-blocking, as the multiplexer accepts them.
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (conn < 0) return;
        server_.ServeConnection(conn);
      }
    });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  Server& server_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HTTPServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The service's plug-in requests need a handler before any XD client is
    // made; this one answers none of them.
    static const base::Error set = plugin::manager::SharedManager().SetNotifier(
        std::make_shared<plugin::client::Notifier>(plugin::client::Notifier{
            [](std::string_view, std::string_view,
               plugin::client::OnProgress) -> base::Result<std::shared_ptr<plugin::message::Outgoing>> {
              return std::unexpected(base::Error::New("not handled here"));
            },
            nullptr, {}}));
    ASSERT_FALSE(set) << set.Message();
    // XD counts as installed and running.
    ASSERT_FALSE(plugin::manager::SharedManager().SetAppManager(std::make_shared<plugin::client::internal::StubApps>()));
  }
  void SetUp() override {
    // A write that raised SIGPIPE would end the test program.
    std::signal(SIGPIPE, SIG_DFL);
  }
  void TearDown() override { (void)plugin::manager::SharedManager().CloseAll(); }

  std::string URL(std::string_view target) const { return fmt::format("http://127.0.0.1:{}{}", port(), target); }
  int port() const { return listener_.port(); }

  // The HTTP status, content type and the body (the header for HEAD) that
  // curl received.
  std::string Curl(const std::string& args, const std::string& target) {
    const fs::path body = dir_ / "body";
    fs::remove(body);
    std::string got = testutil::MustRun(fmt::format("curl -s -o '{}' -w '%{{http_code}}|%{{content_type}}|' {} '{}'",
                                                    body.string(), args, URL(target)));
    return got + (fs::exists(body) ? testutil::ReadFileOrDie(body) : "");
  }

  // One stand-in plug-in's handshake; "open", "status N" or, staying, "".
  std::string Register(const std::string& url, const std::string& origin, const std::string& mode = "once",
                       const fs::path& record = {}) {
    return testutil::MustRun(Client(url, origin, mode, record));
  }
  // Whether the client at `record` has written its first line (the file
  // exists a moment before its line is in).
  static bool Noted(const fs::path& record) {
    return fs::exists(record) && testutil::ReadFileOrDie(record).ends_with("\n");
  }
  std::string Client(const std::string& url, const std::string& origin, const std::string& mode,
                     const fs::path& record) const {
    // The Debian python3, which carries the websockets module (python3-websockets).
    return fmt::format("/usr/bin/python3 '{}' {} '{}' '{}' {} '{}'",
                       (testutil::SourceDir() / "varneld/server/httpsrv/testdata/ws_client.py").string(), port(), url,
                       origin, mode, record.string());
  }

  testutil::TempDir dir_;
  // The home folder is set before the listener's task starts, so that no
  // task of the server ever reads it while it changes.
  [[maybe_unused]] const int home_set_ = setenv("HOME", dir_.path().c_str(), 1);
  LogRecorder log_;
  std::shared_ptr<core::Core> core_ = std::make_shared<core::Core>();
  Server server_{core_};
  Listener listener_{server_};
};

TEST_F(HTTPServerTest, HealthCheckAndOtherPaths) {
  struct Case {
    const char* name;
    std::string args, target, want;
    const char* logged;  // the line's start, or nothing logged
  };
  const std::string plain = "text/plain; charset=utf-8";
  const Case kCases[] = {
      {"GET", "", "/healthz", "200|" + plain + "|alive",
       "http.request.success - method: GET - path: /healthz - query:  - duration: "},
      {"POST", "-d x=1", "/healthz", "200|" + plain + "|alive",
       "http.request.success - method: POST - path: /healthz - query:  - duration: "},
      {"query", "", "/healthz?x=1", "200|" + plain + "|alive",
       "http.request.success - method: GET - path: /healthz - query: x=1 - duration: "},
      {"a local page", "-H 'Origin: file://'", "/healthz?page", "200|" + plain + "|alive",
       "http.request.success - method: GET - path: /healthz - query: page - duration: "},
      {"a page of another site", "-H 'Origin: http://evil.example.com'", "/healthz",
       "403|" + plain + "|request origin not allowed\n",
       "http.request.failure - method: GET - path: /healthz - query:  - duration: "},
      {"trailing slash", "", "/healthz/", "404|" + plain + "|404 page not found\n", nullptr},
      {"unknown path", "-X PUT", "/nothing", "404|" + plain + "|404 page not found\n", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = Count(log_.Text(), "http.request.");
    EXPECT_EQ(Curl(c.args, c.target), c.want);
    const std::string log = log_.Text();
    EXPECT_EQ(Count(log, "http.request."), before + (c.logged ? 1 : 0)) << log;
    if (c.logged) {
      EXPECT_EQ(Count(log, c.logged), 1u) << log;
    }
  }

  // HEAD: the header that GET would get, no body.
  std::string head = Curl("-I", "/healthz");
  EXPECT_TRUE(head.starts_with("200|" + plain + "|HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_EQ(Count(log_.Text(), "http.request.success - method: HEAD - path: /healthz"), 1u);

  // Two requests on one kept-alive connection.
  auto twice = testutil::Run(fmt::format("curl -sv '{}' '{}' 2>&1", URL("/healthz"), URL("/healthz?again")));
  EXPECT_EQ(Count(twice.out, "< HTTP/1.1 200 OK"), 2u) << twice.out;
  EXPECT_NE(twice.out.find("Re-using existing connection"), std::string::npos) << twice.out;
}

TEST_F(HTTPServerTest, RegistrationRefusals) {
  struct Case {
    const char* name;
    std::string host;  // of the handshake's URL (the Host header)
    std::string query, origin;
    std::string status;  // what the plug-in sees
    std::string body;    // what curl, asking the same, reads
  };
  const std::string local = fmt::format("127.0.0.1:{}", port());
  const std::string xd = "&bundle-id=" + std::string(kXD);
  // A handshake without an origin is refused by the registration, one with
  // another site's origin by the server before any route.
  const std::string refused = "Forbidden\ncould not connect: could not upgrade the connection: request origin not allowed\n";
  const std::string foreign = "request origin not allowed\n";
  const Case kCases[] = {
      {"no id", local, "bundle-id=com.adobe.xd", "file://", "status 400", "you need to provide an ID with ?id=an-id\n"},
      {"empty id", local, "id=" + xd, "file://", "status 400", "you need to provide an ID with ?id=an-id\n"},
      {"Sketch", local, "id=" + FileKey(1) + "&bundle-id=com.bohemiancoding.sketch3", "file://", "status 501",
       "this app doesn't support websocket\n"},
      {"unknown app", local, "id=" + FileKey(1) + "&bundle-id=com.example.none", "file://", "status 400",
       "no client for app com.example.none\n"},
      {"no bundle id", local, "id=" + FileKey(1), "file://", "status 400", "no client for app \n"},
      {"no origin", local, "id=" + FileKey(2) + xd, "-", "status 403", refused},
      {"null origin", local, "id=" + FileKey(3) + xd, "null", "status 403", foreign},
      {"another port", local, "id=" + FileKey(4) + xd, "http://127.0.0.1:1", "status 403", foreign},
      {"a page of another site whose name points here", fmt::format("rebind.example:{}", port()),
       "id=" + FileKey(5) + xd, fmt::format("http://rebind.example:{}", port()), "status 403", foreign},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string target = "/register_client?" + c.query;
    EXPECT_EQ(Register("ws://" + c.host + target, c.origin), c.status + "\n");
    std::string headers = fmt::format(
        "-H 'Host: {}' -H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
        "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='",
        c.host);
    if (c.origin != "-") headers += " -H 'Origin: " + c.origin + "'";
    EXPECT_EQ(Curl(headers, target), c.status.substr(7) + "|text/plain; charset=utf-8|" + c.body);
  }
  // A plain request is no handshake.
  EXPECT_EQ(Curl("", "/register_client?id=" + FileKey(6) + xd),
            "400|text/plain; charset=utf-8|Bad Request\ncould not connect: could not upgrade the connection: not a "
            "websocket handshake\n");
  // An id that is no file key: upgraded, then closed again.
  const fs::path record = dir_ / "record";
  EXPECT_EQ(Register(fmt::format("ws://{}/register_client?id=nonsense{}", local, xd), "file://", "stay", record), "");
  EXPECT_EQ(testutil::ReadFileOrDie(record), "open\nclosed 1000\n");

  const std::string log = log_.Text();
  EXPECT_EQ(Count(log, "http.request.failure - method: GET - path: /register_client"), 2 * std::size(kCases) + 2)
      << log;
  EXPECT_EQ(Count(log, "- error: could not create file ref from string nonsense: "), 1u) << log;
  EXPECT_EQ(Count(log, "http.request.success"), 0u) << log;
}

TEST_F(HTTPServerTest, RegistrationsAndTheirReplacement) {
  // Local files and pages of this very port under a loopback name may connect.
  struct Case {
    const char* name;
    std::string host, origin;
  };
  const Case kCases[] = {
      {"file", fmt::format("127.0.0.1:{}", port()), "file://"},
      {"file with a path", fmt::format("127.0.0.1:{}", port()), "file:///Applications/XD/index.html"},
      {"same host, other case", fmt::format("LocalHost:{}", port()), fmt::format("http://localhost:{}", port())},
      {"IPv6 loopback name", fmt::format("[::1]:{}", port()), fmt::format("http://[::1]:{}", port())},
  };
  int n = 10;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Register(fmt::format("ws://{}/register_client?id={}&bundle-id={}", c.host, FileKey(n++), kXD), c.origin),
              "open\n");
  }

  // One key, registered twice: the second connection replaces the first.
  const std::string url = fmt::format("ws://127.0.0.1:{}/register_client?id={}&bundle-id={}", port(), FileKey(1), kXD);
  const fs::path first = dir_ / "first", second = dir_ / "second";
  ChildProcess one(Client(url, "file://", "stay", first));
  ASSERT_TRUE(testutil::Eventually([&] { return Noted(first); }));
  EXPECT_EQ(testutil::ReadFileOrDie(first), "open\n");

  // The connection is the XD client's now: a request reaches the plug-in.
  auto ping = std::make_shared<plugin::message::climsg::Ping>();
  ping->SetClientID(FileKey(1));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  plugin::client::SendResult sent = plugin::manager::SharedManager().Send(ctx, kXD, ping);
  ASSERT_FALSE(sent.err) << sent.err.Message();
  ASSERT_TRUE(sent.reply);
  EXPECT_EQ(sent.reply->ID(), ping->ID());

  ChildProcess two(Client(url, "file://", "stay", second));
  ASSERT_TRUE(testutil::Eventually([&] { return Noted(second); }));
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::ReadFileOrDie(first).find("closed") != std::string::npos; }));
  EXPECT_EQ(testutil::ReadFileOrDie(first), "open\nrequest server-ping\nclosed 1000\n");
  EXPECT_EQ(testutil::ReadFileOrDie(second), "open\n");

  // Each request's line is logged once its handler has returned, which for
  // the replacing registration can come after its plug-in saw the upgrade.
  const std::string_view success = "http.request.success - method: GET - path: /register_client - query: id=";
  testutil::Eventually([&] { return Count(log_.Text(), success) >= std::size(kCases) + 2; });
  const std::string log = log_.Text();
  EXPECT_EQ(Count(log, success), std::size(kCases) + 2) << log;
  EXPECT_EQ(Count(log, "- query: id=" + FileKey(1) + "&bundle-id=com.adobe.xd - duration: "), 2u) << log;
  EXPECT_EQ(Count(log, "http.request.failure"), 0u) << log;
}

// Any page the user opens can send requests to the service's fixed port:
// requests that are refused start no application and close no connection,
// however many come. The application is a stand-in bundle whose executable
// notes each start and ends.
TEST_F(HTTPServerTest, RefusedRegistrationsStartNoApplication) {
  const fs::path apps = dir_ / "Applications";
  const fs::path launches = dir_ / "launches";
  testutil::WriteFileOrDie(apps / "XD.app/Contents/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                           "<key>CFBundleIdentifier</key><string>" + std::string(kXD) + "</string>\n"
                           "<key>CFBundleExecutable</key><string>XD</string>\n</dict>\n</plist>\n");
  const fs::path exe = apps / "XD.app/Contents/MacOS/XD";
  testutil::WriteFileOrDie(exe, "#!/bin/sh\necho started >> '" + launches.string() + "'\n");
  fs::permissions(exe, fs::perms::owner_all);
  // The real application manager for this test only.
  struct RealApps {
    explicit RealApps(const fs::path& apps) {
      setenv("VARNEL_APPLICATIONS_PATH", apps.c_str(), 1);
      (void)plugin::manager::SharedManager().SetAppManager(std::make_shared<foundation::native::DefaultAppManager>());
    }
    ~RealApps() {
      (void)plugin::manager::SharedManager().CloseAll();
      (void)plugin::manager::SharedManager().SetAppManager(std::make_shared<plugin::client::internal::StubApps>());
      unsetenv("VARNEL_APPLICATIONS_PATH");
    }
  } real_apps(apps);
  auto starts = [&] { return fs::exists(launches) ? Count(testutil::ReadFileOrDie(launches), "started") : 0; };

  const std::string local = fmt::format("127.0.0.1:{}", port());
  const std::string handshake = fmt::format(
      "-H 'Host: {}' -H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
      "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='",
      local);
  // A local page's registration starts XD once, and its connection stays.
  const std::string target = fmt::format("/register_client?id={}&bundle-id={}", FileKey(1), kXD);
  const fs::path record = dir_ / "record";
  ChildProcess registered(Client("ws://" + local + target, "file://", "stay", record));
  ASSERT_TRUE(testutil::Eventually([&] { return Noted(record); }));
  // The start runs on its own: the client can be answered before it notes.
  EXPECT_TRUE(testutil::Eventually([&] { return starts() >= 1u; }));
  EXPECT_EQ(starts(), 1u);

  // Refused requests under the same key: no start, and the connection of
  // the key is not closed.
  const std::string evil = "http://evil.example.com";
  for (int n = 0; n < 10; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Register("ws://" + local + target, evil), "status 403\n");
    EXPECT_TRUE(Curl(handshake + " -H 'Origin: " + evil + "'", target).starts_with("403|"));
    EXPECT_TRUE(Curl(handshake, target).starts_with("403|"));                     // no origin
    EXPECT_TRUE(Curl("-H 'Origin: " + evil + "'", target).starts_with("403|"));  // no handshake
    EXPECT_TRUE(Curl("", target).starts_with("400|"));                            // as an image's request
  }
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(testutil::ReadFileOrDie(record), "open\n");
}

// A handed-over connection sends without Nagle's delay: a plug-in's
// websocket writes a large message frame by frame.
TEST_F(HTTPServerTest, HandedConnectionsSendWithoutDelay) {
  EXPECT_TRUE(testutil::ServedWithoutDelay([&](int fd) { server_.ServeConnection(fd); }));
}

TEST_F(HTTPServerTest, PeerLeavingAndShutdown) {
  // The peer has gone before its answer is written: EPIPE, no signal.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(pair[1], request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ::close(pair[1]);
  server_.ServeConnection(pair[0]);
  ASSERT_TRUE(testutil::Eventually([&] { return Count(log_.Text(), "http.request.success") == 1; }));
  EXPECT_EQ(Curl("", "/healthz"), "200|text/plain; charset=utf-8|alive");

  // Kept-alive connections, idle after their answers, more of them than
  // workers wait for new connections: Shutdown closes every one.
  std::vector<int> idle;
  char chunk[4096];
  for (int i = 0; i < 20; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string answer;
    while (!answer.ends_with("alive")) {
      ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      ASSERT_GT(n, 0);
      answer.append(chunk, static_cast<size_t>(n));
    }
    idle.push_back(fd);
  }
  server_.Shutdown();
  for (int fd : idle) {
    EXPECT_EQ(::recv(fd, chunk, sizeof(chunk), 0), 0);
    ::close(fd);
  }

  // Connections that come later are closed unread.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  server_.ServeConnection(pair[0]);
  EXPECT_EQ(::recv(pair[1], chunk, sizeof(chunk), 0), 0);
  ::close(pair[1]);
}

}  // namespace
}  // namespace varneld::server::httpsrv
