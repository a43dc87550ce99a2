/*
 * Carries out calls on the files service by copying an options record into a fresh protobuf
 * request and handing that to internal::Call. Call gets the caller's context, the generated stub,
 * a pointer to the stub method to run, the request and the options record itself. Config,
 * ProjectID, BranchID and the general callbacks travel only inside that record; none of the
 * methods copies them into its request. Upgrade, Import and GeneratePreviews pass one more
 * argument, a callback for their own kind of progress record. The stub is the only state the
 * methods share, and they check no field beforehand.
 */
#include "varneld/clients/files.h"

#include "varneld/clients/internal/stream.h"
#include "varneld/proto/files_service.grpc.pb.h"

namespace varneld::clients {

// Wraps the generated stub so that files.h can declare this type by name alone and do without
// files_service.grpc.pb.h.
struct FilesClient::Stub {
  std::unique_ptr<varneld::FilesService::Stub> stub;
};

// The generated stub keeps its own share of the channel, so the channel lives at least as long as
// the client. The braces fill the struct's one field directly, as it has no constructor.
FilesClient::FilesClient(std::shared_ptr<grpc::Channel> conn)
    : stub_(new Stub{varneld::FilesService::NewStub(std::move(conn))}) {}

// Defaulted here, where Stub is complete: unique_ptr must see the whole type to delete it, so
// defaulting this in the header would break the files that include it.
FilesClient::~FilesClient() = default;

std::unique_ptr<FilesClient> NewFilesClient(std::shared_ptr<grpc::Channel> conn) {
  return std::make_unique<FilesClient>(std::move(conn));
}

// The project goes into the request by name; its ID stays in the options that Call receives.
base::Result<varneld::FilesOpenFinalResponse> FilesClient::Open(const base::Context& ctx,
                                                                const FilesOpenOptions& options) {
  varneld::FilesOpenRequest request;
  request.set_sha(options.SHA);
  request.set_file_id(options.FileID);
  request.set_project_name(options.ProjectName);
  request.set_focused_object_id(options.FocusedObjectID);
  request.set_commit_only(options.CommitOnly);
  request.set_with_concurrency(options.WithConcurrency);
  request.set_master_to_main(options.MasterToMain);
  // The member pointer picks the RPC. Request type, pointer and result type have to belong to the
  // same one, so a wrapper copied from here needs all three changed together.
  return internal::Call(ctx, *stub_->stub, &varneld::FilesService::Stub::Open, request, options);
}

base::Result<varneld::FilesCloseFinalResponse> FilesClient::Close(const base::Context& ctx,
                                                                  const FilesCloseOptions& options) {
  varneld::FilesCloseRequest request;
  request.set_save(options.Save);
  request.set_close_read_only(options.CloseReadOnly);
  // Add with two iterators appends, and the request is new, so it ends up with exactly the
  // caller's IDs, in their order and with duplicates kept. An empty vector adds none.
  request.mutable_file_ids()->Add(options.FileIDs.begin(), options.FileIDs.end());
  return internal::Call(ctx, *stub_->stub, &varneld::FilesService::Stub::Close, request, options);
}

base::Result<varneld::FilesSaveFinalResponse> FilesClient::Save(const base::Context& ctx,
                                                                const FilesSaveOptions& options) {
  varneld::FilesSaveRequest request;
  request.set_file_path(options.FilePath);
  request.set_file_id(options.FileID);
  request.set_file_name(options.FileName);
  request.set_read_metadata(options.ReadMetadata);
  return internal::Call(ctx, *stub_->stub, &varneld::FilesService::Stub::Save, request, options);
}

base::Result<varneld::FilesDiscardFinalResponse> FilesClient::Discard(const base::Context& ctx,
                                                                      const FilesDiscardOptions& options) {
  varneld::FilesDiscardRequest request;
  request.mutable_file_ids()->Add(options.FileIDs.begin(), options.FileIDs.end());
  return internal::Call(ctx, *stub_->stub, &varneld::FilesService::Stub::Discard, request, options);
}

base::Result<varneld::FilesUpgradeFinalResponse> FilesClient::Upgrade(const base::Context& ctx,
                                                                      const FilesUpgradeOptions& options) {
  varneld::FilesUpgradeRequest request;
  request.mutable_file_ids()->Add(options.FileIDs.begin(), options.FileIDs.end());
  request.set_sha(options.SHA);
  request.set_with_concurrency(options.WithConcurrency);
  // OnUpgradeProgress goes in unwrapped because it already takes the protobuf record; it is an
  // empty function when the caller set none.
  return internal::Call(ctx, *stub_->stub, &varneld::FilesService::Stub::Upgrade, request, options,
                        options.OnUpgradeProgress);
}

base::Result<varneld::FilesMetaFinalResponse> FilesClient::Meta(const base::Context& ctx,
                                                                const FilesMetaOptions& options) {
  varneld::FilesMetaRequest request;
  request.set_sha(options.SHA);
  request.set_file_id(options.FileID);
  return internal::Call(ctx, *stub_->stub, &varneld::FilesService::Stub::Meta, request, options);
}

base::Result<varneld::FilesImportFinalResponse> FilesClient::Import(const base::Context& ctx,
                                                                    const FilesImportOptions& options) {
  varneld::FilesImportRequest request;
  // One message per entry, in the order of Params: two entries give two params, and an empty
  // vector gives a request with none.
  for (const desktopapi::files::ImportFileParams& p : options.Params) {
    // The new entry belongs to the request, so the pointer must not be deleted or used once the
    // request is gone.
    varneld::FilesImportParams* param = request.add_params();
    param->set_path(p.Path);
    param->set_file_id(p.FileID);
    param->set_name(p.Name);
    param->set_is_library(p.IsLibrary);
  }
  // The lambda turns the protobuf record into the plain path that OnImportProgress takes, so
  // callers need not handle the record's type. It holds options by reference and is good only as
  // long as that record lives.
  return internal::Call(ctx, *stub_->stub, &varneld::FilesService::Stub::Import, request, options,
                        [&](const varneld::FilesImportProgressResponse& p) {
                          // Calling an empty std::function throws std::bad_function_call, so this
                          // test is what lets a caller leave the callback out; the path is then
                          // dropped.
                          if (options.OnImportProgress) options.OnImportProgress(p.path());
                        });
}

base::Result<varneld::FilesExportFinalResponse> FilesClient::Export(const base::Context& ctx,
                                                                    const FilesExportOptions& options) {
  varneld::FilesExportRequest request;
  // The path goes out as text. This method neither opens the file nor resolves a relative path
  // against this process's directory, so callers should not count on either.
  request.set_output_file_path(options.OutputFilePath);
  request.set_sha(options.SHA);
  request.set_file_id(options.FileID);
  request.set_with_concurrency(options.WithConcurrency);
  return internal::Call(ctx, *stub_->stub, &varneld::FilesService::Stub::Export, request, options);
}

base::Result<varneld::FilesGeneratePreviewsFinalResponse> FilesClient::GeneratePreviews(
    const base::Context& ctx, const FilesGeneratePreviewsOptions& options) {
  varneld::FilesGeneratePreviewsRequest request;
  request.set_file_id(options.FileID);
  request.set_sha(options.SHA);
  request.mutable_layer_ids()->Add(options.LayerIDs.begin(), options.LayerIDs.end());
  request.set_use_tool(options.UseTool);
  request.set_output_path_format(options.OutputPathFormat);
  // Sent unadjusted: a caller that leaves Scale alone sends the record's default of 0, not 1.
  request.set_scale(options.Scale);
  request.set_with_concurrency(options.WithConcurrency);
  // As in Upgrade, the method's own progress callback takes the protobuf record and needs no
  // wrapping.
  return internal::Call(ctx, *stub_->stub, &varneld::FilesService::Stub::GeneratePreviews, request, options,
                        options.OnPreviewsProgress);
}

base::Result<varneld::FilesRemoveEditingFileFinalResponse> FilesClient::RemoveEditingFile(
    const base::Context& ctx, const FilesRemoveEditingFileOptions& options) {
  varneld::FilesRemoveEditingFileRequest request;
  request.set_file_id(options.FileID);
  request.set_sha(options.SHA);
  request.set_clear_cache(options.ClearCache);
  return internal::Call(ctx, *stub_->stub, &varneld::FilesService::Stub::RemoveEditingFile, request, options);
}

// Fills the same request fields as Open, except that there is no focused object to pass.
base::Result<varneld::FilesCreateEditingFileFinalResponse> FilesClient::CreateEditingFile(
    const base::Context& ctx, const FilesCreateEditingFileOptions& options) {
  varneld::FilesCreateEditingFileRequest request;
  request.set_project_name(options.ProjectName);
  request.set_file_id(options.FileID);
  request.set_sha(options.SHA);
  request.set_commit_only(options.CommitOnly);
  request.set_with_concurrency(options.WithConcurrency);
  request.set_master_to_main(options.MasterToMain);
  return internal::Call(ctx, *stub_->stub, &varneld::FilesService::Stub::CreateEditingFile, request, options);
}

base::Result<varneld::FilesCreateFinalResponse> FilesClient::Create(const base::Context& ctx,
                                                                    const FilesCreateOptions& options) {
  varneld::FilesCreateRequest request;
  request.set_file_name(options.FileName);
  // FileType is free text at this point; no value is turned down before the call.
  request.set_file_type(options.FileType);
  request.set_is_library(options.IsLibrary);
  return internal::Call(ctx, *stub_->stub, &varneld::FilesService::Stub::Create, request, options);
}

base::Result<varneld::FilesAddLibrariesFinalResponse> FilesClient::AddLibraries(
    const base::Context& ctx, const FilesAddLibrariesOptions& options) {
  varneld::FilesAddLibrariesRequest request;
  // Copies the program's own library record field by field into the protobuf message of the same
  // name. Nothing ties the two types together, so a field added to both must be copied here too,
  // or it stays unset in the request without any error.
  for (const zub::LibraryFile& l : options.Libraries) {
    varneld::LibraryFile* library = request.add_libraries();
    library->set_file_id(l.FileID);
    library->set_name(l.Name);
    library->set_type(l.Type);
    // The library's own project, which is separate from options.ProjectID; the same goes for the
    // branch below.
    library->set_project_id(l.ProjectID);
    library->set_project_name(l.ProjectName);
    library->set_branch_id(l.BranchID);
    library->set_branch_name(l.BranchName);
  }
  return internal::Call(ctx, *stub_->stub, &varneld::FilesService::Stub::AddLibraries, request, options);
}

base::Result<varneld::FilesRemoveLibrariesFinalResponse> FilesClient::RemoveLibraries(
    const base::Context& ctx, const FilesRemoveLibrariesOptions& options) {
  varneld::FilesRemoveLibrariesRequest request;
  // Removing takes only file IDs, where AddLibraries has to send a whole record for each library.
  request.mutable_file_ids()->Add(options.FileIDs.begin(), options.FileIDs.end());
  return internal::Call(ctx, *stub_->stub, &varneld::FilesService::Stub::RemoveLibraries, request, options);
}

base::Result<varneld::FilesCommitFinalResponse> FilesClient::Commit(const base::Context& ctx,
                                                                    const FilesCommitOptions& options) {
  varneld::FilesCommitRequest request;
  request.set_message(options.Message);
  request.mutable_file_ids()->Add(options.FileIDs.begin(), options.FileIDs.end());
  request.set_validate(options.Validate);
  // Set on each call, even when the name is empty; this method does not tell a commit with a new
  // branch from one without.
  request.set_new_branch_name(options.NewBranchName);
  return internal::Call(ctx, *stub_->stub, &varneld::FilesService::Stub::Commit, request, options);
}

base::Result<varneld::FilesReplaceFinalResponse> FilesClient::Replace(const base::Context& ctx,
                                                                      const FilesReplaceOptions& options) {
  varneld::FilesReplaceRequest request;
  request.set_file_id(options.FileID);
  request.set_file_path(options.FilePath);
  return internal::Call(ctx, *stub_->stub, &varneld::FilesService::Stub::Replace, request, options);
}

base::Result<varneld::FilesRemoveFinalResponse> FilesClient::Remove(const base::Context& ctx,
                                                                    const FilesRemoveOptions& options) {
  varneld::FilesRemoveRequest request;
  request.set_file_id(options.FileID);
  return internal::Call(ctx, *stub_->stub, &varneld::FilesService::Stub::Remove, request, options);
}

base::Result<varneld::FilesRenameFinalResponse> FilesClient::Rename(const base::Context& ctx,
                                                                    const FilesRenameOptions& options) {
  varneld::FilesRenameRequest request;
  request.set_file_id(options.FileID);
  request.set_name(options.Name);
  return internal::Call(ctx, *stub_->stub, &varneld::FilesService::Stub::Rename, request, options);
}

base::Result<varneld::FilesRestoreFinalResponse> FilesClient::Restore(const base::Context& ctx,
                                                                      const FilesRestoreOptions& options) {
  varneld::FilesRestoreRequest request;
  request.set_file_id(options.FileID);
  request.set_sha(options.SHA);
  // Message is passed on as given; no default text is put in for an empty one.
  request.set_message(options.Message);
  return internal::Call(ctx, *stub_->stub, &varneld::FilesService::Stub::Restore, request, options);
}

}  // namespace varneld::clients
