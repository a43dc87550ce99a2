/*
 * Keeps the log files of one folder in a numbered series. The constructor settles on the folder,
 * and from then on each operation reads that folder afresh, as nothing else is remembered between
 * calls. A roll-over lists the files, moves them up by one number, creates an empty current file,
 * then lists again to delete the surplus. No lock is taken here: RollingFileSink calls in while
 * holding its own sink mutex, and other callers must likewise keep roll-overs from overlapping.
 */
#include "VarnelSketchPlugin/logging/log_file_manager.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>

#include "base/file.h"
#include "base/fs.h"
#include "foundation/desktop/config/paths.h"
#include "platform/syslog/syslog.h"

namespace sketchplugin::logging {

namespace fs = std::filesystem;

namespace {

std::string NumberedName(int64_t number) {
  return std::string(kLogFilePrefix) + std::to_string(number) + std::string(kLogFileSuffix);
}

// The folder carries the process name as the kernel reports it; the preset name stays when
// /proc/self/comm cannot be opened.
fs::path FallbackDirectory() {
  const char* home = std::getenv("HOME");
  std::string process = "sketchhost";
  if (std::ifstream comm("/proc/self/comm"); comm) std::getline(comm, process);
  return fs::path(home ? home : "/tmp") / "Library" / "Logs" / process;
}

// rename(2) that fails with EEXIST instead of replacing the target.
base::Error RenameNoReplace(const fs::path& from, const fs::path& to) {
  // The flag makes the check and the move one step in the kernel, so no file can appear at the
  // target in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return base::ErrnoError("rename " + from.string() + " to " + to.string(), errno);
}

}  // namespace

LogFileManager::LogFileManager() {
  auto dir = VarnelLogsDirectory();
  directory_ = dir ? *dir : FallbackDirectory();
  if (!dir) (void)base::MkdirAll(directory_, 0755);
}

std::optional<fs::path> LogFileManager::VarnelLogsDirectory() {
  auto app_data = foundation::desktop::config::AppDataPath();
  if (!app_data) return std::nullopt;
  auto dir = *app_data / "Varnel" / "logs";
  // An Error converts to true when it holds a failure, so this branch is the failing case.
  if (auto err = base::MkdirAll(dir, 0755)) {
    platform::syslog::LogError("[Varnel][Error] failed to create logs directory: " + err.Message());
    return std::nullopt;
  }
  return dir;
}

std::string LogFileManager::NewLogFileName() const {
  return std::string(kLogFilePrefix) + std::string(kLogFileSuffix);
}

bool LogFileManager::IsLogFile(std::string_view file_name) const {
  return file_name.starts_with(kLogFilePrefix) && file_name.ends_with(kLogFileSuffix) &&
         file_name.size() >= kLogFilePrefix.size() + kLogFileSuffix.size();
}

// The length check keeps the unsigned subtraction from wrapping. "sketch-plugin12.log" has 19
// characters, less 13 and 4 leaves the two digits "12". Without leading digits from_chars leaves
// the 0 in place.
int64_t LogFileManager::LogFileNumber(std::string_view file_name) {
  if (file_name.size() < kLogFilePrefix.size() + kLogFileSuffix.size()) return 0;
  auto digits = file_name.substr(kLogFilePrefix.size(),
                                 file_name.size() - kLogFilePrefix.size() - kLogFileSuffix.size());
  int64_t number = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), number);
  return number;
}

std::vector<LogFileInfo> LogFileManager::SortedLogFileInfos() const {
  std::vector<LogFileInfo> infos;
  std::error_code ec;
  // A folder that cannot be read gives an empty list instead of an exception.
  for (const auto& entry : fs::directory_iterator(directory_, ec)) {
    auto name = entry.path().filename().string();
    if (!IsLogFile(name) || !entry.is_regular_file(ec)) continue;
    auto size = entry.file_size(ec);
    infos.push_back({name, entry.path(), ec ? 0 : static_cast<int64_t>(size)});
  }
  // '.' sorts before the digits, so the current file comes first in this order.
  std::ranges::sort(infos, {}, &LogFileInfo::name);
  return infos;
}

base::Result<fs::path> LogFileManager::CreateNewLogFile() {
  auto infos = SortedLogFileInfos();
  // Highest number first, so that every target has been moved on before it
  // is used. (Plain name order would put sketch-plugin10.log before
  // sketch-plugin9.log and move 9 onto 10.)
  std::ranges::stable_sort(infos, std::greater<>(), [](const auto& info) { return LogFileNumber(info.name); });
  // With the current file, 1 and 2 present, 2 becomes 3, 1 becomes 2 and the current file becomes
  // 1.
  for (const auto& info : infos) {
    auto target = directory_ / NumberedName(LogFileNumber(info.name) + 1);
    if (auto err = RenameNoReplace(info.path, target)) {
      platform::syslog::LogError("[Varnel] failed to move log file: " + err.Message());
      return std::unexpected(err);
    }
  }
  auto path = directory_ / NewLogFileName();
  // O_EXCL refuses a file that someone else has created under this name since the renames. The
  // descriptor is closed again at once; the caller opens the returned path itself.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    auto err = base::ErrnoError("create " + path.string(), errno);
    platform::syslog::LogError("[Varnel] failed to create log file: " + err.Message());
    return std::unexpected(err);
  }
  ::close(fd);
  // The first list holds the names from before the renames, so the folder is read again. Index 3
  // onwards goes, which never includes the current file.
  auto kept = SortedLogFileInfos();
  for (size_t i = kMaximumNumberOfLogFiles; i < kept.size(); ++i) {
    std::error_code ec;
    fs::remove(kept[i].path, ec);
  }
  return path;
}

}  // namespace sketchplugin::logging
