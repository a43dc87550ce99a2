// A readers-writer lock whose read side a thread may take again while it
// already holds it, even when a writer waits. Log deliveries nest (a sink that
// fails reports through the root manager while a delivery of that manager is
// under way on the same thread), which a writer-preferring shared mutex would
// turn into a deadlock.
#pragma once

#include <condition_variable>
#include <mutex>

namespace foundation::logger::internal {

class ReentrantSharedMutex {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  int& ReadDepth();  // this thread's read holds of this lock

  std::mutex mu_;  // guards the three counters below
  std::condition_variable changed_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_ = false;
};

}  // namespace foundation::logger::internal
