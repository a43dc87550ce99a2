// The git protocol: the service is asked for in one request line over a
// plain TCP connection to a git daemon (port 9418 by default), and the
// smart protocol follows on the same connection. It carries no credentials.
#pragma once

#include <memory>
#include <string>

#include "gitengine/plumbing/transport/endpoint.h"
#include "gitengine/plumbing/transport/internal/common/common.h"

namespace gitengine::plumbing::transport::git {

inline constexpr int kDefaultPort = 9418;

// The transport of the scheme table's "git" entry.
std::shared_ptr<Transport> DefaultClient();

// The runner under DefaultClient: any credential fails with "invalid auth
// method"; otherwise the command is connected when made.
std::shared_ptr<internal::common::Commander> NewRunner();

// The request line's payload: "<service> <path>\0host=<host>\0", the host
// with ":<port>" when the endpoint names a port other than 9418.
std::string EndpointToCommand(std::string_view service, const Endpoint& ep);

}  // namespace gitengine::plumbing::transport::git
