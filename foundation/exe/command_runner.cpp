/*
 * Starts a program, gathers its two outputs through pipes and reports how it ended. The public
 * methods all lead to RunOne, which finds the program, spawns it, polls both pipes together with a
 * wake-up source, and finally reaps the child. The context's callback never touches the child; it
 * writes a byte to a pipe, and the polling loop does the killing. The Run variants then reduce the
 * full result to either the output or one error.
 */
#include "foundation/exe/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/file.h"
#include "base/text.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace foundation::exe {
namespace {

// The regular-file test matters because folders usually carry execute bits too. Any one of the
// three bits is enough: mode 0644 fails, 0755 passes.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

void TrimOneLineFeed(std::string& text) {
  if (text.ends_with('\n')) text.pop_back();
}

// An exit with 3 gives "exit status 3" and payload {3, 0}; death by signal 9 gives "signal:
// killed" and payload {-1, 9}. The first letter is lowered because strsignal answers "Killed".
base::Error WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return base::Error::WithPayload(fmt::format("exit status {}", code), ExitStatus{code, 0});
  }
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  std::string name = strsignal(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return base::Error::WithPayload("signal: " + name, ExitStatus{-1, sig});
}

// Shared with the context's callback, which may still run after the call
// returned: it only ever writes to this pipe, which lives as long as either.
struct WakePipe {
  int fds[2] = {-1, -1};
  // Non-blocking, so that Wake cannot hold up the thread that ends the context; close-on-exec, so
  // that spawned programs do not inherit the pipe.
  WakePipe() { (void)pipe2(fds, O_CLOEXEC | O_NONBLOCK); }
  ~WakePipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  void Wake() const {
    char c = 1;
    // The result can be ignored: if the pipe is full, it is readable already and the poll wakes
    // anyway.
    [[maybe_unused]] ssize_t n = write(fds[1], &c, 1);
  }
};

// The inherited environment with `extra` put in place of the entries of
// their names.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  // The name ends at the first "=", so "A=b=c" has the name "A". Without "=", the whole entry
  // counts as the name.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || name_of(x) == name_of(entry);
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

ExecResult RunOne(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                  const ExecOptions& options = {}) {
  ExecResult result;
  // A context that has already ended starts nothing, and its own error is returned instead of a
  // killed program's report.
  if (base::Error err = ctx.Err()) {
    result.error = err;
    return result;
  }
  auto path = LookPath(program);
  if (!path) {
    result.error = path.error();
    return result;
  }
  auto err_pipe = base::OsPipe();
  if (!err_pipe) return {{}, {}, err_pipe.error()};
  auto out_pipe = base::OsPipe();
  if (!out_pipe) return {{}, {}, out_pipe.error()};
  auto& [err_read, err_write] = *err_pipe;
  auto& [out_read, out_write] = *out_pipe;

  std::vector<char*> argv;
  std::string argv0 = program;
  argv.push_back(argv0.data());
  // argv needs writable strings, so the arguments are copied. The pointers are taken only once the
  // vector is complete, as growing it could move the strings.
  std::vector<std::string> arg_copies = args;
  for (std::string& a : arg_copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd(), 2);
  std::vector<std::string> env_copies;
  std::vector<char*> envp;
  if (!options.Env.empty()) {
    env_copies = MergedEnvironment(options.Env);
    for (std::string& e : env_copies) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  pid_t pid = 0;
  int spawn_err = Spawn(&pid, *path, &actions, argv.data(), envp.empty() ? environ : envp.data());
  // Right after this the parent closes its write ends. If they stayed open, the reads below would
  // never see end of file, even with the child gone.
  posix_spawn_file_actions_destroy(&actions);
  (void)out_write.Close();
  (void)err_write.Close();
  if (spawn_err != 0) return {{}, {}, base::ErrnoError("fork/exec " + *path, spawn_err)};

  auto wake = std::make_shared<WakePipe>();
  base::Context::Registration on_done = ctx.OnDone([wake] { wake->Wake(); });
  // A pidfd becomes readable when the process exits, so the exit can be polled for along with the
  // pipes. The call gives -1 where the kernel does not offer it.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool killed = false, exited = false;
  std::string out, err_out;
  base::Error read_error;
  struct Stream {
    base::File* file;
    std::string* text;
    bool open = true;
  } streams[] = {{&out_read, &out}, {&err_read, &err_out}};
  char buffer[65536];

  while (streams[0].open || streams[1].open) {
    // After a kill, grandchildren may still hold the pipes: stop reading once
    // the child itself is gone.
    if (killed && exited) break;
    // At most three entries are used per turn: the two outputs and either the wake pipe or the
    // pidfd.
    pollfd fds[4];
    int count = 0;
    int index_of[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (streams[i].open) {
        index_of[i] = count;
        fds[count++] = {streams[i].file->fd(), POLLIN, 0};
      }
    }
    int wake_index = -1, pid_index = -1;
    // The wake byte is never read, so the pipe stays readable. It is left out after the kill, or
    // every later poll would return at once and the loop would spin.
    if (!killed) {
      wake_index = count;
      fds[count++] = {wake->fds[0], POLLIN, 0};
    } else if (pidfd >= 0) {
      pid_index = count;
      fds[count++] = {pidfd, POLLIN, 0};
    }
    int ready = poll(fds, count, killed && pidfd < 0 ? 100 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      read_error = base::ErrnoError("poll", errno);
      break;
    }
    if (wake_index >= 0 && fds[wake_index].revents) {
      // The child is reaped only after the loop, so the pid still belongs to it here, even if it
      // has already exited.
      kill(pid, SIGKILL);
      killed = true;
    }
    if (pid_index >= 0 && fds[pid_index].revents) exited = true;
    if (killed && pidfd < 0) exited = waitid(P_PID, pid, nullptr, WEXITED | WNOHANG | WNOWAIT) == 0;
    for (int i = 0; i < 2; ++i) {
      // revents is tested as a whole, because a closed pipe may report only POLLHUP; the read then
      // returns 0 and closes the stream.
      if (index_of[i] < 0 || !fds[index_of[i]].revents) continue;
      // One read per ready stream and turn keeps both pipes draining, so a child writing a lot to
      // one is not blocked while the other is read.
      ssize_t n = read(streams[i].file->fd(), buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        read_error = base::ErrnoError("read", errno);
        // Marking both streams closed ends the outer loop; the error itself is returned after the
        // child is reaped.
        streams[0].open = streams[1].open = false;
      } else if (n == 0) {
        streams[i].open = false;
      } else {
        streams[i].text->append(buffer, static_cast<size_t>(n));
      }
    }
  }
  // Nobody reads the pipes any more, so a child blocked on a full one would never exit and the
  // wait below would not return.
  if (read_error) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) close(pidfd);
  if (read_error) return {{}, {}, read_error};
  TrimOneLineFeed(out);
  TrimOneLineFeed(err_out);
  return {std::move(out), std::move(err_out), WaitStatusError(status)};
}

