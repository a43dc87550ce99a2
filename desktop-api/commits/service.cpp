#include "desktop-api/commits/service.h"

#include <utility>

namespace desktopapi::commits {

namespace {

// The collaborators, fixed at construction.
class service final : public Service {
 public:
  explicit service(apiutil::ResolveDescriptorServices collaborators)
      : Logger(std::move(collaborators.Logger)), ZubAPI(std::move(collaborators.ZubAPI)) {}

  base::Result<Descriptor> ResolveDescriptor(const base::Context& ctx, const std::shared_ptr<zub::Store>& store,
                                             std::string_view project_id,
                                             apiutil::ResolveDescriptorOpts opts) override {
    ASSIGN_OR_RETURN(auto resolved, apiutil::ResolveWithServices(ctx, store, project_id, {Logger, ZubAPI}, std::move(opts)));
    return Descriptor(std::move(resolved));
  }

  const std::shared_ptr<foundation::logger::Manager> Logger;
  const std::shared_ptr<zubapi::Service> ZubAPI;
};

}  // namespace

std::shared_ptr<Service> NewServiceWithOpts(ServiceOpts opts) {
  return std::make_shared<service>(apiutil::ServiceDefaults(std::move(opts.Logger), std::move(opts.ZubAPI), "[commits api]"));
}

}  // namespace desktopapi::commits
