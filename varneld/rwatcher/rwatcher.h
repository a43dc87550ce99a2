// The resource watcher: once a round (a minute) it checks the service's
// allocated memory and its number of threads against their thresholds and
// writes a line to a log of its own ("varneld-resource.log", 1 MiB, and the
// system log) when a value reaches its threshold, rises further, eases off
// above it or falls back below it. The log reaches its file after every
// round, so the rounds before the service is killed are on disk.
//
// The service starts the package-level watcher on a thread of its own once
// it listens (Start blocks until Stop) and stops it on shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/error.h"

namespace foundation::logger {
class BufferedFileLogger;
class DefaultManager;
}  // namespace foundation::logger

namespace varneld::rwatcher {

enum class Metric { kMemory = 0, kTasks = 1 };

// The last report of a metric over its threshold.
struct Report {
  std::chrono::system_clock::time_point Time;
  uint64_t Amount = 0;
};

inline constexpr std::string_view kLogFileName = "varneld-resource.log";
inline constexpr int64_t kLogLimit = 1 << 20;

struct Settings {
  std::chrono::nanoseconds Interval = std::chrono::seconds(60);
  uint64_t MemoryThreshold = uint64_t{1} << 30;
  uint64_t TaskThreshold = 100000;
  // The values a round checks.
  std::function<uint64_t()> Memory;
  std::function<uint64_t()> Tasks;
  // Where the log file goes; the product's log folder by default.
  std::function<base::Result<std::filesystem::path>()> LogPath;
};
// The service's settings: the measurements below and the log folder's
// "varneld-resource.log".
Settings DefaultSettings();

// The bytes that the process's allocator has handed out and not taken back
// (mallinfo2's in-use bytes, arena and mapped).
uint64_t AllocatedMemory();
// The process's threads (the entries of /proc/self/task), at least 1.
uint64_t LiveTasks();

class Watcher {
 public:
  explicit Watcher(Settings settings);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Attaches the system log and the log file, then checks every interval
  // until Stop. Returns at once when already watching.
  void Start();
  // Ends the watch loop, waiting until it has ended, then closes the
  // watcher's logs. Does nothing when not watching.
  void Stop();
  bool IsWatching() const;

  // One check of both metrics, then the log file is written.
  void Round();

 private:
  void watch();
  void check(Metric metric, uint64_t current, uint64_t threshold);

  const Settings settings_;
  const std::shared_ptr<foundation::logger::DefaultManager> logger_;
  std::shared_ptr<foundation::logger::BufferedFileLogger> file_;  // set by Start, before the loop

  mutable std::shared_mutex mu_;  // guards is_watching_ and reports_, held across each round
  bool is_watching_ = false;
  std::map<Metric, Report> reports_;

  std::mutex stop_mu_;  // guards the two flags below
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;
  bool loop_ended_ = false;
};

// The service's watcher.
void Start();
void Stop();
bool IsWatching();

}  // namespace varneld::rwatcher
