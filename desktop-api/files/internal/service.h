// The files service's record and the steps its operations share; for the
// operations of this package and their tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "desktop-api/files/service.h"
#include "files/fileapi/ref_helper.h"
#include "files/varnelref/ref.h"
#include "platform/apps/bundles.h"
#include "zubapi/service.h"
#include "plugin/message/message.h"

namespace files::fileapi {
class File;
class Metadata;
}  // namespace files::fileapi
namespace zub {
class BranchDraft;
}

namespace desktopapi::files {

class service final : public Service {
 public:
  std::shared_ptr<foundation::logger::Manager> Logger;
  std::shared_ptr<zubapi::Service> ZubAPI;
  std::shared_ptr<foundation::native::AppManager> AppManager;
  std::shared_ptr<foundation::exe::CommandRunner> Runner;
  std::shared_ptr<plugin::manager::Manager> Plugins;
  // The desktop's open command for a document URL (platform::apps::OpenURL).
  std::function<base::Error(std::string_view url, bool background)> OpenURL = platform::apps::OpenURL;

  base::Result<std::string> CreateEditingFile(const base::Context& ctx, Descriptor& d, std::string_view file_id,
                                              std::string_view project_name, bool concurrent,
                                              bool master_to_main) override;
  base::Result<std::shared_ptr<Descriptor>> ResolveDescriptor(const base::Context& ctx,
                                                              const std::shared_ptr<zub::Store>& store,
                                                              std::string_view project_id,
                                                              std::vector<std::string> bundle_ids,
                                                              apiutil::ResolveDescriptorOpts opts) override;
  base::Error Save(const base::Context& ctx, Descriptor& d, std::string_view path, std::string_view file_id,
                   std::string_view name, bool read_metadata) override;
  base::Result<std::vector<std::shared_ptr<::files::fileapi::File>>> List(const base::Context& ctx,
                                                                           Descriptor& d) override;
  base::Result<std::vector<zub::LibraryFile>> ListLibraries(const base::Context& ctx, Descriptor& d,
                                                            std::string_view kind) override;
  base::Result<zub::json::jsonv1::File> Meta(const base::Context& ctx, Descriptor& d,
                                             std::string_view file_id) override;
  base::Result<Validation> Validate(const base::Context& ctx, Descriptor& d,
                                    const std::vector<std::string>& file_ids) override;
  base::Result<std::shared_ptr<zub::Commit>> AddLibraries(const base::Context& ctx, Descriptor& d,
                                                          const std::vector<zub::LibraryFile>& libraries) override;
  base::Result<std::shared_ptr<zub::Commit>> RemoveLibraries(const base::Context& ctx, Descriptor& d,
                                                             const std::vector<std::string>& file_ids) override;
  base::Result<std::shared_ptr<zub::Commit>> SwapLibraries(const base::Context& ctx, Descriptor& d,
                                                           std::string_view file_id,
                                                           const std::vector<std::string>& swaps) override;
  base::Result<std::shared_ptr<zub::Commit>> Restore(const base::Context& ctx, Descriptor& d,
                                                     std::string_view file_id, std::string_view message) override;
  [[nodiscard]] base::Error GeneratePreviews(const base::Context& ctx, Descriptor& d, std::string_view file_id,
                                             const std::string& output_path_format, double scale,
                                             const std::vector<std::string>& object_ids, bool use_tool,
                                             bool concurrent, const PreviewGeneratedListener& listener) override;
  // Whether the plug-in has that project's branch's file open.
  bool checkFileOpen(const base::Context& ctx, plugin::client::Client& client, std::string_view project_id,
                     std::string_view branch_id, std::string_view file_id);

