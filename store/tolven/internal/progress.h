// The progress of clone, fetch and push: the parser of the server's
// side-band text, the collector that blends the phases of a transfer into one
// percentage for the caller's callback at a fixed pace, and the watcher that
// ends a transfer whose remote has gone silent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "gitengine/plumbing/progress/progress.h"
#include "store/storeapi/storeapi.h"
#include "store/tolven/tolven.h"

namespace store::tolven::internal {

// The phase that reported last.
enum SourceType : int {
  SourceUnknown = 0,
  SourceNegotiatingWithServer = 5,
  SourceSidebandEnumerating = 6,
  SourceSidebandCounting = 7,
  SourceSidebandCompressing = 8,
  SourceReceivingObjects = 9,
  SourceResolvingDeltas = 10,
};

// "NEGOTIATING_WITH_SERVER" ... "RESOLVING_DELTAS"; "UNKNOWN" for any other value.
std::string_view SourceTypeString(int source);

// Blends the phases into one percentage and calls the caller's callback from
// its ticker, never from the reporting tasks. Safe from several tasks.
class ProgressCollector {
 public:
  explicit ProgressCollector(storeapi::FetchProgressCallback callback) : callback_(std::move(callback)) {}
  ~ProgressCollector() { Stop(); }

  // Calls NotifyLastSource on every tick of `clock` (the system clock when null).
  void Start(const std::shared_ptr<gitengine::plumbing::progress::Clock>& clock, std::chrono::nanoseconds period);
  // Stops the ticker, waits for a tick that is running and notifies once
  // more; no callback follows. Later calls do nothing.
  void Stop();

  // Records the fraction current/total of `source` (0 when total is 0).
  // Never calls the caller.
  void Add(int source, uint32_t current, uint32_t total, uint64_t bytes_received, uint64_t rate);
  void NotifyLastSource();

  float Overall() const;
  bool Downloading() const;

 private:
  void Notify(int source);

  mutable std::shared_mutex rwm_;  // guards the fields up to downloading_
  int last_source_ = SourceNegotiatingWithServer;
  float overall_ = 0;
  float sideband_enumerating_ = 0, sideband_counting_ = 0, sideband_compressing_ = 0;
  float receiving_objects_ = 0, resolving_deltas_ = 0;
  uint64_t rate_ = 0, bytes_received_ = 0;
  bool downloading_ = false;

  std::mutex notify_mu_;  // guards callback_ and stopped_; held while the caller is called
  storeapi::FetchProgressCallback callback_;  // cleared after a notification of exactly 100
  bool stopped_ = false;
  std::unique_ptr<gitengine::plumbing::progress::Ticker> ticker_;
};

// One side-band phase of clone and fetch.
struct ProgressItem {
  int phase;
  uint32_t current = 0;
  uint32_t total = 0;
  bool done = false;

  // From decimal texts; a number beyond 64 bits leaves the item as it was,
  // one beyond 32 bits counts as the largest 32-bit count.
  void Update(std::string_view current_text, std::string_view total_text, std::string_view done_text);
};

// The side-band sink of clone and fetch: reports the phase that was current
// before each chunk to `progress`.
class FetchSidebandProgress : public base::Writer {
 public:
  using Callback = std::function<void(int phase, uint32_t current, uint32_t total)>;
  // `on_text`, when set, hears of every chunk, whatever it holds.
  // Compiles the phases' patterns, if no sink has yet: before the first
  // chunk arrives, so that the side-band reader never waits for them.
  explicit FetchSidebandProgress(Callback progress, std::function<void()> on_text = nullptr);

  base::Result<size_t> Write(std::span<const std::byte> src) override;

  const ProgressItem& Enumerating() const { return enumerating_; }
  const ProgressItem& Counting() const { return counting_; }
  const ProgressItem& Compressing() const { return compressing_; }

 private:
  Callback progress_;
  std::function<void()> on_text_;
  ProgressItem enumerating_{SourceSidebandEnumerating};
  ProgressItem counting_{SourceSidebandCounting};
  ProgressItem compressing_{SourceSidebandCompressing};
  ProgressItem* current_ = &enumerating_;  // null once all three are done
};

// The side-band sink of push: the server's delta resolution as a fraction.
class PushSidebandProgress : public base::Writer {
 public:
  explicit PushSidebandProgress(storeapi::PushProgressCallback progress);  // compiles the patterns, as above
  base::Result<size_t> Write(std::span<const std::byte> src) override;

 private:
  storeapi::PushProgressCallback progress_;
};

// Ends a transfer (through `expire`) when it is not re-armed for `timeout`.
class HangWatcher {
 public:
  HangWatcher(std::chrono::nanoseconds timeout, std::function<void()> expire);
  ~HangWatcher() { Stop(); }

  void Rearm();
  void Stop();
  bool Fired() const { return fired_; }

 private:
  const std::chrono::nanoseconds timeout_;
  std::mutex mu_;  // guards deadline_ and stopped_
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point deadline_;
  bool stopped_ = false;
  std::atomic<bool> fired_ = false;
  std::thread thread_;
};

// The progress machinery of one clone or fetch: the engine's reporter and its
// consumer, the side-band sink, the hang watcher and the collector. The
// transfer runs under Context(), which the hang watcher ends.
class FetchProgress {
 public:
  FetchProgress(const base::Context& ctx, std::chrono::nanoseconds hang_timeout,
                storeapi::FetchProgressCallback on_progress, const Settings& settings);
  ~FetchProgress() { Stop(); }

  const base::Context& Context() const { return transfer_.first; }
  const gitengine::plumbing::progress::Reporter* Reporter() const { return &reporter_; }
  base::Writer* Sideband() { return &sideband_; }
  // Ends every task; no callback follows. Later calls do nothing.
  void Stop();
  // Whether the hang watcher ended the transfer.
  bool HungUp() const { return watcher_.Fired(); }
  // `err` as the transfer's failure: the time-out when the watcher ended it.
  base::Error Classify(base::Error err) const;

 private:
  class TrackingClock;
  void Consume();

  std::pair<base::Context, base::CancelFunc> transfer_;  // made first: the watcher ends it
  std::shared_ptr<TrackingClock> reporter_clock_;
  gitengine::plumbing::progress::Reporter reporter_;
  ProgressCollector collector_;
  HangWatcher watcher_;
  FetchSidebandProgress sideband_;
  std::thread consumer_;
  bool stopped_ = false;
};

}  // namespace store::tolven::internal
