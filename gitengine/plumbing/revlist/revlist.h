// The objects that a pack must carry so that a receiver holding some objects
// gets complete histories: everything reachable from the wanted ids, minus
// what the ids to ignore are known to reach.
#pragma once

#include <vector>

#include "base/error.h"
#include "gitengine/plumbing/hash.h"

namespace gitengine::plumbing::storer {
class EncodedObjectStorer;
}

namespace gitengine::plumbing::revlist {

// The objects reachable from `objs` in `s` and not from `ignore`, in no
// defined order. The commits that `ignore` reaches are walked in `ignore_s`
// only as far back as the wanted history goes, and of them only the trees of
// the boundary (the ignored parents of the commits listed) are taken as held:
// content that only older ignored history holds, and trees and blobs named
// in `objs` that no boundary tree holds, are listed again. What `ignore_s`
// lacks counts as not held. Anything reachable from `objs` that `s` lacks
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
