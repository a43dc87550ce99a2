// The varneld program: its command tree (start, stop), start-up with the
// takeover of older, dead or silent instances, detaching, the serving life
// and the end of every invocation.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "varneld/config/config.h"
#include "varneld/fwatcher/fwatcher.h"

namespace varneld::cmd {

// What the build fixes, and the waits that tests shorten.
struct Settings {
  std::string Version;
  std::string CrashReportEnvironment;  // "DEV" sends no crash reports
  std::string CrashReportEndpoint;
  std::chrono::milliseconds WatchdogInterval{60000};
  std::chrono::milliseconds PingTimeout{20000};        // the running instance's answer to a connection
  std::chrono::milliseconds PingAnswerTimeout{60000};  // then its answer to the health check
  std::chrono::milliseconds StopTimeout{1000};   // an old version's release of the port
  std::chrono::milliseconds RecordWait{5000};    // the detached copy's record
  fwatcher::Settings Watcher;                     // how long removals of watched files count
};

// The build's settings; VARNELD_TEST_VERSION and VARNELD_TEST_<WAIT>_MS
// (WATCHDOG, PING, STOP, RECORD) replace the version text and the waits;
// VARNELD_TEST_WATCHER_MS both the file watcher's memory of removals and
// its clean-up period.
Settings BuildSettings();

// Runs the program with its arguments and ends the process.
[[noreturn]] void Main(const std::vector<std::string>& args, const Settings& settings);

// Shutdown signals: blocked in every thread from the start (call before any
// thread exists) and taken by one task. Until a serving instance registers
// its handler, such a signal ends the process as it would by default.
void BlockShutdownSignals();
void StartSignalTask();
void OnShutdownSignal(std::function<void()> handler);

// Flushes the output, closes the logging manager and ends the process.
[[noreturn]] void Exit(int status);

// --- start-up and serving, exposed for the tests ---

struct StartParams {
  std::string env;
  bool detach = false;
  bool noLock = false;
  int64_t port = 60485;
  std::string userID, userName, userEmail, userToken, remoteURL, dqnURL, apiURL, storePath;
};

// The start-up lock "varneld.lock" of the application-data folder, held
// until Release or the process's end.
class Lock {
 public:
  static base::Result<Lock> Acquire(const std::filesystem::path& dir);
  Lock(Lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Lock& operator=(Lock&&) = delete;
  ~Lock();
  [[nodiscard]] base::Error Release();

 private:
  explicit Lock(int fd) : fd_(fd) {}
  int fd_;
};

// True when signal 0 reaches `pid` and that process runs a program named
// varneld as this user; anything else is no instance of the service.
bool IsVarneldOfUser(pid_t pid);

// The first port from `first` on (100 tried) where host:port is free.
base::Result<int64_t> GetFreePort(const std::string& host, int64_t first);

// The arguments of the detached copy: the own ones without the program, every
// "-d", "--detach" and "--no-lock" left out, the token's value emptied (it
// travels in the environment) and "--no-lock" appended.
std::vector<std::string> DetachedArgs(const std::vector<std::string>& args);

base::Error Start(StartParams params, const std::vector<std::string>& args, const Settings& settings);
base::Error Stop(const std::string& env, const Settings& settings);

}  // namespace varneld::cmd
