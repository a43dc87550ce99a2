/*
 * Keeps references in a map held through a shared pointer, so copying the storage copies the
 * pointer and not the entries. Conditional stores check the current id and then go through the
 * plain store. Look-ups and iterators hand out shared pointers to the constant references.
 */
#include "gitengine/storage/memory/reference_storage.h"

#include "gitengine/plumbing/error.h"

namespace gitengine::storage::memory {

ReferenceStorage::ReferenceStorage() : refs_(std::make_shared<Map>()) {}

base::Error ReferenceStorage::SetReference(std::shared_ptr<const plumbing::Reference> ref) {
  if (ref) {
    // The name is copied out first so that it can be moved into the map as the key while the
    // reference itself is moved in as the value.
    auto name = ref->Name();
    (*refs_)[std::move(name)] = std::move(ref);
  }
  return {};
}

base::Error ReferenceStorage::CheckAndSetReference(std::shared_ptr<const plumbing::Reference> ref,
                                                   std::shared_ptr<const plumbing::Reference> old) {
  if (!ref) return {};
  if (old) {
    auto it = refs_->find(ref->Name());
    // If kC is stored and the caller expects kA, the call stops here and the map stays as it was.
    if (it != refs_->end() && it->second->Hash() != old->Hash()) return plumbing::storer::ErrReferenceHasChanged;
  }
  return SetReference(std::move(ref));
}

base::Result<std::shared_ptr<const plumbing::Reference>> ReferenceStorage::Reference(
    const plumbing::ReferenceName& name) {
  auto it = refs_->find(name);
  if (it == refs_->end()) return std::unexpected(plumbing::ErrReferenceNotFound);
  return it->second;
}

base::Result<std::unique_ptr<plumbing::storer::ReferenceIter>> ReferenceStorage::IterReferences() {
  // Copies the pointers, so later stores and removals change the map but not a series already
  // handed out.
  std::vector<std::shared_ptr<const plumbing::Reference>> snapshot;
  snapshot.reserve(refs_->size());
  for (const auto& [name, ref] : *refs_) snapshot.push_back(ref);
  return plumbing::storer::NewReferenceSliceIter(std::move(snapshot));
}

base::Error ReferenceStorage::RemoveReference(const plumbing::ReferenceName& name) {
  refs_->erase(name);
  return {};
}

base::Result<int> ReferenceStorage::CountLooseRefs() { return static_cast<int>(refs_->size()); }

}  // namespace gitengine::storage::memory
