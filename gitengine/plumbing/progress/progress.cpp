#include "gitengine/plumbing/progress/progress.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "gitengine/utils/ioutil/ioutil.h"

namespace gitengine::plumbing::progress {

// ---- Text forms ----

float Update::Percentage() const {
  if (Max == 0) return 100.0f;
  return static_cast<float>(Count) * 100.0f / static_cast<float>(Max);
}

std::string Update::BytesReceivedIEC() const { return ToIECString(BytesReceived); }

std::string Update::RateIEC() const { return ToIECString(Rate << 10) + "/s"; }

std::string Update::String() const {
  std::string_view label;
  if (Type == UpdateType::ReceivingObjects) label = "Receiving objects";
  if (Type == UpdateType::ResolvingDeltas) label = "Resolving deltas";
  std::string suffix;
  if (BytesReceived != 0) {
    suffix = ", " + BytesReceivedIEC();
    if (Rate != 0) suffix += " | " + RateIEC();
  }
  return fmt::format("{}: {:3.0f}% ({:4}/{:<4}){}", label, Percentage(), Count, Max, suffix);
}

float ToIEC(uint64_t value, unsigned shift) {
  uint64_t whole = value;
  uint64_t hundredths = 0;
  switch (shift) {
    case 10: {
      uint64_t u = value + 5;
      whole = u >> 10;
      hundredths = ((u & 1023) * 100) >> 10;
      break;
    }
    case 20: {
      uint64_t u = value + 5243;
      whole = u >> 20;
      hundredths = ((u & ((1u << 20) - 1)) * 100) >> 20;
      break;
    }
    case 30:
      whole = value >> 30;
      hundredths = (value & ((1u << 30) - 1)) / 10737419;
      break;
    default:
      break;
  }
  return static_cast<float>(whole) + static_cast<float>(hundredths) / 100.0f;
}

std::string ToIECString(uint64_t value) {
  unsigned shift = 10;
  std::string_view unit = "KiB";
  if (value > (uint64_t{1} << 30)) {
    shift = 30;
    unit = "GiB";
  } else if (value > (uint64_t{1} << 20)) {
    shift = 20;
    unit = "MiB";
  } else if (value <= 1024) {
    shift = 1;
    unit = "bytes";
  }
  return fmt::format("{:.2f} {}", ToIEC(value, shift), unit);
}

// ---- Rate meter ----

void Throughput::AdvanceBytesRead(uint64_t n) {
  // The first chunk, counted before any sample, is not part of the first sample.
  if (previous_total_ == 0) previous_total_ = n;
  total_ += n;
}

uint64_t Throughput::AdvanceTime(int64_t now) {
  // Ticks of 2^32/4398 ns (about 1/1024 s): one multiplication and a shift.
  uint64_t elapsed = now > previous_time_ ? static_cast<uint64_t>(now - previous_time_) : 0;
  uint64_t ticks = (elapsed * 4398) >> 32;
  previous_time_ = now;
  uint64_t bytes = total_ - previous_total_;
  previous_total_ = total_;
  window_bytes_ += bytes;
  window_ticks_ += ticks;
  uint64_t rate = window_ticks_ == 0 ? 0 : window_bytes_ / window_ticks_;
  window_bytes_ -= bytes_[index_];
  window_ticks_ -= ticks_[index_];
  bytes_[index_] = bytes;
  ticks_[index_] = ticks;
  index_ = (index_ + 1) % kWindow;
  return rate;
}

Throughput NewThroughput() { return Throughput(); }

// ---- System clock ----

namespace {

class SystemTicker : public Ticker {
 public:
  SystemTicker(std::chrono::nanoseconds period, std::function<void()> tick)
      : thread_([period, tick = std::move(tick)](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          auto next = std::chrono::steady_clock::now() + period;
          std::unique_lock lock(mu);
          while (!cv.wait_until(lock, stop, next, [] { return false; }) && !stop.stop_requested()) {
            tick();
            next += period;
          }
        }) {}

