/*
 * Passes tasks from Async to the worker threads through one slot, with the shared state guarded by
 * mu_. Workers, Async and Wait sleep on the same condition variable, so notify_all is needed: a
 * single wake could reach the wrong waiter. Without Start, Async blocks until the queue closes.
 */
#include "files/sketch/internal/worker_pool.h"

#include <utility>

namespace files::sketch::internal {

WorkerPool::WorkerPool(int workers) : worker_count_(workers > 0 ? workers : 16) {}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Start() {
  threads_.reserve(static_cast<size_t>(worker_count_));
  for (int i = 0; i < worker_count_; ++i) threads_.emplace_back([this] { Work(); });
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    --idle_;
    // A task handed over before the queue closed still runs.
    if (!slot_) return;
    Task task = std::move(*slot_);
    slot_.reset();
    cv_.notify_all();
    lock.unlock();
    base::Error err = task();
    // Destroys the task's captures outside the lock and before pending_ falls.
    task = nullptr;
    lock.lock();
    --pending_;
    if (err && !first_err_) first_err_ = std::move(err);
    cv_.notify_all();
  }
}

bool WorkerPool::Async(Task task) {
  std::unique_lock lock(mu_);
  // With idle_ at 1 and the slot full, that worker has yet to wake, so a second task must wait.
  cv_.wait(lock, [&] { return closed_ || (idle_ > 0 && !slot_); });
  if (closed_) return false;
  ++pending_;
  slot_ = std::move(task);
  cv_.notify_all();
  return true;
}

base::Error WorkerPool::Wait(const base::Context& ctx) {
  base::Context::Registration wake = ctx.OnDone([this] {
    // Without the lock, this wake could fall between Wait's check and its sleep and be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return first_err_ || pending_ == 0 || ctx.Done(); });
  base::Error err = first_err_ ? first_err_ : ctx.Err();
  closed_ = true;
  cv_.notify_all();
  return err;
}

void WorkerPool::Join() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Leaves the destructor's Join nothing to do after an explicit one.
  threads_.clear();
}

}  // namespace files::sketch::internal
