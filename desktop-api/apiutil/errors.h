// The typed failures and fixed errors of the operations that the entry points
// tell apart (the command-line program prints each with its own code).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "zubapi/guards.h"

namespace desktopapi::apiutil {

// An invalid input named by Field. Its text is the wrapped error's text, and
// the wrapped error is not its cause, so callers see the record itself.
struct ValidationError {
  base::Error Err;
  std::string Field;
};
inline base::Error NewValidationError(base::Error err, std::string field) {
  std::string text = err.Message();
  return base::Error::WithPayload(std::move(text), ValidationError{std::move(err), std::move(field)});
}

// The checked-out branch has changes that must be committed first.
struct UncommittedChangesError {
  base::Error Err;
  std::string BranchID;
};
// An update commit that must be restored before the branch is updated.
struct RestoreCommitBeforeUpdateError {
  base::Error Err;
  std::string BranchID;
};
// A refused permission.
struct PermissionError {
  base::Error Err;
};

// The wrapped error's text; the record holds the wrapped error, which is not
// a cause, so unwrapping stops at the record.
template <class T>
base::Error NewWrapping(T record) {
  base::Error inner = record.Err;
  return base::Error::WithPayload(inner.Message(), std::move(record));
}

// What a refused branch guard becomes.
enum class GuardRefusal { UncommittedChanges, RestoreCommitBeforeUpdate, Permission };
// A guard's refusal (an error carrying zubapi::ErrBranchGuard, however
// wrapped) as the typed error of `kind`, with the guard's branch id; any other
// failure wrapped with `phrase`, untyped; none stays none.
base::Error FromGuardError(const base::Error& err, GuardRefusal kind, std::string_view phrase);
// FromGuardError of an uncommitted-changes guard's answer: its refusal as an
// UncommittedChangesError, any other failure wrapped "could not verify branch
// changes".
base::Error FromUncommittedGuard(const base::Error& err);

// Refuses, with an UncommittedChangesError, in the guard's `mode`, a checkout
// of `branch` that would write over saved but uncommitted work: a plain
// checkout writes the target's tree over the whole working folder, and where
// drafts are off and the current branch keeps no draft, the folder is the only
// place that work lives.
[[nodiscard]] base::Error GuardWorkingFolder(const base::Context& ctx, zubapi::ProjectStatusService& zubapi,
                                             zub::Branch& branch, zubapi::GuardMode mode);

// Of descriptor resolution.
inline const base::Error ErrNoMasterBranch = base::Error::New("the project has no master branch");
inline const base::Error ErrInvalidSHA = base::Error::New("invalid SHA provided");
inline const base::Error ErrInvalidBranchID = base::Error::New("invalid branch id provided");
inline const base::Error ErrProjectIDRequired = base::Error::New("valid project id is required");
inline const base::Error ErrWorkingTreeModeOnMeta =
    base::Error::New("cannot use WorkingTreeMode for an action on meta");
inline const base::Error ErrSHAOnMeta = base::Error::New("cannot use a specific SHA for an action on meta");
inline const base::Error ErrBranchRequiredForMeta =
    NewValidationError(base::Error::New("branch is required when working on meta"), "branch");
inline const base::Error ErrMasterMetaGuard = zubapi::NewErrNotAuthor("master", "master");
// Of the argument checks, each inside a ValidationError naming the argument.
inline const base::Error ErrNoCommit = base::Error::New("no commit provided");
inline const base::Error ErrNoBranch = base::Error::New("no branch provided");
inline const base::Error ErrNoProject = base::Error::New("no project provided");
inline const base::Error ErrNoFile = base::Error::New("no file provided");
inline const base::Error ErrNoLayer = base::Error::New("no layer provided");
// Of the library operations: nothing to add or remove.
inline const base::Error ErrLibrariesAlreadyExist = base::Error::New("libraries already exist");
inline const base::Error ErrLibrariesDidNotExist = base::Error::New("libraries did not exist");
// Of the library swap: a target library that the file's commit does not hold.
inline const base::Error ErrLibraryNotFound = base::Error::New("library not found");
// Of the files operations.
inline const base::Error ErrNoMatchingFile = base::Error::New("no matching file for fileID");
inline const base::Error ErrFilesOpen = base::Error::New("some of the files are open, please close them");
// Of the layer operations.
inline const base::Error ErrNoMatchingLayerFile = base::Error::New("no matching file for file id");
inline const base::Error ErrNoMatchingLayer = base::Error::New("no matching layer for layer id");

// The input that a refusal of the checks above is about ("sha", "project",
// "branch", "commit", "file", "layer"), found by the identity of `cause`; ""
// for any other failure. A user's mistake, reported by every entry point as a
// validation error of that field, never as an internal failure.
std::string_view FieldOfRefusal(const base::Error& cause);
// What a not-found failure beyond the store's own lookups is about
// ("library", "project" for a repository the remote lacks), found by the
// identity of `cause`; "" for any other failure. Every entry point reports
// it as the not-found error of that field.
std::string_view FieldOfMissing(const base::Error& cause);

}  // namespace desktopapi::apiutil
