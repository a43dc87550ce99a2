// The rule by which a command body runs through the background service or
// in-process.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "varnel-cli/cmd/command.h"

namespace cli::cmd {

// What a command does when the service client cannot be started.
enum class ServiceFallback { kFallBack, kFail, kFailAsNotification };

// The configuration record every service call carries, from the global flags.
struct ServiceConfig {
  std::vector<std::string> BundleIDs;
  std::string UserID, UserEmail, UserName, UserToken;
  std::string APIURL, DQNURL, RemoteURL, StorePath;
  int StoreImpl = 0;  // 1: the built-in engine
  bool SkipNetworkReadOps = false;
};
ServiceConfig NewServiceConfig();

// The background service's client; started per command and closed after it.
class ServiceClient;
base::Result<std::shared_ptr<ServiceClient>> NewServiceClient();

// Without --varneld the in-process form runs. With it the client is started;
// when that fails the command falls back (logged) or fails as its rule says,
// otherwise the service form runs with the client.
BodyResult RunWithService(ServiceFallback rule, const std::function<BodyResult(ServiceClient&)>& service,
                          const std::function<BodyResult()>& in_process);

}  // namespace cli::cmd
