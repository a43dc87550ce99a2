// The objects of packs that delta chains lead through, kept by where they
// start in their pack: a chain is patched from its nearest kept link instead
// of from its root, and every link patched on the way is kept for the next
// object of the same chain. Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "gitengine/plumbing/cache/cache.h"
#include "gitengine/plumbing/memory_object.h"

namespace gitengine::plumbing::format::packfile {

// The bytes that the bases of one storage's packs take at most.
inline constexpr cache::FileSize kDeltaBaseCacheSize = 32 * cache::MiByte;

class DeltaBaseCache {
 public:
  explicit DeltaBaseCache(cache::FileSize max_size = kDeltaBaseCacheSize) : max_size_(max_size) {}

  // A key for the objects of one pack, never handed out before by this cache.
  uint64_t NewPack() { return next_pack_.fetch_add(1, std::memory_order_relaxed); }

  // The object that starts at `offset` in pack `pack`, now the most recently
  // used; nullptr when absent. Kept objects are not written any more.
  std::shared_ptr<MemoryObject> Get(uint64_t pack, int64_t offset);
  // Counted by the object's size, the least recently used dropped above the
  // bound; one larger than the bound is not kept.
  void Put(uint64_t pack, int64_t offset, std::shared_ptr<MemoryObject> obj);
  // The bytes held.
  cache::FileSize ActualSize() const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Key {
    uint64_t pack;
    int64_t offset;
    bool operator==(const Key&) const = default;
  };
  // Entries live in one vector and are found through an open-addressed table
  // of their positions: a kept link costs no allocation of its own, and
  // dropping them all frees only the objects.
  struct Entry {
    Key key{};
    std::shared_ptr<MemoryObject> obj;  // empty for a free entry
    cache::FileSize size = 0;
    uint32_t older = kNone, newer = kNone;  // the use order; a free entry's next free one in `older`
  };

  static size_t Slot(const Key& k, size_t mask) {
    return static_cast<size_t>((static_cast<uint64_t>(k.offset) ^ (k.pack << 48)) * 0x9e3779b97f4a7c15ull >> 20) &
           mask;
  }
  // The table slot holding `k`, or the empty slot where it would go.
  size_t Find(const Key& k) const;
  void Grow();
  void Unlink(uint32_t e);
  void LinkNewest(uint32_t e);
  // Drops the oldest entry; its object goes to `dropped`.
  void DropOldest(std::vector<std::shared_ptr<MemoryObject>>& dropped);

  const cache::FileSize max_size_;
  std::atomic<uint64_t> next_pack_{0};
  mutable std::mutex mu_;  // guards all below
  std::vector<Entry> entries_;
  std::vector<uint32_t> table_;  // positions in entries_; a power of two long, at most half full
  size_t count_ = 0;
  uint32_t free_ = kNone, newest_ = kNone, oldest_ = kNone;
  cache::FileSize size_ = 0;
};

// Where a pack keeps the bases of its chains: a cache shared by the packs of
// a storage and this pack's key in it.
struct DeltaBases {
  std::shared_ptr<DeltaBaseCache> cache;
  uint64_t pack = 0;
};

}  // namespace gitengine::plumbing::format::packfile
