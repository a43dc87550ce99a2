#include "varneld/server/httpsrv/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/path_unescape.h"
#include "plugin/client/server_client.h"
#include "plugin/client/transport/websocket_server.h"
#include "plugin/manager/manager.h"
#include "varneld/server/core/core.h"

namespace varneld::server::httpsrv {

namespace http = boost::beast::http;

inline const base::Error ErrNoID = base::Error::New("you need to provide an ID with ?id=an-id");
inline const base::Error ErrNoWebsocket = base::Error::New("this app doesn't support websocket");
inline const base::Error ErrOriginNotAllowed = base::Error::New("request origin not allowed");

struct Server::State {
  std::shared_ptr<core::Core> core;
  std::map<std::string, core::HTTPHandler, std::less<>> routes;
  std::mutex mu;  // guards the fields below
  std::condition_variable work;  // a connection queued, or closing
  std::condition_variable done;  // the last worker ended
  std::set<int> open;     // connections served here, not taken over
  std::deque<int> queue;  // accepted, no worker yet
  size_t workers = 0;     // tasks serving or waiting for connections
  size_t idle = 0;        // of them, those waiting
  bool closing = false;
};

namespace {

constexpr size_t kHeaderLimit = 1 << 20;
constexpr size_t kBodyLimit = 1 << 20;

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Every write on a connection: a peer that left gives EPIPE, never SIGPIPE.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int LocalPortOf(int fd) {
  sockaddr_storage local{};
  socklen_t size = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  return 0;
}

std::string HTTPDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[64];
  std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query key or value: "+" is a blank, "%XX" its byte; nothing when an
// escape is broken.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of `key` in a raw query ("" when absent); pairs with a
// broken escape are skipped.
std::string QueryValue(std::string_view raw, std::string_view key) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    if (!k || *k != key) continue;
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (v) return *v;
  }
  return "";
}

// One request's answer, kept until the handler returns (a refused upgrade
// writes into it too), unless the connection is taken over for a websocket.
class Exchange final : public core::HTTPResponseWriter,
                       public plugin::client::transport::HTTPExchange,
                       public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Server::State> state, int fd, std::string request_text)
      : state_(std::move(state)), fd_(fd), request_text_(std::move(request_text)) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    if (!wrote_header_) headers_[std::string(name)] = value;
  }
  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
  }
  void Write(std::string_view body) override {
    WriteHeader(200);
    body_ += body;
  }

  const std::string& RequestText() const override { return request_text_; }
  int LocalPort() const override { return LocalPortOf(fd_); }
  void Refuse(int status, std::string_view body) override {
    SetHeader("Content-Type", "text/plain; charset=utf-8");
    SetHeader("X-Content-Type-Options", "nosniff");
    WriteHeader(status);
    Write(body);
  }
  int Hijack() override {
    std::lock_guard lock(state_->mu);
    if (hijacked_ || finished_) return -1;
    hijacked_ = true;
    state_->open.erase(fd_);
    return fd_;
  }

  // Ends the lending; true when the connection was taken over.
  bool Finish() {
    std::lock_guard lock(state_->mu);
    finished_ = true;
    return hijacked_;
  }

  // The answer as bytes: status line, headers, body (none for HEAD).
  std::string Serialize(bool head, bool keep_alive) {
    WriteHeader(200);
    if (!body_.empty() && !headers_.contains("Content-Type")) {
      headers_["Content-Type"] = "text/plain; charset=utf-8";
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_,
                                  View(http::obsolete_reason(http::int_to_status(status_))));
    for (const auto& [name, value] : headers_) out += name + ": " + value + "\r\n";
    out += "Date: " + HTTPDate() + "\r\n";
    out += fmt::format("Content-Length: {}\r\n", body_.size());
    if (!keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head) out += body_;
    return out;
  }

 private:
  const std::shared_ptr<Server::State> state_;
  const int fd_;
  const std::string request_text_;
  std::map<std::string, std::string> headers_;
  bool wrote_header_ = false;
  int status_ = 200;
  std::string body_;
  bool hijacked_ = false;  // guarded by state_->mu
  bool finished_ = false;  // guarded by state_->mu
};

std::string PlainAnswer(int status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status,
      View(http::obsolete_reason(http::int_to_status(status))), body);
}

// Reads and answers requests until the peer is done, the connection fails
// or it becomes a websocket. True when it was taken over.
bool ServeRequests(const std::shared_ptr<Server::State>& state, int fd) {
  std::string in;  // received, not yet parsed
  char chunk[16384];
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    std::string header_text;
    bool continue_sent = false;
    while (!parser.is_done()) {
      boost::beast::error_code ec;
      if (!in.empty()) {
        const bool in_header = !parser.is_header_done();
        size_t used = parser.put(boost::asio::buffer(in), ec);
        if (in_header) header_text.append(in, 0, used);
        in.erase(0, used);
        if (ec == http::error::body_limit) {
          SendAll(fd, PlainAnswer(413, "413 Request Entity Too Large"));
          return false;
        }
        if (ec && ec != http::error::need_more) {
          SendAll(fd, PlainAnswer(400, "400 Bad Request"));
          return false;
        }
        if (!ec) {
          if (parser.is_header_done() && !parser.is_done() && !continue_sent &&
              boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            continue_sent = true;
            if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
          }
          continue;
        }
      }
      ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // the peer is done, or the connection failed
      in.append(chunk, static_cast<size_t>(n));
    }

    const auto& req = parser.get();
    std::string_view target = View(req.target());
    const size_t question = target.find('?');
    auto path = base::PathUnescape(target.substr(0, question));
    if (!path) {
      SendAll(fd, PlainAnswer(400, "400 Bad Request"));
      return false;
    }
    std::optional<std::string> origin;
    if (auto it = req.find(http::field::origin); it != req.end()) origin = std::string(View(it->value()));
    core::HTTPRequest request{
        .Method = std::string(View(req.method_string())),
        .Path = *path,
        .RawQuery = question == std::string_view::npos ? "" : std::string(target.substr(question + 1)),
        .Origin = std::move(origin),
        .Host = std::string(View(req[http::field::host])),
        .LocalPort = LocalPortOf(fd)};
    const bool head = req.method() == http::verb::head;
    const bool keep_alive = req.keep_alive();

    auto exchange = std::make_shared<Exchange>(state, fd, std::move(header_text));
    if (auto route = state->routes.find(request.Path); route != state->routes.end()) {
      route->second(*exchange, request);
    } else {
      exchange->Refuse(404, "404 page not found\n");
    }
    if (exchange->Finish()) return true;
    if (!SendAll(fd, exchange->Serialize(head, keep_alive)) || !keep_alive) return false;
  }
}

