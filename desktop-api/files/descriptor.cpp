/*
 * Turns a resolved project, branch and commit into file models, tree SHAs, metadata, plug-in
 * clients and paths on disk. Whether the target is the working copy or a commit runs through it
 * all: it picks the tree that a model is read from and shapes the editing folder, the editing name
 * and the file key. The longer paths are stacked from shorter ones, with the id checks run before
 * the ids are joined in. File models and tree SHAs are kept in two maps that must be emptied when
 * the commit is reloaded, or later paths would name the old trees.
 */
#include "desktop-api/files/descriptor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/apiutil/ids.h"
#include "files/fileapi/file.h"
#include "files/fileapi/metadata.h"
#include "files/illustrator/bundle.h"
#include "files/registry/editing.h"
#include "files/registry/kinds.h"
#include "files/registry/registry.h"
#include "files/sketch/bundle.h"
#include "files/xd/bundle.h"
#include "foundation/fileutil/file_ref.h"
#include "foundation/tracing/tracing.h"
#include "plugin/manager/manager.h"
#include "zub/branch.h"
#include "zub/branch_meta.h"
#include "zub/commit.h"
#include "zub/project.h"
#include "zub/refs.h"
#include "zub/store.h"

namespace desktopapi::files {

namespace {

namespace fs = std::filesystem;
namespace registry = ::files::registry;
using foundation::fileutil::FilenameReplacer;

// Only for names people read. Where a path has to be unique, as in previewFilePath, the full SHA
// is a folder of its own, so two trees that share these leading digits still get different paths.
constexpr size_t kShortSHALength = 7;
constexpr std::string_view kMainDisplayName = "Main";
// Takes the branch's place in previewFileKey, so a preview's key does not depend on BranchID.
constexpr std::string_view kPreviewsBranch = "previews";

// substr cuts the count to what is there, so a shorter text, or the empty SHA of a missing commit,
// comes back whole instead of throwing.
std::string Short(std::string_view sha) { return std::string(sha.substr(0, kShortSHALength)); }

base::Error UnsupportedFileType(std::string_view type) { return base::Errorf("unsupported file type {}", type); }

// The file's folder in `tree`. An id that names no folder there is the
// caller's mistake; a failure to read the tree stays the store's, since a
// missing object there means a damaged repository.
base::Result<store::storeapi::TreePtr> FileFolder(store::storeapi::Tree& tree, std::string_view file_id) {
  const std::string entry = std::string(file_id) + std::string(registry::kExtContainer);
  ASSIGN_OR_RETURN(const bool exists, tree.EntryExists(entry));
  if (!exists) return std::unexpected(apiutil::ErrNoMatchingFile);
  return tree.TreeAt(entry);
}

}  // namespace

// The base is copied from `root`, so its resolved project, branch and commit carry over, while
// `branch_id` and `sha` are stored exactly as given. Nothing is checked here: a bad id is refused
// later, by checkPathIDs, when a path is asked for. Both maps start empty, even when `root` is
// itself a descriptor with kept files.
Descriptor::Descriptor(const apiutil::Descriptor& root, std::string branch_id, std::vector<std::string> bundle_ids,
                       std::shared_ptr<plugin::manager::Manager> plugins, std::string sha)
    : apiutil::Descriptor(root),
      BranchID(std::move(branch_id)),
      bundle_ids_(std::move(bundle_ids)),
      plugin_manager_(std::move(plugins)),
      sha_(std::move(sha)) {}

std::string Descriptor::CommitSHA() const { return Commit() ? Commit()->SHA() : std::string(); }

// Goes by the text the caller gave, not by Commit(), which can be set for the working copy too.
// The comparison is exact, so "HEAD" and a full SHA both count as read-only.
bool Descriptor::isReadOnly() const { return sha_ != apiutil::kWorkingCopySHA; }

// The first bad id is reported, in the order project, branch, file, and the error carries that
// field's name. A missing project counts as an invalid project id, so after a success the caller
// may use Project() without a null check.
base::Error Descriptor::checkPathIDs(std::string_view file_id, bool with_branch) const {
  if (!Project() || !apiutil::IsProjectIDValid(Project()->ID())) {
    return apiutil::NewValidationError(foundation::fileutil::ErrInvalidProjectID, "project");
  }
  if (with_branch && !apiutil::IsBranchIDValid(BranchID)) {
    return apiutil::NewValidationError(apiutil::ErrInvalidBranchID, "branch");
  }
  if (!apiutil::IsFileIDValid(file_id)) {
    return apiutil::NewValidationError(foundation::fileutil::ErrInvalidFileID, "file");
  }
  return {};
}

base::Result<std::shared_ptr<::files::fileapi::File>> Descriptor::File(const base::Context& ctx,
                                                                       std::string_view file_id) {
  // The result is shared, not copied: a change made to the model through one caller is seen by the
  // next one that asks for the same id.
  if (auto it = files_.find(file_id); it != files_.end()) return it->second;
  ASSIGN_OR_RETURN(store::storeapi::TreePtr tree, fileTree(ctx, file_id));
  ASSIGN_OR_RETURN(std::shared_ptr<::files::fileapi::File> file, registry::ReadFromTree(ctx, tree));
  file->SetUserPrefsDir(Store()->UserPrefsDir());
  // Reached only after a successful read, so a failure is not remembered and the next call tries
  // again.
  files_.emplace(std::string(file_id), file);
  return file;
}

// Goes past files_ both ways: a kept working-copy model is not returned here, and the committed
// model does not replace it for later calls to File.
base::Result<std::shared_ptr<::files::fileapi::File>> Descriptor::FileFromCommit(const base::Context& ctx,
                                                                                 std::string_view file_id) {
  ASSIGN_OR_RETURN(store::storeapi::TreePtr tree, commitFileTree(file_id));
  ASSIGN_OR_RETURN(std::shared_ptr<::files::fileapi::File> file, registry::ReadFromTree(ctx, tree));
  file->SetUserPrefsDir(Store()->UserPrefsDir());
  return file;
}

// Without branch metadata the name is empty, which leaves "()" in an editing name. Master is
// recognised by its id, not its name. Other names pass through FilenameReplacer because they end
// up in file names: "Feat: one" becomes "Feat- one".
std::string Descriptor::branchDisplayName(bool master_to_main) const {
  if (!Meta()) return "";
  if (master_to_main && Meta()->ID() == zub::kMasterBranchID) return std::string(kMainDisplayName);
  return FilenameReplacer.Replace(Meta()->Name());
}

// Needs a resolved commit even for the working copy, because the tree SHA and the commit SHA both
// come from it; only the read-only flag tells the two cases apart.
base::Result<std::shared_ptr<::files::fileapi::Metadata>> Descriptor::FileMetadata(const base::Context& ctx,
                                                                                   std::string_view file_id,
                                                                                   std::string_view project_name,
                                                                                   bool master_to_main) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "desktop-api.files.Descriptor.FileMetadata");
  foundation::tracing::FinishOnExit finish(span);
  auto file = File(span_ctx, file_id);
  if (!file) return std::unexpected(base::Wrap(file.error(), "could not get file"));
  auto tree_sha = fileTreeSHA(file_id);
  if (!tree_sha) return std::unexpected(base::Wrap(tree_sha.error(), "could not get file tree SHA"));
  // The resolved branch's id wins over BranchID, which may still be the text the caller passed in.
  std::string branch_id = Meta() ? Meta()->ID() : BranchID;
  std::shared_ptr<::files::fileapi::Metadata> metadata = registry::NewMetadataVersion((*file)->Version());
  metadata->SetBranchID(branch_id)
      .SetBranchName(branchDisplayName(master_to_main))
      .SetFileID(file_id)
      .SetFileTreeSHA(*tree_sha)
      .SetName((*file)->Name())
      .SetProjectID(Project()->ID())
      .SetProjectName(project_name)
      .SetReadOnly(isReadOnly())
      .SetSHA(CommitSHA())
      .SetVersion((*file)->Version());
  // The registry chooses the metadata class by the file's version. For a class that is not
  // LegacyMetadata the cast gives null and the repository path is left out.
  if (auto* legacy = dynamic_cast<::files::fileapi::LegacyMetadata*>(metadata.get())) {
    legacy->SetLegacyValues((fs::path(Project()->RepoDir()) / (*file)->Filename()).string());
  }
  return metadata;
}

