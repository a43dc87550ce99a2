// The client of the desktop application's service on 127.0.0.1.
//
// Every use builds its own client, makes one call and drops it; nothing is
// shared between calls. The client never starts the desktop application: when
// it does not run, calls fail with the unavailable status.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "foundation/desktop/electron/desktop.pb.h"

namespace foundation::desktop::electron {

// The port used whenever the server-information file cannot be read.
inline constexpr int kDefaultPort = 59037;

// The framework's code of a call that found nothing listening.
inline constexpr int kStatusUnavailable = 14;

// The status of a failed call, as the RPC framework gave it.
struct RpcStatus {
  int code;  // the framework's status code (14 unavailable, 4 deadline exceeded)
  std::string message;
};

class DesktopClient {
 public:
  virtual ~DesktopClient() = default;
  virtual base::Result<::desktop::CommitReply> Commit(const base::Context& ctx,
                                                      const ::desktop::CommitRequest& request) = 0;
  virtual base::Result<::desktop::NotifyFileSaveResponse> NotifyFileSave(
      const base::Context& ctx, const ::desktop::NotifyFileSaveRequest& request) = 0;
};

// What the desktop application writes into "serverInfo.json" of the product
// folder; only "port" is read.
struct ServerInfo {
  int64_t Port = kDefaultPort;
};

// Reads and decodes the server-information file; failures come back as they are.
base::Result<ServerInfo> GetServerInfo();

// A client of the port in the server-information file, or of the default
// port (logged) when the file cannot be read or decoded.
base::Result<std::unique_ptr<DesktopClient>> NewClient();

// A client of 127.0.0.1:<port>. The dial does not wait for the connection, so
// it succeeds when nothing listens; the first call fails then.
base::Result<std::unique_ptr<DesktopClient>> NewClientAt(int port);

}  // namespace foundation::desktop::electron
