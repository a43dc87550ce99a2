/*
 * Stores objects under their ids in one table guarded by a set of striped locks. A look-up takes
 * the single stripe assigned to its thread, while a store takes all of them and so excludes every
 * reader and every other writer. Results are handed out as shared pointers, which stay valid after
 * the lock is released.
 */
#include "gitengine/storage/memory/object_storage.h"

#include <atomic>
#include <mutex>

#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/memory_object.h"

namespace gitengine::storage::memory {

// All the stripes, taken in order.
class ObjectStorage::WriteLock {
 public:
  explicit WriteLock(std::array<Stripe, kStripes>& stripes) : stripes_(stripes) {
    // Every writer locks in the same order, so two writers cannot each hold a stripe the other is
    // waiting for.
    for (auto& s : stripes_) s.mu.lock();
  }
  ~WriteLock() {
    for (auto s = stripes_.rbegin(); s != stripes_.rend(); ++s) s->mu.unlock();
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  std::array<Stripe, kStripes>& stripes_;
};

// Gives each thread a number on its first call and keeps it for the thread's life, across all
// storages. With 16 stripes, threads 0 and 16 both get stripe 0; sharing one is harmless, as
// readers lock it in shared mode.
std::shared_mutex& ObjectStorage::ReadLock() {
  static std::atomic<size_t> threads = 0;
  thread_local const size_t stripe = threads++ % kStripes;
  return stripes_[stripe].mu;
}

std::shared_ptr<plumbing::EncodedObject> ObjectStorage::NewEncodedObject() {
  return std::make_shared<plumbing::MemoryObject>();
}

base::Result<plumbing::Hash> ObjectStorage::SetEncodedObject(std::shared_ptr<plumbing::EncodedObject> obj) {
  // A null object gets the same error as a delta.
  if (!obj || plumbing::IsDelta(obj->Type())) return std::unexpected(plumbing::ErrInvalidType);
  // The id is worked out before the locks are taken, so hashing does not hold up the readers.
  plumbing::Hash h = obj->Hash();
  WriteLock lock(stripes_);
  *objects_.Emplace(h).first = std::move(obj);
  return h;
}

base::Result<std::shared_ptr<plumbing::EncodedObject>> ObjectStorage::EncodedObject(plumbing::ObjectType t,
                                                                                    const plumbing::Hash& h) {
  std::shared_lock lock(ReadLock());
  const auto* obj = objects_.Find(h);
  if (!obj || (t != plumbing::ObjectType::Any && (*obj)->Type() != t)) return std::unexpected(plumbing::ErrObjectNotFound);
  return *obj;
}

base::Result<std::unique_ptr<plumbing::storer::EncodedObjectIter>> ObjectStorage::IterEncodedObjects(
    plumbing::ObjectType t) {
  std::vector<std::shared_ptr<plumbing::EncodedObject>> series;
  {
    // The lock covers only the copying of pointers. Callers walk the series without it and may
    // therefore store objects from inside the loop.
    std::shared_lock lock(ReadLock());
    objects_.ForEach([&](const plumbing::Hash&, const std::shared_ptr<plumbing::EncodedObject>& obj) {
      if (t == plumbing::ObjectType::Any || obj->Type() == t) series.push_back(obj);
    });
  }
  return std::make_unique<plumbing::storer::EncodedObjectSliceIter>(std::move(series));
}

base::Error ObjectStorage::HasEncodedObject(const plumbing::Hash& h) {
  std::shared_lock lock(ReadLock());
  return objects_.Contains(h) ? base::Error() : plumbing::ErrObjectNotFound;
}

base::Result<int64_t> ObjectStorage::EncodedObjectSize(const plumbing::Hash& h) {
  // No lock is taken here, because EncodedObject takes the thread's stripe itself and a thread
  // must not lock the same shared_mutex twice.
  ASSIGN_OR_RETURN(auto obj, EncodedObject(plumbing::ObjectType::Any, h));
  return obj->Size();
}

}  // namespace gitengine::storage::memory
