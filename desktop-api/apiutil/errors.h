// The typed failures and fixed errors of the operations that the entry points
// tell apart (the command-line program prints each with its own code).
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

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

// The wrapped error's text, the wrapped error kept as the cause.
template <class T>
base::Error NewWrapping(T record) {
  base::Error inner = record.Err;
  return base::Error::WithPayload(inner.Message(), std::move(record));
}

inline const base::Error ErrNoMasterBranch = base::Error::New("the project has no master branch");
// Of the files operations.
inline const base::Error ErrNoMatchingFile = base::Error::New("no matching file for fileID");
inline const base::Error ErrFilesOpen = base::Error::New("some of the files are open, please close them");
// Of the layer operations.
inline const base::Error ErrNoMatchingLayerFile = base::Error::New("no matching file for file id");
inline const base::Error ErrNoMatchingLayer = base::Error::New("no matching layer for layer id");

}  // namespace desktopapi::apiutil
