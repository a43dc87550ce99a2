// Where the plug-in's log files lie, how they are named and how they roll
// over: sketch-plugin.log is the current file, sketch-plugin1.log the newest
// older one, then sketch-plugin2.log; at most three remain.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sketchplugin::logging {

inline constexpr std::string_view kLogFilePrefix = "sketch-plugin";
inline constexpr std::string_view kLogFileSuffix = ".log";
inline constexpr int64_t kMaximumFileSize = 1048576;
inline constexpr size_t kMaximumNumberOfLogFiles = 3;

struct LogFileInfo {
  std::string name;
  std::filesystem::path path;
  int64_t size;
};

class LogFileManager {
 public:
  // The manager of the plug-in's logs folder; when that cannot be had, of
  // the logging's fallback folder, Logs/<process name> in the user's library.
  LogFileManager();

  // $HOME/Library/Application Support/Varnel/logs, created with its parents;
  // none when it cannot be (the failure goes to the system log).
  static std::optional<std::filesystem::path> VarnelLogsDirectory();

  const std::filesystem::path& LogsDirectory() const { return directory_; }
  std::string NewLogFileName() const;
  bool IsLogFile(std::string_view file_name) const;
  // The number between the prefix and ".log"; 0 when there is none.
  static int64_t LogFileNumber(std::string_view file_name);
  // The log files of the folder, by name in plain ascending order.
  std::vector<LogFileInfo> SortedLogFileInfos() const;

  // Rolls the files over (each to the next number, the highest first) and
  // creates the new, empty current file; its path. A rename never replaces
  // a file: when a name is still taken the roll-over stops there with an
  // error and nothing further is moved or created. Files past the maximum
  // number are deleted afterwards.
  [[nodiscard]] base::Result<std::filesystem::path> CreateNewLogFile();

 private:
  std::filesystem::path directory_;
};

}  // namespace sketchplugin::logging
