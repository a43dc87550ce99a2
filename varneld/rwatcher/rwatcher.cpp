/*
 * Measures a process at intervals and logs how each value moves against its threshold. Start
 * attaches the log outputs and runs the loop on the calling thread; Round hands each measured
 * value to check, which compares it with the report kept in reports_. Stop takes mu_ while holding
 * stop_mu_, so code that holds mu_ must not take stop_mu_. The stop flags are never cleared, so a
 * stopped watcher does not run again.
 */
#include "varneld/rwatcher/rwatcher.h"

#include <malloc.h>

#include <fmt/format.h>

#include "foundation/desktop/config/paths.h"
#include "foundation/logger/buffered_file_logger.h"
#include "foundation/logger/logger.h"
#include "foundation/logger/native_logger.h"

namespace varneld::rwatcher {
namespace fs = std::filesystem;

uint64_t AllocatedMemory() {
  // Blocks served by mmap are not part of uordblks, so hblkhd is added to count large allocations.
  struct mallinfo2 info = mallinfo2();
  return static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd);
}

uint64_t LiveTasks() {
  uint64_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n < 1 ? 1 : n;
}

Settings DefaultSettings() {
  Settings s;
  s.Memory = AllocatedMemory;
  s.Tasks = LiveTasks;
  // Looked up when Start calls it, so a failure is reported there and not here.
  s.LogPath = [] { return foundation::desktop::config::LogFilePath(kLogFileName); };
  return s;
}

Watcher::Watcher(Settings settings)
    : settings_(std::move(settings)),
      logger_(std::make_shared<foundation::logger::DefaultManager>("[Varnel][resource watcher]", nullptr)) {}

Watcher::~Watcher() { Stop(); }

bool Watcher::IsWatching() const {
  std::shared_lock lock(mu_);
  return is_watching_;
}

void Watcher::Start() {
  if (IsWatching()) return;
  logger_->AddLogger(std::make_shared<foundation::logger::NativeLogger>());
  auto path = settings_.LogPath();
  if (!path) {
    foundation::logger::Default()->Errorf("Cannot get log file path: {}", path.error().Message());
  } else if (auto file = foundation::logger::NewBufferedFileLoggerWithSizeLimit(*path, kLogLimit); !file) {
    foundation::logger::Default()->Errorf("Cannot add the file logger: {}", file.error().Message());
  } else {
    {
      std::unique_lock lock(mu_);
      file_ = *file;
    }
    logger_->AddLogger(*file);
  }
  watch();
}

void Watcher::watch() {
  {
    std::unique_lock lock(mu_);
    // Start checked under an earlier lock, so two callers can both get here; the second leaves.
    if (is_watching_) return;
    is_watching_ = true;
  }
  std::unique_lock lock(stop_mu_);
  while (!stop_cv_.wait_for(lock, settings_.Interval, [this] { return stop_requested_; })) {
    // Released during the round so that Stop can set its flag while a measurement runs.
    lock.unlock();
    Round();
    lock.lock();
  }
  loop_ended_ = true;
  stop_cv_.notify_all();
}

void Watcher::Stop() {
  {
    std::unique_lock lock(stop_mu_);
    if (loop_ended_) return;
    // Also a loop that has yet to begin ends at once.
    stop_requested_ = true;
    stop_cv_.notify_all();
    // is_watching_ stays true once set, so false means that no loop has begun and the wait below
    // would not end.
    if (!IsWatching()) return;
    stop_cv_.wait(lock, [this] { return loop_ended_; });
  }
  (void)logger_->Close();
}

void Watcher::Round() {
  std::unique_lock lock(mu_);
  check(Metric::kMemory, settings_.Memory(), settings_.MemoryThreshold);
  check(Metric::kTasks, settings_.Tasks(), settings_.TaskThreshold);
  // One write a round, so a kill loses none of the rounds before it.
  if (file_) (void)file_->Flush();
}

void Watcher::check(Metric metric, uint64_t current, uint64_t threshold) {
  const std::string_view word = metric == Metric::kMemory ? "memory" : "threads";
  auto found = reports_.find(metric);
  if (current < threshold) {
    if (found == reports_.end()) return;
    logger_->Infof("{} consumption went down below the threshold. current: {}, threshold: {}", word, current,
                   threshold);
    reports_.erase(found);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  if (found == reports_.end()) {
    logger_->Infof("{} consumption reached threshold. current: {}, threshold: {}", word, current, threshold);
    reports_[metric] = Report{now, current};
    return;
  }
  const uint64_t previous = found->second.Amount;
  // The report is left as it is, so later rounds compare with the peak: after 1.5 GiB, 1.3 and
  // then 1.4 log drops of 13.3% and 6.7%.
  if (current < previous) {
    const double drop = static_cast<double>(previous - current) / static_cast<double>(previous) * 100;
    logger_->Infof("{} consumption went down {:2f}%, but still over the threshold. current: {}, max: {}, threshold: {}",
                   word, drop, current, previous, threshold);
    return;
  }
  // Rounded down to whole percent: 4 to 9 threads gives 5 * 100 / 4 = 125. With a threshold of 0
  // the previous amount can be 0, which must not be divided by.
  const uint64_t rise = previous == 0 ? 0 : (current - previous) * 100 / previous;
  logger_->Infof("{} consumption went up {}%. current: {}, previous: {}, threshold: {}", word, rise, current, previous,
                 threshold);
  found->second = Report{now, current};
}

namespace {
Watcher& Shared() {
  // Never destroyed: the service's shutdown stops it.
  static Watcher* watcher = new Watcher(DefaultSettings());
  return *watcher;
}
}  // namespace

void Start() { Shared().Start(); }
void Stop() { Shared().Stop(); }
bool IsWatching() { return Shared().IsWatching(); }

}  // namespace varneld::rwatcher
