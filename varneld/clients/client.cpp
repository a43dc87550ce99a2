#include "varneld/clients/client.h"

#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <vector>

#include "base/json/record.h"
#include "foundation/config/token.h"
#include "foundation/exe/command_runner.h"
#include "foundation/exe/executable.h"
#include "foundation/tracing/rpc.h"
#include "varneld/clients/assets.h"
#include "varneld/clients/branches.h"
#include "varneld/clients/commits.h"
#include "varneld/clients/files.h"
#include "varneld/clients/internal/event_engine.h"
#include "varneld/clients/meta.h"
#include "varneld/clients/projects.h"

namespace varneld::clients {

base::Result<std::string> VarneldPathBeside(const std::string& executable,
                                            const std::optional<std::string>& start_dir) {
  if (auto path = foundation::exe::PathBeside(executable, start_dir, "varneld")) return *path;
  base::Error cause =
      base::Error::New(executable.empty() ? "no executable path" : "the working folder at start is unknown");
  return std::unexpected(base::Wrap(cause, "could not get path of current executable"));
}

std::shared_ptr<grpc::Channel> Connect(int port) {
  internal::UseLazyEventEngine();
  // The library stays set up until the process ends: when its last channel
  // went, its shutdown joined every thread it had started, and the short
  // programs that make a channel or two waited on that only to exit next.
  static const bool kept_up = (grpc_init(), true);
  (void)kept_up;
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  const foundation::tracing::Tracer& tracer = foundation::tracing::GlobalTracer();
  interceptors.push_back(foundation::tracing::NewUnaryClientInterceptor(tracer));
  interceptors.push_back(foundation::tracing::NewStreamClientInterceptor(tracer));
  return grpc::experimental::CreateCustomChannelWithInterceptors(fmt::format("127.0.0.1:{}", port),
                                                                 grpc::InsecureChannelCredentials(),
                                                                 grpc::ChannelArguments(), std::move(interceptors));
}

void AwaitConnection(grpc::Channel& channel, std::chrono::milliseconds attempt_limit) {
  const auto began = std::chrono::steady_clock::now();
  grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
  while (state == GRPC_CHANNEL_IDLE || state == GRPC_CHANNEL_CONNECTING) {
    if (!channel.WaitForStateChange(state, std::chrono::system_clock::now() + 2 * attempt_limit)) return;
    state = channel.GetState(/*try_to_connect=*/true);
  }
  // A refusal or a reset comes at once; an attempt that ran out of time took
  // its whole limit.
  if (state != GRPC_CHANNEL_TRANSIENT_FAILURE || std::chrono::steady_clock::now() - began < attempt_limit / 2) return;
  // The library tries again after its back-off (a second at first).
  (void)channel.WaitForConnected(std::chrono::system_clock::now() + 2 * attempt_limit);
}

Client::Client(std::shared_ptr<const clients::Config> config) : Config(std::move(config)) {}

Client::~Client() = default;

base::Error Client::init() {
  if (const char* env = std::getenv("VARNELD_BIN_PATH"); env != nullptr && *env != '\0') {
    VarneldPath = env;
  } else if (VarneldPath.empty()) {
    ASSIGN_OR_RETURN(VarneldPath, VarneldPathBeside(foundation::exe::Executable(), foundation::exe::StartDir()));
  }
  RETURN_IF_ERROR(restart());
  assets_service_ = NewAssetsClient(conn_);
  branches_service_ = NewBranchesClient(conn_);
  commits_service_ = NewCommitsClient(conn_);
  files_service_ = NewFilesClient(conn_);
  meta_service_ = NewMetaClient(conn_);
  projects_service_ = NewProjectsClient(conn_);
  return {};
}

base::Error Client::restart() {
  // The token keeps its place in the arguments, empty: the argument list is
  // readable by every local user, the environment is not.
  const std::vector<std::string> args = {"start",        "-d",
                                         "--user-id",    Config->UserID,
                                         "--user-name",  Config->UserName,
                                         "--user-email", Config->UserEmail,
                                         "--user-token", "",
                                         "--remote-url", Config->RemoteURL,
                                         "--store-path", Config->StorePath};
  foundation::exe::ExecOptions options;
  options.Env.push_back(foundation::config::UserTokenEnvEntry(Config->UserToken));
  auto out = foundation::exe::Default().RunWithOptions(base::Context::Background(), VarneldPath, args, options);
  if (!out) return base::Wrap(out.error(), "varneld failed to re/start");

  auto state = base::json::DecodeRecord<foundation::config::State>(*out);
  if (!state) return base::Wrap(state.error(), fmt::format("could not decode varneld response: {}", *out));
  server_info_ = *state;

  conn_ = Connect(static_cast<int>(server_info_->Port));
  if (!conn_) return base::Wrap(base::Error::New("the channel could not be made"), "could not connect to varneld");
  AwaitConnection(*conn_);
  return {};
}

base::Error Client::Close() {
  std::lock_guard lock(mu);
  // Dropping the last reference closes the connection; the typed clients
  // hold theirs.
  assets_service_.reset();
  branches_service_.reset();
  commits_service_.reset();
  files_service_.reset();
  meta_service_.reset();
  projects_service_.reset();
  conn_.reset();
  return {};
}

base::Result<std::unique_ptr<Client>> NewClient(std::shared_ptr<const Config> config) {
  std::unique_ptr<Client> client(new Client(std::move(config)));
  RETURN_IF_ERROR(client->init());
  return client;
}

}  // namespace varneld::clients
