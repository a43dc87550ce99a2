/*
 * Runs tasks on worker threads and builds groups, semaphores and timers beside them. A task enters
 * through Async or After, waits in a map sorted by due time and is taken by a free worker; a queue
 * with one worker is therefore serial. Stopping a queue drops the tasks that have not started, and
 * tasks scheduled later are dropped too. Groups and timers own no threads: they hand their
 * callbacks to a queue.
 */
#include "VarnelSketchPlugin/host/queues.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sketchplugin::host {

namespace {

using Clock = std::chrono::steady_clock;

// Set by each worker as it starts and null on other threads, which is how IsMainQueue tells them
// apart.
thread_local const hostapi::Queue* current_queue = nullptr;

Clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
  // Handled apart because adding the largest duration to the present time would overflow.
  if (timeout == std::chrono::milliseconds::max()) return Clock::time_point::max();
  return Clock::now() + timeout;
}

}  // namespace

class TaskQueue : public hostapi::Queue {
 public:
  TaskQueue(std::string label, int workers) : label_(std::move(label)), state_(std::make_shared<State>()) {
    // Each worker holds its own reference to the state, so the state outlives a queue destroyed
    // from within a task.
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this, state = state_] { Work(*state); });
  }
  ~TaskQueue() override { Stop(); }

  std::string_view Label() const override { return label_; }
  void Async(hostapi::Task task) override { Schedule(Clock::now(), std::move(task)); }
  void After(std::chrono::milliseconds delay, hostapi::Task task) override {
    Schedule(Clock::now() + delay, std::move(task));
  }
  // Must not be called from a task of the same serial queue: its one worker would wait for itself.
  void Sync(hostapi::Task task) override {
    std::mutex mu;
    std::condition_variable done_cv;
    bool done = false;
    Async([&] {
      task();
      // Notifying under the lock keeps the caller from returning, and so destroying done_cv on its
      // stack, while notify_all still runs.
      std::lock_guard lock(mu);
      done = true;
      done_cv.notify_all();
    });
    std::unique_lock lock(mu);
    done_cv.wait(lock, [&] { return done; });
  }

  void Stop() {
    // Declared outside the lock so that the dropped tasks, and what they captured, are destroyed
    // after the mutex is released.
    std::map<std::pair<Clock::time_point, uint64_t>, hostapi::Task> dropped;
    {
      std::lock_guard lock(state_->mu);
      if (state_->stopped) return;
      state_->stopped = true;
      dropped.swap(state_->tasks);
    }
    state_->cv.notify_all();
    for (auto& t : threads_) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // the queue ends inside one of its tasks: that worker finishes on the shared state
      } else if (t.joinable()) {
        t.join();
      }
    }
  }

 private:
  // What the workers use, shared with them: a worker whose task destroys the
  // queue still returns into live state.
  struct State {
    std::mutex mu;  // guards tasks, next_seq, stopped
    std::condition_variable cv;
    // The sequence number breaks ties: of two tasks due at the same instant with numbers 4 and 5,
    // number 4 runs first.
    std::map<std::pair<Clock::time_point, uint64_t>, hostapi::Task> tasks;  // by due time, then order
    uint64_t next_seq = 0;
    bool stopped = false;
  };

  void Schedule(Clock::time_point due, hostapi::Task task) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->stopped) return;
      state_->tasks.emplace(std::make_pair(due, state_->next_seq++), std::move(task));
    }
    state_->cv.notify_one();
  }

  // Runs on a worker; touches only `state` once the queue may be gone.
  void Work(State& state) {
    current_queue = this;
    std::unique_lock lock(state.mu);
    while (!state.stopped) {
      if (state.tasks.empty()) {
        // Spurious wake-ups do no harm, since the loop checks everything again.
        state.cv.wait(lock);
        continue;
      }
      auto first = state.tasks.begin();
      // A copy: the wait reads its deadline again after waking, and Stop may
      // have dropped the task by then.
      if (const Clock::time_point due = first->first.first; due > Clock::now()) {
        // A newly scheduled task can end this wait early; the loop then looks at the front again,
        // which may be an earlier task.
        state.cv.wait_until(lock, due);
        continue;
      }
      // Taken out under the lock so that no other worker gets it, then run unlocked so that it can
      // schedule more tasks.
      hostapi::Task task = std::move(first->second);
      state.tasks.erase(first);
      lock.unlock();
      task();
      // Captures are destroyed before locking again: they may own the queue, whose destructor
      // takes this mutex in Stop.
      task = nullptr;
      lock.lock();
    }
  }

  const std::string label_;
  const std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

