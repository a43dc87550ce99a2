/*
 * Wraps the generated gRPC stub of the branches service: NotifyUpdate copies the branch name into
 * a request and leaves the rest of the options and the reading of the stream to internal::Call.
 */
#include "varneld/clients/branches.h"

#include "varneld/clients/internal/stream.h"
#include "varneld/proto/branches_service.grpc.pb.h"

namespace varneld::clients {

struct BranchesClient::Stub {
  std::unique_ptr<varneld::BranchesService::Stub> stub;
};

BranchesClient::BranchesClient(std::shared_ptr<grpc::Channel> conn)
    : stub_(new Stub{varneld::BranchesService::NewStub(std::move(conn))}) {}

// Needs the complete Stub type, so it cannot be defaulted in the header.
BranchesClient::~BranchesClient() = default;

std::unique_ptr<BranchesClient> NewBranchesClient(std::shared_ptr<grpc::Channel> conn) {
  return std::make_unique<BranchesClient>(std::move(conn));
}

base::Result<varneld::BranchesNotifyUpdateFinalResponse> BranchesClient::NotifyUpdate(
    const base::Context& ctx, const BranchesNotifyUpdateOptions& options) {
  varneld::BranchesNotifyUpdateRequest request;
  request.set_branch_name(options.BranchName);
  return internal::Call(ctx, *stub_->stub, &varneld::BranchesService::Stub::NotifyUpdate, request, options);
}

}  // namespace varneld::clients