  [[nodiscard]] base::Error Open(const base::Context& ctx, Descriptor& d, std::string_view file_id,
                                 std::string_view project_name, std::string_view focused_layer_id, bool concurrent,
                                 bool master_to_main) override;
  base::Error OpenUntrackedFileFromAPI(const base::Context& ctx, const std::shared_ptr<zub::Store>& store,
                                       const OpenUntrackedFromAPIParams* params) override;
  [[nodiscard]] base::Error Close(const base::Context& ctx, Descriptor& d, const std::vector<std::string>& file_ids,
                                  bool save, bool close_read_only) override;
  base::Result<std::vector<::files::varnelv2::Metadata>> ListOpenFiles(
      const base::Context& ctx, Descriptor& d, const std::vector<std::string>& file_ids) override;
  [[nodiscard]] base::Error DiscardChanges(const base::Context& ctx, Descriptor& d,
                                           const std::vector<std::string>& file_ids) override;
  base::Result<std::string> Export(const base::Context& ctx, Descriptor& d, std::string_view file_id,
                                   const std::string& output_path, bool concurrent) override;
  base::Result<std::shared_ptr<zub::Commit>> Remove(const base::Context& ctx, Descriptor& d,
                                                    std::string_view file_id) override;
  [[nodiscard]] base::Error RemoveEditingFile(const base::Context& ctx, Descriptor& d,
                                              std::string_view file_id) override;
  [[nodiscard]] base::Error RemoveCacheFile(const base::Context& ctx, Descriptor& d,
                                            std::string_view file_id) override;
  base::Result<std::shared_ptr<zub::Commit>> Rename(const base::Context& ctx, Descriptor& d,
                                                    std::string_view file_id, std::string_view name) override;
  base::Result<std::pair<std::shared_ptr<zub::Branch>, std::shared_ptr<zub::Commit>>> Commit(
      const base::Context& ctx, Descriptor& d, std::string_view message, std::vector<std::string> file_ids,
      bool validate, std::string_view new_branch_name) override;
  base::Result<std::pair<std::shared_ptr<zub::Commit>, std::vector<std::shared_ptr<::files::fileapi::File>>>> Import(
      const base::Context& ctx, Descriptor& d, const std::vector<ImportFileParams>& params,
      const std::function<void(const ImportFileParams&)>& on_file) override;

  base::Result<std::shared_ptr<zub::Commit>> Upgrade(const base::Context& ctx, Descriptor& d,
                                                     const std::vector<std::string>& file_ids, bool concurrent,
                                                     const UpgradeListener& on_start,
                                                     const UpgradeListener& on_progress,
                                                     const UpgradeListener& on_done) override;

  base::Result<std::pair<std::shared_ptr<zub::Commit>, std::shared_ptr<::files::fileapi::File>>> Replace(
      const base::Context& ctx, Descriptor& d, std::string_view file_id, const std::string& path) override;
  base::Result<std::pair<std::shared_ptr<::files::fileapi::File>, std::shared_ptr<zub::Commit>>> Create(
      const base::Context& ctx, Descriptor& d, std::string_view name, std::string_view kind, bool library) override;
  [[nodiscard]] base::Error validateReplace(Descriptor& d, const std::string& path);

  // How long a design application's plug-in may stay silent while it
  // upgrades a document.
  std::chrono::milliseconds UpgradeTimeout = std::chrono::seconds(300);

  [[nodiscard]] base::Error validateUpgrade(Descriptor& d, const std::vector<std::string>& file_ids);
  // Writes the stored file to a temporary document that the plug-in then
  // upgrades in place; its path.
  base::Result<std::string> upgradeFileUsingPlugin(const base::Context& ctx, Descriptor& d,
                                                   const std::shared_ptr<::files::fileapi::File>& file,
                                                   bool reset_color_profile, const UpgradeListener& on_progress);
  // The tree of the upgraded document at `path`, with the stored file's identity.
  base::Result<store::storeapi::TreePtr> writeUpgradedFileAtPathToRepo(Descriptor& d, const base::Context& ctx,
                                                                       const std::string& path,
                                                                       ::files::fileapi::File& stored);
  std::string upgradeCommitMessage(const base::Context& ctx, const std::vector<std::string>& file_ids,
                                   const store::storeapi::TreePtr& tree);
  [[nodiscard]] base::Error validateRemove(Descriptor& d, std::string_view file_id);
  [[nodiscard]] base::Error validateRename(Descriptor& d);
  [[nodiscard]] base::Error validateImport(const base::Context& ctx, Descriptor& d);
  // The new branch of a commit made by CommitPaths, finalised there and
  // checked out; the branch and the finalised commit.
  base::Result<std::pair<std::shared_ptr<zub::Branch>, std::shared_ptr<zub::Commit>>> finalizeCommitOnNewBranch(
      const base::Context& ctx, Descriptor& d, const std::shared_ptr<zub::Commit>& commit, std::string_view name);
  // Saves the design file at `path` into the working copy under `file_id`
  // (a new one when empty) and reads it back from there.
  base::Result<std::shared_ptr<::files::fileapi::File>> importIntoWorkingTree(const base::Context& ctx, Descriptor& d,
                                                                              const std::string& path,
                                                                              std::string name, std::string file_id);

