/*
 * Sends and receives messages as lines over a Unix stream socket. Connect installs a Connection
 * under close_mutex_, and SendMessage and Read take a shared reference to it through Current, so a
 * reconnect or Close can drop it while they still use it. Both of those shut the old socket down
 * to wake a blocked reader, which then looks at the shared state to tell a replacement from a
 * close. Once Close has dropped a connection, the object stays closed and a later Connect fails.
 */
#include "plugin/client/transport/unix_socket.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "foundation/logger/logger.h"
#include "plugin/message/message.h"

namespace plugin::client::transport {
namespace {

// The most one receive takes, not a limit on a line: Read gathers longer lines piece by piece.
constexpr size_t kBufferSize = 4096;

// Failures of a peer that went away, by errno.
bool IsClosedErrno(int err) { return err == EPIPE || err == ECONNRESET; }

// Local time with the nanoseconds padded to nine digits, so 12 ns reads as ".000000012", then the
// zone's offset and name.
std::string FormatTime(const struct timespec& ts) {
  struct tm local{};
  localtime_r(&ts.tv_sec, &local);
  char date[64];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  char zone[32];
  strftime(zone, sizeof zone, "%z %Z", &local);
  return fmt::format("{}.{:09d} {}", date, ts.tv_nsec, zone);
}

// Walks the nine permission bits from the owner's read bit down; (8 - bit) % 3 picks the letter.
// Mode 0644 gives "-rw-r--r--". The leading dash is fixed and does not depend on the file's type.
std::string Permissions(mode_t mode) {
  std::string out = "-";
  const char* rwx = "rwx";
  for (int bit = 8; bit >= 0; --bit) out += (mode & (1u << bit)) ? rwx[(8 - bit) % 3] : '-';
  return out;
}

}  // namespace

// One connected socket. The descriptor is closed when the last user lets go,
// so a read still running on a replaced or closed connection never reads a
// reused descriptor.
struct UnixSocket::Connection {
  // Takes ownership of fd.
  explicit Connection(int fd) : fd(fd), buffer(kBufferSize) {}
  ~Connection() { ::close(fd); }
  const int fd;
  std::mutex write_mutex;  // one whole line at a time
  // The reader task's buffer: bytes [start, end) are read but not returned.
  std::vector<char> buffer;
  // start never exceeds end; both return to 0 once the buffered bytes have been moved out.
  size_t start = 0;
  size_t end = 0;
};

UnixSocket::UnixSocket(std::string socket_path)
    : socket_path_(std::move(socket_path)),
      logger_(foundation::logger::Default()->NewTaggedLogger("[client][transport][unix]")) {}

UnixSocket::~UnixSocket() = default;

std::unique_ptr<Transport> NewUnixSocket(std::string socket_path) {
  return std::make_unique<UnixSocket>(std::move(socket_path));
}

// Reads the flag and the pointer under one lock, so a caller gets a matching pair. The returned
// reference keeps the descriptor open for as long as the caller holds it.
std::shared_ptr<UnixSocket::Connection> UnixSocket::Current(bool* closed) {
  std::lock_guard lock(close_mutex_);
  if (closed != nullptr) *closed = is_closed_;
  return conn_;
}

base::Error UnixSocket::Connect(const base::Context& ctx) {
  RETURN_IF_ERROR(ctx.Err());
  base::Clock::duration timeout = defaultTimeout;
  // A deadline replaces the default even when it is further away than 30 s; one already passed
  // ends the call before a socket is made.
  if (auto deadline = ctx.Deadline()) timeout = *deadline - base::Clock::now();
  if (timeout <= base::Clock::duration::zero()) return base::ErrDeadlineExceeded;

  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, which leaves room for the terminating zero that the cleared
  // addr supplies.
  if (socket_path_.size() >= sizeof addr.sun_path) {
    return base::ErrnoError("dial unix " + socket_path_, ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, socket_path_.data(), socket_path_.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoError("dial unix " + socket_path_, errno);
  // From here on the Connection owns fd, so every early return below closes it.
  auto connection = std::make_shared<Connection>(fd);
  // A listener whose backlog is full makes connect wait: bound it.
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  // Split into whole seconds and the rest: 1.5 s becomes 1 and 500000.
  struct timeval tv{static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    if (err == ECONNREFUSED || err == ENOENT) return ErrServerNotStarted;
    return base::ErrnoError("dial unix " + socket_path_, err);
  }
  // Zero switches the limit off again; SendMessage keeps its own deadline.
  struct timeval none{};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);

  // Taken only after the connect, so a slow one does not hold up Close, Read or SendMessage. If
  // the object was closed meanwhile, the new connection is dropped here.
  std::lock_guard lock(close_mutex_);
  if (is_closed_) return ErrClosedConnection;
  // A reader blocked on the earlier connection wakes and moves to this one.
  if (conn_) shutdown(conn_->fd, SHUT_RDWR);
  // Still under the lock: the woken reader asks Current, and must find the new connection there
  // rather than take the shutdown for the peer's end.
  conn_ = std::move(connection);
  return {};
}

base::Error UnixSocket::SendMessage(const base::Context& ctx, const message::Outgoing& msg) {
  auto json = msg.MarshalJSON();
  if (!json) return base::Wrap(json.error(), "could not encode the message to JSON");
  std::string line = std::move(*json);
  line += '\n';
  // Fixed before waiting for write_mutex, so time spent behind another writer counts against this
  // message.
  const base::Clock::time_point deadline = ctx.Deadline().value_or(base::Clock::now() + defaultTimeout);

  bool closed = false;
  std::shared_ptr<Connection> connection = Current(&closed);
  if (!connection) return closed ? ErrClosedConnection : base::Error::New("write unix " + socket_path_ + ": not connected");
  // Held until the whole line is out, since one line may take several sends. Declared after
  // connection, so the mutex is released before the Connection holding it can go.
  std::lock_guard lock(connection->write_mutex);
  size_t done = 0;
  while (done < line.size()) {
    // May accept only part of the line: if 8192 of 20001 bytes go, the next send starts at offset
    // 8192. MSG_DONTWAIT turns a full socket buffer into EAGAIN, so the deadline can be checked
    // instead of blocking.
    ssize_t n = send(connection->fd, line.data() + done, line.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (IsClosedErrno(err)) return ErrClosedConnection;
      return base::ErrnoError("write unix " + socket_path_, err);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now()).count();
    if (left <= 0) return base::Error::New("write unix " + socket_path_ + ": i/o timeout");
    struct pollfd pfd{connection->fd, POLLOUT, 0};
    // Waits at most 1 s at a time. The result is not needed, as the next send shows whether there
    // is room or a failure.
    poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
  return {};
}

ReadResult UnixSocket::Read() {
  bool closed = false;
  std::shared_ptr<Connection> connection = Current(&closed);
  if (!connection) {
    return {"", closed ? ErrClosedConnection : base::Error::New("read unix " + socket_path_ + ": not connected")};
  }
  std::string line;
  for (;;) {
    Connection& c = *connection;
    const char* begin = c.buffer.data() + c.start;
    if (const void* lf = std::memchr(begin, '\n', c.end - c.start)) {
      size_t n = static_cast<const char*>(lf) - begin + 1;
      line.append(begin, n);
      // Bytes after the line feed stay for the next call: with "a\nb\n" buffered, this call
      // returns "a\n" and the next one "b\n" without receiving.
      c.start += n;
      return {std::move(line), {}};
    }
    line.append(begin, c.end - c.start);
    c.start = c.end = 0;
    ssize_t n = recv(c.fd, c.buffer.data(), c.buffer.size(), 0);
    if (n > 0) {
      c.end = static_cast<size_t>(n);
      continue;
    }
    int err = n < 0 ? errno : 0;
    if (err == EINTR) continue;
    // A shutdown by Close or Connect looks like the peer's end of stream, so the shared state has
    // to be asked before the result is judged.
    std::shared_ptr<Connection> now = Current(&closed);
    if (closed) return {std::move(line), ErrClosedConnection};
    if (now && now != connection) {
      // Replaced by a reconnect: what the dead connection held is lost.
      if (!line.empty()) logger_->Errorf("the server closed while sending data: [{}]", line);
      // Otherwise the fragment would be glued to the front of the new connection's first message.
      line.clear();
      connection = std::move(now);
      continue;
    }
    if (n == 0) {
      if (!line.empty()) logger_->Errorf("the server closed while sending data: [{}]", line);
      return {std::move(line), ErrClosedConnection};
    }
    if (IsClosedErrno(err)) return {std::move(line), ErrClosedConnection};
    return {std::move(line), base::ErrnoError("read unix " + socket_path_, err)};
  }
}

base::Error UnixSocket::Close() {
  std::lock_guard lock(close_mutex_);
  if (is_closed_ || !conn_) return {};
  // Set under the same lock as the shutdown, so the reader it wakes finds the object closed.
  is_closed_ = true;
  base::Error err;
  // shutdown wakes a read blocked on the socket; the descriptor itself is
  // closed once that read has let go of it.
  if (shutdown(conn_->fd, SHUT_RDWR) != 0 && errno != ENOTCONN) err = base::ErrnoError("close unix " + socket_path_, errno);
  conn_.reset();
  return err;
}

base::Result<std::map<std::string, std::string>> UnixSocket::DebugInfo() {
  std::map<std::string, std::string> info{{"exists", "false"}};
  struct stat st{};
  if (socket_path_.empty()) return info;
  if (stat(socket_path_.c_str(), &st) != 0) {
    // A missing file is an answer, not a failure; other stat errors are returned.
    if (errno == ENOENT) return info;
    return std::unexpected(base::ErrnoError("stat " + socket_path_, errno));
  }
  info["exists"] = "true";
  info["permissions"] = Permissions(st.st_mode);
  info["modified"] = FormatTime(st.st_mtim);
  info["path"] = socket_path_;
  info["created"] = FormatTime(st.st_ctim);
  info["groupOwnerID"] = std::to_string(st.st_gid);
  // The names are added only if the system knows the ids, so callers can count on the numeric
  // entries alone.
  if (const struct group* g = getgrgid(st.st_gid)) info["groupOwner"] = g->gr_name;
  info["ownerID"] = std::to_string(st.st_uid);
  if (const struct passwd* p = getpwuid(st.st_uid)) info["owner"] = p->pw_name;
  return info;
}

}  // namespace plugin::client::transport
