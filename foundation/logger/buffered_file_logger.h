// A size-limited log file written through a 4096-byte buffer: a line reaches
// the file when the buffer fills, on Flush, when the file is moved aside and
// on Close. The resource log of the service is one.
//
// Rotation is FileLogger's: a write that finds the bytes counted for the open
// file at or over the limit first moves the file aside to its backup name
// and opens it anew.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "foundation/logger/logger.h"

namespace foundation::logger {

class BufferedFileLogger final : public Logger {
 public:
  static constexpr size_t kBufferSize = 4096;

  BufferedFileLogger(std::string file_path, int64_t limit, base::File out_file, int64_t current_size);

  // Flushes and closes the file; the flush failure, else the close failure.
  // Fails without an open file.
  [[nodiscard]] base::Error Close() override;
  void Debug(std::string_view text) override { write("DEBUG", text); }
  void Error(std::string_view text) override { write("ERROR", text); }
  void Info(std::string_view text) override { write("INFO", text); }
  void Log(std::string_view text) override { write("", text); }
  std::string Name() const override { return file_path_; }

  // Writes what the buffer holds to the file.
  [[nodiscard]] base::Error Flush();

  // The logger's mutex, for callers that write several lines as one.
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  void write(std::string_view level, std::string_view text);
  base::Error flushLocked();

  std::recursive_mutex mu_;  // guards every field below
  const int64_t limit_;
  int64_t current_size_;
  const std::string file_path_;
  base::File out_file_;
  // Set when opening the file anew failed: the next write tries again.
  bool reopen_pending_ = false;
  std::string buf_;
  const bool display_extra_ = true;
};

// Opens (creating, appending) the log file at `path`, moving it aside first
// when it is already at or over `limit` bytes.
base::Result<std::shared_ptr<BufferedFileLogger>> NewBufferedFileLoggerWithSizeLimit(const std::filesystem::path& path,
                                                                                     int64_t limit);

}  // namespace foundation::logger
