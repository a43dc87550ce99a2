// The files group of the command tree: the record its subcommands share,
// their flags and the helpers of their bodies. The subcommands live in
// files.cpp and files_*.cpp.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop-api/apiutil/descriptor.h"
#include "desktop-api/files/descriptor.h"
#include "desktop-api/files/import_params.h"
#include "desktop-api/files/service.h"
#include "files/varnelref/ref.h"
#include "varnel-cli/cmd/body.h"
#include "varnel-cli/cmd/command.h"
#include "varnel-cli/cmd/service.h"
#include "varnel-cli/cmdfmt/output.h"
#include "zub/commit.h"
#include "zub/meta.h"

namespace varneld {
// Declares the pieces that carry a files subcommand from parsed options to a result. An option
// record holds what was typed, with its defaults set in the struct, and a body takes that record
// together with the ids, names or paths that are not part of it. Many operations come as a pair: a
// plain body that needs only a context, and a Varneld one that also needs an already obtained
// ServiceClient. Most bodies give back a BodyResult, while the open family gives back only an
// error. The bodies are members of one record, so they share the files service it holds.
class Commit;
}

namespace cli::cmd::filescmd {

namespace jsonv1 = zub::json::jsonv1;
namespace apiutil = desktopapi::apiutil;
namespace dfiles = desktopapi::files;

// Has no branch field, unlike most of the other records here: a listing is selected by project and
// SHA alone.
struct ListFlags {
  std::string ProjectID;
  std::string SHA = "latest";
};
// filesMeta, filesMetaVarneld and filesMetadata all take this record, so a field or default
// changed for one of them changes for the others too. The file id travels beside it as an
// argument.
struct MetaFlags {
  std::string ProjectID;
  std::string BranchID = "master";
  std::string SHA = "latest";
  std::string ProjectName;
  bool MasterToMain = false;
};
// What the open command collects, as opposed to openFileParams, which is what the open bodies
// accept. ReadOnly exists only here, so it cannot reach filesOpen through the parameters; FileID,
// BundleIDs and SkipNetwork exist only there.
struct OpenFlags {
  std::string ProjectID;
  std::string BranchID = "master";
  std::string SHA = "latest";
  std::string ProjectName;
  std::string BranchName;
  std::string LayerID;
  bool CommitOnly = false;
  bool APIExport = false;
  bool Async = false;
  bool MasterToMain = false;
  bool ReadOnly = false;
};
// The ids sit inside the record here, whereas discard, upgrade and validate receive theirs as a
// separate Args argument.
struct CloseFlags {
  std::string ProjectID;
  std::string BranchID = "master";
  std::vector<std::string> FileIDs;
  // Starts true, so a record left untouched asks for saving; closing without it takes an explicit
  // false. CloseReadOnly works the other way round and has to be switched on.
  bool Save = true;
  bool CloseReadOnly = false;
};
// BranchID starts empty here, not as "master" as in CloseFlags, so code that reads it must not
// assume a branch was named. The path is not a field; filesSave takes it as its own argument.
struct SaveFlags {
  std::string ProjectID;
  std::string BranchID;
  std::string FileID;
  std::string Name;
  bool ReadMetadata = true;
};
// Carries only the scope. The ids to discard come separately as Args.
struct DiscardFlags {
  std::string ProjectID;
  std::string BranchID;
};

// Shared by adding and removing libraries as well as by resolveLibraryRef, so all three work from
// the same project and branch values.
struct LibrariesFlags {
  std::string ProjectID;
  std::string BranchID;
};
// The file ids are passed beside this record, so nothing in the types stops All from being set
// together with a non-empty id list. Code that changes either has to consider both being present.
struct CommitFlags {
  std::string ProjectID;
  std::string BranchID;
  std::string NewBranch;
  std::string Message;
  bool Validate = false;
  bool All = false;
};

// Input of the three open bodies, independent of how the options were typed. BranchID and SHA have
// no defaults here: a caller that forgets to copy them from OpenFlags passes empty strings, not
// "master" and "latest". Most fields are strings, so filling the struct by position would still
// compile after a reorder with the values swapped; assign by name.
struct openFileParams {
  std::string FileID;
  std::string ProjectID;
  std::string ProjectName;
  std::string BranchID;
  std::string BranchName;
  std::string SHA;
  std::string LayerID;
  std::vector<std::string> BundleIDs;
  bool CommitOnly = false;
  bool Async = false;
  bool APIExport = false;
  bool SkipNetwork = false;
  bool MasterToMain = false;
};

struct UpgradeFlags {
  std::string ProjectID;
  std::string BranchID;
  bool Async = false;
};
// The references themselves are not kept here. filesImport takes them already parsed into
// ImportFileParams, so a malformed one has to be turned down before that call.
struct ImportFlags {
  std::string ProjectID;
  std::string BranchID;
};
// Unlike ImportFlags, this one starts with a usable branch and SHA: with only ProjectID filled in,
// it reads as branch "master" at "latest". The output path is a separate argument.
struct ExportFlags {
  std::string ProjectID;
  std::string BranchID = "master";
  std::string SHA = "latest";
  bool Async = false;
};
struct CreateFlags {
  std::string ProjectID;
  std::string BranchID = "master";
  bool Library = false;
};
// rename, remove, replace and restore.
struct ChangeFlags {
  std::string ProjectID;
  std::string BranchID;
  // The only path these four operations can receive, since none of their bodies has a path
  // parameter. The file id always comes as a separate argument.
  std::string FilePath;
};
struct PreviewsFlags {
  std::string ProjectID;
  std::string BranchID = "master";
  std::string SHA = "latest";
  std::string OutputFmt;
  bool UseTool = false;
  // A double, so fractional factors can be held; it starts at 1. The type sets no lower bound, so
  // zero and negative values are representable.
  double Scale = 1;
  bool Async = false;
};
struct EditingFileFlags {
  std::string ProjectID;
  std::string ProjectName;
  std::string BranchID = "master";
  std::string SHA = "latest";
  bool CommitOnly = false;
  bool Async = false;
  bool MasterToMain = false;
};
// Has the same branch and SHA defaults as EditingFileFlags, so creating and then removing with
// untouched options names the same branch and SHA. Keep the two in step.
struct RemoveEditingFileFlags {
  std::string ProjectID;
  std::string BranchID = "master";
  std::string SHA = "latest";
  bool ClearCache = false;
};
struct ValidateFlags {
  std::string ProjectID;
  std::string BranchID = "master";
  std::string SHA = "latest";
  bool Quiet = false;
};

// "%2C" read as a comma.
std::string DecodeCommas(std::string_view value);
// Each comma-separated part of a reference, empty ones too.
void ForEachPart(std::string_view ref, const std::function<void(std::string_view)>& on_part);

// One import reference ("path:", "f:", "name:" and "library:" parts joined
// by commas, "%2C" standing for a comma in a path or a name).
base::Result<dfiles::ImportFileParams> parseImportRef(std::string_view ref);

// The commit view as the data, or no data when there is no commit.
BodyResult CommitOrNothing(const std::string& project_id, const std::shared_ptr<zub::Commit>& commit);
// Overload for the other commit type, taken as a plain pointer that the function does not own;
// null stands for no commit. A literal nullptr picks this overload, because converting to a raw
// pointer ranks above building a shared_ptr. The forward declaration is enough here, but a source
// file that reads the commit needs the full type.
BodyResult CommitOrNothing(const std::string& project_id, const varneld::Commit* commit);

// The record every subcommand of the group shares: one files operations
// service, made when the group is built.
class filesCLIService {
 public:
  filesCLIService() : svc_(dfiles::NewServiceWithOpts(nullptr, nullptr, nullptr, nullptr)) {}

