// The rule by which a command body runs through the background service or
// in-process.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "varnel-cli/cmd/command.h"

namespace varneld {
class Config;
}

namespace varneld::clients {
class Client;
struct Config;
}  // namespace varneld::clients

namespace cli::cmd {

// What a command does when the service client cannot be started.
enum class ServiceFallback { kFallBack, kFail, kFailAsNotification };

// The configuration record every service call carries, from the global flags.
varneld::Config NewServiceConfig();
// The settings the service is started with, from the global flags.
varneld::clients::Config NewServiceClientConfig();

// A path the service is handed, made absolute against this program's working
// folder: the service resolves nothing against its own. Empty stays empty.
std::string AbsolutePath(const std::string& path);

// The background service's client; started per command and closed after it.
using ServiceClient = varneld::clients::Client;
// Runs the service's start command, reads its state record and connects.
base::Result<std::unique_ptr<ServiceClient>> NewServiceClient();

// Without --varneld the in-process form runs. With it the client is started;
// when that fails the command falls back (logged) or fails as its rule says,
// otherwise the service form runs with the client, which is closed after it.
// An error of the service form never falls back.
BodyResult RunWithService(ServiceFallback rule, const std::function<BodyResult(ServiceClient&)>& service,
                          const std::function<BodyResult()>& in_process);

}  // namespace cli::cmd
