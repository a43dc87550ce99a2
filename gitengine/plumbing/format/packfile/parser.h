// Reads a whole pack, resolves every delta to its content and id, and tells
// observers about the header, every object and the trailer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "gitengine/plumbing/cache/cache.h"
#include "gitengine/plumbing/format/packfile/scanner.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/object_type.h"

namespace gitengine::plumbing::storer {
class EncodedObjectStorer;
class PackfileWriterStorer;
}  // namespace gitengine::plumbing::storer
namespace gitengine::plumbing::progress {
class Collector;
struct Reporter;
}  // namespace gitengine::plumbing::progress

namespace gitengine::plumbing::format::packfile {

inline const base::Error ErrReferenceDeltaNotFound = base::Error::New("reference delta not found");
inline const base::Error ErrNotSeekableSource =
    base::Error::New("parser source is not seekable and storage was not provided");
inline const base::Error ErrDeltaNotCached = base::Error::New("delta could not be found in cache");

// The bytes of delta bases that resolving a pack's deltas keeps at most, over
// all its tasks; a base dropped for room is inflated and patched again.
inline constexpr size_t kDeltaBaseCacheLimit = 32 << 20;

// Told about a pack as it is parsed; the first error stops the parse.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual base::Error OnHeader(uint32_t count) = 0;
  // Once per object, in pack order; a delta's resolved type and size.
  virtual base::Error OnInflatedObjectHeader(ObjectType t, int64_t size, int64_t offset) = 0;
  // Right after the header call. `content` is valid only during the call.
  virtual base::Error OnInflatedObjectContent(const Hash& id, int64_t offset, uint32_t crc,
                                              std::span<const std::byte> content) = 0;
  virtual base::Error OnFooter(const Hash& checksum) = 0;
  // Whether OnInflatedObjectContent looks at the content; an observer that
  // does not (the index builder) saves re-reading it.
  virtual bool WantsContent() const { return true; }
};

class Parser {
 public:
  // The scanner (not owned) must be at the start of the pack and able to
  // seek. Observers are not owned and are called in the order given.
  static base::Result<std::unique_ptr<Parser>> New(Scanner* scanner, std::vector<Observer*> observers);
  // The same, writing every object (deltas resolved) into `storage` (not
  // owned) as it goes. With a storage the scanner need not seek, and the
  // bases of a thin pack are taken from the storage.
  static base::Result<std::unique_ptr<Parser>> NewWithStorage(Scanner* scanner, storer::EncodedObjectStorer* storage,
                                                              std::vector<Observer*> observers);
  ~Parser();

  // Runs the whole parse once; returns the pack's checksum, which has been
  // compared with the SHA-1 of the pack's bytes.
  [[nodiscard]] base::Result<Hash> Parse();

  // Reports objects read and deltas resolved to `collector`, which must be
  // started and stay so until Parse returns. May be called from any task.
  void UseProgressCollector(std::shared_ptr<progress::Collector> collector);

  // When no observer looks at contents, nothing is stored and the source
  // can seek, deltas are resolved base by base on `threads` tasks (0: by the
  // processors) keeping at most `delta_base_cache_limit` bytes of bases; the
  // observers then see every object in pack order. Call before Parse.
  void SetResolveLimits(unsigned threads, size_t delta_base_cache_limit);

 private:
  struct ObjectInfo;
  class Resolver;
  Parser(Scanner* scanner, storer::EncodedObjectStorer* storage, std::vector<Observer*> observers);
  base::Error Init();
  // Ids are looked up only to find the bases of reference deltas: the map
  // of them is made at the pack's first reference delta, so that a pack of
  // offset deltas alone (what fetches send) keeps none.
  void KeepIds();
  void Register(ObjectInfo* obj);
  base::Error IndexObjects();
  base::Error ResolveDeltas();
  base::Error ResolveDeltasConcurrently();
  void CountDelta();
  base::Error Get(ObjectInfo* obj, std::vector<std::byte>& out);
  base::Error ResolveChildren(ObjectInfo* base, std::span<const std::byte> content);
  base::Error ReadData(ObjectInfo* obj, std::vector<std::byte>& out);
  base::Error Patch(ObjectInfo* obj, std::span<const std::byte> base, std::vector<std::byte>& out);
  base::Error ReadFromStorage(ObjectInfo* obj, std::vector<std::byte>& out);
  base::Error Store(ObjectType t, std::span<const std::byte> content);
  bool InStorage(const ObjectInfo* obj) const;
  void CachePut(const ObjectInfo* obj, std::span<const std::byte> content);
  cache::Buffer CacheGet(const ObjectInfo* obj);
  template <class F>
  base::Error ForEachObserver(F&& f);
  void ReportObjects();

  Scanner* scanner_;
  storer::EncodedObjectStorer* storage_;
  std::vector<Observer*> observers_;
  bool wants_content_ = false;
  uint32_t count_ = 0;
  std::deque<ObjectInfo> records_;
  std::vector<ObjectInfo*> oi_;  // the pack's objects, in pack (and so offset) order
  std::unordered_map<Hash, ObjectInfo*> oi_by_hash_;  // filled once keeping_ids_
  bool keeping_ids_ = false;  // set while indexing, before any resolving task
  std::mutex register_m_;  // guards oi_by_hash_ and the moves of waiting children while tasks resolve
  Hash checksum_;

  // Contents by offset, of objects whose children still need them (a
  // dropped content is simply read again).
  cache::BufferLRU cache_;
  // Raw delta data by offset, when the source cannot seek back to it.
  std::unordered_map<int64_t, std::vector<std::byte>> deltas_;
  unsigned threads_ = 0;
  size_t delta_base_cache_limit_ = kDeltaBaseCacheLimit;
  std::atomic<bool> failed_ = false;  // a resolving task failed: the others stop

  std::mutex m_;  // guards progress_, deltas_seen_ and the sends to progress_
  std::shared_ptr<progress::Collector> progress_;
  uint32_t objects_seen_ = 0, deltas_total_ = 0, deltas_seen_ = 0;
};

// Stores a received pack stream: whole, when the storer keeps packs itself
// (storer::PackfileWriterStorer), else object by object through a Parser.
// With a reporter (may be null), the bytes read, objects received and deltas
// resolved are reported to it while the call runs.
[[nodiscard]] base::Error UpdateObjectStorage(storer::EncodedObjectStorer* storer, base::Reader* stream,
                                              const progress::Reporter* reporter);

// Copies the whole stream into the storer's pack sink, closing it on every
// way out; ErrEmptyPackfile when the stream had no byte.
[[nodiscard]] base::Error WritePackfileToObjectStorage(storer::PackfileWriterStorer* storer, base::Reader* stream,
                                                       std::shared_ptr<progress::Collector> collector);

}  // namespace gitengine::plumbing::format::packfile