  // Sketch documents of format version 2 or more: an existing editing copy
  // with changes or of the current tree is opened as it is, else made anew.
  [[nodiscard]] base::Error openFileWithPlugin(const base::Context& ctx, Descriptor& d, ::files::fileapi::File& file,
                                               std::string_view focused_layer_id, std::string_view project_name,
                                               bool concurrent, bool master_to_main);
  // Makes the descriptor's branch the checked-out one, closing the documents
  // of the branch left with saving.
  [[nodiscard]] base::Error checkoutBranch(const base::Context& ctx, Descriptor& d);
  // Hands the document to the desktop's open command (in the background
  // when asked), at the object when one is given (Sketch only).
  [[nodiscard]] base::Error openFileDirectlyToObject(const base::Context& ctx, const std::string& path,
                                                     std::string_view kind, std::string_view object_id,
                                                     bool background);

  [[nodiscard]] base::Error copyUntrackedAPIFileToEditPathAndOpen(const std::shared_ptr<zub::Store>& store,
                                                                  const base::Context& ctx,
                                                                  const OpenUntrackedFromAPIParams& params,
                                                                  const foundation::api::FileInfoResponse& info,
                                                                  const std::string& cache_path);

  // Writes the file at the descriptor's commit as a design document at
  // `output_path`; the output's file name.
  base::Result<std::string> exportFile(const base::Context& ctx, Descriptor& d,
                                       const std::shared_ptr<::files::fileapi::File>& file,
                                       const std::string& output_path, bool concurrent);

  // The read-only copy that previews are rendered from; an existing one is
  // current (its path holds the file tree SHA).
  base::Result<std::string> createPreviewFile(const base::Context& ctx, Descriptor& d, std::string_view file_id,
                                              bool concurrent);
  // A document of the older container form, assembled by the Sketch plug-in
  // from its tree checked out under "<store>/tmp/legacy-file-trees".
  base::Result<std::string> assembleLegacyFile(const base::Context& ctx, Descriptor& d,
                                               ::files::fileapi::File& file, const std::string& output_path);
  // The file ids of the documents that the bundle's plug-ins registered as open.
  base::Result<std::set<std::string>> listOpenFileIDs(std::string_view bundle_id);

  [[nodiscard]] base::Error ensureEditingFileMetadata(const base::Context& ctx, Descriptor& d,
                                                      const std::string& path, ::files::fileapi::File& file,
                                                      const ::files::fileapi::Metadata* on_disk);
  void handleBranchRename(const base::Context& ctx, Descriptor& d, const std::string& path,
                          ::files::fileapi::File& file, bool has_changes);
  void createEditingFileDependencies(const base::Context& ctx, Descriptor& d, ::files::fileapi::File& file,
                                     std::string_view project_name, bool concurrent, bool master_to_main);
  void makeBackupFile(const base::Context& ctx, const std::string& path);

  base::Result<std::shared_ptr<zub::BranchDraft>> writeFileToBranchDraft(
      const base::Context& ctx, Descriptor& d, const std::shared_ptr<::files::fileapi::File>& file);
  void notifyDesktopOfChanges(const base::Context& ctx, Descriptor& d, ::files::fileapi::File& file,
                              bool has_changes);
  void notifyPluginsOfChanges(const base::Context& ctx, Descriptor& d, bool has_changes);

 private:
  // Tells the XD plug-ins that a save failed; the failure, or the send's.
  [[nodiscard]] base::Error reportSaveFailure(const base::Context& ctx, Descriptor& d, std::string_view file_id,
                                              const base::Error& failure, bool read_failure);
};

// Runs the message's clean-up on every way out.
class CleanupOnExit {
 public:
  explicit CleanupOnExit(std::shared_ptr<plugin::message::Outgoing> msg) : msg_(std::move(msg)) {}
  CleanupOnExit(const CleanupOnExit&) = delete;
  CleanupOnExit& operator=(const CleanupOnExit&) = delete;
  ~CleanupOnExit() {
    if (msg_) (void)msg_->Cleanup();
  }

