// The errors of the design-version model, compared by identity after
// unwrapping; the command-line program maps several of them to its codes.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace zub {

inline const base::Error ErrProjectNotFound = base::Error::New("project not found");
inline const base::Error ErrBranchNotFound = base::Error::New("branch not found");
inline const base::Error ErrCommitNotFound = base::Error::New("commit not found");
inline const base::Error ErrBlobNotFound = base::Error::New("blob not found");
inline const base::Error ErrMetadataKeyNotFound = base::Error::New("metadata key not found");
inline const base::Error ErrBranchMetaNotFound = base::Error::New("could not find branch metadata");
inline const base::Error ErrParentBranchMetaNotFound = base::Error::New("could not find parent branch metadata");
inline const base::Error ErrEmptyEntry = base::Error::New("empty entry");
inline const base::Error ErrExecutionTimeout = base::Error::New("execution timeout");
inline const base::Error ErrBranchNotUpToDate = base::Error::New("branch is not up to date");
inline const base::Error ErrMetaRefNotFound = base::Error::New("Error reference 'refs/meta/[BRANCH-ID]' not found");
// A commit to sign for a user without a name: git takes no signature without
// one. Missing names what the user left out ("name").
struct MissingUserError {
  std::string Missing;
};
inline base::Error NewMissingUserError(std::string missing) {
  std::string text = "valid user required, missing: " + missing;
  return base::Error::WithPayload(std::move(text), MissingUserError{std::move(missing)});
}
// Returned by a visitor to end a walk of local branches early, without failure.
inline const base::Error ErrStopWalk = base::Error::New("Stop Walk");

}  // namespace zub
