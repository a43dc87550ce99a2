// The stand-in's dispatch: every queue is a set of worker threads (one for a
// serial queue) that run its tasks in order of their due time; the main queue
// is a serial queue like the others, whose thread is the application's main
// thread.
#pragma once

#include <memory>
#include <string_view>

#include "VarnelSketchPlugin/hostapi/queue.h"

namespace sketchplugin::host {

class TaskQueue;

class StandInDispatch : public hostapi::Dispatch {
 public:
  StandInDispatch();
  ~StandInDispatch() override;

  hostapi::Queue& MainQueue() override;
  hostapi::Queue& GlobalQueue() override;
  std::shared_ptr<hostapi::Queue> NewSerialQueue(std::string_view label) override;
  std::shared_ptr<hostapi::Queue> NewConcurrentQueue(std::string_view label) override;
  std::shared_ptr<hostapi::Group> NewGroup() override;
  std::shared_ptr<hostapi::Semaphore> NewSemaphore(int value) override;
  std::shared_ptr<hostapi::Timer> ScheduleTimer(std::chrono::milliseconds interval, bool repeats,
                                                hostapi::Task task) override;
  bool IsMainQueue() const override;

  // Waits until the main queue has run every task that is due now.
  void DrainMainQueue();
  // Stops the main queue: tasks not yet run are dropped.
  void StopMainQueue();

 private:
  std::shared_ptr<TaskQueue> main_;
  std::shared_ptr<TaskQueue> global_;
};

}  // namespace sketchplugin::host
