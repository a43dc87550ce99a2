// The operations on design files, behind one interface. Each takes a file
// descriptor resolved by the service's own ResolveDescriptor, works in the
// caller's task, reports through its results and never prints.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop-api/apiutil/descriptor.h"
#include "desktop-api/files/descriptor.h"
#include "desktop-api/files/import_params.h"
#include "desktop-api/files/validation.h"
#include "files/varnel/varnelv2/metadata.h"
#include "foundation/api/api.h"
#include "zub/json/jsonv1/views.h"
#include "zub/meta.h"

namespace foundation::exe {
class CommandRunner;
}
namespace foundation::logger {
class Manager;
}
namespace foundation::native {
class AppManager;
}
namespace zub {
class Branch;
class Commit;
class Store;
}
namespace zubapi {
class Service;
}

namespace desktopapi::files {

// Save of an editing copy whose metadata says read-only; nothing was written.
inline const base::Error ErrFileIsReadOnly = base::Error::New("file is read-only");
// Commit with validation of a file that is not valid; nothing was committed.
inline const base::Error ErrInvalidFileData = base::Error::New("invalid file data");
// Commit of files that hold no change against the branch head; nothing was
// committed.
inline const base::Error ErrNothingToCommit = base::Error::New("the files hold no changes to commit");

// Whether a design application of the given version may open documents.
using versionBoundsChecker = std::function<bool(std::string_view)>;
// The checker of a file type; none for a type without one (always passes).
versionBoundsChecker VersionBoundsCheckerFor(std::string_view type);
// "Sketch", "Adobe Illustrator", "Adobe XD" by file type; "" for others.
std::string AppNameForFileType(std::string_view type);

// A file that is not in the local store, opened read-only from a copy the
// web API exports.
struct OpenUntrackedFromAPIParams {
  std::string ProjectID;
  std::string ProjectName;
  std::string BranchID;
  std::string BranchName;
  std::string SHA;
  std::string FileID;
  // The branch "master" is shown as "Main".
  bool MasterToMain = false;
  foundation::api::Client APIClient;
  foundation::api::ExportFileProgress OnProgress;
};

// Hears of one file of an upgrade.
using UpgradeListener = std::function<void(const std::string&)>;

// Hears of each preview placed at its final path (object id, no error), and
// of each failure reported by the plug-in or met when placing (empty id).
using PreviewGeneratedListener = std::function<void(const std::string& object_id, const base::Error& err)>;

class Service {
 public:
  virtual ~Service() = default;

