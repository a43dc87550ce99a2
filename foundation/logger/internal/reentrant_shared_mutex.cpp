/*
 * Counts read holds across all threads and keeps a per-thread depth for each lock, which tells a
 * first hold from a nested one. First holds queue behind waiting writers; nested ones pass, since
 * the writer is itself waiting for them to end.
 */
#include "foundation/logger/internal/reentrant_shared_mutex.h"

#include <utility>
#include <vector>

namespace foundation::logger::internal {

int& ReentrantSharedMutex::ReadDepth() {
  // A thread holds few locks at once; a short list beats a map.
  thread_local std::vector<std::pair<const ReentrantSharedMutex*, int>> depths;
  for (auto& [lock, depth] : depths) {
    if (lock == this) return depth;
  }
  // An entry at depth 0 stands for no current hold, so it is handed to this lock instead of
  // growing the list.
  for (auto& [lock, depth] : depths) {
    if (depth == 0) {
      lock = this;
      return depth;
    }
  }
  return depths.emplace_back(this, 0).second;
}

void ReentrantSharedMutex::lock() {
  std::unique_lock guard(mu_);
  ++writers_waiting_;
  // The caller must not have a read hold of its own here, or readers_ never reaches 0.
  changed_.wait(guard, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

void ReentrantSharedMutex::unlock() {
  {
    std::lock_guard guard(mu_);
    writer_ = false;
  }
  changed_.notify_all();
}

void ReentrantSharedMutex::lock_shared() {
  int& depth = ReadDepth();
  std::unique_lock guard(mu_);
  if (depth == 0) changed_.wait(guard, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
  ++depth;
}

void ReentrantSharedMutex::unlock_shared() {
  int& depth = ReadDepth();
  bool last;
  {
    std::lock_guard guard(mu_);
    --depth;
    last = --readers_ == 0;
  }
  if (last) changed_.notify_all();
}

}  // namespace foundation::logger::internal
