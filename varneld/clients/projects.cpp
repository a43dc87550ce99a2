/*
 * Turns an options record into a protobuf request and runs it as a blocking call on the generated
 * stub. A method sets the fields peculiar to its request; internal::Call or UnaryCall then adds
 * the shared scope through SetScope, and Call also feeds the callbacks while it reads the stream.
 * A streamed call returns at its final record; a stream that closes well without one gives
 * ErrServerExitedWithNoResponse, and a failed status gives StatusError. Between calls the client
 * holds nothing but the stub.
 */
#include "varneld/clients/projects.h"

#include "varneld/clients/internal/stream.h"
#include "varneld/proto/projects_service.grpc.pb.h"

namespace varneld::clients {

// Keeps the generated gRPC type out of the header, which only declares this struct.
struct ProjectsClient::Stub {
  std::unique_ptr<varneld::ProjectsService::Stub> stub;
};

ProjectsClient::ProjectsClient(std::shared_ptr<grpc::Channel> conn)
    : stub_(new Stub{varneld::ProjectsService::NewStub(std::move(conn))}) {}

// Deleting stub_ needs the complete Stub, so the default destructor has to be generated in this
// file.
ProjectsClient::~ProjectsClient() = default;

std::unique_ptr<ProjectsClient> NewProjectsClient(std::shared_ptr<grpc::Channel> conn) {
  return std::make_unique<ProjectsClient>(std::move(conn));
}

base::Result<varneld::ProjectsNotifyHasChangesFinalResponse> ProjectsClient::NotifyHasChanges(
    const base::Context& ctx, const ProjectsNotifyHasChangesOptions& options) {
  // Not const, because Call writes the configuration and scope into it before sending.
  varneld::ProjectsNotifyHasChangesRequest request;
  request.set_has_changes(options.HasChanges);
  // The range is appended in order with duplicates kept; an empty list leaves the field empty.
  request.mutable_file_ids()->Add(options.FileIDs.begin(), options.FileIDs.end());
  // The method pointer fixes the request and response types, and Call derives the result type from
  // the response's final_response field.
  return internal::Call(ctx, *stub_->stub, &varneld::ProjectsService::Stub::NotifyHasChanges, request, options);
}

base::Result<varneld::ProjectsNotifyCommitFinalResponse> ProjectsClient::NotifyCommit(
    const base::Context& ctx, const ProjectsNotifyCommitOptions& options) {
  varneld::ProjectsNotifyCommitRequest request;
  request.set_status(options.Status);
  request.mutable_file_ids()->Add(options.FileIDs.begin(), options.FileIDs.end());
  return internal::Call(ctx, *stub_->stub, &varneld::ProjectsService::Stub::NotifyCommit, request, options);
}

base::Result<varneld::ProjectsCloneFinalResponse> ProjectsClient::Clone(const base::Context& ctx,
                                                                        const ProjectsCloneOptions& options) {
  varneld::ProjectsCloneRequest request;
  // Names are case-sensitive: "partial" selects partial, while "Partial" fails to parse and ends
  // as full.
  varneld::ProjectsCloneRequest::Type type = varneld::ProjectsCloneRequest::full;
  // Exact names only; anything else is a full clone.
  if (!varneld::ProjectsCloneRequest::Type_Parse(options.Type, &type)) type = varneld::ProjectsCloneRequest::full;
  request.set_type(type);
  return internal::Call(ctx, *stub_->stub, &varneld::ProjectsService::Stub::Clone, request, options);
}

base::Result<varneld::ProjectsFetchFinalResponse> ProjectsClient::Fetch(const base::Context& ctx,
                                                                        const ProjectsFetchOptions& options) {
  varneld::ProjectsFetchRequest request;
  // The cast wraps negative values: 3 is sent as 3, but -1 as 4294967295.
  request.set_depth(static_cast<uint32_t>(options.Depth));
  request.mutable_shas()->Add(options.SHAs.begin(), options.SHAs.end());
  request.set_local_only(options.LocalOnly);
  request.set_use_branch_drafts(options.UseBranchDrafts);
  return internal::Call(ctx, *stub_->stub, &varneld::ProjectsService::Stub::Fetch, request, options);
}

base::Result<varneld::ProjectsPushFinalResponse> ProjectsClient::Push(const base::Context& ctx,
                                                                      const ProjectsPushOptions& options) {
  varneld::ProjectsPushRequest request;
  request.mutable_branch_ids()->Add(options.BranchIDs.begin(), options.BranchIDs.end());
  // The extra argument makes HandOn deliver this stream's own progress records; without it they
  // would be skipped, as they are when OnPushProgress is empty.
  return internal::Call(ctx, *stub_->stub, &varneld::ProjectsService::Stub::Push, request, options,
                        options.OnPushProgress);
}

base::Result<varneld::ProjectsPullFinalResponse> ProjectsClient::Pull(const base::Context& ctx,
                                                                      const ProjectsPullOptions& options) {
  // Nothing to set here: what the request takes from the options is filled in by SetScope.
  varneld::ProjectsPullRequest request;
  return internal::Call(ctx, *stub_->stub, &varneld::ProjectsService::Stub::Pull, request, options);
}

base::Result<varneld::ProjectsRemoveFinalResponse> ProjectsClient::Remove(const base::Context& ctx,
                                                                          const ProjectsRemoveOptions& options) {
  varneld::ProjectsRemoveRequest request;
  return internal::Call(ctx, *stub_->stub, &varneld::ProjectsService::Stub::Remove, request, options);
}

base::Result<varneld::ProjectsCleanupFinalResponse> ProjectsClient::Cleanup(const base::Context& ctx,
                                                                            const ProjectsCleanupOptions& options) {
  // These options name no project or branch, so SetScope adds at most the configuration.
  varneld::ProjectsCleanupRequest request;
  request.set_garbage_collect(options.GarbageCollect);
  return internal::Call(ctx, *stub_->stub, &varneld::ProjectsService::Stub::Cleanup, request, options);
}

base::Result<varneld::ProjectsHasChangesFinalResponse> ProjectsClient::HasChanges(
    const base::Context& ctx, const ProjectsHasChangesOptions& options) {
  varneld::ProjectsHasChangesRequest request;
  request.set_file_id(options.FileID);
  return internal::Call(ctx, *stub_->stub, &varneld::ProjectsService::Stub::HasChanges, request, options);
}

base::Result<varneld::ProjectsRepackFinalResponse> ProjectsClient::Repack(const base::Context& ctx,
                                                                          const ProjectsRepackOptions& options) {
  varneld::ProjectsRepackRequest request;
  request.set_delta_compression(options.DeltaCompression);
  request.set_safe_repack(options.SafeRepack);
  return internal::Call(ctx, *stub_->stub, &varneld::ProjectsService::Stub::Repack, request, options);
}

base::Result<varneld::ProjectsPartialRepackFinalResponse> ProjectsClient::PartialRepack(
    const base::Context& ctx, const ProjectsPartialRepackOptions& options) {
  varneld::ProjectsPartialRepackRequest request;
  request.set_delta_compression(options.DeltaCompression);
  request.set_amount_of_files(options.AmountOfFiles);
  // One response instead of a stream: no callbacks take part, and the only error made here is
  // StatusError for a failed status.
  return internal::UnaryCall(ctx, *stub_->stub, &varneld::ProjectsService::Stub::PartialRepack, request, options);
}

}  // namespace varneld::clients
