#include "gitengine/plumbing/progress/progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "gitengine/utils/ioutil/ioutil.h"

namespace gitengine::plumbing::progress {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(ProgressTextTest, IECForms) {
  struct Case {
    uint64_t value;
    std::string_view text;
  };
  const Case kCases[] = {
      {0, "0.00 bytes"},           {1024, "1024.00 bytes"},  {1025, "1.00 KiB"},
      {1536, "1.50 KiB"},          {1048576, "1024.00 KiB"}, {1048577, "1.00 MiB"},
      {1073741824, "1024.00 MiB"}, {1073741825, "1.00 GiB"}, {3ull << 30 | 1ull << 29, "3.49 GiB"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ToIECString(c.value), c.text);
  }
  EXPECT_EQ(ToIEC(7, 3), 7.0f) << "other shifts give the value";
  Update u{UpdateType::ReceivingObjects, 1, 3, 0, 512};
  EXPECT_EQ(u.RateIEC(), "512.00 KiB/s");
}

TEST(ProgressTextTest, UpdateStrings) {
  struct Case {
    Update u;
    std::string_view text;
  };
  const Case kCases[] = {
      {{UpdateType::ReceivingObjects, 1, 3, 0, 0}, "Receiving objects:  33% (   1/3   )"},
      {{UpdateType::ReceivingObjects, 1, 3, 1000, 0}, "Receiving objects:  33% (   1/3   ), 1000.00 bytes"},
      {{UpdateType::ReceivingObjects, 12345, 12345, 1536, 4},
       "Receiving objects: 100% (12345/12345), 1.50 KiB | 4.00 KiB/s"},
      {{UpdateType::ResolvingDeltas, 2, 8, 0, 0}, "Resolving deltas:  25% (   2/8   )"},
      {{static_cast<UpdateType>(1), 0, 5, 0, 0}, ":   0% (   0/5   )"},
      // Nothing to do counts as done, never a division by zero.
      {{UpdateType::ResolvingDeltas, 0, 0, 0, 0}, "Resolving deltas: 100% (   0/0   )"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.u.String(), c.text);
  }
  EXPECT_TRUE(std::isfinite(Update{UpdateType::ReceivingObjects, 3, 0, 0, 0}.Percentage()));
}

TEST(ThroughputTest, MetersOverASlidingWindow) {
  Throughput t;
  t.SetStart(0);
  EXPECT_EQ(t.AdvanceTime(0), 0u) << "zero interval";
  t.AdvanceBytesRead(100);  // the first chunk is not part of the first sample
  t.AdvanceBytesRead(4096);
  const int64_t kSecond = 1'000'000'000;
  // 1 s is (1e9 * 4398) >> 32 = 1023 ticks.
  EXPECT_EQ(t.AdvanceTime(kSecond), 4096u / 1023);
  // Nine samples of 1023 bytes each: the window holds the newest and the 8 before.
  uint64_t rate = 0;
  for (int i = 2; i <= 10; ++i) {
    t.AdvanceBytesRead(1023);
    rate = t.AdvanceTime(i * kSecond);
  }
  EXPECT_EQ(rate, 1u);
  EXPECT_EQ(t.AdvanceTime(5 * kSecond), 1u) << "a clock that went back adds no ticks, and no division by zero";
}

// A clock moved by the test; tickers fire on the test's thread.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t now) : now_(now) {}
  int64_t Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::unique_ptr<Ticker> NewTicker(nanoseconds period, std::function<void()> tick) override {
    std::lock_guard lock(mu_);
    auto t = std::make_shared<Entry>(Entry{period.count(), now_ + period.count(), std::move(tick)});
    entries_.push_back(t);
    return std::make_unique<Handle>(this, t);
  }
  void Advance(nanoseconds d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      now_ += d.count();
      for (auto& e : entries_) {
        while (e->next <= now_) {
          due.push_back(e->tick);
          e->next += e->period;
        }
      }
    }
    for (auto& fn : due) fn();
  }
  size_t Tickers() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    int64_t period, next;
    std::function<void()> tick;
  };
  struct Handle : Ticker {
    Handle(FakeClock* c, std::shared_ptr<Entry> e) : clock(c), entry(std::move(e)) {}
    ~Handle() override {
      std::lock_guard lock(clock->mu_);
      std::erase(clock->entries_, entry);
    }
    FakeClock* clock;
    std::shared_ptr<Entry> entry;
  };
  std::mutex mu_;  // guards now_ and entries_
  int64_t now_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

