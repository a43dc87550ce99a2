// The progress of receiving a pack: a Collector wraps the incoming stream,
// counts its bytes, takes the parser's object and delta counts, meters the
// byte rate and sends periodic Updates to a Reporter's queue.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/io.h"

namespace gitengine::plumbing::progress {

// What an update counts.
enum class UpdateType : intptr_t {
  ReceivingObjects = 4,  // pack objects read, out of the pack's announced total
  ResolvingDeltas = 5,   // deltas resolved, out of the deltas found
};

struct CountingUpdate {
  UpdateType Type;
  uint32_t Count;  // items done
  uint32_t Max;    // items in all
};

struct Update {
  UpdateType Type;
  uint32_t Count;
  uint32_t Max;
  uint64_t BytesReceived;  // receiving-objects updates only
  uint64_t Rate;           // bytes per tick (about 1/1024 s); receiving-objects updates only

  // Count × 100 / Max; 100 when Max is 0 (nothing to do).
  float Percentage() const;
  std::string BytesReceivedIEC() const;
  // The rate per second: "%s/s".
  std::string RateIEC() const;
  // "Receiving objects:  33% (   1/3   ), 1000.00 bytes | 4.00 KiB/s".
  std::string String() const;

  friend bool operator==(const Update&, const Update&) = default;
};

// value >> shift with two decimals, rounded as the text forms need; any
// shift but 10, 20 and 30 gives the value itself.
float ToIEC(uint64_t value, unsigned shift);
// "%.2f %s" in bytes, KiB, MiB or GiB.
std::string ToIECString(uint64_t value);

// Time and periodic ticks; tests inject their own.
class Ticker {
 public:
  virtual ~Ticker() = default;  // destroying stops it
};
class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since the Unix epoch.
  virtual int64_t Now() = 0;
  // Calls `tick` every `period`, from another thread, until the ticker is
  // destroyed. `tick` must not block.
  virtual std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period, std::function<void()> tick) = 0;
};
// The system's clock, shared by every reporter that is given no other.
std::shared_ptr<Clock> SystemClock();

// The rate meter: the byte rate over a sliding window of the last samples,
// with one multiplication and shift per sample instead of a division of
// durations. Owned by one task.
class Throughput {
 public:
  static constexpr size_t kWindow = 8;

  void AdvanceBytesRead(uint64_t n);
  // Takes a sample at `now` (nanoseconds since the epoch) and returns the
  // rate in bytes per tick; 0 over a zero interval. A clock that went back
  // counts as no time.
  uint64_t AdvanceTime(int64_t now);
  // The reference time of the first sample.
  void SetStart(int64_t now) { previous_time_ = now; }

 private:
  uint64_t total_ = 0;
  uint64_t previous_total_ = 0;
  int64_t previous_time_ = 0;
  uint64_t window_bytes_ = 0;
  uint64_t window_ticks_ = 0;
  std::array<uint64_t, kWindow> bytes_{};
  std::array<uint64_t, kWindow> ticks_{};
  size_t index_ = 0;
};

Throughput NewThroughput();

class Collector;

// The consumer's side: updates arrive on Receive, which is unbuffered (each
// send waits for the consumer) and closed when the collector ends. The
// consumer must keep taking updates until then.
struct Reporter {
  std::shared_ptr<base::Channel<Update>> Receive;
  std::chrono::nanoseconds UpdatePeriod;  // how often pending counts are sent
  std::chrono::nanoseconds RatePeriod;    // how often the rate is metered
  std::shared_ptr<Clock> clock;           // SystemClock() unless a test injects one

  // A collector around `stream` (not owned; it must outlive the collector's reads).
  std::shared_ptr<Collector> CreateCollector(base::Reader* stream) const;
};

Reporter NewReporter(std::chrono::nanoseconds update_period, std::chrono::nanoseconds rate_period,
                     std::shared_ptr<Clock> clock = nullptr);

// Serves one transfer: Start once, before the stream is read; end the
// context after the last Read, ReceiveObject and ResolveDelta. A Read and the
// first count of each kind wait until the collecting task has taken them;
// later counts only replace the kind's newest count, which the periodic
// updates and the end send. All return at once once the context has ended.
// A collector is a seekable stream (utils::ioutil::Seeker) exactly when the
// wrapped stream is.
class Collector : public base::Reader {
 public:
  ~Collector() override;

  // Starts the collecting task and returns at once.
  void Start(const base::Context& ctx);
  // Reads from the wrapped stream, then hands the count to the task; the
  // wrapped stream's result is returned unchanged.
  base::Result<size_t> Read(std::span<std::byte> dst) override;
  // Objects seen so far out of the objects announced.
  void ReceiveObject(uint32_t count, uint32_t max);
  // Deltas resolved out of the deltas found.
  void ResolveDelta(uint32_t count, uint32_t max);
  bool IsSeekable() const;

  struct State;

 protected:
  Collector(const Reporter& pr, base::Reader* stream);
  base::Reader* stream_;

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<Collector> NewCollector(const Reporter& pr, base::Reader* stream);

}  // namespace gitengine::plumbing::progress
