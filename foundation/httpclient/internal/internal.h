// The parts of the client factory that tests reach directly.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace foundation::httpclient::internal {

// Reads one environment variable ("" when unset).
using Getenv = std::function<std::string(std::string_view)>;
std::string ProcessGetenv(std::string_view name);

// The proxy URL the environment names for a request to `url`, or "" to
// connect directly.
base::Result<std::string> ProxyFromEnvironment(std::string_view url, const Getenv& getenv = ProcessGetenv);

// The running program's executable with its links resolved.
base::Result<std::filesystem::path> ExecutablePath();

// The root-certificate file for a program at `exe` (links resolved):
// "config/root_certs.pem" beside it, else one folder above. The working
// folder is never looked at: whoever chooses it could make the programs
// trust a server of their own.
base::Result<std::filesystem::path> RootCertsPath(const std::filesystem::path& exe);

// The system's trusted roots followed by every certificate of `pem`, as one
// PEM bundle; ErrLoadingRootCerts when `pem` holds none.
base::Result<std::string> TrustBundle(std::string_view pem);

}  // namespace foundation::httpclient::internal
