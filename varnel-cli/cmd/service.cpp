/*
 * Decides whether a command body runs in process or through the varneld service, and builds the
 * settings the service needs from the global flags. RunWithService creates a client from
 * NewServiceClientConfig, hands it to the service body and closes it afterwards. If no client can
 * be created, the caller's ServiceFallback rule picks between the in-process body and an error.
 */
#include "varnel-cli/cmd/service.h"

#include <filesystem>

#include "foundation/logger/logger.h"
#include "store/store.h"
#include "varneld/clients/client.h"
#include "varneld/proto/common.pb.h"

namespace cli::cmd {

// Resolves against this process's working folder by text alone, so the path need not exist and
// symlinks are not followed: in /home/u, "a/../store" becomes "/home/u/store". An empty path stays
// empty.
std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // Without a working folder the path goes as given, and the service refuses it.
  if (ec) return path;
  return absolute.lexically_normal().string();
}

varneld::Config NewServiceConfig() {
  const GlobalFlags& f = Flags();
  varneld::Config config;
  for (const std::string& id : f.BundleIDs) config.add_bundle_ids(id);
  varneld::User* user = config.mutable_user();
  user->set_id(f.UserID);
  user->set_email(f.UserEmail);
  user->set_name(f.UserName);
  user->set_token(f.UserToken);
  config.set_api_url(f.APIURL);
  config.set_dqn_url(f.DQNURL);
  config.set_remote_url(f.RemoteURL);
  config.set_store_path(AbsolutePath(f.Store));
  // Any implementation other than the builtin engine is sent as G2G.
  config.set_store_impl(StoreImplementation() == store::ImplBuiltinEngine ? varneld::TOLVEN : varneld::G2G);
  config.set_skip_network_read_ops(f.SkipNetworkReadOps);
  return config;
}

varneld::clients::Config NewServiceClientConfig() {
  const GlobalFlags& f = Flags();
  return varneld::clients::Config{.UserID = f.UserID,
                                  .UserName = f.UserName,
                                  .UserEmail = f.UserEmail,
                                  .UserToken = f.UserToken,
                                  .RemoteURL = f.RemoteURL,
                                  .StorePath = AbsolutePath(f.Store)};
}

base::Result<std::unique_ptr<ServiceClient>> NewServiceClient() {
  return varneld::clients::NewClient(std::make_shared<const varneld::clients::Config>(NewServiceClientConfig()));
}

// The rule covers only a failure to create the client. An error from the service body is returned
// as it is, so the work is not repeated in process.
BodyResult RunWithService(ServiceFallback rule, const std::function<BodyResult(ServiceClient&)>& service,
                          const std::function<BodyResult()>& in_process) {
  if (!Flags().Varneld) return in_process();
  auto client = NewServiceClient();
  if (client) {
    BodyResult result = service(**client);
    (void)(*client)->Close();
    return result;
  }
  switch (rule) {
    case ServiceFallback::kFallBack:
      foundation::logger::Default()->Errorf("could not create an varneld client, falling back on CLI: {}",
                                            client.error().Message());
      return in_process();
    case ServiceFallback::kFail:
      return {.Err = base::Wrap(client.error(), "could not create varneld client")};
    // Differs from kFail only in the full stop that ends the message.
    case ServiceFallback::kFailAsNotification:
      return {.Err = base::Wrap(client.error(), "could not create an varneld client.")};
  }
  // Reached only when rule holds none of the values above; runs in process without logging.
  return in_process();
}

}  // namespace cli::cmd
