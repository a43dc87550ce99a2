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
  request.set_file_id(options.FileID);
  request.set_start_sha(options.StartSHA);
  request.set_end_sha(options.EndSHA);
  request.set_commits_limit(options.CommitsLimit);
  request.set_layer_id(options.LayerID);
  return internal::Call(ctx, *stub_->stub, &varneld::CommitsService::Stub::List, request, options);
}

base::Result<varneld::CommitsGetFinalResponse> CommitsClient::Get(const base::Context& ctx,
                                                                  const CommitsGetOptions& options) {
  varneld::CommitsGetRequest request;
  request.set_sha(options.SHA);
  return internal::Call(ctx, *stub_->stub, &varneld::CommitsService::Stub::Get, request, options);
}

base::Result<varneld::CommitsRestoreFinalResponse> CommitsClient::Restore(const base::Context& ctx,
                                                                          const CommitsRestoreOptions& options) {
  varneld::CommitsRestoreRequest request;
  request.set_sha_to_restore(options.SHAToRestore);
  request.set_commit_message(options.CommitMessage);
  return internal::Call(ctx, *stub_->stub, &varneld::CommitsService::Stub::Restore, request, options);
}

base::Result<varneld::CommitsChangesetFinalResponse> CommitsClient::Changeset(const base::Context& ctx,
                                                                              const CommitsChangesetOptions& options) {
  varneld::CommitsChangesetRequest request;
  request.set_sha(options.SHA);
  return internal::Call(ctx, *stub_->stub, &varneld::CommitsService::Stub::Changeset, request, options);
}

}  // namespace varneld::clients
