// What the git engine asks of a storage of references, the iterators over
// references, and the resolution of symbolic references.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "gitengine/plumbing/reference.h"

namespace gitengine::plumbing::storer {

inline const base::Error ErrReferenceHasChanged = base::Error::New("reference has changed concurrently");
inline const base::Error ErrMaxResolveRecursion = base::Error::New("max. recursion level reached");
inline const base::Error ErrReferenceExists = base::Error::New("reference already exists");

// Symbolic references followed by ResolveReference before it gives up.
inline constexpr int kMaxResolveRecursion = 1024;

using ReferenceCallback = std::function<base::Error(const std::shared_ptr<const plumbing::Reference>&)>;

// Next() gives ErrEOF when exhausted. ForEach closes the iterator on every way out.
class ReferenceIter {
 public:
  virtual ~ReferenceIter() = default;
  virtual base::Result<std::shared_ptr<const plumbing::Reference>> Next() = 0;
  virtual base::Error ForEach(const ReferenceCallback& fn);
  virtual void Close() = 0;
};

class ReferenceStorer {
 public:
  virtual ~ReferenceStorer() = default;
  // Stores `ref` under its name, replacing any other.
  virtual base::Error SetReference(std::shared_ptr<const plumbing::Reference> ref) = 0;
  // Stores `ref`, unless `old` is given and the stored reference of that
  // name no longer has old's id: then ErrReferenceHasChanged and nothing stored.
  virtual base::Error CheckAndSetReference(std::shared_ptr<const plumbing::Reference> ref,
                                           std::shared_ptr<const plumbing::Reference> old) = 0;
  // The stored reference or ErrReferenceNotFound.
  virtual base::Result<std::shared_ptr<const plumbing::Reference>> Reference(const plumbing::ReferenceName& name) = 0;
  // All references, in no defined order.
  virtual base::Result<std::unique_ptr<ReferenceIter>> IterReferences() = 0;
  virtual base::Error RemoveReference(const plumbing::ReferenceName& name) = 0;
  // The number of references kept one per file.
  virtual base::Result<int> CountLooseRefs() = 0;
  // Moves loose references into the packed-references file, where there is one.
  virtual base::Error PackRefs() = 0;
};

// Storages that check and store a new reference in one step, so that a
// reference made meanwhile by another writer is never overwritten.
class ReferenceCreator {
 public:
  virtual ~ReferenceCreator() = default;
  // Stores `ref` when no reference of its name is stored, else ErrReferenceExists.
  virtual base::Error CreateReference(std::shared_ptr<const plumbing::Reference> ref) = 0;
};

// Walks `iter` by the iterator rules (see ForEachIterator).
base::Error ForEachReferenceIter(ReferenceIter& iter, const ReferenceCallback& fn);

class ReferenceSliceIter : public ReferenceIter {
 public:
  explicit ReferenceSliceIter(std::vector<std::shared_ptr<const plumbing::Reference>> series)
      : series_(std::move(series)) {}
  base::Result<std::shared_ptr<const plumbing::Reference>> Next() override;
  void Close() override { pos_ = series_.size(); }

 private:
  std::vector<std::shared_ptr<const plumbing::Reference>> series_;
  size_t pos_ = 0;
};

std::unique_ptr<ReferenceIter> NewReferenceSliceIter(std::vector<std::shared_ptr<const plumbing::Reference>> series);

// The references of `iter` that satisfy `ff`; closing closes `iter`.
std::unique_ptr<ReferenceIter> NewReferenceFilteredIter(std::function<bool(const plumbing::Reference&)> ff,
                                                        std::unique_ptr<ReferenceIter> iter);

// The reference that `name` finally designates, following symbolic
// references at most kMaxResolveRecursion + 1 times (then
// ErrMaxResolveRecursion). Storage failures pass through unchanged; a
// look-up that yields no reference and no error ends with neither.
base::Result<std::shared_ptr<const plumbing::Reference>> ResolveReference(ReferenceStorer& s,
                                                                          const plumbing::ReferenceName& name);

}  // namespace gitengine::plumbing::storer
