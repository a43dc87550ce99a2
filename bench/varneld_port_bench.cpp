// The service's one port against the libraries' own servers, 2,000 new
// connections each:
// - one Ping per connection through the service's multiplexer (Build and
//   Serve, the real RPC and HTTP servers) against grpc++ serving the same
//   Meta service, with the same interceptors but tracing, on its own
//   AddListeningPort port;
// - one GET /healthz per connection through the multiplexer and the HTTP
//   server against a bare Boost.Beast server answering "alive".
// A third line hands the same GETs from a plain accept loop straight to the
// HTTP server, to tell its own cost from the multiplexer's.
// Each side runs in a child process of its own (server and client), so the
// peak memory is its own. Prints the time ratios and the peak memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <grpcpp/grpcpp.h>

#include "bench/internal/service_side.h"
#include "bench/internal/timing.h"
#include "varneld/config/config.h"
#include "varneld/proto/meta_service.grpc.pb.h"
#include "varneld/server/grpcsrv/server.h"
#include "varneld/server/httpsrv/server.h"
#include "varneld/server/server.h"

namespace {

namespace fs = std::filesystem;
constexpr int kConnections = 2000;
constexpr size_t kRounds = 5;

fs::path PrivateHome() { return bench::PrivateHome("/tmp/varneld-port-bench-XXXXXX"); }

// Seconds that `client` takes; `ok` is cleared when it fails.
double Timed(bool& ok, const std::function<bool()>& client) {
  const auto start = std::chrono::steady_clock::now();
  ok = client();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// kConnections channels, each with a connection of its own, one Ping each.
bool PingEach(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  for (int i = 0; i < kConnections; ++i) {
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                             args);
    auto stub = varneld::MetaService::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    varneld::MetaPingRequest request;
    varneld::MetaPingResponse response;
    if (!stub->Ping(&context, request, &response).ok() || !response.pong()) return false;
  }
  return true;
}

// kConnections connections, one GET /healthz each, read to its body's end.
bool GetEach(int port) {
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  char chunk[4096];
  for (int i = 0; i < kConnections; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      return false;
    }
    std::string answer;
    while (!answer.ends_with("\r\n\r\nalive")) {
      ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      answer.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!answer.starts_with("HTTP/1.1 200 OK\r\n") || !answer.ends_with("alive")) return false;
  }
  return true;
}

// A plain accept loop on the loopback address; its port.
int ListenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    std::exit(1);
  }
  return fd;
}

// The service as the program assembles it, serving on a port of its own choice.
int ThroughMux(double& seconds, bool (*client)(int)) {
  const fs::path home = PrivateHome();
  auto config = varneld::config::NewWithVarnelDir("bench", home / "varnel", (home / "store").string(), "bench", 0);
  auto server = varneld::server::Build(*config);
  if (!server) {
    std::printf("build: %s\n", server.error().Message().c_str());
    return 1;
  }
  const int port = bench::LocalPort((*server)->Listener);
  std::thread serving([&] { (*server)->Serve(); });
  bool ok = false;
  seconds = Timed(ok, [&] { return client(port); });
  (*server)->Shutdown();
  serving.join();
  fs::remove_all(home);
  return ok ? 0 : 1;
}

int GRPCOwnPort(double& seconds) {
  const fs::path home = PrivateHome();
  auto core = std::make_shared<varneld::server::core::Core>();
  auto calls = std::make_shared<varneld::server::grpcsrv::Calls>(core->UnaryInterceptors(), core->StreamInterceptors());
  varneld::server::grpcsrv::MetaServer meta(core, calls);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&meta);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) return 1;
  bool ok = false;
  seconds = Timed(ok, [&] { return PingEach(port); });
  server->Shutdown();
  fs::remove_all(home);
  return ok ? 0 : 1;
}

int HTTPServerAlone(double& seconds) {
  const fs::path home = PrivateHome();
  varneld::server::httpsrv::Server http(std::make_shared<varneld::server::core::Core>());
  const int listener = ListenLoopback();
  std::thread accepting([&] {
    for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0;) http.ServeConnection(fd);
  });
  bool ok = false;
  seconds = Timed(ok, [&] { return GetEach(bench::LocalPort(listener)); });
  ::shutdown(listener, SHUT_RDWR);
  accepting.join();
  ::close(listener);
  http.Shutdown();
  fs::remove_all(home);
  return ok ? 0 : 1;
}

// A thread per connection, as the service's HTTP server does.
int BareBeast(double& seconds) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  net::io_context ioc;
  net::ip::tcp::acceptor acceptor(ioc, {net::ip::address_v4::loopback(), 0});
  const int port = acceptor.local_endpoint().port();
  std::thread accepting([&] {
    for (;;) {
      net::ip::tcp::socket socket(ioc);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (ec) return;
      std::thread([socket = std::move(socket)]() mutable {
        boost::beast::flat_buffer buffer;
        for (;;) {
          http::request<http::string_body> req;
          boost::system::error_code ec;
          http::read(socket, buffer, req, ec);
          if (ec) return;
          http::response<http::string_body> res{http::status::ok, req.version()};
          res.set(http::field::content_type, "text/plain; charset=utf-8");
          res.keep_alive(req.keep_alive());
          res.body() = "alive";
          res.prepare_payload();
          http::write(socket, res, ec);
          if (ec || !res.keep_alive()) return;
        }
      }).detach();
    }
  });
  bool ok = false;
  seconds = Timed(ok, [&] { return GetEach(port); });
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  accepting.join();
  return ok ? 0 : 1;
}

void Print(const char* what, const bench::ChildRun& ours, const bench::ChildRun& reference) {
  std::printf("%s: %.3f s against %.3f s, ratio %.2fx; peak memory %ld KiB against %ld KiB (%.2fx)\n", what,
              ours.seconds, reference.seconds, ours.seconds / reference.seconds, ours.peak_kib, reference.peak_kib,
              static_cast<double>(ours.peak_kib) / static_cast<double>(reference.peak_kib));
}

}  // namespace

int main() {
  // Each round runs every side once, starting one side later than the
  // round before: the load of a shared machine and the closed connections
  // that earlier runs leave behind fall on all sides alike.
  bench::BestOfRuns ping_mux, ping_own, get_mux, get_beast, get_alone;
  const std::vector<std::pair<bench::BestOfRuns*, std::function<int(double&)>>> sides = {
      {&ping_mux, [](double& s) { return ThroughMux(s, PingEach); }},
      {&ping_own, GRPCOwnPort},
      {&get_mux, [](double& s) { return ThroughMux(s, GetEach); }},
      {&get_beast, BareBeast},
      {&get_alone, HTTPServerAlone},
  };
  for (size_t round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < sides.size(); ++i) {
      const auto& [best, child] = sides[(round + i) % sides.size()];
      best->Add(bench::MeasureTimedChild(child));
    }
  }
  for (const bench::BestOfRuns* b : {&ping_mux, &ping_own, &get_mux, &get_beast, &get_alone}) {
    if (!b->run.ok) {
      std::printf("a run failed\n");
      return 1;
    }
  }
  std::printf("%d new connections each, best of %zu rounds\n", kConnections, kRounds);
  Print("Ping through the multiplexer vs grpc++'s own port", ping_mux.run, ping_own.run);
  Print("GET /healthz through the multiplexer vs bare Beast", get_mux.run, get_beast.run);
  Print("GET /healthz, HTTP server alone vs bare Beast", get_alone.run, get_beast.run);
  return 0;
}
