/*
 * Decides whether a branch operation may go ahead by reading branch, draft and commit state; an
 * empty base::Error means yes. Refusals are all built through NewErrBranchGuard, so a caller tells
 * them from read failures by the ErrBranchGuard payload, while failures come back wrapped with the
 * step that failed. The guards share no state and do not call one another, so the caller picks
 * which to ask and in what order.
 */
#include "zubapi/guards.h"

#include <fmt/format.h>

#include "zub/branch.h"
#include "zub/branch_draft.h"
#include "zub/commit.h"
#include "zub/meta.h"
#include "zub/project.h"
#include "zub/refs.h"

namespace zubapi {

base::Error NewErrBranchGuard(std::string message, std::string branch_id) {
  // Copied first because the error and its payload each keep the text. Call arguments have no
  // fixed evaluation order, so copying and moving message within the one call could read it after
  // the move.
  std::string text = message;
  return base::Error::WithPayload(std::move(text), ErrBranchGuard{std::move(message), std::move(branch_id)});
}

base::Error NewErrNotAuthor(std::string_view branch_name, std::string branch_id) {
  return NewErrBranchGuard(fmt::format("sorry, you can't modify the \"{}\" branch", branch_name),
                           std::move(branch_id));
}

base::Error NewErrBranchNotActive(std::string_view status, std::string branch_id) {
  return NewErrBranchGuard(fmt::format("Branch status is {}", status), std::move(branch_id));
}

namespace {

base::Error NewErrUncommittedChanges(zub::Branch& branch) {
  return NewErrBranchGuard(fmt::format("The {} branch has changes that must be committed first", branch.Name()),
                           branch.ID);
}

}  // namespace

base::Error GuardAreNoUncommittedChanges(ProjectStatusService& service, zub::Branch& branch, int mode) {
  const std::shared_ptr<zub::Project>& project = branch.Project();
  base::Result<std::string> current_id = project->CurrentBranchID();
  if (!current_id) return base::Wrap(current_id.error(), "get current branch id");
  const bool is_current = *current_id == branch.ID;
  // Any mode from GuardModeAlways up looks, so 5 acts like 2; a negative mode matches no case and
  // skips the check.
  const bool check = mode >= GuardModeAlways || (mode == GuardModeCurrentBranch && is_current) ||
                     (mode == GuardModeOtherBranch && !is_current);
  if (!check) return {};
  base::Result<bool> changes = service.ProjectHasChanges(base::Context::Background(), project, "");
  if (!changes) return base::Wrap(changes.error(), "project has changes");
  if (!*changes) return {};
  // The changes sit on the current branch, which under the other-branch mode is not the one passed
  // in, so it is loaded by id to be named.
  base::Result<std::shared_ptr<zub::Branch>> current =
      project->GetBranchWithContext(base::Context::Background(), *current_id);
  if (!current) return base::Wrap(current.error(), "get current branch");
  return NewErrUncommittedChanges(**current);
}

base::Error GuardNoDraftChanges(const base::Context& ctx, zub::Branch& branch) {
  if (!branch.HasDraft()) return {};
  base::Result<std::shared_ptr<zub::BranchDraft>> draft = branch.Draft(ctx);
  if (!draft) return base::Wrap(draft.error(), "get branch draft");
  base::Result<bool> changes = (*draft)->HasChanges(ctx);
  if (!changes) return base::Wrap(changes.error(), "branch draft has changes");
  return *changes ? NewErrUncommittedChanges(branch) : base::Error{};
}

base::Error GuardAuthor(zub::Branch& branch, std::string_view user_id) {
  if (branch.ID == zub::kMasterBranchID || branch.UserID() != user_id) {
    return NewErrNotAuthor(branch.Name(), branch.ID);
  }
  return {};
}

base::Error GuardActive(zub::Branch& branch) {
  // Only the three closed statuses refuse; a status the record does not know
  // is not one of them.
  if (branch.IsWorkedOn().value_or(true)) return {};
  return NewErrBranchNotActive(branch.Status(), branch.ID);
}

base::Error GuardHasUpdateCommit(zub::Branch& branch, std::string_view sha) {
  const std::shared_ptr<zub::Project>& project = branch.Project();
  bool update_found = false;
  base::Error meta_err;
  base::Error walk_err =
      project->Repo()->Walk(branch.HeadSHA(), nullptr, [&](const store::storeapi::CommitPtr& commit) {
        // Tested before the type, so restoring to an update commit itself is allowed. With head, U
        // (an update) and T in line, a restore to T meets U and is refused, while one to U stops
        // here.
        if (commit->SHA() == sha) return false;
        base::Result<zub::CommitMeta> meta = zub::NewCommitFromStore(project, commit)->CommitMeta();
        if (!meta) {
          // The callback can only say stop or go on, so the failure is carried out in meta_err.
          // Without the check after the walk, unreadable meta would pass for a line with no
          // update.
          meta_err = base::Wrap(meta.error(), "could not get commit meta");
          return false;
        }
        if (meta->Type == zub::CommitTypeUpdate) {
          update_found = true;
          return false;
        }
        return true;
      });
  if (walk_err) return base::Wrap(walk_err, "could not walk commits");
  if (meta_err) return base::Wrap(meta_err, "walk callback error");
  if (update_found) return NewErrBranchGuard("Cannot restore before a branch update", branch.ID);
  return {};
}

}  // namespace zubapi
