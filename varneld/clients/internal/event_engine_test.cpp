// The lazily made event engine: no thread before its first work, the work
// run by the library's engine after it, and the factory that channels use.
#include "varneld/clients/internal/event_engine.h"

#include <grpc/event_engine/event_engine.h>
#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>

namespace varneld::clients::internal {
namespace {

using grpc_event_engine::experimental::EventEngine;
using namespace std::chrono_literals;

// The ids of the process's threads. Threads of earlier tests may still be
// ending: a thread started is one whose id was not there before.
std::set<std::string> Threads() {
  std::set<std::string> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(task.path().filename().string());
  }
  return ids;
}

size_t StartedSince(const std::set<std::string>& before) {
  size_t n = 0;
  for (const std::string& id : Threads()) n += before.count(id) == 0 ? 1 : 0;
  return n;
}

// A closure of the engine's own kind, which signals once it ran.
class Signal final : public EventEngine::Closure {
 public:
  void Run() override { ran.set_value(); }
  std::promise<void> ran;
};

// Waits for work handed to an engine; the bound only keeps a broken engine
// from hanging the test.
bool Ran(std::future<void> ran) { return ran.wait_for(60s) == std::future_status::ready; }

// The library's engine needs the library initialised, as it is once a
// channel exists.
class LazyEventEngine : public ::testing::Test {
 protected:
  void SetUp() override { grpc_init(); }
  void TearDown() override { grpc_shutdown(); }
};

TEST_F(LazyEventEngine, StartsNoThreadBeforeItsFirstWork) {
  const std::set<std::string> before = Threads();
  std::unique_ptr<EventEngine> engine = NewLazyEventEngine();
  EXPECT_EQ(StartedSince(before), 0u);
  std::promise<void> ran;
  engine->Run([&] { ran.set_value(); });
  EXPECT_TRUE(Ran(ran.get_future()));
  EXPECT_GT(StartedSince(before), 0u);
}

TEST_F(LazyEventEngine, EveryKindOfWorkRunsOnTheLibrarysEngine) {
  struct Case {
    const char* name;
    std::function<void(EventEngine&, Signal&)> hand;
  };
  const Case kCases[] = {
      {"closure", [](EventEngine& e, Signal& s) { e.Run(&s); }},
      {"function", [](EventEngine& e, Signal& s) { e.Run([&s] { s.Run(); }); }},
      {"closure later", [](EventEngine& e, Signal& s) { e.RunAfter(1ms, &s); }},
      {"function later", [](EventEngine& e, Signal& s) { e.RunAfter(1ms, [&s] { s.Run(); }); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Signal signal;
    std::unique_ptr<EventEngine> engine = NewLazyEventEngine();
    c.hand(*engine, signal);
    EXPECT_TRUE(Ran(signal.ran.get_future()));
  }
}

TEST_F(LazyEventEngine, CancelledWorkNeverRuns) {
  std::atomic<bool> ran{false};
  {
    std::unique_ptr<EventEngine> engine = NewLazyEventEngine();
    EventEngine::TaskHandle task = engine->RunAfter(1h, [&] { ran = true; });
    EXPECT_TRUE(engine->Cancel(task));
    EXPECT_FALSE(engine->Cancel(task));
  }  // the library's engine is gone with it, and its threads with it
  EXPECT_FALSE(ran);
}

TEST_F(LazyEventEngine, IsWhatTheLibraryMakesOnceInstalled) {
  UseLazyEventEngine();
  UseLazyEventEngine();
  const std::set<std::string> before = Threads();
  std::unique_ptr<EventEngine> engine = grpc_event_engine::experimental::CreateEventEngine();
  EXPECT_EQ(StartedSince(before), 0u);
  std::promise<void> ran;
  engine->Run([&] { ran.set_value(); });
  EXPECT_TRUE(Ran(ran.get_future()));
}

}  // namespace
}  // namespace varneld::clients::internal