  // The only public way in besides construction. Command bodies that call the private members need
  // this object alive, so it must outlive any Command that keeps such a body.
  void newFiles(Command& root);

 private:
  // The newFiles... members below return nothing, so their effect has to go through the parent
  // command passed by reference, and a failure cannot be reported as a return value.
  void newFilesList(Command& files);
  void newFilesMeta(Command& files);
  void newFilesMetadata(Command& files);
  void newFilesOpen(Command& files);
  void newFilesClose(Command& files);
  void newFilesSave(Command& files);
  void newFilesDiscardChanges(Command& files);
  void newFilesAddLibraries(Command& files);
  void newFilesRemoveLibraries(Command& files);
  void newFilesCommit(Command& files);
  void newFilesUpgrade(Command& files);
  void newFilesImport(Command& files);
  void newFilesExport(Command& files);
  void newFilesCreate(Command& files);
  void newFilesRename(Command& files);
  void newFilesRemove(Command& files);
  void newFilesReplace(Command& files);
  void newFilesRestore(Command& files);
  void newFilesValidate(Command& files);
  void newFilesGeneratePreviews(Command& files);
  void newFilesCreateEditingFile(Command& files);
  void newFilesRemoveEditingFile(Command& files);

  BodyResult filesList(const base::Context& ctx, const ListFlags& f);
  BodyResult filesMeta(const base::Context& ctx, const MetaFlags& f, const std::string& file_id);
  // The client is a reference and cannot be null, so whether one is available has to be settled
  // before the call. The same holds for the other Varneld bodies.
  BodyResult filesMetaVarneld(const base::Context& ctx, ServiceClient& client, const MetaFlags& f,
                              const std::string& file_id);
  BodyResult filesMetadata(const base::Context& ctx, const MetaFlags& f, const std::string& file_id);
  // Returns only an error: an open has no data to hand to the output, unlike the BodyResult
  // bodies.
  base::Error filesOpen(const base::Context& ctx, const openFileParams& p);
  base::Error filesOpenVarneld(const base::Context& ctx, ServiceClient& client, const openFileParams& p);
  // Takes no client, unlike filesOpenVarneld, but the same parameters, so a caller can pass one
  // openFileParams to either without rebuilding it.
  base::Error filesOpenFromAPI(const base::Context& ctx, const openFileParams& p);
  BodyResult filesClose(const base::Context& ctx, const CloseFlags& f);
  BodyResult filesCloseVarneld(const base::Context& ctx, ServiceClient& client, const CloseFlags& f);
  BodyResult filesSave(const base::Context& ctx, const SaveFlags& f, const std::string& path);
  BodyResult filesSaveVarneld(const base::Context& ctx, ServiceClient& client, const SaveFlags& f,
                              const std::string& path);
  BodyResult filesDiscardChanges(const base::Context& ctx, const DiscardFlags& f, const Args& ids);
  BodyResult filesDiscardChangesVarneld(const base::Context& ctx, ServiceClient& client, const DiscardFlags& f,
                                        const Args& ids);

