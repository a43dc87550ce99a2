// The typed client of the background service's files service: one
// wrapper per method, each taking the caller's context and an options record
// (the request's configuration first, then the request's fields and the
// callbacks) and returning the method's final record.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop-api/apiutil/progress.h"
#include "desktop-api/files/import_params.h"
#include "varneld/proto/files_service.pb.h"
#include "zub/meta.h"

namespace grpc {
// A declaration is enough, since this header only names shared_ptr to the channel, and that works
// with an incomplete type.
class Channel;
}

namespace varneld::clients {

// Field order is part of the interface of this and the other options records: designated
// initialisers must follow it, and positional ones would shift if a field were put in the middle.
struct FilesOpenOptions {
  // Borrowed, not owned: the record never frees it, and copying the record copies only the
  // pointer. The Config has to stay alive until the call returns.
  const varneld::Config* Config = nullptr;
  // ProjectID and BranchID do not become fields of the method's request; they reach internal::Call
  // inside this record.
  std::string ProjectID = {};
  std::string BranchID = {};
  std::string SHA = {};
  std::string FileID = {};
  std::string ProjectName = {};
  std::string FocusedObjectID = {};
  bool CommitOnly = false;
  bool WithConcurrency = false;
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
  // Stands after the callbacks, unlike the other request fields, so a designated initialiser has
  // to name it last.
  bool MasterToMain = false;
};

// With the defaults the request asks for no save and lists no file; the client sends that as it
// is.
struct FilesCloseOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  bool Save = false;
  bool CloseReadOnly = false;
  std::vector<std::string> FileIDs = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct FilesSaveOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  // Here the path comes before the ID, while FilesReplaceOptions has them the other way round.
  // Both are strings, so a positional initialiser with the two swapped still compiles.
  std::string FilePath = {};
  std::string FileID = {};
  std::string FileName = {};
  bool ReadMetadata = false;
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct FilesDiscardOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  // Sent in this order, with duplicates kept.
  std::vector<std::string> FileIDs = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct FilesUpgradeOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  std::vector<std::string> FileIDs = {};
  std::string SHA = {};
  bool WithConcurrency = false;
  // Receives the protobuf record by reference, so copy out whatever has to outlast the callback.
  std::function<void(const varneld::FilesUpgradeProgressResponse& progress)> OnUpgradeProgress = {};
  // Independent of OnUpgradeProgress: this one travels inside the record, the other as a separate
  // argument to Call, and a caller may set either or both.
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct FilesMetaOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  // SHA comes before FileID here and in the open and export records, but after it in the preview,
  // editing-file and restore records. Name the fields when filling them in.
  std::string SHA = {};
  std::string FileID = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct FilesImportOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  // Each entry becomes one message in the request, carrying its path, file ID, name and library
  // flag.
  std::vector<desktopapi::files::ImportFileParams> Params = {};
  // The path of each imported file.
  std::function<void(const std::string& path)> OnImportProgress = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct FilesExportOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  // Passed on as text without being resolved first.
  std::string OutputFilePath = {};
  std::string SHA = {};
  std::string FileID = {};
  bool WithConcurrency = false;
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct FilesGeneratePreviewsOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  std::string FileID = {};
  std::string SHA = {};
  std::vector<std::string> LayerIDs = {};
  bool UseTool = false;
  std::string OutputPathFormat = {};
  // The default of 0 is sent as it stands, so a caller that needs a given scale must set it.
  double Scale = 0;
  bool WithConcurrency = false;
  // Like OnUpgradeProgress, gets the protobuf record itself rather than a plain value as
  // OnImportProgress does.
  std::function<void(const varneld::FilesGeneratePreviewsProgressResponse& progress)> OnPreviewsProgress = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct FilesRemoveEditingFileOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  std::string FileID = {};
  std::string SHA = {};
  // Off unless the caller asks for it, and sent either way.
  bool ClearCache = false;
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct FilesCreateEditingFileOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  // Comes before BranchID here but after FileID in FilesOpenOptions. All of these are strings, so
  // a positional initialiser carried over from one record to the other compiles and mixes them up.
  std::string ProjectName = {};
  std::string BranchID = {};
  std::string FileID = {};
  std::string SHA = {};
  bool CommitOnly = false;
  bool WithConcurrency = false;
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
  // Last, after the callbacks, as in FilesOpenOptions.
  bool MasterToMain = false;
};

