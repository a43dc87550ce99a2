// The Unix-domain stream socket client through which the programs reach the
// Sketch plug-in.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "plugin/client/transport/transport.h"

namespace foundation::logger { class Manager; }

namespace plugin::client::transport {

class UnixSocket final : public Transport {
 public:
  explicit UnixSocket(std::string socket_path);
  ~UnixSocket() override;

  base::Error Close() override;
  // ErrServerNotStarted when the socket file is missing or refuses.
  base::Error Connect(const base::Context& ctx) override;
  // "exists" and, for an existing file, its permissions, times and owners.
  base::Result<std::map<std::string, std::string>> DebugInfo() override;
  ReadResult Read() override;
  // Writes never raise SIGPIPE: a vanished peer is ErrClosedConnection.
  base::Error SendMessage(const base::Context& ctx, const message::Outgoing& msg) override;

 private:
  struct Connection;
  // The current connection, or null once closed or before Connect.
  std::shared_ptr<Connection> Current(bool* closed);

  const std::string socket_path_;
  std::shared_ptr<foundation::logger::Manager> logger_;
  std::mutex close_mutex_;  // guards conn_ and is_closed_
  std::shared_ptr<Connection> conn_;
  bool is_closed_ = false;
};

std::unique_ptr<Transport> NewUnixSocket(std::string socket_path);

}  // namespace plugin::client::transport
