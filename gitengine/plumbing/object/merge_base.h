// Common ancestors and ancestry of commits.
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "gitengine/plumbing/object/commit.h"

namespace gitengine::plumbing::object {

// The best common ancestors of `c` and `other`, newest committer time first;
// empty when the histories share nothing.
base::Result<std::vector<std::shared_ptr<Commit>>> MergeBase(const std::shared_ptr<Commit>& c,
                                                             const std::shared_ptr<Commit>& other);

// True when `c` is `other` or one of its ancestors.
base::Result<bool> IsAncestor(const Commit& c, const std::shared_ptr<Commit>& other);

// The commits of `commits` that no other of them reaches, newest committer
// time first, without duplicates.
base::Result<std::vector<std::shared_ptr<Commit>>> Independents(const std::vector<std::shared_ptr<Commit>>& commits);

}  // namespace gitengine::plumbing::object