struct FilesCreateOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  std::string FileName = {};
  std::string FileType = {};
  bool IsLibrary = false;
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct FilesAddLibrariesOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  // Whole records rather than IDs: the wrapper sends each library's ID, name and type together
  // with its own project and branch.
  std::vector<zub::LibraryFile> Libraries = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct FilesRemoveLibrariesOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  // Plain file IDs are enough here, unlike in FilesAddLibrariesOptions.
  std::vector<std::string> FileIDs = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct FilesCommitOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  std::string Message = {};
  std::vector<std::string> FileIDs = {};
  bool Validate = false;
  // Left empty, it is still written to the request as an empty name.
  std::string NewBranchName = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct FilesReplaceOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  std::string FileID = {};
  // Goes out as text next to FileID; the client reads nothing from this path.
  std::string FilePath = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct FilesRemoveOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  std::string FileID = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct FilesRenameOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  std::string FileID = {};
  // The only value sent besides the file's ID.
  std::string Name = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct FilesRestoreOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  std::string FileID = {};
  std::string SHA = {};
  // Sent with the SHA and the file ID, even when empty.
  std::string Message = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

// Ties one generated stub to one channel. Each method returns its final record by value, so the
// result does not depend on the client or the options afterwards.
class FilesClient {
 public:
  explicit FilesClient(std::shared_ptr<grpc::Channel> conn);
  // Declared here but defined in files.cpp, because Stub is incomplete in this header and
  // unique_ptr could not delete it.
  ~FilesClient();
  // With copying deleted and no move declared, a client can be neither copied nor moved; hand it
  // on through the unique_ptr that NewFilesClient returns.
  FilesClient(const FilesClient&) = delete;
  FilesClient& operator=(const FilesClient&) = delete;

  base::Result<varneld::FilesOpenFinalResponse> Open(const base::Context& ctx, const FilesOpenOptions& options);
  base::Result<varneld::FilesCloseFinalResponse> Close(const base::Context& ctx, const FilesCloseOptions& options);
  base::Result<varneld::FilesSaveFinalResponse> Save(const base::Context& ctx, const FilesSaveOptions& options);
  base::Result<varneld::FilesDiscardFinalResponse> Discard(const base::Context& ctx,
                                                           const FilesDiscardOptions& options);
  base::Result<varneld::FilesUpgradeFinalResponse> Upgrade(const base::Context& ctx,
                                                           const FilesUpgradeOptions& options);
  base::Result<varneld::FilesMetaFinalResponse> Meta(const base::Context& ctx, const FilesMetaOptions& options);
  // OnImportProgress may be left empty; the wrapper tests it before passing on a path.
  base::Result<varneld::FilesImportFinalResponse> Import(const base::Context& ctx, const FilesImportOptions& options);
  base::Result<varneld::FilesExportFinalResponse> Export(const base::Context& ctx, const FilesExportOptions& options);
  base::Result<varneld::FilesGeneratePreviewsFinalResponse> GeneratePreviews(
      const base::Context& ctx, const FilesGeneratePreviewsOptions& options);
  base::Result<varneld::FilesRemoveEditingFileFinalResponse> RemoveEditingFile(
      const base::Context& ctx, const FilesRemoveEditingFileOptions& options);
  base::Result<varneld::FilesCreateEditingFileFinalResponse> CreateEditingFile(
      const base::Context& ctx, const FilesCreateEditingFileOptions& options);
  base::Result<varneld::FilesCreateFinalResponse> Create(const base::Context& ctx, const FilesCreateOptions& options);
  base::Result<varneld::FilesAddLibrariesFinalResponse> AddLibraries(const base::Context& ctx,
                                                                     const FilesAddLibrariesOptions& options);
  base::Result<varneld::FilesRemoveLibrariesFinalResponse> RemoveLibraries(const base::Context& ctx,
                                                                           const FilesRemoveLibrariesOptions& options);
  base::Result<varneld::FilesCommitFinalResponse> Commit(const base::Context& ctx, const FilesCommitOptions& options);
  base::Result<varneld::FilesReplaceFinalResponse> Replace(const base::Context& ctx,
                                                           const FilesReplaceOptions& options);
  base::Result<varneld::FilesRemoveFinalResponse> Remove(const base::Context& ctx, const FilesRemoveOptions& options);
  base::Result<varneld::FilesRenameFinalResponse> Rename(const base::Context& ctx, const FilesRenameOptions& options);
  base::Result<varneld::FilesRestoreFinalResponse> Restore(const base::Context& ctx,
                                                           const FilesRestoreOptions& options);

 private:
  // Its body is in files.cpp, which keeps the generated service header away from users of this
  // class.
  struct Stub;
  std::unique_ptr<Stub> stub_;
};

// The caller owns the client, which shares ownership of the channel, so the caller may drop its
// own reference to the channel.
std::unique_ptr<FilesClient> NewFilesClient(std::shared_ptr<grpc::Channel> conn);

}  // namespace varneld::clients
