/*
 * Keeps delta bases in least recently used order under a byte bound. A lookup goes from the table
 * to a position in entries_, and the use order and the free list are linked by such positions too,
 * so they survive growth of either vector. Get and Put take the lock; the other helpers rely on
 * their caller holding it.
 */
#include "gitengine/plumbing/format/packfile/delta_base_cache.h"

#include <utility>

namespace gitengine::plumbing::format::packfile {

// Needs a table that is not empty and has a free slot, or the probe would not end. Get checks
// count_ first and Put grows first.
size_t DeltaBaseCache::Find(const Key& k) const {
  const size_t mask = table_.size() - 1;
  for (size_t i = Slot(k, mask);; i = (i + 1) & mask) {
    if (table_[i] == kNone || entries_[table_[i]].key == k) return i;
  }
}

void DeltaBaseCache::Grow() {
  table_.assign(table_.empty() ? 1024 : table_.size() * 2, kNone);
  const size_t mask = table_.size() - 1;
  for (uint32_t e = 0; e < entries_.size(); ++e) {
    // Free entries still carry their old key and must not come back into the table.
    if (!entries_[e].obj) continue;
    size_t i = Slot(entries_[e].key, mask);
    while (table_[i] != kNone) i = (i + 1) & mask;
    table_[i] = e;
  }
}

void DeltaBaseCache::Unlink(uint32_t e) {
  Entry& entry = entries_[e];
  (entry.older == kNone ? oldest_ : entries_[entry.older].newer) = entry.newer;
  (entry.newer == kNone ? newest_ : entries_[entry.newer].older) = entry.older;
  entry.older = entry.newer = kNone;
}

void DeltaBaseCache::LinkNewest(uint32_t e) {
  entries_[e].older = newest_;
  entries_[e].newer = kNone;
  (newest_ == kNone ? oldest_ : entries_[newest_].newer) = e;
  newest_ = e;
}

void DeltaBaseCache::DropOldest(std::vector<std::shared_ptr<MemoryObject>>& dropped) {
  const uint32_t e = oldest_;
  Unlink(e);
  // Backward-shift deletion keeps every probe sequence unbroken.
  const size_t mask = table_.size() - 1;
  size_t hole = Find(entries_[e].key);
  for (size_t i = (hole + 1) & mask; table_[i] != kNone; i = (i + 1) & mask) {
    const size_t home = Slot(entries_[table_[i]].key, mask);
    // An entry stays if its home lies after the hole, up to i, going round the end. With the hole
    // at 5, an entry at 6 with home 6 stays, while one with home 5 moves back, as a probe from 5
    // would stop at the hole.
    const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
    if (stays) continue;
    table_[hole] = table_[i];
    hole = i;
  }
  table_[hole] = kNone;
  size_ -= entries_[e].size;
  --count_;
  dropped.push_back(std::move(entries_[e].obj));
  entries_[e].obj.reset();
  entries_[e].older = free_;
  free_ = e;
}

std::shared_ptr<MemoryObject> DeltaBaseCache::Get(uint64_t pack, int64_t offset) {
  std::lock_guard lock(mu_);
  if (count_ == 0) return nullptr;
  const uint32_t e = table_[Find(Key{pack, offset})];
  if (e == kNone) return nullptr;
  if (e != newest_) {
    Unlink(e);
    LinkNewest(e);
  }
  return entries_[e].obj;
}

void DeltaBaseCache::Put(uint64_t pack, int64_t offset, std::shared_ptr<MemoryObject> obj) {
  if (!obj) return;
  const auto size = static_cast<cache::FileSize>(obj->Content().size());
  if (size > max_size_) return;
  // Declared before the lock, so it is destroyed after it and objects are freed without blocking
  // others.
  std::vector<std::shared_ptr<MemoryObject>> dropped;  // released after the lock
  std::lock_guard lock(mu_);
  const Key key{pack, offset};
  // Comes before Find, as growing moves slots. The 513th entry grows 1024 slots to 2048.
  if (2 * (count_ + 1) > table_.size()) Grow();
  const size_t slot = Find(key);
  uint32_t e = table_[slot];
  if (e != kNone) {
    dropped.push_back(std::exchange(entries_[e].obj, std::move(obj)));
    size_ += size - entries_[e].size;
    entries_[e].size = size;
    Unlink(e);
  } else {
    if (free_ != kNone) {
      e = free_;
      free_ = entries_[e].older;
    } else {
      e = static_cast<uint32_t>(entries_.size());
      entries_.emplace_back();
    }
    entries_[e].key = key;
    entries_[e].obj = std::move(obj);
    entries_[e].size = size;
    table_[slot] = e;
    ++count_;
    size_ += size;
  }
  // The new entry fits the bound alone and is the newest, so the loop below ends before reaching
  // it.
  LinkNewest(e);
  while (size_ > max_size_) DropOldest(dropped);
}

cache::FileSize DeltaBaseCache::ActualSize() const {
  std::lock_guard lock(mu_);
  return size_;
}

}  // namespace gitengine::plumbing::format::packfile
