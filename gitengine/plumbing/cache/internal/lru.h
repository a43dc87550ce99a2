// The least-recently-used map behind both caches: entries counted in bytes,
// evicted from the back when a Put takes the total over the bound.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gitengine::plumbing::cache::internal {

template <class K, class V>
class LRU {
 public:
  explicit LRU(int64_t max_size) : max_size_(max_size) {}

  // Inserts or refreshes the entry, then evicts. A new entry larger than the
  // bound is not cached and evicts nothing; a replacement is always taken,
  // and may then be evicted itself.
  void Put(const K& key, V value, int64_t size) {
    std::vector<V> evicted;  // released after the lock, outside the cache
    {
      std::lock_guard lock(mu_);
      if (!index_) {
        actual_size_ = 0;
        index_.emplace();
        index_->reserve(1000);
      }
      int64_t growth;
      if (auto it = index_->find(key); it != index_->end()) {
        auto entry = it->second;
        growth = size - entry->size;
        evicted.push_back(std::exchange(entry->value, std::move(value)));
        entry->size = size;
        entries_.splice(entries_.begin(), entries_, entry);
      } else {
        if (size > max_size_) return;
        entries_.push_front(Entry{key, std::move(value), size});
        index_->emplace(key, entries_.begin());
        growth = size;
      }
      actual_size_ += growth;
      while (actual_size_ > max_size_) {
        if (entries_.empty()) {
          actual_size_ = 0;
          break;
        }
        Entry& last = entries_.back();
        index_->erase(last.key);
        actual_size_ -= last.size;
        evicted.push_back(std::move(last.value));
        entries_.pop_back();
      }
    }
  }

  // The value, now the most recently used; nothing when absent.
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    if (!index_) return std::nullopt;
    auto it = index_->find(key);
    if (it == index_->end()) return std::nullopt;
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->value;
  }

  // Drops the entry when present.
  void Remove(const K& key) {
    std::optional<V> dropped;  // released after the lock
    std::lock_guard lock(mu_);
    if (!index_) return;
    auto it = index_->find(key);
    if (it == index_->end()) return;
    actual_size_ -= it->second->size;
    dropped = std::move(it->second->value);
    entries_.erase(it->second);
    index_->erase(it);
  }

  void Clear() {
    std::list<Entry> dropped;
    {
      std::lock_guard lock(mu_);
      dropped.swap(entries_);
      index_.reset();
      actual_size_ = 0;
    }
  }

  int64_t ActualSize() const {
    std::lock_guard lock(mu_);
    return actual_size_;
  }

 private:
  struct Entry {
    K key;
    V value;
    int64_t size;  // as counted when put, so that eviction subtracts the same
  };

  const int64_t max_size_;
  mutable std::mutex mu_;  // guards actual_size_, entries_ and index_
  int64_t actual_size_ = 0;
  std::list<Entry> entries_;  // most recently used first
  // Absent in a new or cleared cache; made on the first Put.
  std::optional<std::unordered_map<K, typename std::list<Entry>::iterator>> index_;
};

}  // namespace gitengine::plumbing::cache::internal
