// A stopwatch that logs how long a step took.
#pragma once

#include <chrono>
#include <string>

namespace sketchplugin::logging {

class Timer {
 public:
  static Timer StartTimer(std::string name);
  explicit Timer(std::string name);

  // Logs "[TIMER] <name> = <seconds>" at information level; the timer keeps
  // running from the same start.
  void StopTimer() const;

  const std::string& name() const { return name_; }
  std::chrono::system_clock::time_point start() const { return start_; }

 private:
  std::string name_;
  std::chrono::system_clock::time_point start_;
};

}  // namespace sketchplugin::logging
