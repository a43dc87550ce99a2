/*
 * Carries out merges and draft switches, and answers for a branch's merge state and changeset. A
 * merge is validated and guarded first, then takes one of two paths, depending on whether the
 * branch has a draft. Documents are closed on a detached thread beside the merge, and that thread
 * is joined before the stored data of both branches is cleared. The two queries run inside a retry
 * that can fetch history a shallow clone lacks. Merges and draft switches rely on the caller to
 * hold the project's write lock, as the service methods do.
 */
#include "desktop-api/branches/internal/merge.h"

#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/branches/branchutil/changeset.h"
#include "desktop-api/commits/ciutil/changeset.h"
#include "desktop-api/files/descriptor.h"
#include "desktop-api/files/service.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/errors.h"
#include "zub/project.h"
#include "zub/store.h"
#include "zubapi/errors.h"
#include "zubapi/service.h"

namespace desktopapi::branches::internal {

namespace {

using foundation::tracing::FinishOnExit;
using foundation::tracing::StartSpan;

base::Error InvalidBranch(base::Error cause) { return apiutil::NewValidationError(std::move(cause), "branch"); }

// An empty error promises that a branch is present; the callers dereference descriptor.Branch() on
// the strength of it.
base::Error RequireBranch(const Descriptor& descriptor) {
  if (!descriptor.Branch()) return InvalidBranch(apiutil::ErrNoBranch);
  return {};
}

// A failed lookup becomes an error, but a branch without a parent is a success that holds null, so
// callers have to test the pointer as well.
base::Result<std::shared_ptr<zub::Branch>> FindParent(zub::Branch& branch) {
  base::Result<std::shared_ptr<zub::Branch>> parent = branch.Parent();
  if (!parent) return std::unexpected(base::Wrap(parent.error(), "could not find parent branch"));
  return parent;
}

// Checks in the order missing branch, merge state, parent, and changes nothing. Merging "master"
// itself passes the first two and is refused at the last with ErrNoParentToMerge.
base::Error ValidateMerge(const Descriptor& descriptor) {
  if (base::Error err = RequireBranch(descriptor)) return err;
  zub::Branch& branch = *descriptor.Branch();
  base::Result<zub::MergeState> state = branch.MergeState();
  if (!state) return InvalidBranch(base::Wrap(state.error(), "could not get merge state"));
  if (*state != zub::MergeStateClean) return InvalidBranch(zub::ErrBranchNotUpToDate);
  base::Result<std::shared_ptr<zub::Branch>> parent = FindParent(branch);
  if (!parent) return InvalidBranch(parent.error());
  // Merge dereferences its own lookup of the parent without a null test, so it depends on this
  // line.
  if (!*parent) return InvalidBranch(zubapi::ErrNoParentToMerge);
  return {};
}

// Asks the design applications to close the documents of the branch, then of
// its parent; failures are only logged. Marks `closed` done at the end.
void StartClosingDocuments(const base::Context& ctx, const std::shared_ptr<files::Service>& files,
                           const std::shared_ptr<zub::Store>& store, const std::string& project_id,
                           std::vector<std::string> branch_ids, const std::shared_ptr<base::WaitGroup>& closed) {
  // Counted before the thread starts, or a Wait right after this call could pass before the thread
  // has run.
  closed->Add();
  // The captures are copies because the detached thread can outlive the caller's frame, for
  // instance when the merge fails and returns without waiting.
  std::thread([ctx, files, store, project_id, branch_ids = std::move(branch_ids), closed] {
    for (const std::string& branch_id : branch_ids) {
      // With no files service there is nothing to ask, but Done below still runs, so the merge
      // does not hang.
      if (!files) break;
      base::Result<std::shared_ptr<files::Descriptor>> target = files->ResolveDescriptor(
          ctx, store, project_id, {}, apiutil::ResolveDescriptorOpts{.BranchID = branch_id, .SkipNetworkOps = true});
      // A failed resolve and a failed close end in the same variable, and the loop goes on, so
      // trouble with the branch does not keep its parent's documents from being closed.
      base::Error err = target ? files->Close(ctx, **target, {}, false, false) : target.error();
      if (err) foundation::logger::Default()->Errorf("{}", base::Wrap(err, "error closing branch files").Message());
    }
    closed->Done();
  }).detach();
}

// After the merge: the stored data of both branches cleared in the
// background, without asking to close documents again.
void ClearBothStoredData(const Descriptor& descriptor, const std::shared_ptr<zub::Branch>& parent,
                         const std::shared_ptr<files::Service>& files, bool wait) {
  std::shared_ptr<base::WaitGroup> branch_cleared = descriptor.clearStoredData(files, false);
  // The parent's clean-up reads only its store, project and branch.
  auto parent_resolved = std::make_shared<apiutil::Descriptor>(*descriptor.Resolved());
  // The copy is pointed at the parent, not the original, which the caller's descriptor still
  // shares and which has to go on naming the merged branch.
  parent_resolved->SetBranch(parent);
  // This temporary Descriptor is gone after the statement; clearStoredData copies what its threads
  // need before it returns.
  std::shared_ptr<base::WaitGroup> parent_cleared = Descriptor(parent_resolved).clearStoredData(files, false);
  // Both clean-ups are already running here, so the order of the two waits does not matter.
  if (wait) {
    branch_cleared->Wait();
    parent_cleared->Wait();
  }
}

}  // namespace

// Each refusal comes before the closing of documents starts, so a refused merge leaves them open
// and the refs where they were. `wait` decides only whether the clearing of stored data is joined;
// the closing of documents is waited for either way.
base::Result<MergeResponse> Merge(const base::Context& ctx, const Collaborators& with, const Descriptor& descriptor,
                                  std::string_view message, bool wait) {
  auto [span, span_ctx] = StartSpan(ctx, "desktop-api.branches.merge");
  FinishOnExit finish(span);
  if (base::Error err = ValidateMerge(descriptor)) return std::unexpected(err);
  const std::shared_ptr<zub::Branch> branch = descriptor.Branch();
  // Read once, so that the guards, the merge call and the final check-out follow the same path
  // even if merging changes the draft.
  const bool draft = branch->HasDraft();
  std::shared_ptr<foundation::tracing::Span> legacy_span;
  base::Context merge_ctx = span_ctx;
  if (!draft) {
    std::tie(legacy_span, merge_ctx) = StartSpan(span_ctx, "desktop-api.branches.legacyMerge");
    // Its check-out of the parent rewrites the working folder, whichever
    // branch holds it.
    if (base::Error err = GuardUncommitted(*with.ZubAPI, *branch)) return std::unexpected(err);
    if (base::Error err = apiutil::GuardWorkingFolder(merge_ctx, *with.ZubAPI, *branch, zubapi::GuardModeAlways)) {
      return std::unexpected(err);
    }
  }
  // Declared at function level so that the older path's span covers the merge itself and not just
  // its guards.
  FinishOnExit finish_legacy(legacy_span);

  ASSIGN_OR_RETURN(std::shared_ptr<zub::Branch> parent, FindParent(*branch));
  // Its check-out of the parent returns the parent's draft to its head.
  if (base::Error err = apiutil::FromUncommittedGuard(zubapi::GuardNoDraftChanges(merge_ctx, *parent))) {
    return std::unexpected(err);
  }
  const std::shared_ptr<zub::Store> store = descriptor.Store();
  auto closed = std::make_shared<base::WaitGroup>();
  StartClosingDocuments(ctx, with.Files, store, descriptor.Project()->ID(), {branch->ID, parent->ID}, closed);

  base::Result<std::shared_ptr<zub::Commit>> merged;
  if (draft) {
    merged = with.ZubAPI->Merge(ctx, branch, message);
  } else {
    merged = branch->Merge(ctx, message, [&](zub::Branch&, zub::Commit& commit) -> base::Error {
      // Not owned: the commit outlives the call.
      const std::shared_ptr<zub::Commit> borrowed(std::shared_ptr<zub::Commit>(), &commit);
      base::Result<zub::json::jsonv2::ChangesetResponse> changeset =
          commits::ciutil::ChangesetAndCache(merge_ctx, borrowed);
      // The changeset is dropped here; what counts is success or failure, which goes back to
      // branch->Merge as the callback's result.
      return changeset ? base::Error{} : changeset.error();
    });
  }
  if (!merged) return std::unexpected(merged.error());
  // The clean-up below is told not to close documents, so it starts clearing the editing copies at
  // once; the closing has to be over by then.
  closed->Wait();
  ClearBothStoredData(descriptor, parent, with.Files, wait);

  // The older path has checked the parent out as part of its merge, while the draft path leaves it
  // to this step. The merge is made by now, so an error here concerns the check-out alone.
  if (draft) {
    if (base::Error err = parent->Checkout(ctx)) {
      return std::unexpected(base::Wrap(err, "error checking out parent branch"));
    }
  }
  return MergeResponse{.Commit = *merged, .UpdatedBranch = branch, .CurrentBranchID = parent->ID};
}

base::Result<zub::MergeState> MergeState(const base::Context& ctx, const Descriptor& descriptor) {
  auto [span, span_ctx] = StartSpan(ctx, "desktop-api.branches.MergeState");
  FinishOnExit finish(span);
  // The closure can return only an error, so the value leaves through this variable, which is read
  // after the error has been ruled out.
  zub::MergeState state;
  base::Error err = apiutil::RetryAfterDeepening(span_ctx, descriptor, [&]() -> base::Error {
    auto [inner, inner_ctx] = StartSpan(span_ctx, "desktop-api.branches.mergeState");
    FinishOnExit finish_inner(inner);
    if (base::Error err = RequireBranch(descriptor)) return err;
    base::Result<zub::MergeState> got = descriptor.Branch()->MergeState();
    if (!got) return got.error();
    state = std::move(*got);
    return {};
  });
  if (err) return std::unexpected(err);
  return state;
}

// Built like MergeState, but answered through a cache: while the branch's head is unchanged, the
// stored entry is returned as it stands.
base::Result<zub::json::jsonv2::ChangesetResponse> Changeset(const base::Context& ctx, const Descriptor& descriptor) {
  auto [span, span_ctx] = StartSpan(ctx, "desktop-api.branches.Changeset");
  FinishOnExit finish(span);
  zub::json::jsonv2::ChangesetResponse changeset;
  base::Error err = apiutil::RetryAfterDeepening(span_ctx, descriptor, [&]() -> base::Error {
    auto [inner, inner_ctx] = StartSpan(span_ctx, "desktop-api.branches.changeset");
    FinishOnExit finish_inner(inner);
    if (base::Error err = RequireBranch(descriptor)) return err;
    base::Result<zub::json::jsonv2::ChangesetResponse> got =
        branchutil::ChangesetAndCache(inner_ctx, descriptor.Store(), descriptor.Project(), descriptor.Branch());
    if (!got) return got.error();
    changeset = std::move(*got);
    return {};
  });
  if (err) return std::unexpected(err);
  return changeset;
}

namespace {

// The checks of both draft switches, with the guard's mode.
base::Error ValidateDraftSwitch(zubapi::Service& zubapi, const Descriptor& descriptor, zubapi::GuardMode mode) {
  if (base::Error err = RequireBranch(descriptor)) return err;
  return GuardUncommitted(zubapi, *descriptor.Branch(), mode);
}

}  // namespace

// The guard looks only when this branch is the checked-out one, so a draft can be enabled on
// another branch while the working folder holds changes. Enabling it a second time keeps the
// existing draft.
base::Error InitBranchDraft(const base::Context& ctx, zubapi::Service& zubapi, const Descriptor& descriptor) {
  auto [span, span_ctx] = StartSpan(ctx, "desktop-api.branches.InitBranchDraft");
  FinishOnExit finish(span);
  if (base::Error err = ValidateDraftSwitch(zubapi, descriptor, zubapi::GuardModeCurrentBranch)) return err;
  base::Result<std::shared_ptr<zub::BranchDraft>> draft = descriptor.Branch()->EnableBranchDraft(span_ctx);
  return draft ? base::Error{} : draft.error();
}

base::Error ClearBranchDraft(const base::Context& ctx, zubapi::Service& zubapi, const Descriptor& descriptor) {
  auto [span, span_ctx] = StartSpan(ctx, "desktop-api.branches.ClearBranchDraft");
  FinishOnExit finish(span);
  // It checks the current branch out again with drafts off, which drops that
  // branch's saved work whichever branch is cleared.
  if (base::Error err = ValidateDraftSwitch(zubapi, descriptor, zubapi::GuardModeAlways)) return err;
  const std::shared_ptr<zub::Project> project = descriptor.Project();
  const std::shared_ptr<zub::Branch> branch = descriptor.Branch();
  // Comes before the check-outs below, which need drafts off, and happens even when the branch has
  // no draft of its own.
  project->DisableBranchDrafts(span_ctx);
  if (base::Error err = branch->RemoveBranchDraft(span_ctx)) return base::Wrap(err, "error deleting ref");
  base::Result<std::string> current_id = project->CurrentBranchID();
  if (!current_id) return base::Wrap(current_id.error(), "error getting current branch id");
  // The check-out is of the current branch, not of the cleared one: clearing "work" while master
  // is checked out ends with master checked out again.
  if (*current_id == branch->ID) return branch->Checkout(ctx);
  base::Result<std::shared_ptr<zub::Branch>> current =
      project->GetBranchWithContext(base::Context::Background(), *current_id);
  if (!current) return base::Wrap(current.error(), "error getting current branch");
  return (*current)->Checkout(ctx);
}

}  // namespace desktopapi::branches::internal
