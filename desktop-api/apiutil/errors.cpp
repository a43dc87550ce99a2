/*
 * Translates failures from lower layers into typed errors and tells which input a fixed error
 * concerns. GuardWorkingFolder first decides whether the guard must be asked at all, and its
 * answer goes through FromUncommittedGuard to FromGuardError, which searches the whole chain for a
 * refusal. The two lookups at the end compare the error itself, so they need the unwrapped cause.
 */
#include "desktop-api/apiutil/errors.h"

#include "foundation/fileutil/file_ref.h"
#include "gitengine/plumbing/transport/transport.h"
#include "store/storeapi/storeapi.h"
#include "zub/branch.h"
#include "zub/project.h"
#include "zubapi/errors.h"

namespace desktopapi::apiutil {

base::Error FromGuardError(const base::Error& err, GuardRefusal kind, std::string_view phrase) {
  if (!err) return {};
  const zubapi::ErrBranchGuard* guard = base::As<zubapi::ErrBranchGuard>(err);
  if (guard == nullptr) return base::Wrap(err, phrase);
  switch (kind) {
    case GuardRefusal::UncommittedChanges:
      // The record takes the whole err rather than the guard found inside it, so text added by
      // wraps stays in the message.
      return NewWrapping(UncommittedChangesError{err, guard->BranchID});
    case GuardRefusal::RestoreCommitBeforeUpdate:
      return NewWrapping(RestoreCommitBeforeUpdateError{err, guard->BranchID});
    case GuardRefusal::Permission:
      // Falls to the return below the switch; this record carries no branch id.
      break;
  }
  return NewWrapping(PermissionError{err});
}

base::Error FromUncommittedGuard(const base::Error& err) {
  return FromGuardError(err, GuardRefusal::UncommittedChanges, "could not verify branch changes");
}

base::Error GuardWorkingFolder(const base::Context& ctx, zubapi::ProjectStatusService& zubapi, zub::Branch& branch,
                               zubapi::GuardMode mode) {
  zub::Project& project = *branch.Project();
  if (project.IsBranchDraftsEnabled(ctx)) return {};
  base::Result<std::string> current_id = project.CurrentBranchID();
  // Failing to read or load the current branch is not returned as an error: the guard is asked
  // instead, so doubt leads to a check and not to a skipped one.
  if (current_id) {
    base::Result<std::shared_ptr<zub::Branch>> current = project.GetBranchWithContext(ctx, *current_id);
    if (current && (*current)->HasDraft()) return {};
  }
  return FromUncommittedGuard(zubapi::GuardAreNoUncommittedChanges(zubapi, branch, mode));
}

std::string_view FieldOfRefusal(const base::Error& cause) {
  struct Row {
    const base::Error* refusal;
    std::string_view field;
  };
  // ErrBranchRequiredForMeta has no row because it already carries its field in a ValidationError.
  // Working-tree mode on meta is reported under "sha".
  static const Row kRows[] = {
      {&ErrInvalidSHA, "sha"},
      {&ErrSHAOnMeta, "sha"},
      {&ErrWorkingTreeModeOnMeta, "sha"},
      {&ErrInvalidBranchID, "branch"},
      {&ErrProjectIDRequired, "project"},
      {&ErrNoCommit, "commit"},
      {&ErrNoBranch, "branch"},
      {&ErrNoProject, "project"},
      {&ErrNoFile, "file"},
      {&ErrNoLayer, "layer"},
      {&foundation::fileutil::ErrInvalidProjectID, "project"},
      {&foundation::fileutil::ErrInvalidFileID, "file"},
      // A commit of the working tree names the branch checked out.
      {&zubapi::ErrNotCurrentBranch, "branch-id"},
  };
  for (const Row& row : kRows) {
    if (cause == *row.refusal) return row.field;
  }
  return {};
}

std::string_view FieldOfMissing(const base::Error& cause) {
  if (cause == ErrLibraryNotFound) return "library";
  // A clone or fetch of a project that its remote does not hold.
  if (cause == store::storeapi::ErrRepositoryNotFound || cause == gitengine::plumbing::transport::ErrRepositoryNotFound) {
    return "project";
  }
  return {};
}

}  // namespace desktopapi::apiutil
