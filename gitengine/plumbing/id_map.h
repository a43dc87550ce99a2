// Values by object id, open-addressed in one array: one probe into one
// array per look-up, where a node-based map costs a chain of cache misses.
// Ids are already evenly spread, so their first bytes place them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "gitengine/plumbing/hash.h"

namespace gitengine::plumbing {

template <class V>
class IdMap {
 public:
  // The value under `h`, or null; valid until the next insertion.
  V* Find(const Hash& h) {
    if (slots_.empty()) return nullptr;  // moved from
    for (size_t i = Home(h);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.id == h) return &s.value;
    }
  }
  const V* Find(const Hash& h) const { return const_cast<IdMap*>(this)->Find(h); }
  bool Contains(const Hash& h) const { return Find(h) != nullptr; }

  // The value under `h`, made empty if there was none, and whether it is new;
  // valid until the next insertion.
  std::pair<V*, bool> Emplace(const Hash& h) {
    if ((size_ + 1) * 10 > slots_.size() * 7) Grow();
    size_t i = Home(h);
    for (; slots_[i].used; i = (i + 1) & mask_) {
      if (slots_[i].id == h) return {&slots_[i].value, false};
    }
    slots_[i].id = h;
    slots_[i].used = true;
    ++size_;
    return {&slots_[i].value, true};
  }

  size_t Size() const { return size_; }

  // `fn(id, value)` for every entry, in no defined order.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (const auto& s : slots_) {
      if (s.used) fn(s.id, s.value);
    }
  }

 private:
  struct Slot {
    Hash id;
    bool used = false;
    V value{};
  };
  static constexpr size_t kInitialSlots = 1024;

  size_t Home(const Hash& h) const { return std::hash<Hash>{}(h) & mask_; }

  void Grow() {
    std::vector<Slot> old(std::max(kInitialSlots, slots_.size() * 2));
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (auto& s : old) {
      if (!s.used) continue;
      size_t i = Home(s.id);
      while (slots_[i].used) i = (i + 1) & mask_;
      slots_[i] = std::move(s);
    }
  }

  std::vector<Slot> slots_ = std::vector<Slot>(kInitialSlots);
  size_t mask_ = kInitialSlots - 1;
  size_t size_ = 0;
};

}  // namespace gitengine::plumbing
