// Git's smart protocol (its first version) over a command with three byte
// streams: the SSH, git-daemon and local-file transports each supply only a
// Commander; this turns it into a Transport whose sessions read the
// advertisement, send a fetch or push, decode the answer and shut the
// command down.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "gitengine/plumbing/transport/transport.h"

namespace gitengine::plumbing::transport::internal::common {

inline const base::Error ErrTimeoutExceeded = base::Error::New("timeout exceeded");
// A repository path that the service program would take for an option.
inline const base::Error ErrOptionLikePath = base::Error::New("repository path must not begin with \"-\"");

// ErrOptionLikePath (with the path) for a path that begins with "-".
[[nodiscard]] base::Error CheckRepositoryPath(std::string_view path);

// A command whose standard streams carry the protocol. The pipes are taken
// before Start. Close ends the command the first time and does nothing later.
class Command {
 public:
  virtual ~Command() = default;
  virtual base::Error Close() = 0;
  virtual base::Error Start() = 0;
  // Null when the command has no error stream (the git daemon protocol).
  virtual base::Result<std::shared_ptr<base::Reader>> StderrPipe() = 0;
  virtual base::Result<std::shared_ptr<base::WriteCloser>> StdinPipe() = 0;
  virtual base::Result<std::shared_ptr<base::Reader>> StdoutPipe() = 0;
};

// A command that can also be stopped at once.
class CommandKiller {
 public:
  virtual ~CommandKiller() = default;
  virtual base::Error Kill() = 0;
};

class Commander {
 public:
  virtual ~Commander() = default;
  // `service` is "git-upload-pack" or "git-receive-pack"; `auth` may be null.
  virtual base::Result<std::unique_ptr<common::Command>> Command(std::string_view service, const Endpoint& ep,
                                                                 std::shared_ptr<AuthMethod> auth) = 0;
};

struct ClientOptions {
  // How long a session waits for the first line of the error stream when
  // the command's output was empty.
  std::chrono::milliseconds first_error_line_timeout = std::chrono::seconds(10);
};

std::shared_ptr<Transport> NewClient(std::shared_ptr<Commander> cmdr, ClientOptions options = {});

// Decodes a server's answer to `req`; the response reads the pack from `r`
// and closes it when closed.
base::Result<std::shared_ptr<protocol::packp::UploadPackResponse>> DecodeUploadPackResponse(
    std::shared_ptr<base::ReadCloser> r, const protocol::packp::UploadPackRequest& req);

// Whether a server's message says the repository does not exist (or may not
// be read).
bool IsRepoNotFoundError(std::string_view message);

// The streams a service is served over: a server command's standard input,
// output and error.
struct ServerCommand {
  base::Reader* Stdin = nullptr;
  base::WriteCloser* Stdout = nullptr;
  base::Writer* Stderr = nullptr;
};

inline const base::Error ErrUnexpectedHaveLine = base::Error::New("unexpected line in the haves of an upload request");

// Serves one upload-pack exchange over `cmd`: the session's advertisement,
// then the client's request (wants up to a flush-pkt, then haves up to
// "done"), then the answer with the pack. Stdout is closed at the end.
[[nodiscard]] base::Error ServeUploadPack(const ServerCommand& cmd, UploadPackSession& session);

}  // namespace gitengine::plumbing::transport::internal::common
