// The line layout of the plug-in's log files: UTC time to the millisecond,
// two spaces, a seven-character level word, three spaces, the message.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace sketchplugin::logging {

// The levels of a message, as flags.
enum class LogFlag { kError = 1, kWarning = 2, kInfo = 4, kDebug = 8, kVerbose = 16 };

struct LogMessage {
  int flag;  // a LogFlag value; any other value is written as verbose
  std::chrono::system_clock::time_point timestamp;
  std::string_view text;
};

// "ERROR  ", "WARNING", "INFO   ", "DEBUG  ", else "VERBOSE".
std::string_view LevelWord(int flag);

// The line without its line feed.
std::string FormatLogMessage(const LogMessage& message);

}  // namespace sketchplugin::logging
