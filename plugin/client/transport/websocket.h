// The websocket client through which the programs reach the Illustrator
// plug-in, and the accepted websocket connections of plug-ins that connect to
// the background service (through WebsocketServer), which share its reads,
// writes and close.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "plugin/client/transport/transport.h"

namespace plugin::client::transport {

class WebSocket final : public Transport {
 public:
  explicit WebSocket(std::string url);
  // An accepted connection: `socket_fd` (owned) has delivered `request`, the
  // peer's opening handshake (through its blank line); Connect answers it.
  WebSocket(int socket_fd, std::string request);
  ~WebSocket() override;

  // Sends a normal-closure frame unless the peer closed first.
  base::Error Close() override;
  // Dials the URL's host directly (no proxy), handshake time-out 45 s. An
  // accepted connection completes its upgrade instead, once; it cannot be
  // dialled again, so a later Connect fails with ErrClosedConnection.
  base::Error Connect(const base::Context& ctx) override;
  // Nothing to tell.
  base::Result<std::map<std::string, std::string>> DebugInfo() override;
  ReadResult Read() override;
  base::Error SendMessage(const base::Context& ctx, const message::Outgoing& msg) override;

  // How long the opening handshake may take.
  static constexpr std::chrono::seconds kHandshakeTimeout{45};

 private:
  struct Session;
  std::shared_ptr<Session> Current(bool* closed);
  base::Error Accept(const base::Context& ctx);

  const std::string url_;
  std::mutex write_mutex_;  // serialises writes, Close and the close on a peer's close frame
  std::mutex read_mutex_;   // serialises reads; taken before write_mutex_, never after
  std::mutex state_mutex_;  // guards conn_ and is_closed_
  std::shared_ptr<Session> conn_;
  bool is_closed_ = false;
  int accepted_fd_ = -1;         // an accepted connection not yet upgraded; guarded by state_mutex_
  const bool accepted_ = false;  // made from an accepted connection
  std::string request_;          // its opening handshake
};

std::unique_ptr<Transport> NewWebSocket(std::string url);

}  // namespace plugin::client::transport