  // Handles a single parsed reference and yields one library or an error. filesAddLibraries wants
  // a vector of finished libraries, so resolution comes first, once per reference. Removal skips
  // this step and works from plain ids.
  base::Result<zub::LibraryFile> resolveLibraryRef(const base::Context& ctx, const LibrariesFlags& f,
                                                   const files::varnelref::Ref& ref, const std::string& project_name);
  BodyResult filesAddLibraries(const base::Context& ctx, const LibrariesFlags& f,
                               const std::vector<zub::LibraryFile>& libraries);
  BodyResult filesAddLibrariesVarneld(const base::Context& ctx, ServiceClient& client, const LibrariesFlags& f,
                                      const std::vector<zub::LibraryFile>& libraries);
  BodyResult filesRemoveLibraries(const base::Context& ctx, const LibrariesFlags& f, const Args& ids);
  BodyResult filesRemoveLibrariesVarneld(const base::Context& ctx, ServiceClient& client, const LibrariesFlags& f,
                                         const Args& ids);
  BodyResult filesCommit(const base::Context& ctx, const CommitFlags& f, const std::vector<std::string>& ids);
  BodyResult filesCommitVarneld(const base::Context& ctx, ServiceClient& client, const CommitFlags& f,
                                const std::vector<std::string>& ids);

