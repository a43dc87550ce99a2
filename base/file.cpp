/*
 * Implements descriptor streams and whole-file helpers on top of POSIX calls, turning errno into
 * Error values that keep the number. Read and Write retry after EINTR; once a context is set, they
 * first go through WaitReady, which polls the descriptor together with a pipe that the context's
 * end writes to. The whole-file helpers open a File, work through those same methods and leave the
 * descriptor to its destructor or to an explicit close.
 */
#include "base/file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

namespace {

// Writing into a pipe or socket whose reader has gone must fail with EPIPE,
// not end the process: the programs talk to child processes and peers that
// may exit at any time. Child processes get the default back (exe's runner).
[[maybe_unused]] const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  // The value itself is not used; initialising the constant is what makes the signal call run at
  // start-up.
  return true;
}();

// Local to this file, so only ErrnoError can attach it and only ErrnoOf can look for it.
struct ErrnoPayload {
  int err;
};

// A descriptor the context's end writes to, so poll() wakes.
class WakePipe {
 public:
  WakePipe() {
    // O_NONBLOCK keeps Wake() from ever blocking the cancelling thread. On failure both ends are
    // -1, which the destructor and WaitReady test for.
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~WakePipe() {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  int read_fd() const { return fds_[0]; }
  void Wake() const {
    char c = 1;
    [[maybe_unused]] ssize_t n = write(fds_[1], &c, 1);
  }

 private:
  int fds_[2];
};

}  // namespace

Error ErrnoError(std::string_view what, int err) {
  return Error::WithPayload(fmt::format("{}: {}", what, std::strerror(err)), ErrnoPayload{err});
}

// As() walks the cause chain, so the number is still found after the failure has been wrapped with
// context.
int ErrnoOf(const Error& err) {
  const auto* p = As<ErrnoPayload>(err);
  return p ? p->err : 0;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    ctx_ = std::move(other.ctx_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::OpenWith(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(ErrnoError("open " + path.string(), errno));
  return File(fd);
}

Result<File> File::Open(const std::filesystem::path& path) { return OpenWith(path, O_RDONLY); }

Result<File> File::Create(const std::filesystem::path& path, mode_t mode) {
  return OpenWith(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

// Waits until the descriptor is ready for `events` or the context ends. An empty Error means the
// caller may go on to its read or write. Hang-ups and errors also count as ready, since poll
// reports them unasked; the following system call then tells what happened.
Error File::WaitReady(short events) {
  WakePipe wake;
  // Declared after `wake` so that it is destroyed first: dropping a registration waits for a
  // running callback, which therefore never writes to a closed pipe. Registering before the Err()
  // check below leaves no gap in which a cancel could go unnoticed.
  auto reg = ctx_.OnDone([&wake] { wake.Wake(); });
  for (;;) {
    if (Error e = ctx_.Err()) return e;
    pollfd fds[2] = {{fd_, events, 0}, {wake.read_fd(), POLLIN, 0}};
    int n = ::poll(fds, wake.read_fd() >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll", errno);
    }
    // Tested before the descriptor, so an ended context wins even when data is ready too.
    if (fds[1].revents) return ctx_.Err();
    if (fds[0].revents) return {};
  }
}

Result<size_t> File::Read(std::span<std::byte> dst) {
  if (fd_ < 0) return std::unexpected(ErrClosedFile);
  // A read of zero bytes would return 0 and be taken for the end of the file below.
  if (dst.empty()) return 0;
  for (;;) {
    if (poll_) RETURN_IF_ERROR(WaitReady(POLLIN));
    ssize_t n = ::read(fd_, dst.data(), dst.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("read", errno));
    }
    if (n == 0) return std::unexpected(ErrEOF);
    return static_cast<size_t>(n);
  }
}

Result<size_t> File::Write(std::span<const std::byte> src) {
  if (fd_ < 0) return std::unexpected(ErrClosedFile);
  size_t done = 0;
  while (done < src.size()) {
    if (poll_) RETURN_IF_ERROR(WaitReady(POLLOUT));
    // The kernel may take only part: if 4 of 10 bytes are accepted, the next pass offers the
    // remaining 6 from offset 4. The context is waited on again before each pass.
    ssize_t n = ::write(fd_, src.data() + done, src.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write", errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Error File::Close() {
  if (fd_ < 0) return ErrClosedFile;
  // Cleared before closing, so the destructor cannot close the same number again, even when
  // close() fails; a second Close() gets ErrClosedFile.
  int fd = std::exchange(fd_, -1);
  // Linux has already released the descriptor when close() reports EINTR. Retrying could close one
  // that another thread has just been given.
  if (::close(fd) != 0 && errno != EINTR) return ErrnoError("close", errno);
  return {};
}

Result<size_t> File::ReadAt(std::span<std::byte> dst, int64_t offset) const {
  if (fd_ < 0) return std::unexpected(ErrClosedFile);
  if (dst.empty()) return 0;
  for (;;) {
    ssize_t n = ::pread(fd_, dst.data(), dst.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("pread", errno));
    }
    if (n == 0) return std::unexpected(ErrEOF);
    return static_cast<size_t>(n);
  }
}

Result<int64_t> File::Seek(int64_t offset, int whence) {
  off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) return std::unexpected(ErrnoError("seek", errno));
  return static_cast<int64_t>(r);
}

Result<int64_t> File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(ErrnoError("stat", errno));
  return static_cast<int64_t>(st.st_size);
}

Error File::Sync() {
  if (::fsync(fd_) != 0) return ErrnoError("fsync", errno);
  return {};
}

Result<std::pair<File, File>> OsPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe", errno));
  return std::pair<File, File>(File(fds[0]), File(fds[1]));
}

Result<std::pair<File, File>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(ErrnoError("socketpair", errno));
  }
  return std::pair<File, File>(File(fds[0]), File(fds[1]));
}