class SeekableBytes : public utils::ioutil::ReadSeeker {
 public:
  base::Result<size_t> Read(std::span<std::byte>) override { return std::unexpected(base::ErrEOF); }
  base::Result<int64_t> Seek(int64_t offset, int) override { return offset; }
};

struct Transfer {
  Transfer() : stream(std::string_view(data)) {
    collector = reporter.CreateCollector(&stream);
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    collector->Start(ctx);
    // The task has made its tickers once both exist; before that, time must not move.
    while (clock->Tickers() < 2) std::this_thread::yield();
  }
  void ReadBytes(size_t n) {
    std::vector<std::byte> buf(n);
    ASSERT_EQ(*collector->Read(buf), n);
  }
  // Moves the clock by one rate period, then waits until the task has seen the tick.
  void Step() {
    clock->Advance(milliseconds(500));
    (void)collector->Read({});  // ticks go before reads, and a read returns once taken
  }
  Update Next() {
    auto u = reporter.Receive->Receive();
    EXPECT_TRUE(u.has_value());
    return u.value_or(Update{});
  }
  bool Closed() { return base::Is(reporter.Receive->Receive().error(), base::ErrChannelClosed); }

  std::string data = std::string(2 << 20, 'p');
  base::BytesReader stream;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(1'700'000'000'000'000'000);
  // The update period is no multiple of the rate period, so that the two
  // tickers never fire at once and the order of events is fixed.
  Reporter reporter = NewReporter(milliseconds(2100), milliseconds(500), clock);
  std::shared_ptr<Collector> collector;
  base::Context ctx;
  base::CancelFunc cancel;
};

TEST(CollectorTest, ReportsFirstAtOnceThenPeriodicallyUntilDone) {
  Transfer t;
  EXPECT_FALSE(t.collector->IsSeekable());
  EXPECT_EQ(dynamic_cast<utils::ioutil::Seeker*>(t.collector.get()), nullptr);

  t.ReadBytes(1000);
  t.collector->ReceiveObject(1, 3);
  Update first = t.Next();
  EXPECT_EQ(first, (Update{UpdateType::ReceivingObjects, 1, 3, 1000, 0}));
  EXPECT_EQ(first.String(), "Receiving objects:  33% (   1/3   ), 1000.00 bytes");

  // 1 MiB over four rate samples of 500 ms (511 ticks each); the update at
  // 2.1 s carries the rate of the window: 1048576 / (4 * 511) = 513.
  t.ReadBytes(1 << 20);
  t.collector->ReceiveObject(2, 3);
  for (int i = 0; i < 4; ++i) t.Step();
  t.clock->Advance(milliseconds(100));
  Update second = t.Next();
  EXPECT_EQ(second, (Update{UpdateType::ReceivingObjects, 2, 3, 1000 + (1 << 20), 513}));
  EXPECT_EQ(second.String(), "Receiving objects:  67% (   2/3   ), 1.00 MiB | 513.00 KiB/s");

  // The last count is sent at the next period; after that nothing more of that kind.
  t.collector->ReceiveObject(3, 3);
  for (int i = 0; i < 4; ++i) t.Step();
  t.clock->Advance(milliseconds(100));
  Update third = t.Next();
  EXPECT_EQ(third.Count, 3u);
  EXPECT_EQ(third.Max, 3u);

  t.collector->ResolveDelta(1, 2);
  EXPECT_EQ(t.Next(), (Update{UpdateType::ResolvingDeltas, 1, 2, 0, 0}));
  t.collector->ResolveDelta(2, 2);
  (void)t.collector->Read({});
  // The end sends the pending delta count, but no object count (it was done).
  t.cancel();
  EXPECT_EQ(t.Next(), (Update{UpdateType::ResolvingDeltas, 2, 2, 0, 0}));
  EXPECT_TRUE(t.Closed());

  // Reports after the end return at once.
  t.collector->ReceiveObject(4, 4);
  t.collector->ResolveDelta(4, 4);
  t.ReadBytes(10);
}

