// What every operation service shares: its collaborators with their defaults,
// and the resolved descriptor that each family's descriptor wraps.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "desktop-api/apiutil/descriptor.h"

namespace desktopapi::apiutil {

// The given logger, or the process-wide default manager.
std::shared_ptr<foundation::logger::Manager> LoggerOrDefault(std::shared_ptr<foundation::logger::Manager> logger);

// The logger and version-store service of an operation service: a missing
// logger becomes the default manager, a missing version-store service a new
// one logging through that logger tagged "[zubapi]"; the logger returned is
// tagged `tag`.
ResolveDescriptorServices ServiceDefaults(std::shared_ptr<foundation::logger::Manager> logger,
                                          std::shared_ptr<zubapi::Service> zubapi, std::string_view tag);

// ResolveRootDescriptor with a service's collaborators; a descriptor that
// comes with an error is dropped.
base::Result<std::shared_ptr<Descriptor>> ResolveWithServices(const base::Context& ctx,
                                                              const std::shared_ptr<zub::Store>& store,
                                                              std::string_view project_id,
                                                              const ResolveDescriptorServices& services,
                                                              ResolveDescriptorOpts opts);

class EmbeddedDescriptor;

// Runs `work`; when it fails, asks the descriptor to fetch the commit that a
// shallow repository lacks and, when that worked, runs `work` once more and
// returns that outcome. Otherwise fails with "could not check and deepen
// error" around the check's error (which holds the first error when that
// named no missing commit).
[[nodiscard]] base::Error RetryAfterDeepening(const base::Context& ctx, const EmbeddedDescriptor& descriptor,
                                              const std::function<base::Error()>& work);

// A family's descriptor around a resolved one, whose accessors and deepening
// it offers unchanged. The resolved descriptor is shared, so copies see one
// SetBranch. Without one (a projects descriptor with no project) every
// accessor answers null.
class EmbeddedDescriptor {
 public:
  EmbeddedDescriptor() = default;
  explicit EmbeddedDescriptor(std::shared_ptr<apiutil::Descriptor> resolved) : resolved_(std::move(resolved)) {}

  // Null when nothing was resolved.
  const std::shared_ptr<apiutil::Descriptor>& Resolved() const { return resolved_; }

  std::shared_ptr<zub::Store> Store() const;
  std::shared_ptr<zub::Project> Project() const;
  std::shared_ptr<zub::Branch> Branch() const;
  std::shared_ptr<zub::Commit> Commit() const;
  std::shared_ptr<zub::BranchMeta> Meta() const;
  // Empty options when nothing was resolved.
  const ResolveDescriptorOpts& Options() const;
  void SetBranch(std::shared_ptr<zub::Branch> branch) const;
  // Without a resolved descriptor there is nothing to deepen: the error comes
  // back wrapped as when it names no object.
  [[nodiscard]] base::Error CheckErrorAndDeepen(const base::Context& ctx, const base::Error& err) const;
  [[nodiscard]] base::Error Deepen(const base::Context& ctx, std::string_view sha) const;
  // Descriptor::LockForWrite of the resolved descriptor, which every copy
  // shares; without one there is no project to lock.
  [[nodiscard]] base::Result<zub::ProjectLock> LockForWrite(const base::Context& ctx) const;

 private:
  std::shared_ptr<apiutil::Descriptor> resolved_;
};

}  // namespace desktopapi::apiutil
