// The errors of the version-store service, compared by identity.
#pragma once

#include <string>

#include "base/error.h"

namespace zubapi {

// CommitPaths without a branch draft on a branch the working tree is not on.
inline const base::Error ErrNotCurrentBranch = base::Error::New("branch is not the current branch");
inline const base::Error ErrNoParentToMerge = base::Error::New("branch has no parents to merge into");

// The payload of a push that the remote refused as a non-fast-forward
// update; the error keeps the push failure's text.
struct ErrNonFastForward {};
inline base::Error NewErrNonFastForward(std::string text) {
  return base::Error::WithPayload(std::move(text), ErrNonFastForward{});
}

}  // namespace zubapi
