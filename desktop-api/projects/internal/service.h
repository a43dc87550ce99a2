// The projects service's record, shared by the files of its operations.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop-api/apiutil/service_frame.h"
#include "desktop-api/projects/service.h"

namespace desktopapi::projects::internal {

using apiutil::RetryAfterDeepening;

// The ValidationError of a descriptor without a project.
base::Error NoProjectError();

// Removes git's temporary and lock files that a killed command left in the
// project (the caller holds the project's write lock); failures are logged.
void cleanGitLeftovers(foundation::logger::Manager& logger, const zub::Project& project);

// The collaborators, fixed at construction.
class service final : public Service {
 public:
  explicit service(apiutil::ResolveDescriptorServices collaborators)
      : Logger(std::move(collaborators.Logger)), ZubAPI(std::move(collaborators.ZubAPI)) {}

  base::Result<Descriptor> ResolveDescriptor(const base::Context& ctx, const std::shared_ptr<zub::Store>& store,
                                             std::string_view project_id,
                                             apiutil::ResolveDescriptorOpts opts) override;
  Descriptor ResolveDescriptorNoProject(const std::shared_ptr<zub::Store>& store) override;

  base::Result<bool> Clone(const base::Context& ctx, const Descriptor& descriptor, std::string_view project_id,
                           const CloneOptions& opts) override;
  std::pair<std::shared_ptr<zub::Project>, base::Error> Fetch(const base::Context& ctx, const Descriptor& descriptor,
                                                              const FetchOptions& opts) override;
  zub::Project::PullResult Pull(const base::Context& ctx, const Descriptor& descriptor) override;
  base::Result<std::pair<zubapi::PushSuccessResponse, zubapi::PushFailureResponse>> Push(
      const base::Context& ctx, const Descriptor& descriptor, const PushOptions& opts) override;
  base::Error Init(const base::Context& ctx, const Descriptor& descriptor, std::string_view project_id) override;

  base::Result<HasChangesResponse> HasChanges(const base::Context& ctx, const Descriptor& descriptor,
                                              std::string_view file_id) override;
  base::Result<zubapi::ChangesetResponsePtr> Changeset(const base::Context& ctx,
                                                      const Descriptor& descriptor) override;
  base::Error Remove(const base::Context& ctx, const Descriptor& descriptor, std::string_view project_id) override;
  base::Error Repack(const base::Context& ctx, const Descriptor& descriptor, int delta_window, bool safe) override;
  base::Error PartialRepack(const base::Context& ctx, const Descriptor& descriptor, int delta_window,
                            int file_count) override;
  base::Result<std::map<std::string, CleanupResponse>> Cleanup(const base::Context& ctx, const Descriptor& descriptor,
                                                               const CleanupOpts& opts) override;

  const std::shared_ptr<foundation::logger::Manager> Logger;
  const std::shared_ptr<zubapi::Service> ZubAPI;

 private:
  // The removal proper: caches (failures only logged and reported), then the
  // repository folder.
  [[nodiscard]] base::Error remove(const base::Context& ctx, const zub::Store& store, std::string_view project_id,
                                   const std::vector<std::string>& file_ids);
};

}  // namespace desktopapi::projects::internal