base::Result<std::shared_ptr<plugin::client::Client>> Descriptor::SketchClient() {
  ASSIGN_OR_RETURN(plugin::manager::Got got, plugin_manager_->Get(sketchBundleID()));
  return got.client;
}

// A resolved branch satisfies both modes. Without one, BranchRequired settles for a branch id as
// text, while ShaOrBranch wants a sha that names a commit rather than the working copy.
base::Error Descriptor::validateParams(ParamsMode mode) const {
  switch (mode) {
    case ParamsMode::BranchRequired:
      if (!Branch() && BranchID.empty()) return base::Error::New("a branch ID is required");
      break;
    case ParamsMode::ShaOrBranch:
      if (!Branch() && sha_ == apiutil::kWorkingCopySHA) {
        return base::Error::New("a sha or a branch ID need to be provided");
      }
      break;
  }
  return {};
}

// The branch is not part of this path, so it is not checked. The path is only computed; whether
// the folder exists is not tested.
base::Result<std::string> Descriptor::varnelFilePath(std::string_view file_id) const {
  RETURN_IF_ERROR(checkPathIDs(file_id, false));
  return (fs::path(Project()->RepoDir()) / (std::string(file_id) + std::string(registry::kExtContainer))).string();
}

// Reads the commit's tree even when the descriptor works on the working copy, so uncommitted edits
// change neither this SHA nor the preview and cache paths built on it.
base::Result<std::string> Descriptor::fileTreeSHA(std::string_view file_id) {
  if (auto it = file_tree_shas_.find(file_id); it != file_tree_shas_.end()) return it->second;
  if (!Commit()) return std::unexpected(base::Error::New("no commit resolved"));
  ASSIGN_OR_RETURN(std::string sha, Commit()->FileTreeSHA(file_id));
  file_tree_shas_.emplace(std::string(file_id), sha);
  return sha;
}

