// A free list of objects that are costly to set up (zlib coders, buffers),
// kept idle between uses. Safe for use by any number of tasks.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace base {

template <class T>
class Pool {
 public:
  // Keeps at most `max_idle` objects; any given back beyond that are dropped.
  explicit Pool(size_t max_idle) : max_idle_(max_idle) {}

  // An idle object, or null when none is kept: the caller makes a new one.
  std::unique_ptr<T> Take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return nullptr;
    auto item = std::move(idle_.back());
    idle_.pop_back();
    return item;
  }
  // Gives `item` back for the next Take.
  void Put(std::unique_ptr<T> item) {
    std::lock_guard lock(mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(item));
  }

 private:
  const size_t max_idle_;
  std::mutex mu_;  // guards idle_
  std::vector<std::unique_ptr<T>> idle_;
};

}  // namespace base
