// For benchmark programs: best-of timing.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace bench {

// The best of `runs` timings, in seconds, against the noise of a shared machine.
template <class Fn>
double BestSeconds(int runs, Fn&& fn) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

struct ChildRun {
  double seconds;
  long peak_kib;  // of the child and the programs it waited for
  bool ok;        // exited with status 0
};

// Runs `child` in a forked process, so that its wall time and peak memory
// are its own; its return value is the exit status.
inline ChildRun MeasureChild(const std::function<int()>& child) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(child());
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {seconds, usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Like MeasureChild, for a child that first prepares its input untimed:
// `child` sets the seconds of its real work, sent back through a pipe; its
// return value is the exit status. The peak memory covers the preparation.
inline ChildRun MeasureTimedChild(const std::function<int(double& seconds)>& child) {
  int fds[2];
  if (pipe(fds) != 0) return {0, 0, false};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    double seconds = 0;
    const int status = child(seconds);
    if (write(fds[1], &seconds, sizeof seconds) != sizeof seconds) _exit(1);
    _exit(status);
  }
  close(fds[1]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double seconds = 0;
  const bool sent = read(fds[0], &seconds, sizeof seconds) == sizeof seconds;
  close(fds[0]);
  return {seconds, usage.ru_maxrss, sent && WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// The process's peak resident memory so far, in KiB.
inline long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace bench