 private:
  std::jthread thread_;  // stopped and joined on destruction
};

// A ticker that never fires, for periods that are not positive.
class IdleTicker : public Ticker {};

class RealClock : public Clock {
 public:
  int64_t Now() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period, std::function<void()> tick) override {
    if (period <= std::chrono::nanoseconds::zero()) return std::make_unique<IdleTicker>();
    return std::make_unique<SystemTicker>(period, std::move(tick));
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

// ---- Reporter and collector ----

Reporter NewReporter(std::chrono::nanoseconds update_period, std::chrono::nanoseconds rate_period,
                     std::shared_ptr<Clock> clock) {
  return Reporter{std::make_shared<base::Channel<Update>>(), update_period, rate_period,
                  clock ? std::move(clock) : SystemClock()};
}

// Shared by the collector and its collecting task, so that the task never
// depends on the collector's lifetime.
struct Collector::State {
  struct Event {
    enum Kind { kBytes, kObject, kDelta } kind;
    uint64_t bytes;
    CountingUpdate update;
  };

  explicit State(Reporter reporter) : pr(std::move(reporter)) {}

  // Hands `e` to the task and waits until it has been taken, the task has
  // ended or the context has ended.
  void Hand(Event e) {
    std::unique_lock lock(mu);
    if (ended || ctx_done) return;
    inbox.push_back(e);
    uint64_t ticket = ++pushed;
    task_cv.notify_one();
    hand_cv.wait(lock, [&] { return taken >= ticket || ended || ctx_done; });
  }

  // Only the first count of a kind is sent at once; later ones are sent by
  // the ticks and the end, which need only the latest. So those are left in
  // `latest` without a hand-over: a delta resolved on any thread costs a
  // lock, not a wake-up of the task and a wait for it.
  void Count(Event::Kind kind, CountingUpdate update) {
    std::unique_lock lock(mu);
    if (ended || ctx_done) return;
    std::optional<CountingUpdate>& slot = latest[kind == Event::kDelta];
    const bool first = !slot;
    slot = update;
    if (!first) return;
    lock.unlock();
    Hand({kind, 0, update});
  }

  void Run();

  const Reporter pr;
  base::Context ctx;

  std::mutex mu;  // guards everything below
  std::condition_variable task_cv;  // the task waits for events, ticks and the end
  std::condition_variable hand_cv;  // handers wait for their event to be taken
  std::deque<Event> inbox;
  uint64_t pushed = 0;
  uint64_t taken = 0;
  std::array<std::optional<CountingUpdate>, 2> latest;  // objects, deltas: the newest count handed
  bool update_tick = false;  // ticks are coalesced, as a ticker drops ticks nobody takes
  bool rate_tick = false;
  bool ctx_done = false;
  bool ended = false;
};

// The collecting task: the only owner of the counters and the rate meter,
// and the only sender on Receive.
void Collector::State::Run() {
  Clock& clock = *pr.clock;
  Throughput throughput;
  throughput.SetStart(clock.Now());
  uint64_t bytes_received = 0;
  uint64_t rate = 0;

  // The latest report of one kind and whether it still has to be sent.
  struct Kind {
    explicit Kind(UpdateType t) : type(t) {}
    UpdateType type;
    std::optional<CountingUpdate> last;
    bool done = false;
    bool seen = false;
  };
  Kind objects(UpdateType::ReceivingObjects);
  Kind deltas(UpdateType::ResolvingDeltas);

  auto send = [&](Kind& kind) {
    if (!kind.last || kind.done) return;
    Update u{kind.type, kind.last->Count, kind.last->Max, 0, 0};
    if (kind.type == UpdateType::ReceivingObjects) {
      u.BytesReceived = bytes_received;
      u.Rate = rate;
    }
    // Waits for the consumer, who takes updates until Receive is closed.
    (void)pr.Receive->Send(base::Context::Background(), u);
  };
  auto take = [&](Kind& kind, const CountingUpdate& update) {
    kind.last = update;
    if (kind.seen) return;
    kind.seen = true;
    send(kind);
    if (update.Count == update.Max) kind.done = true;
  };

  // Once its first count has been taken, a kind follows the newest count.
  auto catch_up = [&](Kind& kind, const std::optional<CountingUpdate>& newest) {
    if (kind.seen && newest) kind.last = newest;
  };

  auto on_done = ctx.OnDone([this] {
    std::lock_guard lock(mu);
    ctx_done = true;
    task_cv.notify_one();
    hand_cv.notify_all();
  });
  auto flag = [this](bool State::*which) {
    return [this, which] {
      std::lock_guard lock(mu);
      this->*which = true;
      task_cv.notify_one();
    };
  };
  auto update_ticker = clock.NewTicker(pr.UpdatePeriod, flag(&State::update_tick));
  auto rate_ticker = clock.NewTicker(pr.RatePeriod, flag(&State::rate_tick));

  for (;;) {
    std::unique_lock lock(mu);
    task_cv.wait(lock, [&] { return rate_tick || update_tick || !inbox.empty() || ctx_done; });
    if (rate_tick) {
      rate_tick = false;
      lock.unlock();
      rate = throughput.AdvanceTime(clock.Now());
    } else if (update_tick) {
      update_tick = false;
      const auto newest = latest;
      lock.unlock();
      catch_up(objects, newest[0]);
      catch_up(deltas, newest[1]);
      for (Kind* kind : {&objects, &deltas}) {
        if (!kind->last || kind->done) continue;
        send(*kind);
        if (kind->last->Count == kind->last->Max) kind->done = true;
      }
    } else if (!inbox.empty()) {
      Event e = inbox.front();
      inbox.pop_front();
      ++taken;
      hand_cv.notify_all();
      lock.unlock();
      switch (e.kind) {
        case Event::kBytes:
          bytes_received += e.bytes;
          throughput.AdvanceBytesRead(e.bytes);
          break;
        case Event::kObject:
          take(objects, e.update);
          break;
        case Event::kDelta:
          take(deltas, e.update);
          break;
      }
    } else {
      const auto newest = latest;
      lock.unlock();
      catch_up(objects, newest[0]);
      catch_up(deltas, newest[1]);
      rate = throughput.AdvanceTime(clock.Now());
      send(objects);
      send(deltas);
      break;
    }
  }
  update_ticker.reset();
  rate_ticker.reset();
  {
    std::lock_guard lock(mu);
    ended = true;
    hand_cv.notify_all();
  }
  pr.Receive->Close();
}

namespace {

class StreamCollector final : public Collector {
 public:
  StreamCollector(const Reporter& pr, base::Reader* stream) : Collector(pr, stream) {}
};

class SeekableCollector final : public Collector, public utils::ioutil::Seeker {
 public:
  SeekableCollector(const Reporter& pr, base::Reader* stream) : Collector(pr, stream) {}
  // Seeks are not counted.
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    return dynamic_cast<utils::ioutil::Seeker*>(stream_)->Seek(offset, whence);
  }
};

}  // namespace

Collector::Collector(const Reporter& pr, base::Reader* stream) : stream_(stream), state_(std::make_shared<State>(pr)) {}

Collector::~Collector() = default;

void Collector::Start(const base::Context& ctx) {
  state_->ctx = ctx;
  std::thread([state = state_] { state->Run(); }).detach();
}

base::Result<size_t> Collector::Read(std::span<std::byte> dst) {
  auto n = stream_->Read(dst);
  state_->Hand({State::Event::kBytes, n ? *n : 0, {}});
  return n;
}

void Collector::ReceiveObject(uint32_t count, uint32_t max) {
  state_->Count(State::Event::kObject, {UpdateType::ReceivingObjects, count, max});
}

void Collector::ResolveDelta(uint32_t count, uint32_t max) {
  state_->Count(State::Event::kDelta, {UpdateType::ResolvingDeltas, count, max});
}

bool Collector::IsSeekable() const { return dynamic_cast<utils::ioutil::Seeker*>(stream_) != nullptr; }

std::shared_ptr<Collector> Reporter::CreateCollector(base::Reader* stream) const { return NewCollector(*this, stream); }

std::shared_ptr<Collector> NewCollector(const Reporter& pr, base::Reader* stream) {
  if (dynamic_cast<utils::ioutil::Seeker*>(stream) != nullptr) {
    return std::make_shared<SeekableCollector>(pr, stream);
  }
  return std::make_shared<StreamCollector>(pr, stream);
}

}  // namespace gitengine::plumbing::progress
