#include "gitengine/plumbing/transport/file/file.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/context.h"
#include "base/file.h"
#include "base/text.h"
#include "foundation/exe/command_runner.h"
#include "gitengine/utils/ioutil/ioutil.h"

extern char** environ;

namespace gitengine::plumbing::transport::file {
namespace {

namespace common = internal::common;

constexpr size_t kExecPathBufferSize = 4096;

// The folder where git keeps the programs it runs itself.
base::Result<std::string> GitExecPath() {
  ASSIGN_OR_RETURN(std::string out, foundation::exe::Default().Run("git", {"--exec-path"}));
  std::string_view line = out;
  const size_t nl = line.find('\n');
  if (nl != std::string_view::npos) line = line.substr(0, nl);
  if (line.size() >= kExecPathBufferSize) return std::unexpected(ErrExecPathLineTooLong);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  return std::string(line);
}

// A service program run as a child: its input and output are the streams of
// the protocol, its error output is read by the session until Close ends it.
class Command : public common::Command, public common::CommandKiller {
 public:
  Command(std::string program, std::string path) : program_(std::move(program)), path_(std::move(path)) {}
  ~Command() override {
    if (pid_ > 0) (void)Kill();
    EndErrorStream();
  }

  base::Result<std::shared_ptr<base::WriteCloser>> StdinPipe() override {
    ASSIGN_OR_RETURN(auto p, base::OsPipe());
    child_in_ = std::move(p.first);
    stdin_ = std::make_shared<base::File>(std::move(p.second));
    return std::shared_ptr<base::WriteCloser>(utils::ioutil::NewWriteCloser(stdin_, stdin_));
  }
  base::Result<std::shared_ptr<base::Reader>> StdoutPipe() override {
    ASSIGN_OR_RETURN(auto p, base::OsPipe());
    child_out_ = std::move(p.second);
    stdout_ = std::make_shared<base::File>(std::move(p.first));
    return std::shared_ptr<base::Reader>(stdout_);
  }
  // Reads of this stream wake and end once Close has waited for the child,
  // even when a program the child started still holds its end.
  base::Result<std::shared_ptr<base::Reader>> StderrPipe() override {
    ASSIGN_OR_RETURN(auto p, base::OsPipe());
    child_err_ = std::move(p.second);
    auto reader = std::make_shared<base::File>(std::move(p.first));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    reader->SetContext(ctx);
    stderr_closer_ = std::move(cancel);
    return reader;
  }

  base::Error Start() override {
    std::vector<char*> argv = {program_.data(), path_.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (child_in_.IsOpen()) posix_spawn_file_actions_adddup2(&actions, child_in_.fd(), 0);
    if (child_out_.IsOpen()) posix_spawn_file_actions_adddup2(&actions, child_out_.fd(), 1);
    if (child_err_.IsOpen()) posix_spawn_file_actions_adddup2(&actions, child_err_.fd(), 2);
    pid_t pid = 0;
    const int rc = foundation::exe::Spawn(&pid, program_, &actions, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child holds its own ends now.
    for (base::File* f : {&child_in_, &child_out_, &child_err_}) {
      if (f->IsOpen()) (void)f->Close();
    }
    if (rc != 0) return base::ErrnoError("fork/exec " + program_, rc);
    pid_ = pid;
    return {};
  }

  base::Error Close() override {
    if (closed_) return {};
    base::Error err;
    if (pid_ > 0) {
      // A child still waiting for input, or blocked on output nobody reads,
      // sees the end of its streams and exits instead of holding the wait.
      if (stdin_ && stdin_->IsOpen()) (void)stdin_->Close();
      if (stdout_ && stdout_->IsOpen()) (void)stdout_->Close();
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0) {
        if (errno == EINTR) continue;
        err = base::ErrnoError("wait", errno);
        break;
      }
      // An unsuccessful exit is no failure here: a missing repository makes
      // the service exit with 128, and the session reads why from the error
      // stream.
      pid_ = 0;
    }
    closed_ = true;
    EndErrorStream();
    return err;
  }

  base::Error Kill() override {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    return Close();
  }

 private:
  void EndErrorStream() {
    if (stderr_closer_) std::exchange(stderr_closer_, nullptr)();
  }

  std::string program_;
  std::string path_;
  base::File child_in_, child_out_, child_err_;  // the child's ends until Start
  std::shared_ptr<base::File> stdin_, stdout_;
  base::CancelFunc stderr_closer_;
  pid_t pid_ = 0;
  bool closed_ = false;
};

class Runner : public common::Commander {
 public:
  Runner(std::string upload_pack_bin, std::string receive_pack_bin)
      : upload_pack_bin_(std::move(upload_pack_bin)), receive_pack_bin_(std::move(receive_pack_bin)) {}

  base::Result<std::unique_ptr<common::Command>> Command(std::string_view service, const Endpoint& ep,
                                                         std::shared_ptr<AuthMethod>) override {
    RETURN_IF_ERROR(common::CheckRepositoryPath(ep.Path));
    std::string program(service);
    if (service == kUploadPackServiceName) {
      program = upload_pack_bin_;
    } else if (service == kReceivePackServiceName) {
      program = receive_pack_bin_;
    }
    ASSIGN_OR_RETURN(std::string path, FindProgram(program));
    return std::make_unique<file::Command>(std::move(path), ep.Path);
  }

 private:
  std::string upload_pack_bin_;
  std::string receive_pack_bin_;
};

}  // namespace

base::Result<std::string> FindProgram(const std::string& program) {
  auto found = foundation::exe::LookPath(program);
  if (found || !base::Is(found.error(), foundation::exe::ErrNotFound)) return found;
  ASSIGN_OR_RETURN(std::string dir, GitExecPath());
  std::string path = (std::filesystem::path(dir) / program).string();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(base::Wrapf(base::ErrnoError("stat " + path, errno), "exec: {}", base::Quote(path)));
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return std::unexpected(base::Errorf("exec: {}: permission denied", base::Quote(path)));
  }
  return path;
}

std::shared_ptr<internal::common::Commander> NewRunner(std::string upload_pack_bin, std::string receive_pack_bin) {
  return std::make_shared<Runner>(std::move(upload_pack_bin), std::move(receive_pack_bin));
}

std::shared_ptr<Transport> DefaultClient() {
  static const auto* client = new std::shared_ptr<Transport>(
      internal::common::NewClient(NewRunner(std::string(kUploadPackServiceName), std::string(kReceivePackServiceName))));
  return *client;
}

const internal::common::ServerCommand& DefaultServerCommand() {
  // Never closed: the streams stay the process's.
  static auto* stdin_file = new base::File(STDIN_FILENO);
  static auto* stdout_file = new base::File(STDOUT_FILENO);
  static auto* stderr_file = new base::File(STDERR_FILENO);
  static auto* stdout_closer =
      utils::ioutil::WriteNopCloser(std::shared_ptr<base::Writer>(stdout_file, [](base::Writer*) {})).release();
  static const internal::common::ServerCommand command{
      .Stdin = stdin_file, .Stdout = stdout_closer, .Stderr = stderr_file};
  return command;
}

}  // namespace gitengine::plumbing::transport::file