// The type is known only from the model, so each id is read through File and stays kept for later
// calls. One id that cannot be read fails the whole call. Within a type the ids keep their input
// order, and a repeated id is listed twice.
base::Result<std::map<std::string, std::vector<std::string>>> Descriptor::fileIDsByType(
    const base::Context& ctx, const std::vector<std::string>& ids) {
  std::vector<std::string> all = ids;
  // "*" is special only when it stands alone; in a longer list it is looked up as an ordinary id.
  if (ids.empty() || (ids.size() == 1 && ids[0] == "*")) {
    if (!Commit()) return std::unexpected(base::Error::New("no commit resolved"));
    ASSIGN_OR_RETURN(all, Commit()->FileIDs());
  }
  std::map<std::string, std::vector<std::string>> by_type;
  for (const std::string& id : all) {
    ASSIGN_OR_RETURN(std::shared_ptr<::files::fileapi::File> file, File(ctx, id));
    by_type[file->Type()].push_back(id);
  }
  return by_type;
}

base::Result<store::storeapi::TreePtr> Descriptor::fileTree(const base::Context& ctx, std::string_view file_id) {
  if (isReadOnly()) return commitFileTree(file_id);
  return workingTreeFileTree(ctx, file_id);
}

base::Result<store::storeapi::TreePtr> Descriptor::workingTreeFileTree(const base::Context& ctx,
                                                                       std::string_view file_id) {
  // Comes before the tree is opened, since the id becomes part of an entry name. It also proves
  // that Project() is set, which workTree relies on when there is no draft.
  RETURN_IF_ERROR(checkPathIDs(file_id, false));
  ASSIGN_OR_RETURN(store::storeapi::TreePtr tree, workTree(ctx));
  return FileFolder(*tree, file_id);
}

