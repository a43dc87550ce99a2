/*
 * Builds the projects service with defaults for collaborators left out, and makes the descriptors
 * its operations take: a store, with or without a project resolved through the service's logger
 * and API.
 */
#include "desktop-api/projects/service.h"

#include <utility>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/projects/internal/service.h"

namespace desktopapi::projects {

namespace internal {

base::Error NoProjectError() { return apiutil::NewValidationError(apiutil::ErrNoProject, "project"); }

base::Result<Descriptor> service::ResolveDescriptor(const base::Context& ctx, const std::shared_ptr<zub::Store>& store,
                                                    std::string_view project_id,
                                                    apiutil::ResolveDescriptorOpts opts) {
  // An empty id is no failure: the descriptor carries just the store, `opts` goes unused, and
  // operations that need a project refuse it later with a ValidationError.
  if (project_id.empty()) return Descriptor(std::string(project_id), store);
  ASSIGN_OR_RETURN(auto resolved,
                   apiutil::ResolveWithServices(ctx, store, project_id, {Logger, ZubAPI}, std::move(opts)));
  return Descriptor(std::string(project_id), store, std::move(resolved));
}

Descriptor service::ResolveDescriptorNoProject(const std::shared_ptr<zub::Store>& store) { return Descriptor("", store); }

}  // namespace internal

std::shared_ptr<Service> NewServiceWithOpts(ServiceOpts opts) {
  return std::make_shared<internal::service>(
      apiutil::ServiceDefaults(std::move(opts.Logger), std::move(opts.ZubAPI), "[projects api]"));
}

}  // namespace desktopapi::projects
