// Clone, fetch, pull, push and init of a project.
#include <utility>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/apiutil/ids.h"
#include "desktop-api/projects/internal/service.h"
#include "foundation/httpclient/httpclient.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "store/storeapi/storeapi.h"
#include "zub/branch.h"
#include "zub/errors.h"
#include "zub/project.h"
#include "zub/project_lock.h"
#include "zub/store.h"
#include "zubapi/guards.h"
#include "zubapi/service.h"

namespace desktopapi::projects::internal {

namespace {

using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;

// Whether the pull fast-forwards the checked-out branch (its head is behind
// its remote-tracking branch and on its line), which it then checks out whole
// at its new head.
base::Result<bool> PullChecksOut(zub::Project& project, zub::Branch& current) {
  base::Result<std::string> remote = project.Repo()->GetRefTarget(current.RemoteRefName());
  if (!remote && store::storeapi::IsNotFound(remote.error())) return false;
  if (!remote) return std::unexpected(remote.error());
  if (*remote == current.HeadSHA()) return false;
  ASSIGN_OR_RETURN(const std::string merge_base, project.MergeBase(*remote, current.HeadSHA()));
  return merge_base == current.HeadSHA();
}

// Refuses the pull, before any branch moves, when its check-out of the
// current branch would drop that branch's uncommitted changes. The changes
// are asked first: they need no history, which a shallow repository lacks
// until the pull deepens it.
base::Error GuardPullCheckout(zubapi::Service& zubapi, zub::Project& project) {
  base::Result<std::string> current_id = project.CurrentBranchID();
  if (!current_id && base::Is(current_id.error(), zub::ErrBranchNotFound)) return {};
  if (!current_id) return current_id.error();
  ASSIGN_OR_RETURN(const std::shared_ptr<zub::Branch> current,
                   project.GetBranchWithContext(base::Context::Background(), *current_id));
  base::Error refused = apiutil::FromUncommittedGuard(
      zubapi::GuardAreNoUncommittedChanges(zubapi, *current, zubapi::GuardModeCurrentBranch));
  if (!refused || base::As<apiutil::UncommittedChangesError>(refused) == nullptr) return refused;
  ASSIGN_OR_RETURN(const bool checks_out, PullChecksOut(project, *current));
  return checks_out ? refused : base::Error{};
}

// A remote URL over which the token would travel in the clear is the user's
// to change: a refusal that names the flag, not an internal failure.
base::Error FromTransportRefusal(base::Error err) {
  if (!base::Is(err, foundation::httpclient::ErrCredentialsInClear)) return err;
  return apiutil::NewValidationError(std::move(err), "remote-url");
}

}  // namespace

base::Result<bool> service::Clone(const base::Context& ctx, const Descriptor& descriptor, std::string_view project_id,
                                  const CloneOptions& opts) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.projects.Clone");
  FinishOnExit finish(span);
  if (!apiutil::IsProjectIDValid(project_id)) return std::unexpected(NoProjectError());
  ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, zub::LockProject(span_ctx, *descriptor.Store(), project_id));
  base::Result<bool> cloned = ZubAPI->Clone(span_ctx, descriptor.Store(), project_id,
                                            zubapi::CloneOpts{.Timeout = opts.TimeoutDuration,
                                                              .OnProgress = opts.OnProgress,
                                                              .BranchID = opts.BranchID,
                                                              .Depth = opts.Depth});
  if (!cloned) return std::unexpected(FromTransportRefusal(std::move(cloned).error()));
  return cloned;
}

