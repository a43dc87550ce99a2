/*
 * Merges a branch into its parent and tells whether a project has uncommitted changes. A merge
 * first checks the branch's state, then writes a two-parent commit, finalizes it on the parent and
 * marks the branch as merged last, since the mark needs the final commit's SHA. The change check
 * asks the branch's draft where there is one, and otherwise compares the branch head with the
 * working tree. That comparison takes its options, and the project lock if it could be had, from
 * one WorkingTreeDiff object.
 */
#include "foundation/tracing/tracing.h"
#include "zub/branch_draft.h"
#include "zub/errors.h"
#include "zub/leftovers.h"
#include "zub/project.h"
#include "zub/store.h"
#include "zubapi/errors.h"
#include "zubapi/internal/service_impl.h"

namespace zubapi::internal {

namespace {

using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;
using foundation::tracing::StartSpan;
namespace storeapi = store::storeapi;

}  // namespace

base::Result<CommitPtr> ServiceImpl::Merge(const base::Context& ctx, const BranchPtr& branch,
                                           std::string_view message) {
  auto [span, span_ctx] = StartSpan(ctx, "zubapi.Merge");
  FinishOnExit finish(span);
  base::Result<zub::MergeState> state = branch->MergeState();
  if (!state) return std::unexpected(base::Wrap(state.error(), "could not get merge state"));
  if (*state != zub::MergeStateClean) return std::unexpected(zub::ErrBranchNotUpToDate);
  base::Result<BranchPtr> parent = branch->Parent();
  if (!parent) return std::unexpected(base::Wrap(parent.error(), "could not find parent branch"));
  // The lookup can succeed and still yield a null pointer, so this is tested apart from the error
  // above and before the parent is dereferenced.
  if (!*parent) return std::unexpected(ErrNoParentToMerge);
  const ProjectPtr& project = branch->Project();
  span->SetTag("project-id", project->ID());
  span->SetTag("branch-id", branch->ID);
  span->SetTag("parent-branch-id", (*parent)->ID);
  base::Result<CommitPtr> head = project->GetCommit(branch->HeadSHA());
  if (!head) return std::unexpected(base::Wrap(head.error(), "error getting branch head"));
  // Still at its parent's head, the branch holds nothing to merge: a commit
  // would have that one commit as both parents.
  if (branch->HeadSHA() == (*parent)->HeadSHA()) {
    if (base::Error err = branch->MarkMerged(**parent, (*head)->SHA())) {
      return std::unexpected(base::Wrap(err, "error updating branch meta"));
    }
    return head;
  }
  // The parent's head comes first: with the parent at P and the branch at B, the commit's parents
  // are {P, B}.
  CreateCommitOpts options{.Message = std::string(message),
                           .UpdateHead = false,
                           .ParentSHAs = {(*parent)->HeadSHA(), branch->HeadSHA()}};
  // The branch's tree is taken as it stands and no contents are combined here, which relies on the
  // clean state demanded above.
  base::Result<CommitPtr> draft = CreateCommit(span_ctx, branch, (*head)->Tree(), {options});
  if (!draft) return std::unexpected(base::Wrap(draft.error(), "error creating merge commit"));
  zub::CommitMeta meta;
  meta.Type = zub::CommitTypeMerge;
  meta.SourceBranchID = branch->ID;
  meta.DestinationBranchID = (*parent)->ID;
  base::Result<CommitPtr> merged = FinalizeAndCheckoutCommit(span_ctx, *parent, *draft, &meta);
  if (!merged) return std::unexpected(base::Wrap(merged.error(), "error creating finalized merge commit"));
  if (base::Error err = branch->MarkMerged(**parent, (*merged)->SHA())) {
    return std::unexpected(base::Wrap(err, "error updating branch meta"));
  }
  return merged;
}

WorkingTreeDiff::WorkingTreeDiff(const base::Context& ctx, const ProjectPtr& project) {
  // Only the address is kept, so the context must outlive this object.
  opts.Ctx = &ctx;
  // Held shared, as the caller's status read may already hold it, and never
  // waited for: a writer at work keeps the index, and this answer only hashes
  // again what the index could not vouch for.
  if (!project->Store()) return;
  base::Result<zub::ProjectLock> taken =
      zub::LockProjectForRead(ctx, *project->Store(), project->ID(), std::chrono::milliseconds(0));
  if (!taken) return;
  lock = std::move(*taken);
  // Set only with the lock in hand. Without a store or a lock the flag keeps its default and the
  // diff still runs.
  opts.RefreshIndex = true;
}

base::Result<bool> ServiceImpl::ProjectHasChanges(const base::Context& ctx, const ProjectPtr& project,
                                                  std::string_view file_id) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "zubapi.ProjectHasChanges");
  FinishOnExit finish(span);
  span->SetTag("project-id", project->ID());
  if (!file_id.empty()) span->SetTag("file-id", std::string(file_id));
  base::Result<std::string> current = project->CurrentBranchID();
  if (!current) {
    // A project whose current branch is not found counts as unchanged; other errors go to the
    // caller.
    if (base::Is(current.error(), zub::ErrBranchNotFound)) return false;
    return std::unexpected(current.error());
  }
  ASSIGN_OR_RETURN(BranchPtr branch, project->GetBranchWithContext(base::Context::Background(), *current));
  if (branch->HasDraft()) {
    ASSIGN_OR_RETURN(std::shared_ptr<zub::BranchDraft> draft, branch->Draft(span_ctx));
    if (!file_id.empty()) return draft->FileHasChanges(span_ctx, file_id);
    return draft->HasChanges(span_ctx);
  }
  ASSIGN_OR_RETURN(storeapi::CommitPtr head, project->Repo()->GetCommit(branch->HeadSHA()));
  WorkingTreeDiff walk(span_ctx, project);
  walk.opts.Flags = storeapi::DiffForceBinary;
  // For the file id "abc" the diff is limited to "abc.varnel"; an empty id compares the whole
  // tree.
  if (!file_id.empty()) walk.opts.Paths.push_back(std::string(file_id) + ".varnel");
  ASSIGN_OR_RETURN(storeapi::DiffPtr diff, project->Repo()->DiffCommitToWorkingTree(head, &walk.opts));
  // What a write has beside its place while it runs, or left when it was
  // killed, is no change: the changeset lists none of it either.
  bool changed = false;
  RETURN_IF_ERROR(diff->Each([&](const storeapi::DiffEntryPtr& entry) {
    std::string path = entry->New().Path();
    // An entry with no path on its new side is judged by its old one.
    if (path.empty()) path = entry->Old().Path();
    // Only the first path component is tested: "a/b/c" gives "a". Without a slash, find returns
    // npos and substr keeps the whole path.
    if (!zub::IsWriteLeftover(path.substr(0, path.find('/')))) changed = true;
  }));
  return changed;
}

}  // namespace zubapi::internal
