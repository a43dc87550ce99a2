// Objects held in memory.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "gitengine/plumbing/id_map.h"
#include "gitengine/plumbing/storer/object.h"

namespace gitengine::storage::memory {

// Keeps the objects it is given (no copy). Safe for concurrent use.
class ObjectStorage : public plumbing::storer::EncodedObjectStorer {
 public:
  // A new plumbing::MemoryObject.
  std::shared_ptr<plumbing::EncodedObject> NewEncodedObject() override;
  // Delta objects are refused with ErrInvalidType: a storage holds whole objects.
  base::Result<plumbing::Hash> SetEncodedObject(std::shared_ptr<plumbing::EncodedObject> obj) override;
  base::Result<std::shared_ptr<plumbing::EncodedObject>> EncodedObject(plumbing::ObjectType t,
                                                                       const plumbing::Hash& h) override;
  // Over a snapshot taken now, in no particular order.
  base::Result<std::unique_ptr<plumbing::storer::EncodedObjectIter>> IterEncodedObjects(
      plumbing::ObjectType t) override;
  base::Error HasEncodedObject(const plumbing::Hash& h) override;
  base::Result<int64_t> EncodedObjectSize(const plumbing::Hash& h) override;
  bool ConcurrentReads() const override { return true; }

 private:
  // The stripes' locks together guard objects_: a writer holds them all, a
  // reader one, that of its thread, so that tasks reading side by side do
  // not pass a lock's cache line between them at every look-up.
  struct alignas(64) Stripe {
    std::shared_mutex mu;
  };
  static constexpr size_t kStripes = 16;
  class WriteLock;
  std::shared_mutex& ReadLock();

  std::array<Stripe, kStripes> stripes_;
  plumbing::IdMap<std::shared_ptr<plumbing::EncodedObject>> objects_;
};

}  // namespace gitengine::storage::memory
