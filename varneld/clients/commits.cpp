#include "varneld/clients/commits.h"

#include "varneld/clients/internal/stream.h"
#include "varneld/proto/commits_service.grpc.pb.h"

namespace varneld::clients {

struct CommitsClient::Stub {
  std::unique_ptr<varneld::CommitsService::Stub> stub;
};

CommitsClient::CommitsClient(std::shared_ptr<grpc::Channel> conn)
    : stub_(new Stub{varneld::CommitsService::NewStub(std::move(conn))}) {}

CommitsClient::~CommitsClient() = default;

std::unique_ptr<CommitsClient> NewCommitsClient(std::shared_ptr<grpc::Channel> conn) {
  return std::make_unique<CommitsClient>(std::move(conn));
}

base::Result<varneld::CommitsListFinalResponse> CommitsClient::List(const base::Context& ctx,
                                                                    const CommitsListOptions& options) {
  varneld::CommitsListRequest request;
  if (options.Config != nullptr) *request.mutable_config() = *options.Config;
  request.set_project_id(options.ProjectID);
  request.set_branch_id(options.BranchID);
  request.set_file_id(options.FileID);
  request.set_start_sha(options.StartSHA);
  request.set_end_sha(options.EndSHA);
  request.set_commits_limit(options.CommitsLimit);
  request.set_layer_id(options.LayerID);
  return internal::Stream<varneld::CommitsListFinalResponse>(ctx, *stub_->stub, &varneld::CommitsService::Stub::List,
                                                             request, options.OnProgress, options.OnEntity);
}

base::Result<varneld::CommitsGetFinalResponse> CommitsClient::Get(const base::Context& ctx,
                                                                  const CommitsGetOptions& options) {
  varneld::CommitsGetRequest request;
  if (options.Config != nullptr) *request.mutable_config() = *options.Config;
  request.set_project_id(options.ProjectID);
  request.set_sha(options.SHA);
  return internal::Stream<varneld::CommitsGetFinalResponse>(ctx, *stub_->stub, &varneld::CommitsService::Stub::Get,
                                                            request, options.OnProgress, options.OnEntity);
}

base::Result<varneld::CommitsRestoreFinalResponse> CommitsClient::Restore(const base::Context& ctx,
                                                                          const CommitsRestoreOptions& options) {
  varneld::CommitsRestoreRequest request;
  if (options.Config != nullptr) *request.mutable_config() = *options.Config;
  request.set_project_id(options.ProjectID);
  request.set_branch_id(options.BranchID);
  request.set_sha_to_restore(options.SHAToRestore);
  request.set_commit_message(options.CommitMessage);
  return internal::Stream<varneld::CommitsRestoreFinalResponse>(
      ctx, *stub_->stub, &varneld::CommitsService::Stub::Restore, request, options.OnProgress, options.OnEntity);
}

base::Result<varneld::CommitsChangesetFinalResponse> CommitsClient::Changeset(const base::Context& ctx,
                                                                              const CommitsChangesetOptions& options) {
  varneld::CommitsChangesetRequest request;
  if (options.Config != nullptr) *request.mutable_config() = *options.Config;
  request.set_project_id(options.ProjectID);
  request.set_sha(options.SHA);
  return internal::Stream<varneld::CommitsChangesetFinalResponse>(
      ctx, *stub_->stub, &varneld::CommitsService::Stub::Changeset, request, options.OnProgress, options.OnEntity);
}

}  // namespace varneld::clients
