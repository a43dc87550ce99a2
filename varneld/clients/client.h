// The command-line program's client of the background service: it finds the
// service's program file, has the service's start command start it (or find
// it already serving), reads the printed state record and connects to the
// port it names. The service outlives the client.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "foundation/config/state.h"

namespace grpc {
class Channel;
}

namespace varneld::clients {

class AssetsClient;
class BranchesClient;
class CommitsClient;
class FilesClient;
class MetaClient;
class ProjectsClient;

// The settings that the service is started with. The endpoints of the web
// API and the object service, the bundle identifiers and the store
// implementation travel in every request instead.
struct Config {
  std::string UserID = {};
  std::string UserName = {};
  std::string UserEmail = {};
  std::string UserToken = {};
  std::string RemoteURL = {};
  std::string StorePath = {};
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  AssetsClient& Assets() { return *assets_service_; }
  BranchesClient& Branches() { return *branches_service_; }
  CommitsClient& Commits() { return *commits_service_; }
  FilesClient& Files() { return *files_service_; }
  ProjectsClient& Projects() { return *projects_service_; }

  // Drops the connection; the service keeps running.
  base::Error Close();

  std::mutex mu;
  // The service's program file: VARNELD_BIN_PATH when set and not empty,
  // else the value given, else "varneld" beside the running executable.
  std::string VarneldPath;
  const std::shared_ptr<const clients::Config> Config;

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(std::shared_ptr<const clients::Config> config);
  explicit Client(std::shared_ptr<const clients::Config> config);
  base::Error init();
  base::Error restart();

  std::optional<foundation::config::State> server_info_;
  std::shared_ptr<grpc::Channel> conn_;
  std::unique_ptr<AssetsClient> assets_service_;
  std::unique_ptr<BranchesClient> branches_service_;
  std::unique_ptr<CommitsClient> commits_service_;
  std::unique_ptr<FilesClient> files_service_;
  std::unique_ptr<MetaClient> meta_service_;
  std::unique_ptr<ProjectsClient> projects_service_;
};

// Runs the start command once and connects to the port of the record it
// prints (AwaitConnection). When nothing listens there, the first call fails
// with the unavailable status.
base::Result<std::unique_ptr<Client>> NewClient(std::shared_ptr<const Config> config);

// "varneld" in the folder of `executable`, made absolute against `start_dir`
// (a leading "./" dropped) when relative; symbolic links are kept.
base::Result<std::string> VarneldPathBeside(const std::string& executable, const std::optional<std::string>& start_dir);

// A connection to 127.0.0.1:<port> in plain text, with the tracing
// interceptors of the process-wide tracer. From the first one on, the
// process's event engines start when first given work
// (internal::UseLazyEventEngine), and the RPC library stays set up until the
// process ends: dropping the channel closes its connection only.
std::shared_ptr<grpc::Channel> Connect(int port);

// Waits until `channel` is connected, for the library's attempt, which gives
// up after `attempt_limit` (its limit of one connection attempt), and for one
// more when that one ran out of time: a service or a machine under heavy load
// may not make the connection in time once. A connection refused at once is
// not waited on again. Only the connection is waited for: no call is made,
// so none can reach the service twice, and a call made after a failed wait
// fails as it did without it.
void AwaitConnection(grpc::Channel& channel, std::chrono::milliseconds attempt_limit = std::chrono::seconds(20));

}  // namespace varneld::clients
