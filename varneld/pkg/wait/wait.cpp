/*
 * Calls a condition on the caller's thread, sleeping between calls, until it holds or time runs
 * out.
 */
#include "varneld/pkg/wait/wait.h"

#include <thread>

namespace varneld::pkg::wait {

void PollImmediate(std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
                   const std::function<bool()>& condition) {
  if (condition()) return;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return;
    // Not shortened near the deadline, so the return may come later.
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace varneld::pkg::wait
