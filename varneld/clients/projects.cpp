#include "varneld/clients/projects.h"

#include "varneld/clients/internal/stream.h"
#include "varneld/proto/projects_service.grpc.pb.h"

namespace varneld::clients {

struct ProjectsClient::Stub {
  std::unique_ptr<varneld::ProjectsService::Stub> stub;
};

ProjectsClient::ProjectsClient(std::shared_ptr<grpc::Channel> conn)
    : stub_(new Stub{varneld::ProjectsService::NewStub(std::move(conn))}) {}

ProjectsClient::~ProjectsClient() = default;

std::unique_ptr<ProjectsClient> NewProjectsClient(std::shared_ptr<grpc::Channel> conn) {
  return std::make_unique<ProjectsClient>(std::move(conn));
}

base::Result<varneld::ProjectsNotifyHasChangesFinalResponse> ProjectsClient::NotifyHasChanges(
    const base::Context& ctx, const ProjectsNotifyHasChangesOptions& options) {
  varneld::ProjectsNotifyHasChangesRequest request;
  if (options.Config != nullptr) *request.mutable_config() = *options.Config;
  request.set_project_id(options.ProjectID);
  request.set_has_changes(options.HasChanges);
  request.set_branch_id(options.BranchID);
  request.mutable_file_ids()->Add(options.FileIDs.begin(), options.FileIDs.end());
  return internal::Stream<varneld::ProjectsNotifyHasChangesFinalResponse>(
      ctx, *stub_->stub, &varneld::ProjectsService::Stub::NotifyHasChanges, request, options.OnProgress,
      options.OnEntity);
}

base::Result<varneld::ProjectsNotifyCommitFinalResponse> ProjectsClient::NotifyCommit(
    const base::Context& ctx, const ProjectsNotifyCommitOptions& options) {
  varneld::ProjectsNotifyCommitRequest request;
  if (options.Config != nullptr) *request.mutable_config() = *options.Config;
  request.set_project_id(options.ProjectID);
  request.set_branch_id(options.BranchID);
  request.set_status(options.Status);
  request.mutable_file_ids()->Add(options.FileIDs.begin(), options.FileIDs.end());
  return internal::Stream<varneld::ProjectsNotifyCommitFinalResponse>(
      ctx, *stub_->stub, &varneld::ProjectsService::Stub::NotifyCommit, request, options.OnProgress, options.OnEntity);
}

base::Result<varneld::ProjectsCloneFinalResponse> ProjectsClient::Clone(const base::Context& ctx,
                                                                        const ProjectsCloneOptions& options) {
  varneld::ProjectsCloneRequest request;
  if (options.Config != nullptr) *request.mutable_config() = *options.Config;
  request.set_project_id(options.ProjectID);
  varneld::ProjectsCloneRequest::Type type = varneld::ProjectsCloneRequest::full;
  // Exact names only; anything else is a full clone.
  if (!varneld::ProjectsCloneRequest::Type_Parse(options.Type, &type)) type = varneld::ProjectsCloneRequest::full;
  request.set_type(type);
  return internal::Stream<varneld::ProjectsCloneFinalResponse>(
      ctx, *stub_->stub, &varneld::ProjectsService::Stub::Clone, request, options.OnProgress, options.OnEntity);
}

base::Result<varneld::ProjectsFetchFinalResponse> ProjectsClient::Fetch(const base::Context& ctx,
                                                                        const ProjectsFetchOptions& options) {
  varneld::ProjectsFetchRequest request;
  if (options.Config != nullptr) *request.mutable_config() = *options.Config;
  request.set_project_id(options.ProjectID);
  request.set_branch_id(options.BranchID);
  request.set_depth(static_cast<uint32_t>(options.Depth));
  request.mutable_shas()->Add(options.SHAs.begin(), options.SHAs.end());
  request.set_local_only(options.LocalOnly);
  request.set_use_branch_drafts(options.UseBranchDrafts);
  return internal::Stream<varneld::ProjectsFetchFinalResponse>(
      ctx, *stub_->stub, &varneld::ProjectsService::Stub::Fetch, request, options.OnProgress, options.OnEntity);
}

base::Result<varneld::ProjectsPushFinalResponse> ProjectsClient::Push(const base::Context& ctx,
                                                                      const ProjectsPushOptions& options) {
  varneld::ProjectsPushRequest request;
  if (options.Config != nullptr) *request.mutable_config() = *options.Config;
  request.set_project_id(options.ProjectID);
  request.mutable_branch_ids()->Add(options.BranchIDs.begin(), options.BranchIDs.end());
  return internal::Stream<varneld::ProjectsPushFinalResponse>(ctx, *stub_->stub, &varneld::ProjectsService::Stub::Push,
                                                              request, options.OnProgress, options.OnEntity,
                                                              [&](const varneld::ProjectsPushProgressResponse& p) {
                                                                if (options.OnPushProgress) options.OnPushProgress(p);
                                                              });
}

base::Result<varneld::ProjectsPullFinalResponse> ProjectsClient::Pull(const base::Context& ctx,
                                                                      const ProjectsPullOptions& options) {
  varneld::ProjectsPullRequest request;
  if (options.Config != nullptr) *request.mutable_config() = *options.Config;
  request.set_project_id(options.ProjectID);
  return internal::Stream<varneld::ProjectsPullFinalResponse>(ctx, *stub_->stub, &varneld::ProjectsService::Stub::Pull,
                                                              request, options.OnProgress, options.OnEntity);
}

base::Result<varneld::ProjectsRemoveFinalResponse> ProjectsClient::Remove(const base::Context& ctx,
                                                                          const ProjectsRemoveOptions& options) {
  varneld::ProjectsRemoveRequest request;
  if (options.Config != nullptr) *request.mutable_config() = *options.Config;
  request.set_project_id(options.ProjectID);
  return internal::Stream<varneld::ProjectsRemoveFinalResponse>(
      ctx, *stub_->stub, &varneld::ProjectsService::Stub::Remove, request, options.OnProgress, options.OnEntity);
}

base::Result<varneld::ProjectsCleanupFinalResponse> ProjectsClient::Cleanup(const base::Context& ctx,
                                                                            const ProjectsCleanupOptions& options) {
  varneld::ProjectsCleanupRequest request;
  if (options.Config != nullptr) *request.mutable_config() = *options.Config;
  request.set_garbage_collect(options.GarbageCollect);
  return internal::Stream<varneld::ProjectsCleanupFinalResponse>(
      ctx, *stub_->stub, &varneld::ProjectsService::Stub::Cleanup, request, options.OnProgress, options.OnEntity);
}

base::Result<varneld::ProjectsHasChangesFinalResponse> ProjectsClient::HasChanges(
    const base::Context& ctx, const ProjectsHasChangesOptions& options) {
  varneld::ProjectsHasChangesRequest request;
  if (options.Config != nullptr) *request.mutable_config() = *options.Config;
  request.set_project_id(options.ProjectID);
  request.set_file_id(options.FileID);
  return internal::Stream<varneld::ProjectsHasChangesFinalResponse>(
      ctx, *stub_->stub, &varneld::ProjectsService::Stub::HasChanges, request, options.OnProgress, options.OnEntity);
}

base::Result<varneld::ProjectsRepackFinalResponse> ProjectsClient::Repack(const base::Context& ctx,
                                                                          const ProjectsRepackOptions& options) {
  varneld::ProjectsRepackRequest request;
  if (options.Config != nullptr) *request.mutable_config() = *options.Config;
  request.set_project_id(options.ProjectID);
  request.set_delta_compression(options.DeltaCompression);
  request.set_safe_repack(options.SafeRepack);
  return internal::Stream<varneld::ProjectsRepackFinalResponse>(
      ctx, *stub_->stub, &varneld::ProjectsService::Stub::Repack, request, options.OnProgress, options.OnEntity);
}

base::Result<varneld::ProjectsPartialRepackFinalResponse> ProjectsClient::PartialRepack(
    const base::Context& ctx, const ProjectsPartialRepackOptions& options) {
  varneld::ProjectsPartialRepackRequest request;
  if (options.Config != nullptr) *request.mutable_config() = *options.Config;
  request.set_project_id(options.ProjectID);
  request.set_delta_compression(options.DeltaCompression);
  request.set_amount_of_files(options.AmountOfFiles);
  return internal::Unary<varneld::ProjectsPartialRepackFinalResponse>(
      ctx, *stub_->stub, &varneld::ProjectsService::Stub::PartialRepack, request);
}

}  // namespace varneld::clients
