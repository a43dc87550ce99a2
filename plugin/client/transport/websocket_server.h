// The transport of a plug-in that connected to the background service: an
// HTTP exchange asking for a websocket, upgraded when the plug-in client
// manager connects it, then read and written like the websocket client.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/client/transport/transport.h"

namespace plugin::client::transport {

class WebSocket;

// The HTTP exchange of an upgrade request, lent by the HTTP server while its
// handler runs.
class HTTPExchange {
 public:
  virtual ~HTTPExchange() = default;
  // The request as it came, through its blank line.
  virtual const std::string& RequestText() const = 0;
  // The port the connection reached on this machine.
  virtual int LocalPort() const = 0;
  // Answers the request instead of upgrading it: status, plain text.
  virtual void Refuse(int status, std::string_view body) = 0;
  // Takes the connection over: the socket is the caller's from now on. -1
  // once taken or once the handler has returned.
  virtual int Hijack() = 0;
};

// Whether a page of `origin` may open a websocket that reached `host` (the
// Host header) on the service's `port`: local files always; otherwise only
// a loopback host naming that port, equal to the origin's host and port
// (letters compared without regard to case).
bool OriginAllowed(std::optional<std::string_view> origin, std::string_view host, int port);

class WebsocketServer final : public ServerTransport {
 public:
  explicit WebsocketServer(std::shared_ptr<HTTPExchange> exchange);
  ~WebsocketServer() override;

  // Refuses, and answers, a request that is no websocket handshake (400) or
  // comes from an origin not allowed (403), with the error that Connect
  // would give.
  base::Error Admit() override;
  base::Error Close() override;
  // The first call upgrades the exchange (a refused one is answered 400 or
  // 403 and fails with "could not upgrade the connection"); later calls do
  // nothing.
  base::Error Connect(const base::Context& ctx) override;
  // Nothing to tell.
  base::Result<std::map<std::string, std::string>> DebugInfo() override;
  ReadResult Read() override;
  base::Error SendMessage(const base::Context& ctx, const message::Outgoing& msg) override;

 private:
  base::Error upgrade(const base::Context& ctx);
  std::shared_ptr<WebSocket> current(bool* closed);

  std::shared_ptr<HTTPExchange> exchange_;  // dropped once upgraded
  std::mutex mu_;                           // guards exchange_, ws_, closed_
  std::shared_ptr<WebSocket> ws_;
  bool closed_ = false;
};

}  // namespace plugin::client::transport