  BodyResult filesUpgrade(const base::Context& ctx, const UpgradeFlags& f, const Args& ids);
  BodyResult filesUpgradeVarneld(const base::Context& ctx, ServiceClient& client, const UpgradeFlags& f,
                                 const Args& ids);
  BodyResult filesImport(const base::Context& ctx, const ImportFlags& f,
                         const std::vector<dfiles::ImportFileParams>& params);
  BodyResult filesImportVarneld(const base::Context& ctx, ServiceClient& client, const ImportFlags& f,
                                const std::vector<dfiles::ImportFileParams>& params);
  BodyResult filesExport(const base::Context& ctx, const ExportFlags& f, const std::string& file_id,
                         const std::string& out);
  BodyResult filesExportVarneld(const base::Context& ctx, ServiceClient& client, const ExportFlags& f,
                                const std::string& file_id, const std::string& out);
  BodyResult filesCreate(const base::Context& ctx, const CreateFlags& f, const std::string& name,
                         const std::string& type);
  BodyResult filesCreateVarneld(const base::Context& ctx, ServiceClient& client, const CreateFlags& f,
                                const std::string& name, const std::string& type);
  BodyResult filesRename(const base::Context& ctx, const ChangeFlags& f, const std::string& file_id,
                         const std::string& name);
  BodyResult filesRenameVarneld(const base::Context& ctx, ServiceClient& client, const ChangeFlags& f,
                                const std::string& file_id, const std::string& name);
  BodyResult filesRemove(const base::Context& ctx, const ChangeFlags& f, const std::string& file_id);
  BodyResult filesRemoveVarneld(const base::Context& ctx, ServiceClient& client, const ChangeFlags& f,
                                const std::string& file_id);
  BodyResult filesReplace(const base::Context& ctx, const ChangeFlags& f, const std::string& file_id);
  BodyResult filesReplaceVarneld(const base::Context& ctx, ServiceClient& client, const ChangeFlags& f,
                                 const std::string& file_id);
  BodyResult filesRestore(const base::Context& ctx, const ChangeFlags& f, const std::string& file_id,
                          const std::string& sha, const std::string& message);
  BodyResult filesRestoreVarneld(const base::Context& ctx, ServiceClient& client, const ChangeFlags& f,
                                 const std::string& file_id, const std::string& sha, const std::string& message);
  // Has no Varneld counterpart in this class, as is also the case for filesList and filesMetadata.
  BodyResult filesValidate(const base::Context& ctx, const ValidateFlags& f, const Args& ids);

  BodyResult filesGeneratePreviews(const base::Context& ctx, const PreviewsFlags& f, const std::string& file_id,
                                   const std::vector<std::string>& layer_ids);
  BodyResult filesGeneratePreviewsVarneld(const base::Context& ctx, ServiceClient& client, const PreviewsFlags& f,
                                          const std::string& file_id, const std::vector<std::string>& layer_ids);
  BodyResult filesCreateEditingFile(const base::Context& ctx, const EditingFileFlags& f, const std::string& file_id);
  BodyResult filesCreateEditingFileVarneld(const base::Context& ctx, ServiceClient& client,
                                           const EditingFileFlags& f, const std::string& file_id);
  BodyResult filesRemoveEditingFile(const base::Context& ctx, const RemoveEditingFileFlags& f,
                                    const std::string& file_id);
  BodyResult filesRemoveEditingFileVarneld(const base::Context& ctx, ServiceClient& client,
                                           const RemoveEditingFileFlags& f, const std::string& file_id);

  // Resolution with the group's callbacks unless `quiet`.
  base::Result<std::shared_ptr<dfiles::Descriptor>> Resolve(const base::Context& ctx, const std::string& project_id,
                                                            std::vector<std::string> bundle_ids,
                                                            apiutil::ResolveDescriptorOpts opts, bool quiet = false,
                                                            std::string_view phrase = "could not create descriptor");

  // Set once by the constructor. Copying the record copies the pointer, so the copies would still
  // work on the same service.
  std::shared_ptr<dfiles::Service> svc_;
};

}  // namespace cli::cmd::filescmd
