/*
 * Turns one log message into its line of text: the timestamp is split into whole seconds and
 * milliseconds, broken down as UTC, and joined with the level word and the message.
 */
#include "VarnelSketchPlugin/logging/log_formatter.h"

#include <fmt/format.h>

#include <ctime>

namespace sketchplugin::logging {

std::string_view LevelWord(int flag) {
  switch (flag) {
    case static_cast<int>(LogFlag::kError): return "ERROR  ";
    case static_cast<int>(LogFlag::kWarning): return "WARNING";
    case static_cast<int>(LogFlag::kInfo): return "INFO   ";
    case static_cast<int>(LogFlag::kDebug): return "DEBUG  ";
    default: return "VERBOSE";
  }
}

std::string FormatLogMessage(const LogMessage& message) {
  using namespace std::chrono;
  auto since_epoch = message.timestamp.time_since_epoch();
  // Rounding down, not towards zero, keeps the milliseconds between 0 and 999 even before 1970.
  auto secs = floor<seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm utc{};
  gmtime_r(&t, &utc);
  // tm counts years from 1900 and months from 0, so March 2024 arrives as 124 and 2.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}  {}   {}", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis, LevelWord(message.flag),
                     message.text);
}

}  // namespace sketchplugin::logging
