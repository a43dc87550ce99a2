// Polling until a condition holds.
#pragma once

#include <chrono>
#include <functional>

namespace varneld::pkg::wait {

// Calls `condition` at once and returns if it holds; otherwise calls it again
// every `interval` until it holds or `timeout` has passed since the start.
// The caller checks for itself whether the condition held.
void PollImmediate(std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
                   const std::function<bool()>& condition);

}  // namespace varneld::pkg::wait
