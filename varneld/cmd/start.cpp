/*
 * Starts an instance, here or as a detached copy, unless one of the same version already answers.
 * Start takes the lock, builds the config, asks ServerAlreadyStarted about the recorded instance,
 * stops one of another version, picks a port and then enters Run or Daemonize. Unless --no-lock is
 * given, the lock is held through these steps, so that two starts cannot both decide that nothing
 * runs. Run gives it back once its record is written; otherwise it drops when Start returns. A
 * detached copy skips the lock, since its parent may hold it while waiting for the copy's record.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/channel.h>

#include "base/file.h"
#include "foundation/config/token.h"
#include "foundation/desktop/config/paths.h"
#include "foundation/logger/logger.h"
#include "foundation/ravenclient/ravenclient.h"
#include "varneld/clients/client.h"
#include "varneld/clients/meta.h"
#include "varneld/cmd/cmd.h"
#include "varneld/cmd/internal/serve.h"
#include "varneld/pkg/netutil/netutil.h"
#include "varneld/pkg/sig/sig.h"
#include "varneld/pkg/wait/wait.h"

extern char** environ;

namespace varneld::cmd {
namespace {

namespace logger = foundation::logger;
namespace ravenclient = foundation::ravenclient;
using pkg::sig::SendSig;

struct Running {
  bool running = false;
  config::State state;
};

// Whether a healthy instance owns the state file. A dead, foreign, silent or
// unreachable one is killed when it can be and its state file removed.
base::Result<Running> ServerAlreadyStarted(config::Config& config, const Settings& settings) {
  auto state = config.ReadState();
  // Any failure to read the record, a missing file included, counts as nothing running.
  if (!state) return Running{};
  auto pid = static_cast<pid_t>(state->Pid);
  if (!IsVarneldOfUser(pid)) {
    logger::Default()->Infof("varneld doesn't seem to be running ({} on port {}), taking over", state->Pid,
                             state->Port);
    if (auto err = config.RemoveAnyState()) return std::unexpected(err);
    return Running{};
  }
  std::shared_ptr<grpc::Channel> channel = clients::Connect(static_cast<int>(state->Port));
  auto meta = clients::NewMetaClient(channel);
  // Killing a running instance ends the calls of every program it serves,
  // commits among them: only one that does not answer is replaced. Its own
  // tasks answer a connection (the HTTP/2 settings) before any call; one that
  // is stopped or hung does not. A loaded machine slows both this program's
  // connecting and the instance (under the sanitizer of threads the
  // connection took more than 5 s), so either gets a wait that only a silent
  // instance exceeds.
  base::Error ping;
  if (channel->WaitForConnected(std::chrono::system_clock::now() + settings.PingTimeout)) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), settings.PingAnswerTimeout);
    ping = meta->Ping(ctx);
    cancel();
  } else {
    ping = base::Errorf("no answer to the connection within {} ms", settings.PingTimeout.count());
  }
  if (ping) {
    logger::Default()->Errorf("could not ping varneld, taking over: {}", ping.Message());
    if (auto kill = SendSig(pid, SIGKILL)) {
      logger::Default()->Errorf("could neither ping nor kill the running process.\nKill error: {}\nVarneld Error: {}",
                                kill.Message(), ping.Message());
    }
    if (auto err = config.RemoveAnyState()) return std::unexpected(err);
    return Running{};
  }
  return Running{.running = true, .state = *state};
}

// Interrupts an instance and waits until `address` is free.
base::Error StopDaemonAndWaitForAddr(pid_t pid, const std::string& address, std::chrono::milliseconds timeout) {
  if (auto err = SendSig(pid, SIGINT)) return base::Wrap(err, "could not stop deamon");
  // The result is dropped because the check below asks again, and so also accepts an address freed
  // right at the timeout.
  pkg::wait::PollImmediate(std::chrono::milliseconds(1), timeout,
                           [&] { return !pkg::netutil::AddrInUse(address); });
  if (pkg::netutil::AddrInUse(address)) return base::Error::New("address in use");
  return {};
}

base::Error PrintState(const config::State& state) {
  std::string text = state.JSON() + "\n";
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return base::ErrnoError("write stdout", errno);
  }
  return {};
}

// Runs the program again in the background, in a session of its own and
// without the parent's streams, and prints the record of that copy.
base::Error Daemonize(config::Config& config, const std::vector<std::string>& args, const std::string& token,
                      const Settings& settings) {
  std::vector<std::string> argv = DetachedArgs(args);
  argv.insert(argv.begin(), config.BinPath);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  // The parent's environment with the token as the copy reads it.
  const std::string token_entry = foundation::config::UserTokenEnvEntry(token);
  const std::string token_prefix(foundation::config::kUserTokenEnv);
  std::vector<char*> cenv;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The "=" keeps variables whose names merely begin with the same text. An inherited token
    // entry is dropped, so that the one added below is the only one.
    if (entry.starts_with(token_prefix + "=")) continue;
    cenv.push_back(*e);
  }
  cenv.push_back(const_cast<char*>(token_entry.c_str()));
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With descriptors 0 to 2 replaced, the copy can neither hold the caller's pipe open nor write
  // to its terminal.
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // main blocks the shutdown signals and a spawned process inherits the mask, so the copy is given
  // an empty one. Ignored signals are inherited as well, so they are set back to their defaults.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t child = 0;
  int rc = posix_spawn(&child, config.BinPath.c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno, so rc is what gets reported.
  if (rc != 0) return base::Wrap(base::ErrnoError("fork/exec " + config.BinPath, rc), "failed to spawn process");

  // Only the record of the copy started here counts; a copy that ended
  // will write none.
  std::optional<config::State> found;
  pkg::wait::PollImmediate(std::chrono::seconds(1), settings.RecordWait, [&] {
    if (auto state = config.ReadState(); state && state->Pid == child) {
      found = *state;
      return true;
    }
    int status = 0;
    // WNOHANG makes this a poll: it gives 0 while the copy runs and its pid once it has ended,
    // which reaps it and stops the wait early.
    return ::waitpid(child, &status, WNOHANG) == child;
  });
  if (!found) {
    // The copy may have written its record after the last read inside the loop, so one more look
    // is taken before giving up.
    if (auto state = config.ReadState(); state && state->Pid == child) found = *state;
  }
  if (!found) return base::Error::New("could not read pid of new process");
  return PrintState(*found);
}

}  // namespace

base::Result<Lock> Lock::Acquire(const std::filesystem::path& dir) {
  auto path = dir / "varneld.lock";
  // flock belongs to the open file description; without O_CLOEXEC a spawned copy would inherit it
  // and keep the lock after the parent closed its own descriptor.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::ErrnoError("open " + path.string(), errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved because close may change errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(base::ErrnoError("flock " + path.string(), err));
  }
  return Lock(fd);
}

Lock::~Lock() {
  // Closing the descriptor also drops the lock; a negative fd_ means there is nothing left to give
  // back.
  if (fd_ >= 0) ::close(fd_);
}

base::Error Lock::Release() {
  if (fd_ < 0) return {};
  // fd_ is cleared first, so that neither a second Release nor the destructor closes a number that
  // may since belong to another file.
  int fd = std::exchange(fd_, -1);
  int rc = ::flock(fd, LOCK_UN);
  int err = errno;
  ::close(fd);
  return rc == 0 ? base::Error{} : base::ErrnoError("unlock", err);
}

bool IsVarneldOfUser(pid_t pid) {
  // kill with 0 or a negative pid addresses process groups, so these are refused first; signal 0
  // only tests that the process exists and may be signalled.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string proc = fmt::format("/proc/{}", pid);
  struct stat st {};
  // Pids are reused, so a live process is not enough: its owner and its executable's name must
  // match too.
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink(proc + "/exe", ec).string();
  if (ec) return false;
  constexpr std::string_view kDeleted = " (deleted)";  // replaced by an update while running
  // Linux appends this to the link of a removed file: "/opt/varneld (deleted)" is cut to
  // "/opt/varneld" and still matches.
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return std::filesystem::path(exe).filename() == "varneld";
}

base::Result<int64_t> GetFreePort(const std::string& host, int64_t first) {
  // Probes at most 100 ports upward from first. With first = 65500 that is 65500 to 65535, and the
  // other 64 numbers are skipped as out of range.
  for (int64_t port = first; port < first + 100; ++port) {
    if (port < 1 || port > 65535) continue;  // never free
    if (!pkg::netutil::AddrInUse(fmt::format("{}:{}", host, port))) return port;
  }
  return std::unexpected(base::Error::New("couldn't find an open port"));
}

// Rewrites the arguments for the detached copy: {"varneld", "start", "-d", "--user-token", "abc"}
// becomes {"start", "--user-token", "", "--no-lock"}. The token is blanked in both spellings,
// which keeps it off the copy's command line; Daemonize passes it in the environment.
std::vector<std::string> DetachedArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-d" || a == "--detach" || a == "--no-lock") continue;
    if (a.starts_with("--user-token=")) {
      out.push_back("--user-token=");
      continue;
    }
    out.push_back(a);
    if (a == "--user-token" && i + 1 < args.size()) {
      // The empty string keeps the option's place, as the parser would otherwise take the next
      // argument for its value; the extra step skips the real token.
      out.push_back("");
      ++i;
    }
  }
  // Without it the copy would block on the lock that its parent holds, while the parent waits for
  // the copy's record.
  out.push_back("--no-lock");
  return out;
}

base::Error Start(StartParams params, const std::vector<std::string>& args, const Settings& settings) {
  auto dir = foundation::desktop::config::VarnelDirectory();
  if (!dir) return dir.error();
  std::optional<Lock> lock;
  if (!params.noLock) {
    auto taken = Lock::Acquire(*dir);
    if (!taken) return base::Wrap(taken.error(), "could not acquire the lockfile");
    lock.emplace(std::move(*taken));
  }
  ravenclient::SetUser(params.userID, params.userEmail, "", params.userName, "");
  auto reported = [](base::Error err) {
    if (err) ravenclient::Report(err, {}, true);
    return err;
  };

  auto made = config::New(params.env, params.storePath, settings.Version, params.port);
  if (!made) {
    std::fprintf(stderr, "Error: %s", made.error().Message().c_str());
    return reported(made.error());
  }
  std::shared_ptr<config::Config> shared = std::move(*made);
  config::Config& config = *shared;
  if (!params.remoteURL.empty()) config.RemoteURL = params.remoteURL;
  if (!params.dqnURL.empty()) config.DQNURL = params.dqnURL;
  if (!params.apiURL.empty()) config.APIURL = params.apiURL;
  const std::string token = foundation::config::UserToken(params.userToken);
  config.DefaultStoreUser =
      store::User{.ID = params.userID, .Name = params.userName, .Email = params.userEmail, .Token = token};

  auto running = ServerAlreadyStarted(config, settings);
  if (!running) {
    std::fprintf(stderr, "Error: cannot verify if the server is already running: %s",
                 running.error().Message().c_str());
    return reported(running.error());
  }
  if (running->running) {
    // With equal versions the recorded state is printed and the running instance is left alone,
    // with or without --detach.
    if (running->state.Version == settings.Version) return reported(PrintState(running->state));
    logger::Default()->Infof("restarting varneld to use the latest version: current version: {}, new version: {}",
                             running->state.Version, settings.Version);
    auto pid = static_cast<pid_t>(running->state.Pid);
    std::string address = fmt::format("{}:{}", config.Host, config.State.Port);
    if (auto err = StopDaemonAndWaitForAddr(pid, address, settings.StopTimeout)) {
      logger::Default()->Errorf("could not stop outdated server: {}", err.Message());
      if (auto kill = SendSig(pid, SIGKILL)) logger::Default()->Errorf("could not kill outdated server: {}",
                                                                       kill.Message());
    }
  }

  auto port = GetFreePort(config.Host, config.State.Port);
  if (!port) return reported(port.error());
  // From here the config carries the port that was found, which may be higher than the one asked
  // for.
  config.State.Port = *port;

  if (params.detach) return reported(Daemonize(config, args, token, settings));
  // A null lock tells Run that there is nothing to release, as under --no-lock.
  return reported(internal::Run(lock ? &*lock : nullptr, shared, settings));
}

}  // namespace varneld::cmd
