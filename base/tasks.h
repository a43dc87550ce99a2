// How many tasks one piece of work runs side by side.
#pragma once

#include <algorithm>
#include <thread>

namespace base {

// Half the processors (all of them below four), leaving room for the rest
// of the program.
inline unsigned DefaultTasks() {
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  return n < 4 ? n : std::min(n / 2, 16u);
}

}  // namespace base
