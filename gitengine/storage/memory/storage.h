// A whole repository storage in memory, for tests and for work that needs no disk.
#pragma once

#include "gitengine/plumbing/storer/forward.h"
#include "gitengine/plumbing/storer/storer.h"
#include "gitengine/storage/memory/object_storage.h"
#include "gitengine/storage/memory/reference_storage.h"

namespace gitengine::storage::memory {

// Its objects and references are the two parts it forwards every call to.
class Storage : public plumbing::storer::ForwardReferences<
                    Storage, plumbing::storer::ForwardEncodedObjects<Storage, plumbing::storer::Storer>> {
 public:
  ObjectStorage& Objects() { return objects_; }
  const ObjectStorage& Objects() const { return objects_; }
  ReferenceStorage& References() { return refs_; }
  const ReferenceStorage& References() const { return refs_; }

 private:
  ObjectStorage objects_;
  ReferenceStorage refs_;
};

}  // namespace gitengine::storage::memory
