// A sink that appends to a size-limited log file with one backup.
//
// Before each write the sink checks the bytes counted for the open file
// against the limit; at or over it, the file is moved aside to its backup name
// ("cli.log" to "cli1.log", replacing an older backup) and opened anew. So the
// write that crosses the limit still goes into the old file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "foundation/logger/logger.h"

namespace foundation::logger {

inline const base::Error ErrNoFileToWriteTo = base::Error::New("no file to write to");

class FileLogger final : public Logger {
 public:
  FileLogger(std::string file_path, int64_t limit, base::File out_file, int64_t current_size);

  [[nodiscard]] base::Error Close() override;
  void Debug(std::string_view text) override;
  void Error(std::string_view text) override;
  void Info(std::string_view text) override;
  void Log(std::string_view text) override;
  std::string Name() const override { return file_path_; }

  // Appends one line's bytes in one write call, moving the file aside first
  // when it is at its limit. A failed reopening leaves the sink without a
  // file: it reports that once through Default() and every later write fails
  // with ErrNoFileToWriteTo.
  base::Result<size_t> Write(std::span<const std::byte> bytes);

  // Whether each line starts with the UTC time and the process id; on from
  // construction.
  std::atomic<bool> DisplayExtra{true};

 private:
  void WriteLine(std::string_view level, std::string_view text);

  std::mutex mu_;  // guards out_file_ and current_size_, across check, reopen and write
  const std::string file_path_;
  const int64_t limit_;
  base::File out_file_;
  int64_t current_size_;
};

// Opens (creating, appending) the log file at `path`, moving it aside first
// when it is already at or over `limit` bytes.
base::Result<std::shared_ptr<FileLogger>> NewFileLoggerWithSizeLimit(const std::filesystem::path& path, int64_t limit);

// The log file opened for appending (its folder made, mode 0755; the file
// created with mode 0644), moved aside first when it is already at or over
// `limit` bytes; `size` is where counting starts (0 after the move).
struct OpenedFile {
  base::File file;
  int64_t size;
};
base::Result<OpenedFile> OpenFileWithLimit(const std::filesystem::path& path, int64_t limit);
// Closes `file` (when open) and puts the newly opened file and its starting
// size in place; on failure `file` stays closed.
[[nodiscard]] base::Error ReopenFileWithLimit(const std::filesystem::path& path, int64_t limit, base::File& file,
                                              int64_t& size);

// One line as the file sinks write it: with display_extra the time and the
// process id first, then the level (when not empty), each followed by a tab,
// then the text.
std::string FormatLine(bool display_extra, std::string_view level, std::string_view text);

// The backup name of a log file: "1" before the extension of the last path
// element ("logs/cli.log" gives "logs/cli1.log", "trace" gives "trace1").
std::filesystem::path BackupPath(const std::filesystem::path& path);

// The time as the log lines print it, in UTC: "2024-03-05 14:07:09.0123", the
// fraction to at most nine digits without trailing zeros.
std::string FormatLogTime(std::chrono::system_clock::time_point time);

}  // namespace foundation::logger
