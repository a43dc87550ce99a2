// What the git engine asks of a storage of objects, and the iterators through
// which storages hand objects out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/iter.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/object.h"

namespace gitengine::plumbing::progress {
class Collector;
}

namespace gitengine::plumbing::storer {

// Returned by a callback to end a walk early; the walk then succeeds.
inline const base::Error& ErrStop = base::ErrStopIter;

using EncodedObjectCallback = std::function<base::Error(std::shared_ptr<plumbing::EncodedObject>)>;

// Next() gives ErrEOF when exhausted. ForEach closes the iterator on every way out.
class EncodedObjectIter {
 public:
  virtual ~EncodedObjectIter() = default;
  virtual base::Result<std::shared_ptr<plumbing::EncodedObject>> Next() = 0;
  virtual base::Error ForEach(const EncodedObjectCallback& fn);
  virtual void Close() = 0;
};

class EncodedObjectStorer {
 public:
  virtual ~EncodedObjectStorer() = default;
  // A new empty object for the caller to fill and then store.
  virtual std::shared_ptr<plumbing::EncodedObject> NewEncodedObject() = 0;
  // Stores a filled object and returns its id.
  virtual base::Result<plumbing::Hash> SetEncodedObject(std::shared_ptr<plumbing::EncodedObject> obj) = 0;
  // The object of that id; ObjectType::Any matches every type. A missing
  // object, and one of another type than asked for, give ErrObjectNotFound.
  virtual base::Result<std::shared_ptr<plumbing::EncodedObject>> EncodedObject(plumbing::ObjectType t,
                                                                               const plumbing::Hash& h) = 0;
  // Every object of a type (Any for all).
  virtual base::Result<std::unique_ptr<EncodedObjectIter>> IterEncodedObjects(plumbing::ObjectType t) = 0;
  // No error when stored, ErrObjectNotFound otherwise.
  virtual base::Error HasEncodedObject(const plumbing::Hash& h) = 0;
  virtual base::Result<int64_t> EncodedObjectSize(const plumbing::Hash& h) = 0;
  // True when EncodedObject may be called from several tasks at once.
  virtual bool ConcurrentReads() const { return false; }
};

// Storages that can hand out objects in their stored (delta) form.
class DeltaObjectStorer {
 public:
  virtual ~DeltaObjectStorer() = default;
  // A plumbing::DeltaObject when the object is stored as a delta.
  virtual base::Result<std::shared_ptr<plumbing::EncodedObject>> DeltaObject(plumbing::ObjectType t,
                                                                             const plumbing::Hash& h) = 0;
};

// A packed object's entry as its pack stores it, for copying it into another
// pack without inflating and deflating it again.
struct StoredEntry {
  // As stored: a whole object's type, or OFSDelta or REFDelta.
  plumbing::ObjectType Type = plumbing::ObjectType::Invalid;
  // The inflated size of the stored data (for a delta, of the delta itself).
  int64_t Size = 0;
  // Deltas: the base's id.
  plumbing::Hash Base;
  // The entry's bytes up to the next entry: its header, then the compressed
  // data from DataOffset on.
  std::vector<std::byte> Bytes;
  size_t DataOffset = 0;
  // What the pack's index gives for Bytes; a copy that does not match it is
  // damaged and must not be copied.
  uint32_t CRC32 = 0;
};

// A packed object's type and size as its entry's headers give them.
struct StoredObjectInfo {
  // The object's type (for a delta: that of the whole object at the root of
  // its chain) and size (for a delta: of the object it produces).
  plumbing::ObjectType Type = plumbing::ObjectType::Invalid;
  int64_t Size = 0;
  // Whether the entry is a delta, and then its base's id.
  bool Delta = false;
  plumbing::Hash Base;
  // The pack that holds the entry, as a number that tells this storage's
  // packs apart.
  int Pack = -1;
};

// Storages that can hand out the packed bytes of an object.
class StoredEntryStorer {
 public:
  virtual ~StoredEntryStorer() = default;
  // Replaces `out` with the entry of `h`; ErrObjectNotFound when it is not
  // in a pack of this storage (loose, or only in an alternate).
  virtual base::Error ReadStoredEntry(const plumbing::Hash& h, StoredEntry& out) = 0;
  // What the entry of `h` says of the object, read from its headers
  // without inflating it whole; ErrObjectNotFound as for ReadStoredEntry.
  virtual base::Error ReadStoredObjectInfo(const plumbing::Hash& h, StoredObjectInfo& out) = 0;
};

// Storages that keep objects one per file.
class LooseObjectStorer {
 public:
  virtual ~LooseObjectStorer() = default;
  // Calls `fn` with each loose object's id; ErrStop ends the walk without failure.
  virtual base::Error ForEachObjectHash(const std::function<base::Error(const plumbing::Hash&)>& fn) = 0;
  virtual base::Result<std::chrono::system_clock::time_point> LooseObjectTime(const plumbing::Hash& h) = 0;
  virtual base::Error DeleteLooseObject(const plumbing::Hash& h) = 0;
};

// Storages that keep packs.
class PackedObjectStorer {
 public:
  virtual ~PackedObjectStorer() = default;
  // The checksums of all packs.
  virtual base::Result<std::vector<plumbing::Hash>> ObjectPacks() = 0;
  // Deletes the pack and then its index when the pack was last modified
  // before `t`, or at once when `t` is the zero time point.
  virtual base::Error DeleteOldObjectPackAndIndex(const plumbing::Hash& pack,
                                                  std::chrono::system_clock::time_point t) = 0;
};

// Storages that take a whole pack stream (version 2), parse, index and keep
// it when the sink is closed.
class PackfileWriterStorer {
 public:
  virtual ~PackfileWriterStorer() = default;
  virtual base::Result<std::unique_ptr<base::WriteCloser>> PackfileWriter() = 0;
  // The same; parsing reports received objects and resolved deltas to
  // `collector` (may be empty), which must stay started until Close returns.
  virtual base::Result<std::unique_ptr<base::WriteCloser>> PackfileWriterWithProgress(
      std::shared_ptr<progress::Collector> collector) = 0;
};

// Objects received into a place of their own, which no read of the storage
// sees until Commit moves them in: a fetch checks what a pack brought there,
// and keeps nothing of a pack it refuses. Dropped without Commit, it removes
// what it received. It must not outlive its storage.
class ObjectQuarantine {
 public:
  virtual ~ObjectQuarantine() = default;
  // Where received objects go; it reads back only those.
  virtual EncodedObjectStorer& Objects() = 0;
  // Moves the received objects into the storage; once only.
  [[nodiscard]] virtual base::Error Commit() = 0;
};

// Storages that can keep incoming objects apart until they are checked.
class QuarantineStorer {
 public:
  virtual ~QuarantineStorer() = default;
  virtual base::Result<std::unique_ptr<ObjectQuarantine>> NewQuarantine() = 0;
};

// Walks `iter` with `fn` by the iterator rules: ErrEOF ends with success,
// ErrStop from `fn` ends with success, any other failure is returned; the
// iterator is closed on every way out.
base::Error ForEachIterator(EncodedObjectIter& iter, const EncodedObjectCallback& fn);

// Looks up each id of `series` in turn. A failing look-up is not skipped:
// the next Next() asks for the same id again.
class EncodedObjectLookupIter : public EncodedObjectIter {
 public:
  EncodedObjectLookupIter(EncodedObjectStorer* storage, plumbing::ObjectType t, std::vector<plumbing::Hash> series)
      : storage_(storage), series_(std::move(series)), t_(t) {}
  base::Result<std::shared_ptr<plumbing::EncodedObject>> Next() override;
  void Close() override { pos_ = series_.size(); }