base::Result<store::storeapi::TreePtr> Descriptor::commitFileTree(std::string_view file_id) const {
  RETURN_IF_ERROR(checkPathIDs(file_id, false));
  if (!Commit()) return std::unexpected(base::Error::New("no commit resolved"));
  return FileFolder(*Commit()->Tree(), file_id);
}

base::Result<store::storeapi::TreePtr> Descriptor::workTree(const base::Context& ctx) {
  if (Branch() && Branch()->HasDraft()) return Branch()->DraftTree(ctx);
  return Project()->Repo()->WorkingTree();
}

std::string Descriptor::sketchBundleID() const { return ::files::sketch::FindBundleIDOrStable(bundle_ids_); }

std::string Descriptor::xdBundleID() const { return ::files::xd::FindBundleIDOrStable(bundle_ids_); }

// The first match in the caller's order wins. With no match, or an empty list, the default
// "com.adobe.illustrator" is used.
std::string Descriptor::illustratorBundleID() const {
  for (const std::string& id : bundle_ids_) {
    if (::files::illustrator::IsIllustratorBundle(id)) return id;
  }
  return std::string(::files::illustrator::kBundleID);
}

// Paths and clients for a type both go through this table, so a type without a line here, such as
// "pdf", is refused with "unsupported file type pdf" before a folder or client is looked up.
base::Result<std::string> Descriptor::bundleIDForFileType(std::string_view type) const {
  if (type == registry::kTypeSketch) return sketchBundleID();
  if (type == registry::kTypeXD) return xdBundleID();
  if (type == registry::kTypeIllustrator) return illustratorBundleID();
  return std::unexpected(UnsupportedFileType(type));
}

base::Result<std::shared_ptr<plugin::client::Client>> Descriptor::clientForFileType(std::string_view type) {
  ASSIGN_OR_RETURN(std::string bundle_id, bundleIDForFileType(type));
  ASSIGN_OR_RETURN(plugin::manager::Got got, plugin_manager_->Get(bundle_id));
  return got.client;
}

base::Result<std::string> Descriptor::editingFileDir(::files::fileapi::File& file) const {
  RETURN_IF_ERROR(checkPathIDs(file.ID(), true));
  ASSIGN_OR_RETURN(std::string bundle_id, bundleIDForFileType(file.Type()));
  auto relative = registry::LegacyEditingFileRelativeDir(Project()->ID(), BranchID, file.ID(), CommitSHA(),
                                                         isReadOnly(), bundle_id);
  if (!relative) return std::unexpected(base::Wrap(relative.error(), "could not get editing file relative dir"));
  return (fs::path(Store()->StorePath) / *relative).string();
}

base::Result<std::string> Descriptor::editingFilename(::files::fileapi::File& file, bool master_to_main) const {
  const std::string ext = registry::ExtForType(file.Type());
  if (ext.empty()) return std::unexpected(UnsupportedFileType(file.Type()));
  // A slash in the file's name would otherwise add a folder level: "Icons/v1.2" becomes
  // "Icons-v1-2", giving "Icons-v1-2 (Master).sketch" for the working copy.
  const std::string name = FilenameReplacer.Replace(file.Name());
  const std::string branch = branchDisplayName(master_to_main);
  if (!isReadOnly()) return fmt::format("{} ({}){}", name, branch, ext);
  return fmt::format("{} ({} @ {}){}", name, branch, Short(CommitSHA()), ext);
}

base::Result<std::string> Descriptor::editingFilePath(::files::fileapi::File& file, bool master_to_main) const {
  ASSIGN_OR_RETURN(std::string dir, editingFileDir(file));
  ASSIGN_OR_RETURN(std::string name, editingFilename(file, master_to_main));
  return (fs::path(dir) / name).string();
}

