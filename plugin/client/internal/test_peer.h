// Helpers of the plug-in messaging tests: a peer process run in the
// background and the log lines written meanwhile.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/logger/logger.h"
#include "foundation/native/app_manager.h"

namespace plugin::client::internal {

// "sh -c <command>" in a process group of its own, killed with the group
// when the object goes.
class ChildProcess {
 public:
  explicit ChildProcess(const std::string& command) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      signal(SIGPIPE, SIG_DFL);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~ChildProcess() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

// An application manager whose application is installed and, unless told
// otherwise, running; launching and quitting always succeed.
class StubApps final : public foundation::native::AppManager {
 public:
  explicit StubApps(bool running = true) : running_(running) {}
  void Hide(std::string_view) override {}
  std::map<std::string, std::string> Info(std::string_view) override { return {}; }
  bool IsInstalled(std::string_view) override { return true; }
  bool IsRunning(std::string_view, std::chrono::seconds) override { return running_; }
  bool Open(std::string_view, bool) override { return true; }
  bool OpenAndWait(std::string_view, bool, std::chrono::seconds) override { return true; }
  bool Quit(std::string_view) override { return true; }
  bool QuitAndWait(std::string_view, std::chrono::seconds) override { return true; }

 private:
  const bool running_;
};

// True once `path` exists; false after `timeout`.
inline bool WaitForFile(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Keeps every line logged through the process-wide logger while it lives.
class LogRecorder {
 public:
  LogRecorder() : sink_(std::make_shared<Sink>()) { foundation::logger::Default()->AddLogger(sink_); }
  ~LogRecorder() { foundation::logger::Default()->RemoveLogger(sink_->Name()); }
  std::string Text() const {
    std::lock_guard lock(sink_->mu);
    return sink_->text;
  }

 private:
  struct Sink : foundation::logger::Logger {
    base::Error Close() override { return {}; }
    void Debug(std::string_view t) override { Add(t); }
    void Error(std::string_view t) override { Add(t); }
    void Info(std::string_view t) override { Add(t); }
    void Log(std::string_view t) override { Add(t); }
    std::string Name() const override { return "test-recorder"; }
    void Add(std::string_view t) {
      std::lock_guard lock(mu);
      text += t;
    }
    mutable std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace plugin::client::internal
