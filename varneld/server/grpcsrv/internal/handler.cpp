/*
 * Passes one notice to the XD and Sketch plug-ins in turn, through the client that the shared
 * plug-in manager gives for each bundle id. A failed lookup or send is logged and remembered, not
 * returned at once, so trouble with the first application does not keep the notice from the
 * second. The report and the return value follow once the loop has ended.
 */
#include "varneld/server/grpcsrv/internal/handler.h"

#include <string>
#include <vector>

#include "files/sketch/bundle.h"
#include "files/xd/bundle.h"
#include "foundation/logger/logger.h"
#include "foundation/ravenclient/ravenclient.h"
#include "plugin/manager/manager.h"

namespace varneld::server::grpcsrv::internal {

base::Error NotifyPlugins(const base::Context& ctx, const varneld::Config* config, const PluginSend& send,
                          const std::function<base::json::Map()>& extras) {
  std::vector<std::string> bundle_ids;
  // Without a configuration the list stays empty, and both lookups below run on no ids.
  if (config) bundle_ids.assign(config->bundle_ids().begin(), config->bundle_ids().end());
  const std::string apps[] = {::files::xd::FindBundleIDOrStable(bundle_ids),
                              ::files::sketch::FindBundleIDOrStable(bundle_ids)};
  auto log = foundation::logger::Default();
  base::Error first;
  for (const std::string& bundle_id : apps) {
    auto got = plugin::manager::SharedManager().Get(bundle_id);
    if (!got) {
      log->Errorf("could not get plugin manager for bundleID {}: {}", bundle_id, got.error().Message());
      first = base::First(first, base::Wrapf(got.error(), "could not get plugin manager for bundleID {}", bundle_id));
      continue;
    }
    if (base::Error err = send(ctx, *got->client)) {
      log->Errorf("plugin error while sending msg to {}: {}", bundle_id, err.Message());
      first = base::First(first, base::Wrapf(err, "plugin error while sending msg to {}", bundle_id));
    }
  }
  if (first) foundation::ravenclient::Report(first, extras());
  return first;
}

}  // namespace varneld::server::grpcsrv::internal
