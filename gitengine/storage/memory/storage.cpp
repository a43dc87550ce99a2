/*
 * Backs the in-memory repository by passing calls straight to one of two members: object calls go
 * to `objects_`, reference calls to `refs_`. Results and errors come back unchanged, so the rules
 * on types, missing entries and replacement are decided in those parts. The accessors in the class
 * hand out the same two members, so a change made through them is seen by the methods here.
 */
#include "gitengine/storage/memory/storage.h"

namespace gitengine::storage::memory {

std::shared_ptr<plumbing::EncodedObject> Storage::NewEncodedObject() { return objects_.NewEncodedObject(); }

// The pointer is moved through, so this layer keeps no share in the object.
base::Result<plumbing::Hash> Storage::SetEncodedObject(std::shared_ptr<plumbing::EncodedObject> obj) {
  return objects_.SetEncodedObject(std::move(obj));
}

base::Result<std::shared_ptr<plumbing::EncodedObject>> Storage::EncodedObject(plumbing::ObjectType t,
                                                                              const plumbing::Hash& h) {
  return objects_.EncodedObject(t, h);
}

base::Result<std::unique_ptr<plumbing::storer::EncodedObjectIter>> Storage::IterEncodedObjects(plumbing::ObjectType t) {
  return objects_.IterEncodedObjects(t);
}

base::Error Storage::HasEncodedObject(const plumbing::Hash& h) { return objects_.HasEncodedObject(h); }

base::Result<int64_t> Storage::EncodedObjectSize(const plumbing::Hash& h) { return objects_.EncodedObjectSize(h); }

base::Error Storage::SetReference(std::shared_ptr<const plumbing::Reference> ref) {
  return refs_.SetReference(std::move(ref));
}

// Both pointers go on unexamined; whatever check is made against `old` belongs to `refs_`.
base::Error Storage::CheckAndSetReference(std::shared_ptr<const plumbing::Reference> ref,
                                          std::shared_ptr<const plumbing::Reference> old) {
  return refs_.CheckAndSetReference(std::move(ref), std::move(old));
}

base::Result<std::shared_ptr<const plumbing::Reference>> Storage::Reference(const plumbing::ReferenceName& name) {
  return refs_.Reference(name);
}

base::Result<std::unique_ptr<plumbing::storer::ReferenceIter>> Storage::IterReferences() {
  return refs_.IterReferences();
}

base::Error Storage::RemoveReference(const plumbing::ReferenceName& name) { return refs_.RemoveReference(name); }

base::Result<int> Storage::CountLooseRefs() { return refs_.CountLooseRefs(); }

base::Error Storage::PackRefs() { return refs_.PackRefs(); }

}  // namespace gitengine::storage::memory
