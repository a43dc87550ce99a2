// The websocket client through which the programs reach the Illustrator
// plug-in. The accepted websocket connections of the background service wrap
// the same reads, writes and close.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "plugin/client/transport/transport.h"

namespace plugin::client::transport {

class WebSocket final : public Transport {
 public:
  explicit WebSocket(std::string url);
  ~WebSocket() override;

  // Sends a normal-closure frame unless the peer closed first.
  base::Error Close() override;
  // Dials the URL's host directly (no proxy), handshake time-out 45 s.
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

  const std::string url_;
  std::mutex write_mutex_;  // serialises writes, Close and the close on a peer's close frame
  std::mutex read_mutex_;   // serialises reads; taken before write_mutex_, never after
  std::mutex state_mutex_;  // guards conn_ and is_closed_
  std::shared_ptr<Session> conn_;
  bool is_closed_ = false;
};

std::unique_ptr<Transport> NewWebSocket(std::string url);

}  // namespace plugin::client::transport
