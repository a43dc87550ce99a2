// Git over SSH: the service runs on the remote host in an SSH session
// ("git-upload-pack '/path'"), its standard streams carrying the protocol.
// Users authenticate with the keys of their SSH agent by default; the
// server's key must be listed in a known-hosts file.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "gitengine/plumbing/transport/endpoint.h"
#include "gitengine/plumbing/transport/internal/common/common.h"
#include "gitengine/plumbing/transport/ssh/auth_method.h"
#include "gitengine/plumbing/transport/ssh/config.h"

namespace gitengine::plumbing::transport::ssh {

inline constexpr int kDefaultPort = 22;

// The transport of the scheme table's "ssh" entry.
std::shared_ptr<Transport> DefaultClient();

// A runner whose connections use `config`, when given, in place of what the
// credential gives (every field, empty ones too).
std::shared_ptr<internal::common::Commander> NewRunner(std::optional<ClientConfig> config = std::nullopt);

// Where a connection for the endpoint goes: the configuration's "Hostname"
// and "Port" for the endpoint's host when a host name is configured, else
// the endpoint's host and port (22 when it names none).
struct Address {
  std::string Host;
  int Port = 0;
  std::string String() const;  // "host:port"
};
Address HostWithPort(const Endpoint& ep, const SSHConfig* config);

// The remote command: the service and the path quoted for the remote
// shell, a single quote becoming '\''.
std::string RemoteCommand(std::string_view service, std::string_view path);

}  // namespace gitengine::plumbing::transport::ssh