 private:
  std::shared_ptr<plugin::message::Outgoing> msg_;
};

// Whether a plug-in client could not be had because the bundle's plug-ins
// connect to the background service and this process takes no connections
// (it runs without one): none of them can have a document open here.
bool NoInboundPlugins(const base::Error& err);

// The ids joined with ",", for span tags.
std::string JoinIDs(const std::vector<std::string>& ids);

// The parts of `text` between the separators, empty ones included.
std::vector<std::string_view> SplitOn(std::string_view text, char separator);

[[nodiscard]] base::Error validateCreateEditingFile(const Descriptor& d, std::string_view file_id,
                                                    std::string_view kind);
[[nodiscard]] base::Error validateSave(Descriptor& d, std::string_view path, std::string_view file_id);
[[nodiscard]] base::Error validateList(const Descriptor& d);
[[nodiscard]] base::Error validateListLibraries(const Descriptor& d);
[[nodiscard]] base::Error validateMeta(const Descriptor& d, std::string_view file_id);
// A resolved branch whose head is the descriptor's commit.
[[nodiscard]] base::Error validateBranchHead(const Descriptor& d);
[[nodiscard]] base::Error validateLibraryChange(service& svc, const Descriptor& d, size_t count);
// The options of a content commit that carry only its message.
std::vector<zubapi::CreateCommitOpts> messageOnly(std::string message);
[[nodiscard]] base::Error validateGeneratePreviews(const Descriptor& d, std::string_view file_id,
                                                   std::string_view output_path_format,
                                                   const std::vector<std::string>& object_ids);
[[nodiscard]] base::Error validateRestore(service& svc, Descriptor& d, std::string_view file_id,
                                          std::string_view message);
[[nodiscard]] base::Error validateOpen(const Descriptor& d, std::string_view file_id, std::string_view project_name);
// Whether the design application of that version may open the file.
bool checkSafeToOpen(std::string_view app_version, ::files::fileapi::File& file);
// The "file" URL of the path ("sketch" for Sketch documents, with the object
// to centre on when given) as the system's open command takes it.
std::string DocumentURL(std::string_view path, std::string_view kind, std::string_view object_id);
// The paths of a copy from the web API: the download shared by every commit
// with that file tree, and the read-only editing copy; empty for a type
// without a design application.
std::string untrackedAPIFileCachePath(const std::string& store_path, const foundation::api::FileInfoResponse& info);
std::string untrackedAPIFileEditPath(const std::string& store_path, const OpenUntrackedFromAPIParams& params,
                                     const foundation::api::FileInfoResponse& info);
[[nodiscard]] base::Error validateDiscardChanges(Descriptor& d, const std::vector<std::string>& file_ids);
[[nodiscard]] base::Error validateExport(const Descriptor& d, std::string_view file_id, std::string_view output_path);

// The free path beside `path` for its backup: ".varnelBackup" before the
// extension, and when that is taken a counter before the extension too
// ("Cover (Main).varnelBackup.2.sketch"), so no backup replaces another.
std::filesystem::path BackupPath(const std::filesystem::path& path);

// Maps a document's references to other documents onto their editing
// copies and back, for one read or write; `d` outlives it.
class refHelper final : public ::files::fileapi::RefHelper {
 public:
  refHelper(Descriptor* d, service svc, std::string bundle_id)
      : d_(d), svc_(std::move(svc)), bundle_id_(std::move(bundle_id)) {}

  base::Result<std::string> EditPath(const ::files::varnelref::Ref& ref) override;
  std::optional<::files::varnelref::Ref> ParseEditPath(std::string_view path) override;

  base::Result<std::shared_ptr<Descriptor>> descriptorForRef(::files::varnelref::Ref ref);

 private:
  Descriptor* d_;
  service svc_;
  std::string bundle_id_;
  std::map<std::string, std::string, std::less<>> editing_paths_;
  std::map<std::string, ::files::varnelref::Ref, std::less<>> refs_;
  std::map<std::string, std::shared_ptr<Descriptor>, std::less<>> descriptors_;
};

}  // namespace desktopapi::files
