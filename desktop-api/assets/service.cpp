#include "desktop-api/assets/service.h"

#include <utility>

#include "foundation/native/app_manager.h"

namespace desktopapi::assets {

namespace {

// The collaborators, fixed at construction.
class service final : public Service {
 public:
  service(apiutil::ResolveDescriptorServices collaborators, std::shared_ptr<foundation::native::AppManager> apps)
      : Logger(std::move(collaborators.Logger)),
        ZubAPI(std::move(collaborators.ZubAPI)),
        AppManager(std::move(apps)) {}

  std::pair<std::shared_ptr<Descriptor>, base::Error> ResolveDescriptor(const base::Context& ctx,
                                                                        const std::shared_ptr<zub::Store>& store,
                                                                        std::string_view project_id,
                                                                        apiutil::ResolveDescriptorOpts opts) override {
    auto [resolved, err] = apiutil::ResolveRootDescriptor(ctx, store, project_id, {Logger, ZubAPI}, std::move(opts));
    if (!resolved) return {nullptr, std::move(err)};
    return {std::make_shared<Descriptor>(std::move(resolved)), ctx.Err()};
  }

  const std::shared_ptr<foundation::logger::Manager> Logger;
  const std::shared_ptr<zubapi::Service> ZubAPI;
  const std::shared_ptr<foundation::native::AppManager> AppManager;
};

}  // namespace

std::shared_ptr<Service> NewServiceWithOpts(ServiceOpts opts) {
  if (!opts.AppManager) opts.AppManager = std::make_shared<foundation::native::DefaultAppManager>();
  return std::make_shared<service>(
      apiutil::ServiceDefaults(std::move(opts.Logger), std::move(opts.ZubAPI), "[assets api]"),
      std::move(opts.AppManager));
}

}  // namespace desktopapi::assets