base::Result<std::string> Descriptor::documentsDir(std::string_view type) const {
  ASSIGN_OR_RETURN(std::string bundle_id, bundleIDForFileType(type));
  return (fs::path(Store()->StorePath) / "Documents" / bundle_id).string();
}

// The full tree SHA is a folder, so a changed file gets a new path and an earlier preview stays
// valid for its own tree. No branch is involved: branches holding the same tree of a file share
// its preview.
base::Result<std::string> Descriptor::previewFilePath(::files::fileapi::File& file) {
  RETURN_IF_ERROR(checkPathIDs(file.ID(), false));
  const std::string ext = registry::ExtForType(file.Type());
  if (ext.empty()) return std::unexpected(UnsupportedFileType(file.Type()));
  ASSIGN_OR_RETURN(std::string documents, documentsDir(file.Type()));
  ASSIGN_OR_RETURN(std::string tree_sha, fileTreeSHA(file.ID()));
  const std::string name =
      fmt::format("{} (Varnel Previews @ {}){}", FilenameReplacer.Replace(file.Name()), Short(tree_sha), ext);
  return (fs::path(documents) / "previews" / Project()->ID() / file.ID() / tree_sha / name).string();
}

base::Result<std::string> Descriptor::cacheDir(::files::fileapi::File& file) const {
  ASSIGN_OR_RETURN(std::string documents, documentsDir(file.Type()));
  return (fs::path(documents) / "Edits" / ".fileCache").string();
}

// The file id is not part of this folder but is checked all the same, because cacheFilePath has no
// check of its own and relies on this one.
base::Result<std::string> Descriptor::projectCacheDir(::files::fileapi::File& file) const {
  RETURN_IF_ERROR(checkPathIDs(file.ID(), false));
  ASSIGN_OR_RETURN(std::string dir, cacheDir(file));
  return (fs::path(dir) / Project()->ID()).string();
}

base::Result<std::string> Descriptor::cacheFilePath(::files::fileapi::File& file) {
  const std::string ext = registry::ExtForType(file.Type());
  if (ext.empty()) return std::unexpected(UnsupportedFileType(file.Type()));
  // Must stay ahead of fileTreeSHA, which looks the id up without checking it.
  ASSIGN_OR_RETURN(std::string dir, projectCacheDir(file));
  ASSIGN_OR_RETURN(std::string tree_sha, fileTreeSHA(file.ID()));
  return (fs::path(dir) / (tree_sha + ext)).string();
}

// The working copy is written by its fixed name instead of the commit's SHA, so the key stays the
// same when the branch gets a new commit. Project() must be set, as nothing here checks it.
std::string Descriptor::fileKey(std::string_view file_id) const {
  foundation::fileutil::FileRef ref{Project()->ID(), BranchID, std::string(file_id),
                                    isReadOnly() ? CommitSHA() : std::string(apiutil::kWorkingCopySHA)};
  return ref.Key();
}

base::Result<std::string> Descriptor::previewFileKey(std::string_view file_id) {
  auto tree_sha = fileTreeSHA(file_id);
  if (!tree_sha) return std::unexpected(base::Wrap(tree_sha.error(), "could not get file tree SHA"));
  foundation::fileutil::FileRef ref{Project()->ID(), std::string(kPreviewsBranch), std::string(file_id), *tree_sha};
  return ref.Key();
}

std::string defaultSHA(std::string_view sha) {
  std::string upper(sha);
  // The upper-case copy serves only the comparison; other texts are returned in their own letters,
  // which keeps "WorkingCopySHA" equal to the constant isReadOnly compares with. The unsigned char
  // matters because toupper is undefined for negative values.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (sha.empty() || upper == apiutil::kSHALatest || upper == apiutil::kSHAHead) {
    return std::string(apiutil::kSHAHead);
  }
  return std::string(sha);
}

}  // namespace desktopapi::files
