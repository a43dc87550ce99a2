// 10,000 "server-ping" round trips of a plug-in registered over the
// service's websocket endpoint (HTTP server, plug-in client, dispatcher),
// against an echo of the same messages over a bare Boost.Beast websocket on
// the same machine, in one run. Prints the time ratio and the peak memory.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/internal/timing.h"
#include "plugin/manager/manager.h"
#include "varneld/plugin/dispatcher/dispatcher.h"
#include "varneld/server/core/core.h"
#include "varneld/server/httpsrv/server.h"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr int kPings = 10000;

// A loopback listener whose accepted sockets go to `serve`.
class Listener {
 public:
  // The port in `addr` stays zero from the brace initialisation, so the kernel picks a free one
  // and getsockname reads it back into `port_`. Two listeners can thus run side by side without
  // agreeing on numbers. Ownership of each accepted descriptor passes to `serve`; this class
  // closes just the listening one.
  explicit Listener(std::function<void(int)> serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    // Started last, once `fd_` is listening and `port_` is known. `serve` runs on this accepting
    // thread, so the next connection waits until it returns.
    task_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is the loop's way out, and the destructor brings it about.
        if (conn < 0) return;
        serve(conn);
      }
    });
  }
  // On Linux the shutdown wakes a thread blocked in accept4, which then fails and lets the loop
  // return; without that wake-up the join could wait forever.
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    task_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread task_;
};

// The bare reference: every message comes back as it was sent.
void Echo(int fd) {
  // A thread per connection lets the accept loop go on at once. The socket object takes over `fd`
  // and closes it when the thread unwinds. The loop has no exit of its own: when the peer closes,
  // read throws, and the empty catch ends the thread quietly.
  std::thread([fd] {
    try {
      net::io_context ioc;
      websocket::stream<tcp::socket> ws(tcp::socket(ioc, tcp::v4(), fd));
      ws.accept();
      ws.text(true);
      beast::flat_buffer buffer;
      for (;;) {
        ws.read(buffer);
        ws.write(buffer.data());
        // A read appends to the buffer, so without this the second reply would hold the first
        // message too.
        buffer.consume(buffer.size());
      }
    } catch (const std::exception&) {
    }
  }).detach();
}

// One plug-in's session: `kPings` requests, each waited for; the replies
// that carry "pong" (the echo carries the request, which has none).
int Session(int port, const std::string& target, const std::string& expect) {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  // Must be set before the handshake, since the decorator edits the upgrade request that the
  // handshake sends.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::origin, "file://"); }));
  ws.handshake("127.0.0.1:" + std::to_string(port), target);
  ws.text(true);
  int matched = 0;
  beast::flat_buffer buffer;
  for (int i = 0; i < kPings; ++i) {
    const std::string ping = R"({"_identifier":"ping-)" + std::to_string(i) + R"(","_type":"server-ping"})";
    ws.write(net::buffer(ping));
    // One reply is awaited before the next request goes out, so the time measures latency and not
    // pipelined throughput.
    ws.read(buffer);
    // The comparison adds 0 or 1. The service is matched on its pong field, the echo on
    // "server-ping", which the request itself contains, so a complete session returns `kPings` on
    // either side.
    matched += beast::buffers_to_string(buffer.data()).find(expect) != std::string::npos;
    buffer.consume(buffer.size());
  }
  ws.close(websocket::close_code::normal);
  return matched;
}

}  // namespace

int main() {
  // A private home with an installed, running XD (a copy of sleep), which
  // the plug-in connection asks for.
  const fs::path home = fs::temp_directory_path() / ("plugin-ping-bench-" + std::to_string(::getpid()));
  const fs::path contents = home / "Applications/Adobe XD.app/Contents";
  fs::create_directories(contents / "MacOS");
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the process starts.
  std::ofstream(contents / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>com.adobe.xd</string>"
         "<key>CFBundleExecutable</key><string>XD</string></dict></plist>";
  fs::copy_file("/bin/sleep", contents / "MacOS/XD");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("VARNEL_APPLICATIONS_PATH", (home / "Applications").c_str(), 1);
  const std::string xd_path = (contents / "MacOS/XD").string();
  // The copied sleep gets 600 seconds, to stay alive during the sessions; it is killed at the end.
  char arg0[] = "XD", arg1[] = "600";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t xd = 0;
  posix_spawn(&xd, xd_path.c_str(), nullptr, nullptr, argv, environ);

  auto dispatcher = varneld::plugin::dispatcher::NewDispatcher(std::shared_ptr<zub::Store>(), "bench");
  if (plugin::manager::SharedManager().SetNotifier(dispatcher->Notifier)) return 1;
  varneld::server::httpsrv::Server http(std::make_shared<varneld::server::core::Core>());
  // Declared after `http`, so destroyed before it: the accepting thread is joined while the server
  // it calls still exists.
  Listener service([&](int fd) { http.ServeConnection(fd); });
  Listener echo(Echo);

  const std::string key = "p:11111111-1111-4111-8111-111111111111,b:main,f:00000000-0000-4000-8000-000000000001,s:HEAD";
  int served = 0, echoed = 0;
  const long base_peak = bench::PeakKiB();
  double service_s = 1e9, echo_s = 1e9;
  // Echo and service alternate, so a slow spell of the machine touches both; the minimum of three
  // rounds counts for each. The 1e9 start values lose to the first real time.
  for (int round = 0; round < 3; ++round) {
    echo_s = std::min(echo_s, bench::BestSeconds(1, [&] { echoed = Session(echo.port(), "/", "server-ping"); }));
    service_s = std::min(service_s, bench::BestSeconds(1, [&] {
      // The bundle-id matches the identifier written to Info.plist above.
      served = Session(service.port(), "/register_client?id=" + key + "&bundle-id=com.adobe.xd", R"("pong":"pong")");
    }));
  }
  const long peak = bench::PeakKiB();
  (void)plugin::manager::SharedManager().CloseAll();
  http.Shutdown();
  ::kill(xd, SIGKILL);
  ::waitpid(xd, nullptr, 0);
  // Removed after the child has been killed and reaped, as its executable lies in this folder.
  fs::remove_all(home);
  if (served != kPings || echoed != kPings) {
    std::printf("replies lost: service %d, echo %d of %d\n", served, echoed, kPings);
    return 1;
  }
  std::printf("%d server-ping round trips: registered websocket %.3f s, bare echo %.3f s: %.2fx the echo's time\n",
              kPings, service_s, echo_s, service_s / echo_s);
  std::printf("peak memory %ld KiB (%ld KiB over the start)\n", peak, peak - base_peak);
  return 0;
}
