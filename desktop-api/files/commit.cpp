// Committing the working copy's files, on the branch or on a new one.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>

#include "base/uuid.h"
#include "desktop-api/apiutil/errors.h"
#include "desktop-api/apiutil/ids.h"
#include "desktop-api/files/internal/operations.h"
#include "desktop-api/files/internal/service.h"
#include "foundation/logger/logger.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/leftovers.h"
#include "zub/project.h"
#include "zub/project_lock.h"
#include "zubapi/service.h"

namespace desktopapi::files {

namespace {

using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;

constexpr std::string_view kStoredExt = ".varnel";

std::string WithoutStoredExt(std::string_view id) {
  if (id.ends_with(kStoredExt)) id.remove_suffix(kStoredExt.size());
  return std::string(id);
}

// The branch as the commit left it, so that answers show its new head and
// update time rather than those it was loaded with.
base::Result<std::shared_ptr<zub::Branch>> AfterCommit(const zub::Branch& branch) {
  return branch.Project()->GetBranchWithContext(base::Context::Background(), branch.ID);
}

}  // namespace

base::Result<std::pair<std::shared_ptr<zub::Branch>, std::shared_ptr<zub::Commit>>> service::Commit(
    const base::Context& ctx, Descriptor& d, std::string_view message, std::vector<std::string> file_ids, bool validate,
    std::string_view new_branch_name) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.Commit");
  FinishOnExit finish(span);
  ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, d.LockForWrite(span_ctx));
  tagTarget(*span, d);
  span->SetTag("file-ids", fmt::format("{}", fmt::join(file_ids, ",")));
  RETURN_IF_ERROR(requireBranch(d));

  if (file_ids.size() == 1 && file_ids[0] == "*") file_ids.clear();
  if (file_ids.empty()) {
    ASSIGN_OR_RETURN(file_ids, workingCopyFileIDs(span_ctx, d));
  } else {
    // The ids name folders of the repository.
    for (const std::string& id : file_ids) {
      if (!apiutil::IsFileIDValid(WithoutStoredExt(id))) {
        return std::unexpected(
            apiutil::NewValidationError(base::Error::New(fmt::format("invalid file id {}", id)), "file-id"));
      }
    }
  }
  if (validate) {
    // Validated by their ids: "<id>.varnel" would name no stored file.
    std::vector<std::string> ids;
    for (const std::string& id : file_ids) ids.push_back(WithoutStoredExt(id));
    ASSIGN_OR_RETURN(Validation checked, Validate(span_ctx, d, ids));
    if (!checked.Ok) return std::unexpected(ErrInvalidFileData);
  }
  std::vector<std::string> paths;
  for (const std::string& id : file_ids) paths.push_back(id.ends_with(kStoredExt) ? id : id + std::string(kStoredExt));

  // Refused before anything is written: an id that neither the working copy
  // nor the branch head holds names no file of the project.
  ASSIGN_OR_RETURN(std::shared_ptr<zub::Commit> head, d.Project()->GetCommit(d.Branch()->HeadSHA()));
  ASSIGN_OR_RETURN(store::storeapi::TreePtr work, d.workTree(span_ctx));
  for (const std::string& path : paths) {
    ASSIGN_OR_RETURN(const bool in_work, work->EntryExists(path));
    ASSIGN_OR_RETURN(const bool in_head, head->Tree()->EntryExists(path));
    if (!in_work && !in_head) {
      return std::unexpected(base::Wrapf(apiutil::ErrNoMatchingFile, "no file {} in the project", path));
    }
  }

  zubapi::CreateCommitOpts opts;
  opts.Message = std::string(message);
  ASSIGN_OR_RETURN(std::shared_ptr<zub::Commit> commit, ZubAPI->CommitPaths(span_ctx, d.Branch(), paths, {opts}));
  // A commit of files that did not change (or whose last save failed, which
  // left them as they were) would only repeat the head.
  if (commit->Tree()->SHA() == head->Tree()->SHA()) {
    return std::unexpected(apiutil::NewValidationError(ErrNothingToCommit, "file-ids"));
  }
  if (new_branch_name.empty()) {
    ASSIGN_OR_RETURN(std::shared_ptr<zub::Commit> final_commit,
                     ZubAPI->FinalizeAndCheckoutCommit(span_ctx, d.Branch(), commit, nullptr));
    ASSIGN_OR_RETURN(std::shared_ptr<zub::Branch> committed, AfterCommit(*d.Branch()));
    return std::pair{committed, final_commit};
  }

  if (base::Error err = Close(span_ctx, d, file_ids, true, false)) {
    Logger->Error(base::Wrap(err, "error closing files"));
  }
  ASSIGN_OR_RETURN(auto made, finalizeCommitOnNewBranch(span_ctx, d, commit, new_branch_name));
  for (const std::string& id : file_ids) {
    if (base::Error err = RemoveEditingFile(span_ctx, d, WithoutStoredExt(id))) {
      Logger->Error(base::Wrap(err, "error removing editing file"));
    }
  }
  return made;
}

base::Result<std::pair<std::shared_ptr<zub::Branch>, std::shared_ptr<zub::Commit>>> service::finalizeCommitOnNewBranch(
    const base::Context& ctx, Descriptor& d, const std::shared_ptr<zub::Commit>& commit, std::string_view name) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.finalizeCommitOnNewBranch");
  FinishOnExit finish(span);
  // From the checked-out branch's working folder, the new branch takes
  // along what the commit leaves out: other files' saved work stays, as
  // uncommitted changes of the new branch.
  const bool carry_over =
      isCurrentBranch(d) && !d.Branch()->HasDraft() && !d.Project()->IsBranchDraftsEnabled(span_ctx);
  const std::string start = d.Branch()->HeadSHA();
  base::Result<std::shared_ptr<zub::Branch>> branch =
      d.Project()->CreateBranchWithID(*d.Branch(), start, base::NewUUID(), name, "");
  if (!branch) return std::unexpected(base::Wrap(branch.error(), "error creating branch"));
  ASSIGN_OR_RETURN(std::shared_ptr<zub::Commit> final_commit,
                   ZubAPI->FinalizeAndCheckoutCommit(span_ctx, *branch, commit, nullptr));
  std::vector<std::string> paths;
  std::optional<zub::PendingCheckout> pending;
  if (carry_over) {
    ASSIGN_OR_RETURN(std::shared_ptr<zub::Commit> from, d.Project()->GetCommit(start));
    ASSIGN_OR_RETURN(paths, zub::ChangedEntries(from->Tree(), final_commit->Tree()));
    ASSIGN_OR_RETURN(zub::PendingCheckout noted,
                     zub::PendingCheckout::Note(*d.Project(), (*branch)->ID, "", "", paths));
    pending.emplace(std::move(noted));
  }
  if (base::Error err = carry_over ? (*branch)->CheckoutPaths(span_ctx, paths) : (*branch)->Checkout(span_ctx)) {
    return std::unexpected(base::Wrap(err, "error checking out branch"));
  }
  ASSIGN_OR_RETURN(std::shared_ptr<zub::Branch> committed, AfterCommit(**branch));
  return std::pair{committed, final_commit};
}

}  // namespace desktopapi::files