// Deltas are resolved on several threads: after the first, their counts
// never wait for the task (here it is held up sending the first update to a
// consumer that has not taken it yet), and the end sends the last count.
TEST(CollectorTest, LaterCountsDoNotWaitForTheTask) {
  Transfer t;
  constexpr uint32_t kDeltas = 1 + 4 * 1000;
  std::mutex mu;  // the parser's: counts are handed in order
  uint32_t resolved = 0;
  auto resolve = [&] {
    for (int i = 0; i < 1000; ++i) {
      std::lock_guard lock(mu);
      t.collector->ResolveDelta(++resolved, kDeltas);
    }
  };
  {
    std::lock_guard lock(mu);
    t.collector->ResolveDelta(++resolved, kDeltas);
  }
  auto done = std::async(std::launch::async, [&] {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(resolve);
  });
  const bool in_time = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_EQ(t.Next(), (Update{UpdateType::ResolvingDeltas, 1, kDeltas, 0, 0}));
  done.wait();
  EXPECT_TRUE(in_time) << "counts after the first waited for the task";
  EXPECT_EQ(resolved, kDeltas);
  t.cancel();
  EXPECT_EQ(t.Next(), (Update{UpdateType::ResolvingDeltas, kDeltas, kDeltas, 0, 0}));
  EXPECT_TRUE(t.Closed());
}

TEST(CollectorTest, OneObjectPackAndAnEarlyEnd) {
  {
    Transfer t;
    t.collector->ReceiveObject(1, 1);
    EXPECT_EQ(t.Next().Count, 1u);
    for (int i = 0; i < 5; ++i) t.Step();  // an update period passes: nothing to send
    t.cancel();
    EXPECT_TRUE(t.Closed()) << "exactly one receiving-objects update";
  }
  {
    Transfer t;
    t.cancel();
    EXPECT_TRUE(t.Closed()) << "an end before any report sends nothing";
  }
  SeekableBytes seekable;
  auto collector = NewReporter(milliseconds(1), milliseconds(1)).CreateCollector(&seekable);
  ASSERT_TRUE(collector->IsSeekable());
  auto* seeker = dynamic_cast<utils::ioutil::Seeker*>(collector.get());
  ASSERT_NE(seeker, nullptr);
  EXPECT_EQ(*seeker->Seek(42, SEEK_SET), 42);
}

// With the system's clock the updates come by themselves. The consumer takes
// them on its own task, as it must: the collector waits for it.
TEST(CollectorTest, RunsOnTheSystemClock) {
  base::BytesReader stream("pack");
  Reporter reporter = NewReporter(milliseconds(1), milliseconds(1));
  auto collector = reporter.CreateCollector(&stream);
  std::vector<Update> updates;
  std::jthread consumer([&] {
    while (auto u = reporter.Receive->Receive()) updates.push_back(*u);
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  collector->Start(ctx);
  std::byte buf[8];
  ASSERT_EQ(*collector->Read(buf), 4u);
  collector->ReceiveObject(1, 2);
  collector->ReceiveObject(2, 2);
  cancel();
  consumer.join();
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.front().Count, 1u) << "the first report is sent at once";
  EXPECT_EQ(updates.back(), (Update{UpdateType::ReceivingObjects, 2, 2, 4, updates.back().Rate}));
}

}  // namespace
}  // namespace gitengine::plumbing::progress
