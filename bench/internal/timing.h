// For benchmark programs: best-of timing.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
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
  // Processor time (user and system) of the child and the programs it
  // waited for: on a loaded machine far steadier than the wall time.
  double cpu_seconds = 0;
  double user_seconds = 0;  // the user part of cpu_seconds
  // A figure the child measured of its own work (MeasureReportingChild).
  int64_t figure = 0;
};

inline double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

inline double ProcessorSeconds(const rusage& usage) { return Seconds(usage.ru_utime) + Seconds(usage.ru_stime); }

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
  return {seconds, usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0, ProcessorSeconds(usage),
          Seconds(usage.ru_utime)};
}

// Like MeasureChild, for a child that first prepares its input untimed:
// `child` sets the seconds of its real work and a figure of its own that it
// measured, both sent back through a pipe; its return value is the exit
// status. The peak memory covers the preparation.
inline ChildRun MeasureReportingChild(const std::function<int(double& seconds, int64_t& figure)>& child) {
  struct Report {
    double seconds = 0;
    int64_t figure = 0;
  };
  int fds[2];
  if (pipe(fds) != 0) return {0, 0, false};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Report report;
    const int status = child(report.seconds, report.figure);
    if (write(fds[1], &report, sizeof report) != sizeof report) _exit(1);
    _exit(status);
  }
  close(fds[1]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Report report;
  const bool sent = read(fds[0], &report, sizeof report) == sizeof report;
  close(fds[0]);
  return {report.seconds,          usage.ru_maxrss,         sent && WIFEXITED(status) && WEXITSTATUS(status) == 0,
          ProcessorSeconds(usage), Seconds(usage.ru_utime), report.figure};
}

// MeasureReportingChild for a child that measures only its time.
inline ChildRun MeasureTimedChild(const std::function<int(double& seconds)>& child) {
  return MeasureReportingChild([&](double& seconds, int64_t&) { return child(seconds); });
}

// A memory figure of a process's status ("VmHWM:", "VmRSS:"; this
// process's by default), in KiB.
inline long StatusKiB(const std::string& key, const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

// A process's peak resident memory so far (this process's by default), in KiB.
inline long PeakKiB(const std::string& pid = "self") { return StatusKiB("VmHWM:", pid); }

// A shell command as a measured child: its wall and processor time, and its
// own peak memory, as the small program that runs it measures them (a
// command spawned from here would start from this process's peak).
inline ChildRun ShellRun(const std::string& command) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {0, 0, false};
  // Only the program that reports is given the writing end; it closes it
  // before it runs the command, whose children may outlive it.
  const int reporting = fcntl(fds[1], F_DUPFD, 3);
  close(fds[1]);
  const std::string fd = std::to_string(reporting);
  const char* argv[] = {VARNEL_BENCH_PEAK_OF, fd.c_str(), "/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, VARNEL_BENCH_PEAK_OF, nullptr, nullptr, const_cast<char**>(argv), environ);
  close(reporting);
  int status = 0;
  rusage usage{};
  if (spawned == 0) wait4(pid, &status, 0, &usage);
  struct {
    long peak;
    double seconds;
  } report{};
  const bool reported = spawned == 0 && read(fds[0], &report, sizeof report) == sizeof report;
  close(fds[0]);
  return {report.seconds, report.peak, reported && WIFEXITED(status) && WEXITSTATUS(status) == 0,
          ProcessorSeconds(usage), Seconds(usage.ru_utime)};
}

// The best time of `runs` runs of a shell command and the highest peak.
inline ChildRun BestShellRun(int runs, const std::string& command) {
  ChildRun best{1e9, 0, true};
  for (int i = 0; i < runs; ++i) {
    ChildRun r = ShellRun(command);
    best.ok = best.ok && r.ok;
    if (r.seconds < best.seconds) best.seconds = r.seconds;
    if (r.peak_kib > best.peak_kib) best.peak_kib = r.peak_kib;
  }
  return best;
}

// Prints both runs and our ratios against the reference's.
inline void ReportRatio(const char* what, const char* reference, const ChildRun& ours, const ChildRun& theirs) {
  std::printf("%s: %.3f s, peak %ld KiB\n", what, ours.seconds, ours.peak_kib);
  std::printf("%s: %.3f s, peak %ld KiB\n", reference, theirs.seconds, theirs.peak_kib);
  std::printf("ratio: %.2fx the reference's time, %.2fx its peak memory\n", ours.seconds / theirs.seconds,
              static_cast<double>(ours.peak_kib) / theirs.peak_kib);
}

// The best time and the highest peak of several runs of one side.
struct BestOfRuns {
  ChildRun run{1e9, 0, true};
  void Add(const ChildRun& r) {
    run.seconds = std::min(run.seconds, r.seconds);
    run.peak_kib = std::max(run.peak_kib, r.peak_kib);
    run.ok = run.ok && r.ok;
  }
};

}  // namespace bench