std::pair<std::shared_ptr<zub::Project>, base::Error> service::Fetch(const base::Context& ctx,
                                                                     const Descriptor& descriptor,
                                                                     const FetchOptions& opts) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.projects.Fetch");
  FinishOnExit finish(span);
  const std::shared_ptr<zub::Project> project = descriptor.Project();
  if (!project) return {nullptr, NoProjectError()};
  if (!opts.BranchID.empty() && !apiutil::IsBranchIDValid(opts.BranchID)) {
    return {nullptr, apiutil::NewValidationError(ErrInvalidBranchID, "branch-id")};
  }
  if (opts.Depth < 0) return {nullptr, apiutil::NewValidationError(ErrNegativeDepth, "depth")};

  base::Error err = ZubAPI->Fetch(span_ctx, descriptor.Store(), project->ID(), project->Repo(),
                                  zubapi::FetchOpts{.NetworkHangTimeout = opts.TimeoutDuration,
                                                    .OnProgress = opts.OnProgress,
                                                    .BranchID = opts.BranchID,
                                                    .Depth = opts.Depth,
                                                    .SHAs = opts.SHAs,
                                                    .RepoPath = {},
                                                    .LocalOnly = opts.LocalOnly});
  // The switch follows the caller's wish whatever the fetch did; its own
  // outcome is no part of the answer.
  if (opts.UseBranchDrafts) {
    if (base::Error drafts = project->EnableBranchDrafts(span_ctx)) {
      Logger->Infof("could not enable branch drafts: {}", drafts.Message());
    }
  } else {
    project->DisableBranchDrafts(span_ctx);
  }
  return {project, FromTransportRefusal(std::move(err))};
}

zub::Project::PullResult service::Pull(const base::Context& ctx, const Descriptor& descriptor) {
  const std::shared_ptr<zub::Project> project = descriptor.Project();
  if (!project) return {.Updated = {}, .Err = NoProjectError()};
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.projects.Pull");
  FinishOnExit finish(span);
  zub::Project::PullResult result;
  base::Result<zub::ProjectLock> write_lock = descriptor.LockForWrite(span_ctx);
  if (!write_lock) return {.Updated = {}, .Err = write_lock.error()};
  // Asked until it passes once: a deepening between two tries moves no branch
  // and leaves only the repository's own marker in the working folder.
  bool guarded = false;
  result.Err = RetryAfterDeepening(span_ctx, descriptor, [&] {
    if (!guarded) {
      if (base::Error refused = GuardPullCheckout(*ZubAPI, *project)) {
        result = {.Updated = {}, .Err = refused};
        return result.Err;
      }
      guarded = true;
    }
    result = project->Pull(span_ctx);
    if (result.Err) {
      result.Err =
          FromTransportRefusal(base::Wrapf(result.Err, "failed to pull branches for project {}", project->ID()));
    }
    return result.Err;
  });
  return result;
}

base::Result<std::pair<zubapi::PushSuccessResponse, zubapi::PushFailureResponse>> service::Push(
    const base::Context& ctx, const Descriptor& descriptor, const PushOptions& opts) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.projects.Push");
  FinishOnExit finish(span);
  std::pair<zubapi::PushSuccessResponse, zubapi::PushFailureResponse> pushed;
  // The push itself never fails as a whole: only the missing project can
  // reach the retry, which then wraps it.
  base::Error err = RetryAfterDeepening(span_ctx, descriptor, [&] {
    const std::shared_ptr<zub::Project> project = descriptor.Project();
    if (!project) return NoProjectError();
    const zubapi::PushOpts push_opts{.OnProgress = opts.OnProgress, .BranchIDs = opts.BranchIDs};
    pushed = ZubAPI->Push(span_ctx, descriptor.Store(), project, &push_opts);
    for (const auto& [branch_id, failure] : pushed.second) {
      Logger->Error(base::Wrapf(failure.Error, "could not push branchID {}", branch_id).Message());
    }
    return base::Error();
  });
  if (err) return std::unexpected(std::move(err));
  return pushed;
}

base::Error service::Init(const base::Context& ctx, const Descriptor& descriptor, std::string_view project_id) {
  if (!apiutil::IsProjectIDValid(project_id)) return NoProjectError();
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.projects.Init");
  FinishOnExit finish(span);
  ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, zub::LockProject(span_ctx, *descriptor.Store(), project_id));
  // A second init would add a second first commit to a project's history.
  if (descriptor.Store()->ProjectExists(project_id)) {
    return apiutil::NewValidationError(base::Errorf("project {} already exists", project_id), "project");
  }
  base::Result<std::shared_ptr<zub::Project>> created = descriptor.Store()->CreateProject(project_id);
  if (!created) return created.error();
  return {};
}

}  // namespace desktopapi::projects::internal
