#include "gitengine/plumbing/transport/git/git.h"

#include <fmt/core.h>

#include "base/error.h"

#include "gitengine/plumbing/format/pktline/pktline.h"
#include "gitengine/plumbing/transport/internal/dial/dial.h"
#include "gitengine/utils/ioutil/ioutil.h"

namespace gitengine::plumbing::transport::git {
namespace {

namespace common = internal::common;

class Command : public common::Command {
 public:
  Command(std::string service, Endpoint ep) : command_(std::move(service)), endpoint_(std::move(ep)) {}
  ~Command() override { (void)Close(); }

  base::Error Connect() {
    if (connected_) return ErrAlreadyConnected;
    const int port = endpoint_.Port > 0 ? endpoint_.Port : kDefaultPort;
    ASSIGN_OR_RETURN(base::File conn, internal::dial::TCP(endpoint_.Host, port));
    conn_ = std::make_shared<base::File>(std::move(conn));
    connected_ = true;
    return {};
  }

  base::Error Start() override {
    return format::pktline::Encoder(conn_.get()).EncodeString(EndpointToCommand(command_, endpoint_));
  }

  base::Result<std::shared_ptr<base::Reader>> StderrPipe() override { return nullptr; }
  // Closing the input must not end the connection: the answer comes on it.
  base::Result<std::shared_ptr<base::WriteCloser>> StdinPipe() override {
    return std::shared_ptr<base::WriteCloser>(utils::ioutil::WriteNopCloser(conn_));
  }
  base::Result<std::shared_ptr<base::Reader>> StdoutPipe() override { return conn_; }

  base::Error Close() override {
    if (!connected_) return {};
    connected_ = false;
    return conn_->Close();
  }

 private:
  std::shared_ptr<base::File> conn_;
  bool connected_ = false;
  std::string command_;
  Endpoint endpoint_;
};

class Runner : public common::Commander {
 public:
  base::Result<std::unique_ptr<common::Command>> Command(std::string_view service, const Endpoint& ep,
                                                         std::shared_ptr<AuthMethod> auth) override {
    if (auth) {
      return std::unexpected(base::Wrapf(ErrInvalidAuthMethod,
                                         "the git:// transport takes no credentials ({} given): give none, or use "
                                         "an https or ssh URL for a remote that needs them",
                                         auth->Name()));
    }
    auto cmd = std::make_unique<git::Command>(std::string(service), ep);
    RETURN_IF_ERROR(cmd->Connect());
    return cmd;
  }
};

}  // namespace

std::string EndpointToCommand(std::string_view service, const Endpoint& ep) {
  std::string host = ep.Host;
  if (ep.Port > 0 && ep.Port != kDefaultPort) host = fmt::format("{}:{}", ep.Host, ep.Port);
  std::string out = fmt::format("{} {}", service, ep.Path);
  out += '\0';
  out += "host=" + host;
  out += '\0';
  return out;
}

std::shared_ptr<internal::common::Commander> NewRunner() { return std::make_shared<Runner>(); }

std::shared_ptr<Transport> DefaultClient() {
  static const auto* client = new std::shared_ptr<Transport>(internal::common::NewClient(NewRunner()));
  return *client;
}

}  // namespace gitengine::plumbing::transport::git