 private:
  EncodedObjectStorer* storage_;  // not owned
  std::vector<plumbing::Hash> series_;
  plumbing::ObjectType t_;
  size_t pos_ = 0;
};

std::unique_ptr<EncodedObjectIter> NewEncodedObjectLookupIter(EncodedObjectStorer* storage, plumbing::ObjectType t,
                                                              std::vector<plumbing::Hash> series);

// Drains its iterators front to back, closing each one it has drained.
class MultiEncodedObjectIter : public EncodedObjectIter {
 public:
  explicit MultiEncodedObjectIter(std::vector<std::unique_ptr<EncodedObjectIter>> iters);
  base::Result<std::shared_ptr<plumbing::EncodedObject>> Next() override;
  void Close() override;

 private:
  std::vector<std::unique_ptr<EncodedObjectIter>> iters_;
  size_t first_ = 0;  // iters_[first_..] are still held
};

std::unique_ptr<EncodedObjectIter> NewMultiEncodedObjectIter(std::vector<std::unique_ptr<EncodedObjectIter>> iters);

// An iterator over objects already in hand.
class EncodedObjectSliceIter : public EncodedObjectIter {
 public:
  explicit EncodedObjectSliceIter(std::vector<std::shared_ptr<plumbing::EncodedObject>> series)
      : series_(std::move(series)) {}
  base::Result<std::shared_ptr<plumbing::EncodedObject>> Next() override;
  void Close() override { pos_ = series_.size(); }

 private:
  std::vector<std::shared_ptr<plumbing::EncodedObject>> series_;
  size_t pos_ = 0;
};

}  // namespace gitengine::plumbing::storer
