// The objects that a pack must carry so that a receiver holding some objects
// gets complete histories: everything reachable from the wanted ids, minus
// everything reachable from the ids to ignore.
#pragma once

#include <vector>

#include "base/error.h"
#include "gitengine/plumbing/hash.h"

namespace gitengine::plumbing::storer {
class EncodedObjectStorer;
}

namespace gitengine::plumbing::revlist {

// The objects reachable from `objs` in `s` and not from `ignore`, in no
// defined order. The closure of `ignore` is computed in `ignore_s` and passes
// over what that storage lacks; anything reachable from `objs` that `s` lacks
// fails the call with the storage's error. Gitlinks (submodule commits) are
// never listed.
base::Result<std::vector<plumbing::Hash>> ObjectsWithStorageForIgnores(storer::EncodedObjectStorer* s,
                                                                        storer::EncodedObjectStorer* ignore_s,
                                                                        const std::vector<plumbing::Hash>& objs,
                                                                        const std::vector<plumbing::Hash>& ignore);

// The same with one storage for both roles.
base::Result<std::vector<plumbing::Hash>> Objects(storer::EncodedObjectStorer* s,
                                                  const std::vector<plumbing::Hash>& objs,
                                                  const std::vector<plumbing::Hash>& ignore);

}  // namespace gitengine::plumbing::revlist
