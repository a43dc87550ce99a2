/*
 * Checks task order, recognition of the main queue, and groups, semaphores and timers on real
 * threads. Plain variables are read after a Sync on the serial queue that writes them, which
 * stands in for a lock; counts shared by concurrent tasks are atomic.
 */
#include "VarnelSketchPlugin/host/queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace sketchplugin::host {
namespace {

using namespace std::chrono_literals;

TEST(StandInDispatch, SerialQueuesKeepOrderAndKnowTheMainQueue) {
  StandInDispatch dispatch;
  auto queue = dispatch.NewSerialQueue("com.example.q");
  EXPECT_EQ(queue->Label(), "com.example.q");
  std::vector<int> order;
  // Long enough that a busy machine still runs the three below first.
  queue->After(1s, [&] { order.push_back(3); });
  for (int i = 0; i < 3; ++i) queue->Async([&, i] { order.push_back(i); });
  bool on_main = true;
  // Also waits for the three tasks queued before it, so order can be read here.
  queue->Sync([&] { on_main = dispatch.IsMainQueue(); });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(on_main);
  dispatch.MainQueue().Sync([&] { on_main = dispatch.IsMainQueue(); });
  EXPECT_TRUE(on_main);
  EXPECT_FALSE(dispatch.IsMainQueue());
  size_t ran = 0;
  // Waits at most 200 times 50 ms, about ten seconds, for the delayed task.
  for (int i = 0; i < 200 && ran < 4; ++i) {
    std::this_thread::sleep_for(50ms);
    queue->Sync([&] { ran = order.size(); });
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(StandInDispatch, GroupsSemaphoresAndTimers) {
  StandInDispatch dispatch;
  auto group = dispatch.NewGroup();
  auto gate = dispatch.NewSemaphore(0);
  auto concurrent = dispatch.NewConcurrentQueue("com.example.c");
  std::atomic<int> ran = 0;
  for (int i = 0; i < 3; ++i) {
    group->Async(*concurrent, [&] {
      gate->Wait();
      ++ran;
    });
  }
  // The three tasks still wait at the gate, whose value is 0.
  EXPECT_FALSE(group->Wait(20ms));
  std::promise<int> notified;
  group->Notify(dispatch.MainQueue(), [&] { notified.set_value(ran.load()); });
  for (int i = 0; i < 3; ++i) gate->Signal();
  EXPECT_TRUE(group->Wait());
  EXPECT_EQ(notified.get_future().get(), 3);
  // Three signals met three waits, so the value is back at 0.
  EXPECT_FALSE(gate->Wait(10ms));

  std::atomic<int> fired = 0;
  std::promise<void> third;
  auto timer = dispatch.ScheduleTimer(5ms, true, [&] {
    if (++fired == 3) third.set_value();
  });
  third.get_future().wait();
  // Timer tasks run on this same serial queue, so none is under way and the count read next is
  // final.
  dispatch.MainQueue().Sync([&] { timer->Invalidate(); });
  int at_stop = fired;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fired, at_stop);
  EXPECT_FALSE(timer->IsValid());
}

}  // namespace
}  // namespace sketchplugin::host