  // Writes, reuses, refreshes, adopts or backs up the editing copy of a file
  // and makes the editing copies of the libraries it references; the path.
  virtual base::Result<std::string> CreateEditingFile(const base::Context& ctx, Descriptor& d,
                                                      std::string_view file_id, std::string_view project_name,
                                                      bool concurrent, bool master_to_main) = 0;
  // Resolves the target (always in working-tree mode); `bundle_ids` are the
  // caller's preferred design applications.
  virtual base::Result<std::shared_ptr<Descriptor>> ResolveDescriptor(const base::Context& ctx,
                                                                      const std::shared_ptr<zub::Store>& store,
                                                                      std::string_view project_id,
                                                                      std::vector<std::string> bundle_ids,
                                                                      apiutil::ResolveDescriptorOpts opts) = 0;
  // The file models of every file of the descriptor's commit, in tree order.
  virtual base::Result<std::vector<std::shared_ptr<::files::fileapi::File>>> List(const base::Context& ctx,
                                                                                   Descriptor& d) = 0;
  // The libraries the commit's project.json records, of the given file type
  // (every one when empty), in no fixed order.
  virtual base::Result<std::vector<zub::LibraryFile>> ListLibraries(const base::Context& ctx, Descriptor& d,
                                                                    std::string_view kind) = 0;
  // The view of one file at the commit, with the commit where it last
  // changed; apiutil::ErrNoMatchingFile when the commit lacks it.
  virtual base::Result<zub::json::jsonv1::File> Meta(const base::Context& ctx, Descriptor& d,
                                                     std::string_view file_id) = 0;
  // Validates the stored files (every file of the commit or working copy when
  // `file_ids` is empty); invalid files are reported, never a failure.
  virtual base::Result<Validation> Validate(const base::Context& ctx, Descriptor& d,
                                            const std::vector<std::string>& file_ids) = 0;
  // Records the editing copy at `path` in the branch draft, or else in the
  // file's folder of the working tree, without committing.
  [[nodiscard]] virtual base::Error Save(const base::Context& ctx, Descriptor& d, std::string_view path,
                                         std::string_view file_id, std::string_view name, bool read_metadata) = 0;
  // Lists the libraries in project.json at the branch head and commits it;
  // apiutil::ErrLibrariesAlreadyExist when every one was listed already.
  virtual base::Result<std::shared_ptr<zub::Commit>> AddLibraries(const base::Context& ctx, Descriptor& d,
                                                                  const std::vector<zub::LibraryFile>& libraries) = 0;
  // Drops the libraries from project.json at the branch head and commits it;
  // apiutil::ErrLibrariesDidNotExist when none was listed.
  virtual base::Result<std::shared_ptr<zub::Commit>> RemoveLibraries(const base::Context& ctx, Descriptor& d,
                                                                     const std::vector<std::string>& file_ids) = 0;
  // Points the library links of a Sketch file at other libraries ("existingID,
  // targetID" each) and commits the file at the branch head.
  virtual base::Result<std::shared_ptr<zub::Commit>> SwapLibraries(const base::Context& ctx, Descriptor& d,
                                                                   std::string_view file_id,
                                                                   const std::vector<std::string>& swaps) = 0;
  // A new commit on the branch holding the file as it was at the
  // descriptor's (older) commit.
  virtual base::Result<std::shared_ptr<zub::Commit>> Restore(const base::Context& ctx, Descriptor& d,
                                                             std::string_view file_id, std::string_view message) = 0;
  // Renders the objects' previews to `output_path_format` ("%s" the object
  // id), by Sketch's tool first when `use_tool`, then by the plug-in; none
  // when every preview was placed, else the first failure.
  [[nodiscard]] virtual base::Error GeneratePreviews(const base::Context& ctx, Descriptor& d, std::string_view file_id,
                                                     const std::string& output_path_format, double scale,
                                                     const std::vector<std::string>& object_ids, bool use_tool,
                                                     bool concurrent, const PreviewGeneratedListener& listener) = 0;
  // Opens the file in its design application (read-only unless on the
  // working copy, whose branch is checked out first), at the focused layer
  // when one is given.
  [[nodiscard]] virtual base::Error Open(const base::Context& ctx, Descriptor& d, std::string_view file_id,
                                         std::string_view project_name, std::string_view focused_layer_id,
                                         bool concurrent, bool master_to_main) = 0;
  // Downloads the file through the web API into the cache (a non-empty
  // cached copy is reused), copies it to a read-only editing copy and opens
  // that with the system's open command.
  [[nodiscard]] virtual base::Error OpenUntrackedFileFromAPI(const base::Context& ctx,
                                                             const std::shared_ptr<zub::Store>& store,
                                                             const OpenUntrackedFromAPIParams* params) = 0;
  // Asks the running design applications to close the branch's documents
  // (`file_ids` empty or "*": all of them), saving them or not; fails with
  // apiutil::ErrFilesOpen while an XD plug-in still shows one of them.
  [[nodiscard]] virtual base::Error Close(const base::Context& ctx, Descriptor& d,
                                          const std::vector<std::string>& file_ids, bool save,
                                          bool close_read_only) = 0;
  // The working-copy metadata of the documents open in the running design
  // applications of the kinds of `file_ids`; not filtered by them.
  virtual base::Result<std::vector<::files::varnelv2::Metadata>> ListOpenFiles(
      const base::Context& ctx, Descriptor& d, const std::vector<std::string>& file_ids) = 0;
  // Closes the documents of the checked-out branch unsaved, removes their
  // editing copies and checks their stored trees out again.
  [[nodiscard]] virtual base::Error DiscardChanges(const base::Context& ctx, Descriptor& d,
                                                   const std::vector<std::string>& file_ids) = 0;
  // Writes the file at the descriptor's commit as a design document at
  // `output_path` (its extension chooses the format); the output's file name.
  virtual base::Result<std::string> Export(const base::Context& ctx, Descriptor& d, std::string_view file_id,
                                           const std::string& output_path, bool concurrent) = 0;
  // Deletes the file from the branch in one commit (its library record too).
  virtual base::Result<std::shared_ptr<zub::Commit>> Remove(const base::Context& ctx, Descriptor& d,
                                                            std::string_view file_id) = 0;
  // Deletes the file's editing-copy folder; nothing to delete is no failure.
  [[nodiscard]] virtual base::Error RemoveEditingFile(const base::Context& ctx, Descriptor& d,
                                                      std::string_view file_id) = 0;
  // Deletes the file's cached export.
  [[nodiscard]] virtual base::Error RemoveCacheFile(const base::Context& ctx, Descriptor& d,
                                                    std::string_view file_id) = 0;
  // Gives the file a new name in one commit (its library record too).
  virtual base::Result<std::shared_ptr<zub::Commit>> Rename(const base::Context& ctx, Descriptor& d,
                                                            std::string_view file_id, std::string_view name) = 0;
  // Commits the files of the working copy (`file_ids` empty or "*": all of
  // them) on the branch, or on a new branch of that name; the branch and
  // the commit.
  virtual base::Result<std::pair<std::shared_ptr<zub::Branch>, std::shared_ptr<zub::Commit>>> Commit(
      const base::Context& ctx, Descriptor& d, std::string_view message, std::vector<std::string> file_ids,
      bool validate, std::string_view new_branch_name) = 0;
  // Brings the design files on disk into the working copy and commits them
  // together; the commit and the file models in the order given. `on_file`
  // (may be empty) hears of each file once it is in the working copy.
  virtual base::Result<std::pair<std::shared_ptr<zub::Commit>, std::vector<std::shared_ptr<::files::fileapi::File>>>>
  Import(const base::Context& ctx, Descriptor& d, const std::vector<ImportFileParams>& params,
         const std::function<void(const ImportFileParams&)>& on_file) = 0;
  // Has the Sketch plug-in bring the stored Sketch files up to its document
  // format, one after another, and commits them together. The listeners
  // (each may be empty) hear of a file's start (its id), of every progress
  // reply of the plug-in (its "filePath", from the plug-in client's tasks)
  // and of its end (its id). `concurrent` changes nothing.
  virtual base::Result<std::shared_ptr<zub::Commit>> Upgrade(const base::Context& ctx, Descriptor& d,
                                                             const std::vector<std::string>& file_ids, bool concurrent,
                                                             const UpgradeListener& on_start,
                                                             const UpgradeListener& on_progress,
                                                             const UpgradeListener& on_done) = 0;
  // Takes the design file at `path` as the new content of a stored file and
  // commits it; the commit and the file model.
  virtual base::Result<std::pair<std::shared_ptr<zub::Commit>, std::shared_ptr<::files::fileapi::File>>> Replace(
      const base::Context& ctx, Descriptor& d, std::string_view file_id, const std::string& path) = 0;
  // Makes an empty "sketch" (through the Sketch plug-in) or "xd" document in
  // the working copy, optionally a library of the project, and commits it.
  virtual base::Result<std::pair<std::shared_ptr<::files::fileapi::File>, std::shared_ptr<zub::Commit>>> Create(
      const base::Context& ctx, Descriptor& d, std::string_view name, std::string_view kind, bool library) = 0;
};

// Any of the arguments may be null: a logger tagged "[files api]" below the
// given one or the default manager, a version-store service logging with
// "[zubapi]" below the same, the platform's application manager, the default
// command runner, and the process-wide plug-in client manager (tests give
// their own). Never fails.
std::shared_ptr<Service> NewServiceWithOpts(std::shared_ptr<foundation::logger::Manager> logger,
                                            std::shared_ptr<zubapi::Service> zub_api,
                                            std::shared_ptr<foundation::native::AppManager> app_manager,
                                            std::shared_ptr<foundation::exe::CommandRunner> runner,
                                            std::shared_ptr<plugin::manager::Manager> plugins = nullptr);

}  // namespace desktopapi::files