namespace {

// Enough that the plug-in's five request handlers and their helpers run at
// once, as on the host, whose concurrent queues grow to many more threads.
constexpr int kConcurrentWorkers = 16;

class StandInGroup : public hostapi::Group {
 public:
  void Enter() override {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void Leave() override {
    std::vector<std::pair<hostapi::Queue*, hostapi::Task>> ready;
    {
      std::lock_guard lock(mu_);
      // A Leave without an Enter is ignored. The swap empties notify_, so a callback is queued
      // once, not at each later return to zero.
      if (count_ > 0 && --count_ == 0) ready.swap(notify_);
    }
    cv_.notify_all();
    for (auto& [queue, task] : ready) queue->Async(std::move(task));
  }
  void Async(hostapi::Queue& queue, hostapi::Task task) override {
    // Counted before queueing, so a Wait right after this call cannot find the group empty. The
    // task keeps a plain pointer, so the group has to outlive it.
    Enter();
    queue.Async([this, task = std::move(task)] {
      task();
      Leave();
    });
  }
  bool Wait(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, DeadlineAfter(timeout), [&] { return count_ == 0; });
  }
  void Notify(hostapi::Queue& queue, hostapi::Task task) override {
    {
      std::lock_guard lock(mu_);
      if (count_ > 0) {
        notify_.emplace_back(&queue, std::move(task));
        return;
      }
    }
    queue.Async(std::move(task));
  }

 private:
  std::mutex mu_;  // guards count_ and notify_
  std::condition_variable cv_;
  int count_ = 0;
  std::vector<std::pair<hostapi::Queue*, hostapi::Task>> notify_;
};

class StandInSemaphore : public hostapi::Semaphore {
 public:
  explicit StandInSemaphore(int value) : value_(value) {}
  bool Wait(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    // Test and decrement share one lock, so a signal serves one waiter; a timeout leaves the value
    // as it was.
    if (!cv_.wait_until(lock, DeadlineAfter(timeout), [&] { return value_ > 0; })) return false;
    --value_;
    return true;
  }
  void Signal() override {
    {
      std::lock_guard lock(mu_);
      ++value_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;  // guards value_
  std::condition_variable cv_;
  int value_;
};

class RunLoopTimer : public hostapi::Timer, public std::enable_shared_from_this<RunLoopTimer> {
 public:
  RunLoopTimer(hostapi::Queue& main, std::chrono::milliseconds interval, bool repeats, hostapi::Task task)
      : main_(main), interval_(interval), repeats_(repeats), task_(std::move(task)) {}

  void Arm() {
    // The run loop keeps the timer until it is invalidated.
    main_.After(interval_, [self = shared_from_this()] {
      if (!self->IsValid()) return;
      // Before the task, so that a one-shot timer already reads as invalid inside it.
      if (!self->repeats_) self->Invalidate();
      self->task_();
      // Armed again after the task, so the interval counts from its end: with 5 ms and a task of 3
      // ms, starts lie about 8 ms apart.
      if (self->repeats_ && self->IsValid()) self->Arm();
    });
  }
  // The queued entry stays until it is due, then sees the flag and does nothing.
  void Invalidate() override { valid_ = false; }
  bool IsValid() const override { return valid_; }

 private:
  hostapi::Queue& main_;
  const std::chrono::milliseconds interval_;
  const bool repeats_;
  hostapi::Task task_;
  std::atomic<bool> valid_ = true;
};

}  // namespace

StandInDispatch::StandInDispatch()
    : main_(std::make_shared<TaskQueue>("com.apple.main-thread", 1)),
      global_(std::make_shared<TaskQueue>("com.apple.root.default-qos", kConcurrentWorkers)) {}

// Stops both queues while both objects exist, as a task on one may still post to the other.
StandInDispatch::~StandInDispatch() {
  main_->Stop();
  global_->Stop();
}

hostapi::Queue& StandInDispatch::MainQueue() { return *main_; }
hostapi::Queue& StandInDispatch::GlobalQueue() { return *global_; }

std::shared_ptr<hostapi::Queue> StandInDispatch::NewSerialQueue(std::string_view label) {
  return std::make_shared<TaskQueue>(std::string(label), 1);
}

std::shared_ptr<hostapi::Queue> StandInDispatch::NewConcurrentQueue(std::string_view label) {
  return std::make_shared<TaskQueue>(std::string(label), kConcurrentWorkers);
}

std::shared_ptr<hostapi::Group> StandInDispatch::NewGroup() { return std::make_shared<StandInGroup>(); }

std::shared_ptr<hostapi::Semaphore> StandInDispatch::NewSemaphore(int value) {
  return std::make_shared<StandInSemaphore>(value);
}

std::shared_ptr<hostapi::Timer> StandInDispatch::ScheduleTimer(std::chrono::milliseconds interval, bool repeats,
                                                               hostapi::Task task) {
  auto timer = std::make_shared<RunLoopTimer>(*main_, interval, repeats, std::move(task));
  timer->Arm();
  return timer;
}

bool StandInDispatch::IsMainQueue() const { return current_queue == main_.get(); }

void StandInDispatch::DrainMainQueue() {
  // On the main thread Sync would block the thread it waits for.
  if (IsMainQueue()) return;
  main_->Sync([] {});
}

void StandInDispatch::StopMainQueue() { main_->Stop(); }

}  // namespace sketchplugin::host