// With exit status 1 and "bad thing" on standard error, the error is exactly "bad thing" and the
// status payload is dropped. With nothing printed there, the original error and its payload pass
// through.
base::Result<std::string> PreferChildsWords(ExecResult result) {
  if (!result.error) return std::move(result.output);
  if (!result.error_output.empty()) return std::unexpected(base::Error::New(std::move(result.error_output)));
  return std::unexpected(result.error);
}

}  // namespace

int Spawn(pid_t* pid, const std::string& path, const posix_spawn_file_actions_t* actions, char* const argv[],
          char* const envp[]) {
  // The child starts with default signal handling and nothing blocked,
  // whatever this process's threads block or handle.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without these flags posix_spawn ignores the two signal sets stored above.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int err = posix_spawn(pid, path.c_str(), actions, &attributes, argv, envp);
  posix_spawnattr_destroy(&attributes);
  return err;
}

base::Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  std::string_view rest = env ? env : "";
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry stands for the current folder: with "/bin::/usr/bin", the name x is
    // tried as /bin/x, ./x and /usr/bin/x, in that order.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    // An empty name is refused here, so it runs through the whole list and ends as not found.
    if (!program.empty() && IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(base::Wrapf(ErrNotFound, "exec: {}", base::Quote(program)));
}

ExecResult DefaultCommandRunner::Exec(const std::string& program, const std::vector<std::string>& args) {
  return RunOne(base::Context::Background(), program, args);
}

ExecResult DefaultCommandRunner::ExecWithContext(const base::Context& ctx, const std::string& program,
                                                 const std::vector<std::string>& args) {
  return RunOne(ctx, program, args);
}

base::Result<std::string> DefaultCommandRunner::Run(const std::string& program, const std::vector<std::string>& args) {
  return PreferChildsWords(Exec(program, args));
}

base::Result<std::string> DefaultCommandRunner::RunWithContext(const base::Context& ctx, const std::string& program,
                                                               const std::vector<std::string>& args) {
  return PreferChildsWords(ExecWithContext(ctx, program, args));
}

ExecResult DefaultCommandRunner::ExecWithOptions(const base::Context& ctx, const std::string& program,
                                                 const std::vector<std::string>& args, const ExecOptions& options) {
  return RunOne(ctx, program, args, options);
}

base::Result<std::string> DefaultCommandRunner::RunWithOptions(const base::Context& ctx, const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               const ExecOptions& options) {
  return PreferChildsWords(ExecWithOptions(ctx, program, args, options));
}

CommandRunner& Default() {
  // Built on the first call, exactly once even if several threads arrive together, and shared by
  // all callers.
  static DefaultCommandRunner runner;
  return runner;
}

}  // namespace foundation::exe
