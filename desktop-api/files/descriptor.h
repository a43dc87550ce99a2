// The target of a file operation: the resolved project, branch and commit,
// with the branch id, the design applications the caller prefers, the plug-in
// client manager and whether the operation works on the branch's working copy
// ("WorkingCopySHA") or on a commit, which makes every editing copy
// read-only. It reads file models (kept for the descriptor's life) and
// computes every path of the editing tree under "<store>/Documents":
//
//   XD, Illustrator  <bundle>/Edits/<project>/<branch>/<file>/<H7 or "latest">/<name>
//   Sketch           <bundle>/Edits/<file>/<branch>[/<H7>]/<name>
//   previews         <bundle>/previews/<project>/<file>/<tree sha>/<name>
//   cache            <bundle>/Edits/.fileCache/<project>/<tree sha><ext>
//
// Every path and stored tree looked up from ids refuses a project or file id that is not a UUID
// and a branch id that is not a valid one, with a ValidationError, before it
// is used. A descriptor belongs to one operation; nothing in it is locked.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop-api/apiutil/descriptor.h"
#include "store/storeapi/storeapi.h"

namespace files::fileapi {
class File;
class Metadata;
}  // namespace files::fileapi
namespace plugin::client {
class Client;
}
namespace plugin::manager {
class Manager;
}

namespace desktopapi::files {

// What validateParams checks.
enum class ParamsMode { BranchRequired, ShaOrBranch };

class Descriptor : public apiutil::Descriptor {
 public:
  Descriptor(const apiutil::Descriptor& root, std::string branch_id, std::vector<std::string> bundle_ids,
             std::shared_ptr<plugin::manager::Manager> plugins, std::string sha);

  // The resolved branch's id, or the one the caller gave.
  std::string BranchID;

  const std::vector<std::string>& BundleIDs() const { return bundle_ids_; }
  const std::shared_ptr<plugin::manager::Manager>& PluginManager() const { return plugin_manager_; }
  void SetPluginManager(std::shared_ptr<plugin::manager::Manager> plugins) { plugin_manager_ = std::move(plugins); }
  // "WorkingCopySHA", "HEAD" or a 40-digit SHA, as the caller gave it.
  const std::string& SHA() const { return sha_; }
  // The resolved commit's SHA ("" when none was resolved).
  std::string CommitSHA() const;

  // The file model from the working copy or the commit; read once and kept.
  // This and the file trees below fail with apiutil::ErrNoMatchingFile when
  // the tree holds no file of that id.
  base::Result<std::shared_ptr<::files::fileapi::File>> File(const base::Context& ctx, std::string_view file_id);
  // Always from the commit; nothing kept.
  base::Result<std::shared_ptr<::files::fileapi::File>> FileFromCommit(const base::Context& ctx,
                                                                       std::string_view file_id);
  // The working-copy metadata of the file's editing copy.
  base::Result<std::shared_ptr<::files::fileapi::Metadata>> FileMetadata(const base::Context& ctx,
                                                                         std::string_view file_id,
                                                                         std::string_view project_name,
                                                                         bool master_to_main);
  base::Result<std::shared_ptr<plugin::client::Client>> SketchClient();

  [[nodiscard]] base::Error validateParams(ParamsMode mode) const;
  // The project's repository folder joined with "<file id>.varnel".
  base::Result<std::string> varnelFilePath(std::string_view file_id) const;
  // The SHA of the file's tree in the resolved commit, kept.
  base::Result<std::string> fileTreeSHA(std::string_view file_id);
  // The ids by type; no ids or exactly "*" means every file of the commit.
  base::Result<std::map<std::string, std::vector<std::string>>> fileIDsByType(const base::Context& ctx,
                                                                              const std::vector<std::string>& ids);
  base::Result<store::storeapi::TreePtr> fileTree(const base::Context& ctx, std::string_view file_id);
  base::Result<store::storeapi::TreePtr> workingTreeFileTree(const base::Context& ctx, std::string_view file_id);
  base::Result<store::storeapi::TreePtr> commitFileTree(std::string_view file_id) const;
  // The branch draft's tree when the branch has one, else the working tree.
  base::Result<store::storeapi::TreePtr> workTree(const base::Context& ctx);

  base::Result<std::string> editingFileDir(::files::fileapi::File& file) const;
  base::Result<std::string> editingFilePath(::files::fileapi::File& file, bool master_to_main) const;
  base::Result<std::string> editingFilename(::files::fileapi::File& file, bool master_to_main) const;
  base::Result<std::string> previewFilePath(::files::fileapi::File& file);
  base::Result<std::string> cacheDir(::files::fileapi::File& file) const;
  base::Result<std::string> projectCacheDir(::files::fileapi::File& file) const;
  base::Result<std::string> cacheFilePath(::files::fileapi::File& file);

  base::Result<std::shared_ptr<plugin::client::Client>> clientForFileType(std::string_view type);
  base::Result<std::string> bundleIDForFileType(std::string_view type) const;
  std::string sketchBundleID() const;
  std::string xdBundleID() const;
  std::string illustratorBundleID() const;

  // The file's key in plug-in messages (fileutil::FileRef's Key).
  std::string fileKey(std::string_view file_id) const;
  base::Result<std::string> previewFileKey(std::string_view file_id);

  bool isReadOnly() const;

 protected:
  // The kept file models and tree SHAs were read before the write lock.
  void Reloaded() override {
    files_.clear();
    file_tree_shas_.clear();
  }

 private:
  // The branch's display name for editing names and metadata.
  std::string branchDisplayName(bool master_to_main) const;
  // The ids that go into the paths: project and file must be UUIDs, and the
  // branch a valid branch id when `with_branch`.
  [[nodiscard]] base::Error checkPathIDs(std::string_view file_id, bool with_branch) const;
  base::Result<std::string> documentsDir(std::string_view type) const;

  std::vector<std::string> bundle_ids_;
  std::shared_ptr<plugin::manager::Manager> plugin_manager_;
  std::string sha_;
  std::map<std::string, std::shared_ptr<::files::fileapi::File>, std::less<>> files_;
  std::map<std::string, std::string, std::less<>> file_tree_shas_;
};

// "HEAD" for an empty text and for "LATEST" or "HEAD" in any letter case;
// anything else as it is.
std::string defaultSHA(std::string_view sha);

}  // namespace desktopapi::files
