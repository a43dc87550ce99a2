// The process-wide table of transports by URL scheme.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "gitengine/plumbing/transport/transport.h"

namespace gitengine::plumbing::transport::client {

// The transport registered for the endpoint's protocol: "unsupported scheme
// %q" when there is none, "malformed client for scheme %q, client is defined
// as nil" when its entry is empty.
base::Result<std::shared_ptr<Transport>> NewClient(const Endpoint& ep);

// Sets a scheme's entry. Only the program's start calls it, before any
// lookup: the table takes no lock.
void InstallProtocol(const std::string& scheme, std::shared_ptr<Transport> transport);

}  // namespace gitengine::plumbing::transport::client
