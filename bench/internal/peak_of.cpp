// Runs a program and reports its peak resident memory, which the process
// that spawned it cannot learn: an executed program's peak starts from the
// peak of the process it was forked or spawned from, so a benchmark grown to
// tens of megabytes would see its own figure for every command it runs.
// This small program forks the command from itself, so the figure is the
// command's own (with the children it waited for); it also times the
// command from its fork to its end, so that its own start is not counted.
//   bench_peak_of FD PROGRAM [ARGS...]
// writes the peak in KiB (a long) and the seconds (a double) to the
// descriptor FD and exits with the program's status (128 and the signal
// when a signal ended it).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) return 125;
  const int fd = std::atoi(argv[1]);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fd);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) < 0) return 125;
  const struct {
    long peak;
    double seconds;
  } report{usage.ru_maxrss, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  if (write(fd, &report, sizeof report) != sizeof report) return 125;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
