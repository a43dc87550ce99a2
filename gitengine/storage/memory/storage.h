// A whole repository storage in memory, for tests and for work that needs no disk.
#pragma once

#include "gitengine/plumbing/storer/storer.h"
#include "gitengine/storage/memory/object_storage.h"
#include "gitengine/storage/memory/reference_storage.h"

namespace gitengine::storage::memory {

class Storage : public plumbing::storer::Storer {
 public:
  std::shared_ptr<plumbing::EncodedObject> NewEncodedObject() override;
  base::Result<plumbing::Hash> SetEncodedObject(std::shared_ptr<plumbing::EncodedObject> obj) override;
  base::Result<std::shared_ptr<plumbing::EncodedObject>> EncodedObject(plumbing::ObjectType t,
                                                                       const plumbing::Hash& h) override;
  base::Result<std::unique_ptr<plumbing::storer::EncodedObjectIter>> IterEncodedObjects(
      plumbing::ObjectType t) override;
  base::Error HasEncodedObject(const plumbing::Hash& h) override;
  base::Result<int64_t> EncodedObjectSize(const plumbing::Hash& h) override;
  bool ConcurrentReads() const override { return true; }
  base::Error SetReference(std::shared_ptr<const plumbing::Reference> ref) override;
  base::Error CheckAndSetReference(std::shared_ptr<const plumbing::Reference> ref,
                                   std::shared_ptr<const plumbing::Reference> old) override;
  base::Result<std::shared_ptr<const plumbing::Reference>> Reference(const plumbing::ReferenceName& name) override;
  base::Result<std::unique_ptr<plumbing::storer::ReferenceIter>> IterReferences() override;
  base::Error RemoveReference(const plumbing::ReferenceName& name) override;
  base::Result<int> CountLooseRefs() override;
  base::Error PackRefs() override;

  ObjectStorage& Objects() { return objects_; }
  ReferenceStorage& References() { return refs_; }

 private:
  ObjectStorage objects_;
  ReferenceStorage refs_;
};

}  // namespace gitengine::storage::memory
