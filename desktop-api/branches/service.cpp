#include "desktop-api/branches/service.h"

#include <utility>

#include "desktop-api/files/service.h"

namespace desktopapi::branches {

namespace {

// The collaborators, fixed at construction.
class service final : public Service {
 public:
  service(apiutil::ResolveDescriptorServices collaborators, std::shared_ptr<files::Service> files)
      : Logger(std::move(collaborators.Logger)), ZubAPI(std::move(collaborators.ZubAPI)), Files(std::move(files)) {}

  base::Result<Descriptor> ResolveDescriptor(const base::Context& ctx, const std::shared_ptr<zub::Store>& store,
                                             std::string_view project_id,
                                             apiutil::ResolveDescriptorOpts opts) override {
    ASSIGN_OR_RETURN(auto resolved,
                     apiutil::ResolveWithServices(ctx, store, project_id, {Logger, ZubAPI}, std::move(opts)));
    return Descriptor(std::move(resolved));
  }

  const std::shared_ptr<foundation::logger::Manager> Logger;
  const std::shared_ptr<zubapi::Service> ZubAPI;
  const std::shared_ptr<files::Service> Files;
};

}  // namespace

std::shared_ptr<Service> NewServiceWithOpts(ServiceOpts opts) {
  std::shared_ptr<foundation::logger::Manager> logger = apiutil::LoggerOrDefault(std::move(opts.Logger));
  apiutil::ResolveDescriptorServices collaborators =
      apiutil::ServiceDefaults(logger, std::move(opts.ZubAPI), "[branches api]");
  // The files service's own defaults for the application manager and the
  // command runner.
  if (!opts.Files) opts.Files = files::NewServiceWithOpts(logger, collaborators.ZubAPI, nullptr, nullptr);
  return std::make_shared<service>(std::move(collaborators), std::move(opts.Files));
}

}  // namespace desktopapi::branches
