// Streams over file descriptors: files, operating-system pipes and sockets.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/io.h"

namespace base {

inline const Error ErrClosedFile = Error::New("file already closed");

// Owns one descriptor. Reads and writes with a context set through
// SetContext() wait in poll() and fail with the context's error once it ends,
// so a cancel wakes a blocked read of a pipe or socket.
class File : public ReadWriteCloser {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), ctx_(std::move(other.ctx_)), poll_(other.poll_) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  static Result<File> Open(const std::filesystem::path& path);
  // Creates or truncates for writing.
  static Result<File> Create(const std::filesystem::path& path, mode_t mode = 0644);
  // Any open(2) flags.
  static Result<File> OpenWith(const std::filesystem::path& path, int flags, mode_t mode = 0644);

  Result<size_t> Read(std::span<std::byte> dst) override;
  Result<size_t> Write(std::span<const std::byte> src) override;
  Error Close() override;

  // Reads at an offset without moving the file position: ErrEOF past the end.
  Result<size_t> ReadAt(std::span<std::byte> dst, int64_t offset) const;
  Result<int64_t> Seek(int64_t offset, int whence);
  Result<int64_t> Size() const;
  Error Sync();

  void SetContext(Context ctx) {
    ctx_ = std::move(ctx);
    poll_ = true;
  }
  int fd() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Gives up ownership of the descriptor.
  int Release() { return std::exchange(fd_, -1); }

 private:
  Error WaitReady(short events);
  int fd_ = -1;
  Context ctx_;
  bool poll_ = false;  // wait in poll() so that the context can wake us
};

// An operating-system pipe: {read end, write end}.
Result<std::pair<File, File>> OsPipe();

// A connected pair of Unix-domain stream sockets.
Result<std::pair<File, File>> SocketPair();

// The text of errno as a failure: "open x: No such file or directory".
Error ErrnoError(std::string_view what, int err);

// Reads a whole file.
Result<std::string> ReadFile(const std::filesystem::path& path);
// ReadFile, none when there is no file at `path`: a miss that callers expect
// makes no failure (each records its stack).
Result<std::optional<std::string>> ReadFileIfExists(const std::filesystem::path& path);
// Writes a whole file (created or truncated).
Error WriteFile(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

// The errno a failure made by ErrnoError carries, or 0.
int ErrnoOf(const Error& err);

}  // namespace base
