#include "varnel-cli/cmd/service.h"

#include "files/registry/kinds.h"
#include "foundation/logger/logger.h"
#include "store/store.h"

namespace cli::cmd {

ServiceConfig NewServiceConfig() {
  const GlobalFlags& f = Flags();
  return ServiceConfig{.BundleIDs = f.BundleIDs,
                       .UserID = f.UserID,
                       .UserEmail = f.UserEmail,
                       .UserName = f.UserName,
                       .UserToken = f.UserToken,
                       .APIURL = f.APIURL,
                       .DQNURL = f.DQNURL,
                       .RemoteURL = f.RemoteURL,
                       .StorePath = f.Store,
                       .StoreImpl = StoreImplementation() == store::ImplBuiltinEngine ? 1 : 0,
                       .SkipNetworkReadOps = f.SkipNetworkReadOps};
}

base::Result<std::shared_ptr<ServiceClient>> NewServiceClient() {
  // The client of the background service is not written yet; starting it
  // fails like a service that cannot be run.
  return std::unexpected(files::registry::NotBuiltYet("the background service client"));
}

BodyResult RunWithService(ServiceFallback rule, const std::function<BodyResult(ServiceClient&)>& service,
                          const std::function<BodyResult()>& in_process) {
  if (!Flags().Varneld) return in_process();
  auto client = NewServiceClient();
  if (client) return service(**client);
  switch (rule) {
    case ServiceFallback::kFallBack:
      foundation::logger::Default()->Errorf("could not create an varneld client, falling back on CLI: {}",
                                            client.error().Message());
      return in_process();
    case ServiceFallback::kFail:
      return {.Err = base::Wrap(client.error(), "could not create varneld client")};
    case ServiceFallback::kFailAsNotification:
      return {.Err = base::Wrap(client.error(), "could not create an varneld client.")};
  }
  return in_process();
}

}  // namespace cli::cmd
