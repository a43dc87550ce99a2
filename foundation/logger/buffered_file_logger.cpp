/*
 * Collects formatted log lines in memory and passes them to a size-limited file in larger writes.
 * A line is formatted first; then, under the mutex, the file is rotated if its count has reached
 * the limit, and the line joins the buffer. The count includes bytes still in the buffer, so
 * rotation depends on lines accepted, not on lines already in the file.
 */
#include "foundation/logger/buffered_file_logger.h"

#include "base/text.h"
#include "foundation/logger/file_logger.h"

namespace foundation::logger {

BufferedFileLogger::BufferedFileLogger(std::string file_path, int64_t limit, base::File out_file,
                                       int64_t current_size)
    : limit_(limit), current_size_(current_size), file_path_(std::move(file_path)), out_file_(std::move(out_file)) {
  buf_.reserve(kBufferSize);
}

base::Result<std::shared_ptr<BufferedFileLogger>> NewBufferedFileLoggerWithSizeLimit(const std::filesystem::path& path,
                                                                                     int64_t limit) {
  auto opened = OpenFileWithLimit(path, limit);
  if (!opened) return std::unexpected(base::Wrap(opened.error(), "could not open log file with a limit"));
  return std::make_shared<BufferedFileLogger>(path.string(), limit, std::move(opened->file), opened->size);
}

// The caller holds mu_. The buffer is emptied before the write, so bytes whose write failed are
// not sent again.
base::Error BufferedFileLogger::flushLocked() {
  if (buf_.empty()) return {};
  if (!out_file_.IsOpen()) return base::ErrClosedFile;
  std::string pending;
  pending.swap(buf_);
  buf_.reserve(kBufferSize);
  auto written = out_file_.Write(base::AsBytes(pending));
  if (!written) return written.error();
  return {};
}

base::Error BufferedFileLogger::Flush() {
  std::lock_guard guard(mu_);
  return flushLocked();
}

base::Error BufferedFileLogger::Close() {
  std::lock_guard guard(mu_);
  if (!out_file_.IsOpen()) return base::ErrClosedFile;
  base::Error flushed = flushLocked();
  base::Error closed = out_file_.Close();
  return flushed ? flushed : closed;
}

void BufferedFileLogger::write(std::string_view level, std::string_view text) {
  const std::string line = FormatLine(display_extra_, level, text);
  base::Error reopen_failure;
  {
    std::lock_guard guard(mu_);
    // A file closed by Close drops the line here; one left closed by a failed reopening goes on to
    // another try.
    if (!out_file_.IsOpen() && !reopen_pending_) return;
    if (reopen_pending_ || current_size_ >= limit_) {
      // Flushed before the move, so that buffered lines land in the file they were counted for.
      if (out_file_.IsOpen()) (void)flushLocked();
      buf_.clear();
      reopen_failure = ReopenFileWithLimit(file_path_, limit_, out_file_, current_size_);
      reopen_pending_ = static_cast<bool>(reopen_failure);
    }
    if (!reopen_failure) {
      current_size_ += static_cast<int64_t>(line.size());
      // With 4000 bytes held, a line of 150 would make 4150, so the 4000 go out first. A line of
      // 4096 or more then finds the buffer empty and can be written directly without overtaking
      // earlier lines.
      if (buf_.size() + line.size() > kBufferSize) (void)flushLocked();
      if (line.size() >= kBufferSize) {
        (void)out_file_.Write(base::AsBytes(line));
      } else {
        buf_ += line;
      }
    }
  }
  // Outside the mutex: the main log may share this very logger.
  if (reopen_failure) Default()->Errorf("could not create new log file: {}", reopen_failure.Message());
}

}  // namespace foundation::logger
