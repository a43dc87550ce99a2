// Dispatch queues, groups and semaphores as the host system offers them. The
// main queue runs on the thread that runs the host's run loop; everything that
// touches documents or windows runs there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sketchplugin::hostapi {

using Task = std::function<void()>;

class Queue {
 public:
  virtual ~Queue() = default;
  virtual std::string_view Label() const = 0;
  virtual void Async(Task task) = 0;
  // Runs the task and waits for it. On a serial queue, from a task of that
  // same queue, this waits for ever, as on the host.
  virtual void Sync(Task task) = 0;
  // Runs the task once the delay has passed.
  virtual void After(std::chrono::milliseconds delay, Task task) = 0;
};

class Group {
 public:
  virtual ~Group() = default;
  virtual void Enter() = 0;
  virtual void Leave() = 0;
  // Enters, runs the task on the queue, leaves.
  virtual void Async(Queue& queue, Task task) = 0;
  // True when the group emptied within the time (forever when none given).
  virtual bool Wait(std::chrono::milliseconds timeout = std::chrono::milliseconds::max()) = 0;
  // Runs the task on the queue once the group is empty (at once when it is).
  virtual void Notify(Queue& queue, Task task) = 0;
};

// A counting semaphore; Wait gives false when the time ran out.
class Semaphore {
 public:
  virtual ~Semaphore() = default;
  virtual bool Wait(std::chrono::milliseconds timeout = std::chrono::milliseconds::max()) = 0;
  virtual void Signal() = 0;
};

// A repeating or one-shot timer of the main run loop.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void Invalidate() = 0;
  virtual bool IsValid() const = 0;
};

class Dispatch {
 public:
  virtual ~Dispatch() = default;
  virtual Queue& MainQueue() = 0;
  // The process-wide concurrent background queue.
  virtual Queue& GlobalQueue() = 0;
  virtual std::shared_ptr<Queue> NewSerialQueue(std::string_view label) = 0;
  virtual std::shared_ptr<Queue> NewConcurrentQueue(std::string_view label) = 0;
  virtual std::shared_ptr<Group> NewGroup() = 0;
  virtual std::shared_ptr<Semaphore> NewSemaphore(int value) = 0;
  // A timer on the main run loop; `repeats` fires every interval until invalidated.
  virtual std::shared_ptr<Timer> ScheduleTimer(std::chrono::milliseconds interval, bool repeats, Task task) = 0;
  // True on the main queue's thread.
  virtual bool IsMainQueue() const = 0;
};

}  // namespace sketchplugin::hostapi
