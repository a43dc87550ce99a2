// The system-log writer: one entry per call, the whole text public.
#pragma once

#include <memory>
#include <string_view>

namespace foundation::native {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(std::string_view text) = 0;
  virtual void LogDebug(std::string_view text) = 0;
  virtual void LogError(std::string_view text) = 0;
  virtual void LogInfo(std::string_view text) = 0;
};

// The writer over the system log (stateless, shared).
std::shared_ptr<Logger> DefaultLogger();

}  // namespace foundation::native
