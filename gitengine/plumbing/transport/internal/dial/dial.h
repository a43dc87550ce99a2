// TCP connections for the command transports: direct, or through the SOCKS5
// proxy that the environment names.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace gitengine::plumbing::transport::internal::dial {

// Connects to `host` on `port`, trying each address the name resolves to in
// turn. A timeout above zero bounds the whole attempt.
base::Result<base::File> TCP(std::string_view host, int port, std::chrono::milliseconds timeout = {});

// As TCP, but through the SOCKS5 proxy that ALL_PROXY (or all_proxy) names
// ("socks5://[user:password@]host[:port]", port 1080 by default), unless
// NO_PROXY (or no_proxy) lists the host; directly when no proxy is named.
base::Result<base::File> FromEnvironment(std::string_view host, int port, std::chrono::milliseconds timeout = {});

// Whether a NO_PROXY list (entries separated by commas: host names, IP
// addresses, CIDR ranges, and ".example.com" or "*.example.com" for a
// domain with its sub-domains) covers `host`.
bool Bypassed(std::string_view no_proxy, std::string_view host);

}  // namespace gitengine::plumbing::transport::internal::dial