// Threads are kept for the next connections rather than made for each;
// beyond this many waiting, a worker ends.
constexpr size_t kMaxIdleWorkers = 16;

void ServeOne(const std::shared_ptr<Server::State>& state, int fd) {
  // The worker waits on the connection itself.
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const bool taken_over = ServeRequests(state, fd);
  if (taken_over) return;
  bool mine;
  {
    std::lock_guard lock(state->mu);
    // Out of the set before it is closed, so that Shutdown never touches a
    // number that close hands on to someone else.
    mine = state->open.erase(fd) > 0;
  }
  if (mine) ::close(fd);
}

void Work(const std::shared_ptr<Server::State>& state) {
  std::unique_lock lock(state->mu);
  while (state->idle < kMaxIdleWorkers) {
    ++state->idle;
    state->work.wait(lock, [&] { return !state->queue.empty() || state->closing; });
    --state->idle;
    if (state->closing) break;
    const int fd = state->queue.front();
    state->queue.pop_front();
    lock.unlock();
    ServeOne(state, fd);
    lock.lock();
  }
  if (--state->workers == 0) state->done.notify_all();
}

// Browsers send the origin of the page with the requests it makes to
// another site, and the service's port is fixed: without this, any page the
// user opens could use every route. Only the pages that may open the
// plug-in's websocket pass; a request without an origin goes on to its
// route (a registration refuses it before it does anything).
core::HTTPHandlerWithError FromAllowedOrigin(core::HTTPHandlerWithError handler) {
  return [handler = std::move(handler)](core::HTTPResponseWriter& w, const core::HTTPRequest& r) -> core::HTTPResult {
    if (r.Origin && !plugin::client::transport::OriginAllowed(*r.Origin, r.Host, r.LocalPort)) {
      return {403, ErrOriginNotAllowed};
    }
    return handler(w, r);
  };
}

}  // namespace

core::HTTPResult healthz(core::HTTPResponseWriter& w, const core::HTTPRequest&) {
  w.Write("alive");
  return {200, {}};
}

core::HTTPResult wsRegisterClient(core::HTTPResponseWriter& w, const core::HTTPRequest& r) {
  const std::string id = QueryValue(r.RawQuery, "id");
  if (id.empty()) return {400, ErrNoID};
  auto got = plugin::manager::SharedManager().Get(QueryValue(r.RawQuery, "bundle-id"));
  if (!got) return {400, got.error()};
  auto server = std::dynamic_pointer_cast<plugin::client::ServerClient>(got->client);
  if (!server) return {501, ErrNoWebsocket};
  auto* exchange = dynamic_cast<Exchange*>(&w);
  if (exchange == nullptr) return {500, base::Error::New("the connection cannot be taken over")};
  auto transport = std::make_unique<plugin::client::transport::WebsocketServer>(exchange->shared_from_this());
  if (base::Error err = server->RegisterClient(id, std::move(transport))) return {500, err};
  return {200, {}};
}

Server::Server(std::shared_ptr<core::Core> core) : state_(std::make_shared<State>()) {
  state_->core = std::move(core);
  state_->routes.emplace("/healthz", core::WithLogging(FromAllowedOrigin(healthz)));
  state_->routes.emplace("/register_client", core::WithLogging(FromAllowedOrigin(wsRegisterClient)));
}

Server::~Server() { Shutdown(); }

void Server::ServeConnection(int fd) {
  // A plug-in's websocket sends a large message as frames, each its own
  // write: with Nagle's algorithm on, each after the first waited for the
  // plug-in's acknowledgement of the one before, which it delays by 40 ms.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on a non-TCP socket
  std::lock_guard lock(state_->mu);
  if (state_->closing) {
    ::close(fd);
    return;
  }
  state_->open.insert(fd);
  state_->queue.push_back(fd);
  // A waiting worker for every queued connection, or one more worker.
  if (state_->idle >= state_->queue.size()) {
    state_->work.notify_one();
    return;
  }
  ++state_->workers;
  std::thread([state = state_] { Work(state); }).detach();
}

void Server::Shutdown() {
  std::unique_lock lock(state_->mu);
  state_->closing = true;
  // Wakes every task waiting on its peer; each closes its own socket.
  for (int fd : state_->open) ::shutdown(fd, SHUT_RDWR);
  for (int fd : state_->queue) {
    state_->open.erase(fd);
    ::close(fd);
  }
  state_->queue.clear();
  state_->work.notify_all();
  state_->done.wait(lock, [&] { return state_->workers == 0; });
}

}  // namespace varneld::server::httpsrv
