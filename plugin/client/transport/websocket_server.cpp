/*
 * Turns an HTTP upgrade request into a message transport. Connect takes the exchange out of the
 * object, checks its header and origin, takes over its socket and hands that, with the request
 * text, to a WebSocket that completes the handshake. Admit runs the same checks but leaves the
 * exchange in place for Connect. Reads and sends are passed to the WebSocket and fail while there
 * is none. The handshake runs without mu_ held, so Close can overtake it; closed_ is how Connect
 * finds out.
 */
#include "plugin/client/transport/websocket_server.h"

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "plugin/client/transport/websocket.h"

namespace plugin::client::transport {
namespace {

namespace http = boost::beast::http;

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// The host and port of an absolute URL ("http://user@host:port/path" gives
// "host:port"); nothing for a text without a scheme and an authority.
std::optional<std::string_view> URLHost(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    const char c = LowerASCII(url[i]);
    const bool letter = c >= 'a' && c <= 'z';
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return std::nullopt;
  }
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  return authority;
}

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

base::Error UpgradeFailed(std::string_view why) {
  return base::Wrap(base::Error::New(std::string(why)), "could not upgrade the connection");
}

// Answers and fails a request that cannot become a websocket.
base::Error RefuseUnlessUpgradable(HTTPExchange& exchange) {
  // The request was read whole by the HTTP server; its header is parsed
  // again here, where the upgrade is decided.
  http::request_parser<http::empty_body> parser;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(exchange.RequestText()), ec);
  // A header that ends before its blank line is refused just like a malformed one.
  if (ec || !parser.is_header_done()) {
    exchange.Refuse(400, "Bad Request\n");
    return UpgradeFailed("not a websocket handshake");
  }
  const auto& req = parser.get();
  // is_upgrade covers the method, the HTTP version and the Connection and Upgrade fields, but
  // neither the key nor the websocket version, hence the two further tests.
  if (!boost::beast::websocket::is_upgrade(req) || req[http::field::sec_websocket_key].empty() ||
      req[http::field::sec_websocket_version] != "13") {
    exchange.Refuse(400, "Bad Request\n");
    return UpgradeFailed("not a websocket handshake");
  }
  std::optional<std::string_view> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) origin = View(it->value());
  if (!OriginAllowed(origin, View(req[http::field::host]), exchange.LocalPort())) {
    exchange.Refuse(403, "Forbidden\n");
    return UpgradeFailed("request origin not allowed");
  }
  // Nothing has been answered on this path, so Connect can still take the socket over.
  return {};
}

}  // namespace

bool OriginAllowed(std::optional<std::string_view> origin, std::string_view host, int port) {
  if (!origin) return false;
  if (origin->size() >= 7 && origin->starts_with("file://")) return true;
  std::optional<std::string_view> origin_host = URLHost(*origin);
  if (!origin_host || !EqualFoldASCII(*origin_host, host)) return false;
  // Only this machine's own names: a page served from elsewhere whose name
  // was pointed at the loopback address carries its own name as its host.
  const std::string suffix = ":" + std::to_string(port);
  for (std::string_view loopback : {"127.0.0.1", "localhost", "[::1]"}) {
    if (EqualFoldASCII(host, std::string(loopback) + suffix)) return true;
  }
  return false;
}

WebsocketServer::WebsocketServer(std::shared_ptr<HTTPExchange> exchange) : exchange_(std::move(exchange)) {}
WebsocketServer::~WebsocketServer() = default;

// Reads ws_ and closed_ under one lock, so the two belong together. The returned pointer keeps the
// WebSocket alive while the caller uses it without the lock.
std::shared_ptr<WebSocket> WebsocketServer::current(bool* closed) {
  std::lock_guard lock(mu_);
  if (closed != nullptr) *closed = closed_;
  return ws_;
}

base::Error WebsocketServer::Connect(const base::Context& ctx) {
  std::shared_ptr<HTTPExchange> exchange;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosedConnection;
    // Taken before it is checked, so a refused exchange is not answered a second time by a later
    // Connect, which finds nullptr and returns without error.
    exchange = std::exchange(exchange_, nullptr);
  }
  if (!exchange) return {};  // upgraded before (or being upgraded)
  RETURN_IF_ERROR(RefuseUnlessUpgradable(*exchange));

  const int fd = exchange->Hijack();
  if (fd < 0) return UpgradeFailed("the connection is no longer available");
  auto ws = std::make_shared<WebSocket>(fd, exchange->RequestText());
  if (base::Error err = ws->Connect(ctx)) return base::Wrap(err, "could not upgrade the connection");
  std::lock_guard lock(mu_);
  // Close may have run during the handshake. It found ws_ still empty then, so the new connection
  // has to be closed here.
  if (closed_) {
    (void)ws->Close();
    return ErrClosedConnection;
  }
  ws_ = std::move(ws);
  return {};
}

base::Error WebsocketServer::Admit() {
  std::shared_ptr<HTTPExchange> exchange;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosedConnection;
    exchange = exchange_;
  }
  return exchange ? RefuseUnlessUpgradable(*exchange) : base::Error{};
}

base::Error WebsocketServer::Close() {
  std::shared_ptr<WebSocket> ws;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    exchange_.reset();  // never upgraded: the HTTP server answers and closes it
    ws = ws_;
  }
  // Called after mu_ is released, so that Read and SendMessage can still get at the WebSocket
  // meanwhile.
  return ws ? ws->Close() : base::Error{};
}

base::Result<std::map<std::string, std::string>> WebsocketServer::DebugInfo() {
  return std::map<std::string, std::string>{};
}

ReadResult WebsocketServer::Read() {
  bool closed = false;
  std::shared_ptr<WebSocket> ws = current(&closed);
  // After Close an upgraded connection still has its ws_, which reports the closure itself; the
  // flag matters only when no upgrade succeeded.
  if (!ws) return {"", closed ? ErrClosedConnection : base::Error::New("read: not connected")};
  return ws->Read();
}

base::Error WebsocketServer::SendMessage(const base::Context& ctx, const message::Outgoing& msg) {
  bool closed = false;
  std::shared_ptr<WebSocket> ws = current(&closed);
  if (!ws) return closed ? ErrClosedConnection : base::Error::New("write: not connected");
  return ws->SendMessage(ctx, msg);
}

}  // namespace plugin::client::transport
