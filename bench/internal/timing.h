// For benchmark programs: best-of timing.
#pragma once

#include <algorithm>
#include <chrono>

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

}  // namespace bench
