// References held in memory.
#pragma once

#include <map>
#include <memory>

#include "gitengine/plumbing/storer/reference.h"

namespace gitengine::storage::memory {

// A map from name to reference. Copies share the same entries. Not locked:
// one task at a time.
class ReferenceStorage : public plumbing::storer::ReferenceStorer {
 public:
  ReferenceStorage();

  // An empty reference is ignored.
  base::Error SetReference(std::shared_ptr<const plumbing::Reference> ref) override;
  // Only ids are compared; with nothing stored under the name the new
  // reference is stored whatever `old` says.
  base::Error CheckAndSetReference(std::shared_ptr<const plumbing::Reference> ref,
                                   std::shared_ptr<const plumbing::Reference> old) override;
  base::Result<std::shared_ptr<const plumbing::Reference>> Reference(const plumbing::ReferenceName& name) override;
  // Over a snapshot taken now.
  base::Result<std::unique_ptr<plumbing::storer::ReferenceIter>> IterReferences() override;
  // A missing name is no error.
  base::Error RemoveReference(const plumbing::ReferenceName& name) override;
  // The number of stored references.
  base::Result<int> CountLooseRefs() override;
  // Nothing to pack in memory.
  base::Error PackRefs() override { return {}; }

 private:
  using Map = std::map<plumbing::ReferenceName, std::shared_ptr<const plumbing::Reference>>;
  std::shared_ptr<Map> refs_;
};

}  // namespace gitengine::storage::memory
