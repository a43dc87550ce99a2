/*
 * Opens, rotates and appends to size-limited log files, and formats the lines that go into them.
 * OpenFileWithLimit does the move to the backup and says where counting starts;
 * ReopenFileWithLimit runs it again for a sink whose count has reached the limit. FileLogger's
 * level methods all go through WriteLine to Write, which does the check, the reopening and the
 * write under one mutex. After opening, the size is tracked by counting and the file is not
 * examined again until the next reopening.
 */
#include "foundation/logger/file_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"

namespace foundation::logger {
namespace fs = std::filesystem;

base::Result<OpenedFile> OpenFileWithLimit(const fs::path& path, int64_t limit) {
  // A bare name such as "cli.log" has an empty parent path, so the current folder stands in for
  // it.
  if (base::Error err = base::MkdirAll(path.parent_path().empty() ? fs::path(".") : path.parent_path(), 0755)) {
    return std::unexpected(base::Wrap(err, "could not make log directory"));
  }
  struct stat st;
  bool exists = ::stat(path.c_str(), &st) == 0;
  // ENOENT only means that the file is new. After any other failure its size is unknown, so the
  // limit could not be applied.
  if (!exists && errno != ENOENT) {
    return std::unexpected(
        base::Wrap(base::ErrnoError("stat " + path.string(), errno), "could not get the log file's information"));
  }
  // With a limit of 64, a file of 63 bytes is kept and one of 64 is moved. rename replaces an
  // older backup in the same step.
  if (exists && st.st_size >= limit) {
    fs::path backup = BackupPath(path);
    if (::rename(path.c_str(), backup.c_str()) != 0) {
      base::Error cause = base::ErrnoError("rename " + path.string() + " " + backup.string(), errno);
      return std::unexpected(base::Wrap(cause, "could not backup current log file to " + backup.string()));
    }
    exists = false;
  }
  // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of programs started by exec.
  ASSIGN_OR_RETURN(base::File file, base::File::OpenWith(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  return OpenedFile{std::move(file), exists ? static_cast<int64_t>(st.st_size) : 0};
}

// On failure size keeps its old value.
base::Error ReopenFileWithLimit(const fs::path& path, int64_t limit, base::File& file, int64_t& size) {
  if (file.IsOpen()) (void)file.Close();
  auto opened = OpenFileWithLimit(path, limit);
  if (!opened) return opened.error();
  file = std::move(opened->file);
  size = opened->size;
  return {};
}

std::string FormatLine(bool display_extra, std::string_view level, std::string_view text) {
  std::string line;
  if (display_extra) line = fmt::format("{}\t{}\t", FormatLogTime(std::chrono::system_clock::now()), getpid());
  if (!level.empty()) {
    line += level;
    line += '\t';
  }
  line += text;
  return line;
}

fs::path BackupPath(const fs::path& path) {
  std::string name = path.filename().string();
  size_t dot = name.rfind('.');
  // Without a dot the "1" goes at the end. Only the last dot counts: "a.tar.gz" gives "a.tar1.gz".
  if (dot == std::string::npos) dot = name.size();
  name.insert(dot, "1");
  return path.parent_path() / name;
}

std::string FormatLogTime(std::chrono::system_clock::time_point time) {
  auto since = time.time_since_epoch();
  // floor rather than truncation keeps the remainder from going negative: half a second before
  // 1970 gives second -1 and 500000000 nanoseconds.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  std::time_t t = seconds.count();
  std::tm tm;
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 12300000 ns becomes "012300000", then
    // "0123". As nanos is not zero, a digit other than '0' is sure to be found.
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  return out;
}

FileLogger::FileLogger(std::string file_path, int64_t limit, base::File out_file, int64_t current_size)
    : file_path_(std::move(file_path)), limit_(limit), out_file_(std::move(out_file)), current_size_(current_size) {}

base::Result<std::shared_ptr<FileLogger>> NewFileLoggerWithSizeLimit(const fs::path& path, int64_t limit) {
  auto opened = OpenFileWithLimit(path, limit);
  if (!opened) return std::unexpected(base::Wrap(opened.error(), "could not open log file with a limit"));
  return std::make_shared<FileLogger>(path.string(), limit, std::move(opened->file), opened->size);
}

// Closing again succeeds, unlike BufferedFileLogger::Close, which reports ErrClosedFile.
base::Error FileLogger::Close() {
  std::lock_guard guard(mu_);
  if (!out_file_.IsOpen()) return {};
  return out_file_.Close();
}

base::Result<size_t> FileLogger::Write(std::span<const std::byte> bytes) {
  base::Error reopen_failure;
  base::Result<size_t> result = 0;
  {
    std::lock_guard guard(mu_);
    if (!out_file_.IsOpen()) return std::unexpected(ErrNoFileToWriteTo);
    if (current_size_ >= limit_) reopen_failure = ReopenFileWithLimit(file_path_, limit_, out_file_, current_size_);
    if (!reopen_failure) {
      // With a limit of 100 and a count of 90, a line of 80 still goes into this file and makes
      // the count 170; the next write rotates. The bytes are counted before the outcome of the
      // write is known.
      current_size_ += static_cast<int64_t>(bytes.size());
      result = out_file_.Write(bytes);
    }
  }
  if (reopen_failure) {
    // After the mutex is released: this delivery reaches this very sink too,
    // which must find no file rather than wait on itself.
    Default()->Errorf("could not create new log file: {}", reopen_failure.Message());
    return std::unexpected(reopen_failure);
  }
  return result;
}

void FileLogger::WriteLine(std::string_view level, std::string_view text) {
  (void)Write(base::AsBytes(FormatLine(DisplayExtra.load(), level, text)));
}

void FileLogger::Debug(std::string_view text) { WriteLine("DEBUG", text); }
void FileLogger::Error(std::string_view text) { WriteLine("ERROR", text); }
void FileLogger::Info(std::string_view text) { WriteLine("INFO", text); }
void FileLogger::Log(std::string_view text) { WriteLine("", text); }

}  // namespace foundation::logger
