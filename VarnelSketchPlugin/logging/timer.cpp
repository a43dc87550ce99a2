/*
 * Takes the time when a timer is made and, at each stop, logs the seconds passed since then
 * through the shared logger, without changing the timer.
 */
#include "VarnelSketchPlugin/logging/timer.h"

#include <spdlog/spdlog.h>

#include "VarnelSketchPlugin/logging/file_logging.h"

namespace sketchplugin::logging {

Timer Timer::StartTimer(std::string name) { return Timer(std::move(name)); }

Timer::Timer(std::string name) : name_(std::move(name)), start_(std::chrono::system_clock::now()) {}

void Timer::StopTimer() const {
  std::chrono::duration<double> elapsed = std::chrono::system_clock::now() - start_;
  Logger()->info("[TIMER] {} = {:.6f}", name_, elapsed.count());
}

}  // namespace sketchplugin::logging
