/*
 * Gives operations a common frame: fill in missing services, resolve the target, and run the work
 * again if it failed on an object absent from a shallow history. EmbeddedDescriptor forwards to
 * the resolved descriptor, and while there is none its getters return null or default options, so
 * an operation can test for a missing target itself.
 */
#include "desktop-api/apiutil/service_frame.h"

#include "desktop-api/apiutil/errors.h"
#include "foundation/logger/logger.h"
#include "zubapi/service.h"

namespace desktopapi::apiutil {

std::shared_ptr<foundation::logger::Manager> LoggerOrDefault(std::shared_ptr<foundation::logger::Manager> logger) {
  if (logger) return logger;
  return foundation::logger::Default();
}

ResolveDescriptorServices ServiceDefaults(std::shared_ptr<foundation::logger::Manager> logger,
                                          std::shared_ptr<zubapi::Service> zubapi, std::string_view tag) {
  // The logger is settled first because a default service takes its own logger from it.
  logger = LoggerOrDefault(std::move(logger));
  if (!zubapi) zubapi = zubapi::NewService(logger->NewTaggedLogger("[zubapi]"));
  return {.Logger = logger->NewTaggedLogger(tag), .ZubAPI = std::move(zubapi)};
}

// The work may run twice, so it must be repeatable after a partial failure. It is repeated only if
// the descriptor could deepen for the error, and the second result is final: another missing
// object is returned, not fetched.
base::Error RetryAfterDeepening(const base::Context& ctx, const EmbeddedDescriptor& descriptor,
                                const std::function<base::Error()>& work) {
  base::Error err = work();
  if (!err) return {};
  if (base::Error check = descriptor.CheckErrorAndDeepen(ctx, err)) {
    return base::Wrap(check, "could not check and deepen error");
  }
  return work();
}

base::Result<std::shared_ptr<Descriptor>> ResolveWithServices(const base::Context& ctx,
                                                              const std::shared_ptr<zub::Store>& store,
                                                              std::string_view project_id,
                                                              const ResolveDescriptorServices& services,
                                                              ResolveDescriptorOpts opts) {
  auto [descriptor, err] = ResolveRootDescriptor(ctx, store, project_id, services, std::move(opts));
  if (err) return std::unexpected(std::move(err));
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(descriptor);
}

std::shared_ptr<zub::Store> EmbeddedDescriptor::Store() const { return resolved_ ? resolved_->Store() : nullptr; }
std::shared_ptr<zub::Project> EmbeddedDescriptor::Project() const {
  return resolved_ ? resolved_->Project() : nullptr;
}
std::shared_ptr<zub::Branch> EmbeddedDescriptor::Branch() const { return resolved_ ? resolved_->Branch() : nullptr; }
std::shared_ptr<zub::Commit> EmbeddedDescriptor::Commit() const { return resolved_ ? resolved_->Commit() : nullptr; }
std::shared_ptr<zub::BranchMeta> EmbeddedDescriptor::Meta() const { return resolved_ ? resolved_->Meta() : nullptr; }

const ResolveDescriptorOpts& EmbeddedDescriptor::Options() const {
  // Static, so the returned reference stays valid after the call.
  static const ResolveDescriptorOpts kNone;
  return resolved_ ? resolved_->Options() : kNone;
}

// Changes the descriptor behind resolved_ and not this object, which is why it can be const.
// Without one the branch is dropped.
void EmbeddedDescriptor::SetBranch(std::shared_ptr<zub::Branch> branch) const {
  if (resolved_) resolved_->SetBranch(std::move(branch));
}

base::Error EmbeddedDescriptor::CheckErrorAndDeepen(const base::Context& ctx, const base::Error& err) const {
  // Returning an error here makes RetryAfterDeepening stop after the first run.
  if (!resolved_) return base::Wrap(err, "could not get sha from error");
  return resolved_->CheckErrorAndDeepen(ctx, err);
}

base::Result<zub::ProjectLock> EmbeddedDescriptor::LockForWrite(const base::Context& ctx) const {
  // Nothing resolved, nothing to lock: the operation's own checks refuse it.
  if (!resolved_) return zub::ProjectLock{};
  return resolved_->LockForWrite(ctx);
}

base::Error EmbeddedDescriptor::Deepen(const base::Context& ctx, std::string_view sha) const {
  // Nothing to deepen counts as success, as it does for a Descriptor made by hand.
  if (!resolved_) return {};
  return resolved_->Deepen(ctx, sha);
}

}  // namespace desktopapi::apiutil
