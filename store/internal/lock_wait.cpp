/*
 * Polls a lock file's path with stat until it is absent or the time is up.
 */
#include "store/internal/lock_wait.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace store::internal {

void WaitForLock(const std::string& lock_path) {
  using namespace std::chrono_literals;
  // The steady clock keeps the limit independent of system time changes.
  auto deadline = std::chrono::steady_clock::now() + 250ms;
  for (;;) {
    struct stat st;
    if (stat(lock_path.c_str(), &st) != 0 && errno == ENOENT) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace store::internal