namespace {

Result<std::string> ReadOpened(File& f) {
  // Into one buffer of the file's size: growing the text step by step
  // cleared and copied a large file several times over. Files that tell no
  // size, and what a file gained meanwhile, are read to their end as before.
  const Result<int64_t> size = f.Size();
  // Covers /proc files, which report 0 yet hold text, as well as descriptors that cannot be
  // measured.
  if (!size || *size <= 0) return ReadAll(f);
  std::string out;
  Error err;
  // Not cleared first: the reads fill what is kept.
  out.resize_and_overwrite(static_cast<size_t>(*size), [&](char* data, size_t wanted) {
    size_t have = 0;
    while (have < wanted) {
      auto n = f.Read(std::span(reinterpret_cast<std::byte*>(data) + have, wanted - have));
      if (!n) {
        // An early end is no failure here: the file is shorter than measured, and `have` cuts the
        // string to what was read. Other errors are carried out of the callback in `err`.
        if (!Is(n.error(), ErrEOF)) err = n.error();
        break;
      }
      have += *n;
    }
    return have;
  });
  if (err) return std::unexpected(err);
  if (out.size() < static_cast<size_t>(*size)) return out;  // it shrank meanwhile
  // The measured size was filled completely, so the file may have grown; this picks up anything
  // appended since.
  ASSIGN_OR_RETURN(std::string rest, ReadAll(f));
  out += rest;
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(File f, File::Open(path));
  return ReadOpened(f);
}

Result<std::optional<std::string>> ReadFileIfExists(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOENT alone means absent. A path that runs through a regular file gives ENOTDIR and remains
    // a failure.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(ErrnoError("open " + path.string(), errno));
  }
  File f(fd);
  ASSIGN_OR_RETURN(std::string bytes, ReadOpened(f));
  return bytes;
}

Error WriteFile(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  ASSIGN_OR_RETURN(File f, File::Create(path, mode));
  Error err = WriteString(f, data);
  return CheckClose(f, err);
}

}  // namespace base
