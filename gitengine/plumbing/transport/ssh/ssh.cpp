/*
 * Runs a Git service on a remote host over SSH and exposes its standard streams. The runner makes
 * a command, which resolves the address, dials, checks the host key, authenticates and opens a
 * channel; starting it then sends the quoted command line. The connection is shared by the command
 * and its streams, so it outlives whichever is dropped first. Until the remote command has
 * started, library calls block and take no lock, so the streams may be used only afterwards. From
 * then on reads and writes go through one locked retry loop, which also collects the error stream
 * into memory.
 */
#include "gitengine/plumbing/transport/ssh/ssh.h"

#include <fcntl.h>
#include <libssh2.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "base/file.h"
#include "gitengine/plumbing/transport/internal/dial/dial.h"

namespace gitengine::plumbing::transport::ssh {
namespace {

namespace common = internal::common;

std::string LastError(LIBSSH2_SESSION* s) {
  char* msg = nullptr;
  libssh2_session_last_error(s, &msg, nullptr, 0);
  return msg ? msg : "unknown error";
}

// The key type is the first field of the key's wire form.
std::string KeyType(std::string_view blob) {
  // The field is a four-byte big-endian length and then the text: bytes 0 0 0 11 are followed by
  // the 11 characters of "ssh-ed25519". A blob too short for the length, or for the text it
  // announces, gives an empty type.
  if (blob.size() < 4) return {};
  const uint32_t n = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
                     (uint32_t(uint8_t(blob[2])) << 8) | uint32_t(uint8_t(blob[3]));
  if (n > blob.size() - 4) return {};
  return std::string(blob.substr(4, n));
}

// One SSH connection with one session channel on it. After the command has
// started the library runs without blocking: every call is made under the
// mutex, and a call that has to wait releases it while polling the socket,
// so the error stream's reader and a cancelled read never share the
// library's state. Whatever the server sends on the error stream is taken
// off the channel whenever any call runs, and handed to its reader from
// memory.
class Connection {
 public:
  explicit Connection(base::File socket) : socket_(std::move(socket)) {
    int fds[2];
    // If the pipe cannot be made both ends stay closed; WaitSocket then polls the socket alone,
    // and a waiting call notices Close when its poll times out.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_ = base::File(fds[0]);
      wake_write_ = base::File(fds[1]);
    }
  }
  ~Connection() { (void)Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static base::Result<std::shared_ptr<Connection>> Dial(const Address& addr, const ClientConfig& config) {
    InitLibrary();
    ASSIGN_OR_RETURN(base::File socket, internal::dial::FromEnvironment(addr.Host, addr.Port, config.Timeout));
    auto c = std::make_shared<Connection>(std::move(socket));
    // On failure the only reference to the connection goes away here, and its destructor frees the
    // session.
    RETURN_IF_ERROR(c->Handshake(addr, config));
    return c;
  }

  base::Error OpenSession() {
    channel_ = libssh2_channel_open_session(session_);
    if (channel_ == nullptr) return base::Errorf("ssh: could not open session: {}", LastError(session_));
    return {};
  }

  base::Error Exec(const std::string& command) {
    if (libssh2_channel_exec(channel_, command.c_str()) != 0) {
      return base::Errorf("ssh: could not run {}: {}", command, LastError(session_));
    }
    // Call depends on this switch: it releases the mutex only when the library answers EAGAIN, and
    // a blocking session would hold the lock for the whole wait.
    libssh2_session_set_blocking(session_, 0);
    return {};
  }

  base::Result<size_t> Read(std::span<std::byte> dst) {
    // Handled first because a zero result from the library is taken below as the end of the
    // stream.
    if (dst.empty()) return 0;
    const ssize_t n = Call([&] { return libssh2_channel_read(channel_, reinterpret_cast<char*>(dst.data()), dst.size()); });
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return std::unexpected(base::ErrEOF);
    return std::unexpected(CallError("read"));
  }

  base::Result<size_t> ReadStderr(std::span<std::byte> dst) {
    std::unique_lock lock(mu_);
    // This reader makes no library call itself. It sleeps until a Read, Write or SendEOF, usually
    // on another thread, has collected something, or until the stream ends or the connection
    // closes.
    changed_.wait(lock, [&] { return !stderr_.empty() || stderr_eof_ || closed_; });
    // Tested on the buffer, not on the flags, so text collected before the end or before Close is
    // still handed out.
    if (stderr_.empty()) return std::unexpected(base::ErrEOF);
    const size_t n = std::min(dst.size(), stderr_.size());
    std::memcpy(dst.data(), stderr_.data(), n);
    stderr_.erase(0, n);
    return n;
  }

  base::Result<size_t> Write(std::span<const std::byte> src) {
    size_t done = 0;
    // The library may take only part of the data, so the rest is offered again. The mutex is free
    // between rounds, which lets a reader on another thread get its turn.
    while (done < src.size()) {
      const ssize_t n = Call([&] {
        return libssh2_channel_write(channel_, reinterpret_cast<const char*>(src.data() + done), src.size() - done);
      });
      if (n < 0) return std::unexpected(CallError("write"));
      done += static_cast<size_t>(n);
    }
    return done;
  }

  base::Error SendEOF() {
    // Only the sending direction ends; the server's remaining output can still be read.
    if (Call([&] { return static_cast<ssize_t>(libssh2_channel_send_eof(channel_)); }) < 0) return CallError("close");
    return {};
  }

  // Ends the session and the connection. A session's own closing failure is
  // not reported: the server may have closed it already after a whole pack.
  base::Error Close() {
    std::unique_lock lock(mu_);
    if (closed_) return {};
    // The flag is set before the waiters are woken, so that each finds it set when it gets the
    // mutex back and leaves without touching the library.
    closed_ = true;
    // The byte is never read, so the pipe stays readable and wakes each poll that watches it,
    // however many there are.
    if (wake_write_.IsOpen()) (void)::write(wake_write_.fd(), "x", 1);
    changed_.notify_all();
    // Calls that are polling have released the mutex but still count. Freeing the session before
    // they have left would pull it from under them.
    changed_.wait(lock, [&] { return calls_ == 0; });
    if (session_) {
      // Without waiting for the server's answers: the connection goes anyway.
      libssh2_session_set_blocking(session_, 0);
      if (channel_) {
        (void)libssh2_channel_close(channel_);
        channel_ = nullptr;  // freed with the session
      }
      (void)libssh2_session_disconnect(session_, "closed");
      libssh2_session_free(session_);
      session_ = nullptr;
    }
    // The socket goes last, because the disconnect message just above is still sent over it.
    return socket_.IsOpen() ? socket_.Close() : base::Error();
  }

 private:
  static constexpr ssize_t kClosed = -10000;

  base::Error Handshake(const Address& addr, const ClientConfig& config) {
    auto failed = [](base::Error err) { return base::Wrap(std::move(err), "ssh: handshake failed"); };
    session_ = libssh2_session_init();
    if (session_ == nullptr) return base::Error::New("ssh: cannot allocate a session");
    libssh2_session_set_blocking(session_, 1);
    // Without a timeout above zero the library's own default stays in force, which is to wait
    // without limit.
    if (config.Timeout.count() > 0) libssh2_session_set_timeout(session_, config.Timeout.count());
    if (libssh2_session_handshake(session_, socket_.fd()) != 0) return failed(base::Error::New(LastError(session_)));

    size_t len = 0;
    int type = 0;
    const char* key = libssh2_session_hostkey(session_, &len, &type);
    if (key == nullptr) return failed(base::Error::New(LastError(session_)));
    if (!config.HostKeyCallback) return failed(base::Error::New("ssh: must specify HostKeyCallback"));
    HostKey host_key{KeyType(std::string_view(key, len)), std::string(key, len)};
    // The server's key is judged before any credential is used, so a refused server never gets an
    // authentication attempt.
    if (base::Error err = config.HostKeyCallback(addr.Host, addr.Port, host_key)) return failed(err);

    base::Error auth = ErrUnableToAuthenticate;
    // Stops at the first method that succeeds. When all fail the last one's error is reported, and
    // when there are none, the initial value.
    for (const PublicKeysAuth& method : config.Auth) {
      if (!method) continue;
      auth = method(session_, config.User);
      if (!auth) break;
    }
    if (auth) return failed(auth);
    // The limit covers only the handshake and login; opening the channel and starting the command
    // then wait as long as they need.
    libssh2_session_set_timeout(session_, 0);
    return {};
  }

  // Runs a library call until it no longer asks to wait; kClosed when the
  // connection was closed meanwhile.
  template <typename Op>
  ssize_t Call(Op op) {
    std::unique_lock lock(mu_);
    // Counted until the call leaves, including the time it spends polling without the mutex; Close
    // waits for this count to reach zero.
    ++calls_;
    ssize_t rc = kClosed;
    for (;;) {
      // Checked again after each wait, since Close may have set the flag while the mutex was
      // released.
      if (closed_) break;
      rc = op();
      TakeStderr();
      // Taking stderr may have read what `op` waits for (data, the end of
      // the channel) off the socket, which then stays quiet: ask once more.
      if (rc == LIBSSH2_ERROR_EAGAIN) {
        rc = op();
        TakeStderr();
      }
      if (rc != LIBSSH2_ERROR_EAGAIN) break;
      // Asked while the mutex is still held, since another thread's library call could change the
      // answer.
      const int dirs = libssh2_session_block_directions(session_);
      lock.unlock();
      WaitSocket(dirs);
      lock.lock();
    }
    --calls_;
    // Wakes a Close that is waiting for the count to drop.
    changed_.notify_all();
    return rc;
  }

  base::Error CallError(std::string_view what) {
    std::lock_guard lock(mu_);
    // Close clears `session_`, so this test must come before the library is asked for its message.
    // It also gives a call interrupted by Close the closed-pipe error.
    if (closed_ || !session_) return base::ErrClosedPipe;
    return base::Errorf("ssh: {}: {}", what, LastError(session_));
  }

  // Under the mutex.
  void TakeStderr() {
    // Drains until the library has no more to give. Unread error output uses up the channel's
    // receive window, and a full window would stall the server's ordinary output too.
    char buf[4096];
    for (;;) {
      const ssize_t n = libssh2_channel_read_stderr(channel_, buf, sizeof buf);
      if (n > 0) {
        stderr_.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
        continue;
      }
      // Zero alone does not mean the end; the reader is told so only once the channel itself
      // reports it.
      if (n == 0 && libssh2_channel_eof(channel_)) {
        stderr_eof_ = true;
        changed_.notify_all();
      }
      return;
    }
  }

  void WaitSocket(int dirs) {
    short events = 0;
    if (dirs & LIBSSH2_SESSION_BLOCK_INBOUND) events |= POLLIN;
    if (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
    // When the library names no direction, the poll watches for input but for at most 10 ms,
    // against 100 ms otherwise, so the operation is soon retried.
    pollfd fds[2] = {{socket_.fd(), events ? events : short(POLLIN), 0}, {wake_read_.fd(), POLLIN, 0}};
    // Bounded: a call on another thread may read off the socket what this
    // one waits for.
    while (::poll(fds, wake_read_.IsOpen() ? 2 : 1, events ? 100 : 10) < 0 && errno == EINTR) {
    }
  }

  base::File socket_;
  base::File wake_read_, wake_write_;  // a byte in it wakes every poll once closed
  std::mutex mu_;  // guards the library's state and the fields below
  std::condition_variable changed_;
  LIBSSH2_SESSION* session_ = nullptr;
  LIBSSH2_CHANNEL* channel_ = nullptr;
  std::string stderr_;
  bool stderr_eof_ = false;
  bool closed_ = false;
  int calls_ = 0;  // library calls in progress
};

// Closing this stream only signals the end of input; the connection stays up for the output
// streams until the command is closed.
class StdinStream : public base::WriteCloser {
 public:
  explicit StdinStream(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  base::Result<size_t> Write(std::span<const std::byte> src) override { return c_->Write(src); }
  base::Error Close() override { return c_->SendEOF(); }

 private:
  std::shared_ptr<Connection> c_;
};

class OutputStream : public base::Reader {
 public:
  OutputStream(std::shared_ptr<Connection> c, bool errors) : c_(std::move(c)), errors_(errors) {}
  base::Result<size_t> Read(std::span<std::byte> dst) override { return errors_ ? c_->ReadStderr(dst) : c_->Read(dst); }

 private:
  std::shared_ptr<Connection> c_;
  bool errors_;
};

class Command : public common::Command {
 public:
  Command(std::string service, Endpoint ep, const std::optional<ClientConfig>& config)
      : command_(std::move(service)), endpoint_(std::move(ep)), config_(config) {}
  ~Command() override { (void)Close(); }

  void SetAuth(std::shared_ptr<ssh::AuthMethod> auth) { auth_ = std::move(auth); }

  base::Error Connect() {
    if (connected_) return ErrAlreadyConnected;
    if (!auth_) {
      ASSIGN_OR_RETURN(auth_, NewSSHAgentAuth(endpoint_.User));
    }
    // The credential is asked even when `config_` replaces its answer on the next line, so its
    // failure, for example no known-hosts file, still stops the connection.
    ASSIGN_OR_RETURN(ClientConfig config, auth_->ClientConfig());
    if (config_) config = *config_;
    const Address addr = HostWithPort(endpoint_, DefaultSSHConfig().get());
    ASSIGN_OR_RETURN(client_, Connection::Dial(addr, config));
    // Closed by hand here, because `connected_` is still false and the command's own Close would
    // do nothing.
    if (base::Error err = client_->OpenSession()) {
      (void)client_->Close();
      return err;
    }
    connected_ = true;
    return {};
  }

  // Needs a successful Connect first, as do the pipes: `client_` is null until then. Runner hands
  // out only connected commands.
  base::Error Start() override { return client_->Exec(RemoteCommand(command_, endpoint_.Path)); }
  base::Result<std::shared_ptr<base::Reader>> StderrPipe() override {
    return std::make_shared<OutputStream>(client_, true);
  }
  base::Result<std::shared_ptr<base::WriteCloser>> StdinPipe() override {
    return std::make_shared<StdinStream>(client_);
  }
  base::Result<std::shared_ptr<base::Reader>> StdoutPipe() override {
    return std::make_shared<OutputStream>(client_, false);
  }

  base::Error Close() override {
    if (!connected_) return {};
    // Cleared first, so a second Close, such as the destructor's after an explicit one, returns at
    // once.
    connected_ = false;
    return client_->Close();
  }

 private:
  std::shared_ptr<Connection> client_;
  bool connected_ = false;
  std::string command_;
  Endpoint endpoint_;
  std::shared_ptr<ssh::AuthMethod> auth_;
  std::optional<ClientConfig> config_;
};

class Runner : public common::Commander {
 public:
  explicit Runner(std::optional<ClientConfig> config) : config_(std::move(config)) {}

  base::Result<std::unique_ptr<common::Command>> Command(std::string_view service, const Endpoint& ep,
                                                         std::shared_ptr<transport::AuthMethod> auth) override {
    // A path that fails this check is refused before a connection is made.
    RETURN_IF_ERROR(common::CheckRepositoryPath(ep.Path));
    auto cmd = std::make_unique<ssh::Command>(std::string(service), ep, config_);
    // A credential of another transport (HTTP basic authentication) is
    // ignored: the agent serves instead.
    if (auto own = std::dynamic_pointer_cast<ssh::AuthMethod>(auth)) cmd->SetAuth(std::move(own));
    RETURN_IF_ERROR(cmd->Connect());
    return cmd;
  }

 private:
  std::optional<ClientConfig> config_;
};

}  // namespace

std::string Address::String() const { return fmt::format("{}:{}", Host, Port); }

Address HostWithPort(const Endpoint& ep, const SSHConfig* config) {
  if (config) {
    if (std::string host = config->Get(ep.Host, "Hostname"); !host.empty()) {
      int port = ep.Port;
      const std::string text = config->Get(ep.Host, "Port");
      int parsed = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      // The text must be a number to its last character: "2222" replaces the endpoint's port,
      // while "22x" leaves it as it was. So alias "work" with Hostname git.example.org and Port
      // 2222 gives git.example.org:2222.
      if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) port = parsed;
      return {std::move(host), port};
    }
  }
  return {ep.Host, ep.Port > 0 ? ep.Port : kDefaultPort};
}

std::string RemoteCommand(std::string_view service, std::string_view path) {
  std::string quoted;
  quoted.reserve(path.size() + 2);
  for (char c : path) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
      // escaped quote added, and the quoting reopened: /a'b is sent as '/a'\''b'. Other characters
      // are literal to a POSIX shell there.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return fmt::format("{} '{}'", service, quoted);
}

std::shared_ptr<internal::common::Commander> NewRunner(std::optional<ClientConfig> config) {
  return std::make_shared<Runner>(std::move(config));
}

std::shared_ptr<Transport> DefaultClient() {
  // Made on first use, shared by all callers and never destroyed, so it remains valid during
  // program exit.
  static const auto* client = new std::shared_ptr<Transport>(internal::common::NewClient(NewRunner()));
  return *client;
}

}  // namespace gitengine::plumbing::transport::ssh
