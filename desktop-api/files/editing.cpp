// Editing copies: the design documents on disk that the applications open,
// written from the stored trees with their working-copy metadata, and kept,
// refreshed, adopted or moved aside as the stored file and the user's work
// require.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/apiutil/ids.h"
#include "desktop-api/files/internal/service.h"
#include "files/fileapi/file.h"
#include "files/fileapi/metadata.h"
#include "files/registry/kinds.h"
#include "files/registry/registry.h"
#include "files/varnel/varnelv3/metadata.h"
#include "files/xd/bundle.h"
#include "foundation/fileutil/file_ref.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "plugin/api/api.h"
#include "plugin/client/server_client.h"
#include "plugin/manager/manager.h"
#include "zub/commit.h"
#include "zub/project.h"
#include "zub/store.h"
#include "zubapi/service.h"

namespace desktopapi::files {

namespace {

namespace fs = std::filesystem;
namespace fileapi = ::files::fileapi;
namespace registry = ::files::registry;
namespace varnelref = ::files::varnelref;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;
using foundation::tracing::StartSpan;

// BackupPath puts this into file names and handleBranchRename passes over names that contain it.
// With a different value, backups already on disk would be taken for editing copies and could be
// adopted or moved again.
constexpr std::string_view kBackupMarker = "varnelBackup";
constexpr std::string_view kLegacyTreesDir = "legacy-file-trees";
// Preview metadata carries this pair in place of the descriptor's own branch.
constexpr std::string_view kPreviewsBranch = "previews";
constexpr std::string_view kPreviewsBranchName = "Varnel Previews";

// Looks at the link itself, so a dangling link counts as existing. A path whose status cannot be
// read counts as absent.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void TagFile(foundation::tracing::Span& span, std::string_view project_id, std::string_view branch_id,
             std::string_view file_id) {
  span.SetTag("project-id", std::string(project_id));
  span.SetTag("branch-id", std::string(branch_id));
  span.SetTag("file-id", std::string(file_id));
}

// Go's "%+v" of a reference, which the log lines keep.
std::string RefText(const varnelref::Ref& ref) {
  // Doubled braces are fmt's escape for a single one, so the text starts with "{ProjectID:".
  return fmt::format("{{ProjectID:{} BranchID:{} SHA:{} FileID:{} ObjectID:{} ObjectType:{}}}", ref.ProjectID,
                     ref.BranchID, ref.SHA, ref.FileID, ref.ObjectID, ref.ObjectType);
}

// Removes the folder on every way out.
class RemoveOnExit {
 public:
  // Copying is ruled out because the first of two owners to go would remove the folder under the
  // other.
  explicit RemoveOnExit(fs::path dir) : dir_(std::move(dir)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    std::error_code ec;
    // The error-code form keeps the destructor from throwing; a folder that cannot be removed is
    // left behind silently.
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
};

// A folder that already exists is no error. The mode is set separately because creation is subject
// to the umask; this touches the last folder only, and a failure to set it is not reported.
base::Error CreateDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Errorf("could not create {}: {}", dir.string(), ec.message());
  fs::permissions(dir, fs::perms(0755), ec);
  return {};
}

}  // namespace

// Finds a free name beside the original and keeps the extension last, so the application still
// recognises the file. "Icons (Master).sketch" gives "Icons (Master).varnelBackup.sketch"; if that
// is taken, the loop tries "Icons (Master).varnelBackup.2.sketch", then 3, and so on. Nothing is
// created here, so the name is free only as of the check.
fs::path BackupPath(const fs::path& path) {
  const std::string text = path.string();
  const size_t slash = text.rfind('/');
  const size_t dot = text.rfind('.');
  // A dot counts as the start of an extension only after the last slash: in "/a.b/Icons" it
  // belongs to the folder, and the marker goes at the end of the name.
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = has_ext ? text.substr(0, dot) : text;
  const std::string ext = has_ext ? text.substr(dot) : "";
  fs::path backup = stem + "." + std::string(kBackupMarker) + ext;
  for (int n = 2; Exists(backup); ++n) backup = fmt::format("{}.{}.{}{}", stem, kBackupMarker, n, ext);
  return backup;
}

// The file id is tested before the bundle ids and the kind, which lets CreateEditingFile pass an
// empty kind when all it wants is the refusal of an empty id.
base::Error validateCreateEditingFile(const Descriptor& d, std::string_view file_id, std::string_view kind) {
  RETURN_IF_ERROR(d.validateParams(ParamsMode::BranchRequired));
  const std::string& store_path = d.Store()->StorePath;
  if (store_path.empty()) return base::Error::New("invalid store path");
  struct stat st{};
  if (::stat(store_path.c_str(), &st) != 0 && errno == ENOENT) return base::Error::New("store path doesn't exist");
  if (file_id.empty()) return base::Error::New("file id is required");
  if (d.BundleIDs().empty()) return base::Error::New("bundle id is required");
  if (kind != registry::kTypeSketch && kind != registry::kTypeXD && kind != registry::kTypeIllustrator) {
    return base::Error::New("a valid file type is required");
  }
  return {};
}

// Settles what happens to a copy already at the path. One with the commit's tree SHA is reused; an
// outdated one is kept if the project has changes to the file or XD has it open, and is otherwise
// moved to a backup. With the path free, a copy under an older name may be adopted, and failing
// that a new one is written. Library files are looked after following a reuse, a keep or a write.
base::Result<std::string> service::CreateEditingFile(const base::Context& ctx, Descriptor& d,
                                                     std::string_view file_id, std::string_view project_name,
                                                     bool concurrent, bool master_to_main) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.CreateEditingFile");
  FinishOnExit finish(span);
  // The file lookup refuses ids that are no UUID; an empty one gets its own text.
  if (file_id.empty()) return std::unexpected(validateCreateEditingFile(d, file_id, ""));
  ASSIGN_OR_RETURN(std::shared_ptr<fileapi::File> file, d.File(span_ctx, file_id));
  RETURN_IF_ERROR(validateCreateEditingFile(d, file_id, file->Type()));
  TagFile(*span, d.Project()->ID(), d.BranchID, file_id);

  // Must come before the comparisons below, which dereference the file's metadata without a test.
  if (!file->Metadata()) {
    auto metadata = d.FileMetadata(span_ctx, file_id, project_name, master_to_main);
    if (!metadata) return std::unexpected(base::Wrap(metadata.error(), "could not get file metadata"));
    file->SetMetadata(*metadata);
  }
  // Without a bundle id no helper is set, and createEditingFileDependencies then returns at once.
  // The helper is given the address of d, so it must not be used after the descriptor is gone.
  if (auto bundle_id = d.bundleIDForFileType(file->Type())) {
    file->SetRefHelper(std::make_shared<refHelper>(&d, *this, *bundle_id));
  }
  ASSIGN_OR_RETURN(std::string path, d.editingFilePath(*file, master_to_main));

  const bool existed = Exists(path);
  std::shared_ptr<fileapi::Metadata> on_disk;
  if (existed) {
    // Metadata that cannot be read leaves on_disk null. The copy then counts as outdated, not as
    // an error.
    if (auto read = registry::ReadMetadataFromPath(span_ctx, path)) on_disk = *read;
    if (on_disk && on_disk->FileTreeSHA() == file->Metadata()->FileTreeSHA()) {
      RETURN_IF_ERROR(ensureEditingFileMetadata(span_ctx, d, path, *file, on_disk.get()));
      createEditingFileDependencies(span_ctx, d, *file, project_name, concurrent, master_to_main);
      return path;
    }
  }

  bool has_changes = false;
  // If the check itself fails, has_changes stays false. An outdated copy may then be moved aside,
  // which still keeps its contents under the backup name.
  if (auto changes = ZubAPI->ProjectHasChanges(span_ctx, d.Project(), file_id)) {
    has_changes = *changes;
  } else {
    Logger->Errorf("failed to check for file changes ({}) {}", d.fileKey(file_id), changes.error().Message());
  }

  if (existed) {
    bool open = false;
    // Open documents are looked up for XD alone; for the other kinds has_changes decides. A failed
    // lookup is logged and counts as not open.
    if (file->Type() == registry::kTypeXD) {
      if (auto ids = listOpenFileIDs(::files::xd::kBundleID)) {
        open = ids->contains(std::string(file_id));
      } else {
        Logger->Error(base::Wrap(ids.error(), "error listing open files"));
      }
    }
    if (has_changes || open) {
      // The user's work stays; only its metadata follows the descriptor's commit.
      RETURN_IF_ERROR(ensureEditingFileMetadata(span_ctx, d, path, *file, on_disk.get()));
      createEditingFileDependencies(span_ctx, d, *file, project_name, concurrent, master_to_main);
      return path;
    }
    // Frees the path for a new copy. If the rename fails the old file is still there, and the
    // existence test below returns it instead of writing over it.
    makeBackupFile(span_ctx, path);
  }

  handleBranchRename(span_ctx, d, path, *file, has_changes);
  if (Exists(path)) return path;

  if (file->Version() >= 2) {
    // The registry writes beside the target, so its folder must be there.
    RETURN_IF_ERROR(CreateDirs(fs::path(path).parent_path()));
    if (base::Error err = registry::WriteToPath(span_ctx, file, path, concurrent)) {
      return std::unexpected(base::Wrap(err, "error writing file"));
    }
  } else {
    ASSIGN_OR_RETURN(path, assembleLegacyFile(span_ctx, d, *file, path));
  }
  // Runs after this file is on disk. Libraries are created by calling CreateEditingFile again, and
  // a reference back to a copy already written is skipped because its path exists, which ends the
  // recursion for files that refer to each other.
  createEditingFileDependencies(span_ctx, d, *file, project_name, concurrent, master_to_main);
  return path;
}

base::Error service::ensureEditingFileMetadata(const base::Context& ctx, Descriptor& d, const std::string& path,
                                               fileapi::File& file, const fileapi::Metadata* on_disk) {
  auto [span, span_ctx] = StartSpan(ctx, "desktop-api.files.api.ensureEditingFileMetadata");
  FinishOnExit finish(span);
  const std::shared_ptr<fileapi::Metadata> metadata = file.Metadata();
  // Equal metadata means no write at all, so a current copy keeps its modification time.
  if (metadata->Equals(on_disk)) return {};
  // Illustrator documents keep their metadata in extended attributes only.
  if (file.Type() == registry::kTypeIllustrator) {
    return registry::WriteMetadataXattrsToPath(span_ctx, *metadata, path);
  }
  return registry::WriteMetadataToPath(span_ctx, *metadata, path, file.Type(), d.Store()->TmpPath());
}

// Looks for this file's copy under another name, as after a change of the branch's display name,
// and moves it to the expected path. The folder is taken to hold copies of this one file:
// candidates that do not qualify are moved to backups until one is adopted. Nothing is returned,
// so the caller tests the path again to learn whether an adoption took place.
void service::handleBranchRename(const base::Context& ctx, Descriptor& d, const std::string& path,
                                 fileapi::File& file, bool has_changes) {
  auto [span, span_ctx] = StartSpan(ctx, "desktop-api.files.api.handleBranchRename");
  FinishOnExit finish(span);
  if (Exists(path)) return;
  std::error_code ec;
  std::vector<fs::path> candidates;
  // The names are gathered before anything is renamed, so the walk does not run over a folder that
  // is changing. A folder that does not exist yet sets ec, and the function returns with nothing
  // to adopt.
  for (fs::directory_iterator it(fs::path(path).parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    if (it->path().filename().string().find(kBackupMarker) != std::string::npos) continue;
    candidates.push_back(it->path());
  }
  if (ec) return;
  // Directory order is unspecified; sorting makes the choice repeatable when several candidates
  // would match.
  std::ranges::sort(candidates);
  const std::string tree_sha = file.Metadata()->FileTreeSHA();
  for (const fs::path& candidate : candidates) {
    // A read error stops the search and leaves the remaining candidates where they are. A file
    // that merely has no metadata gives an empty record and goes on to the test below.
    auto record = ::files::varnelv3::ReadMetadataFromXattrs(candidate);
    if (!record) {
      Logger->Error(base::Wrap(record.error(), "could not get file metadata"));
      return;
    }
    const bool current = *record && (*record)->FileTreeSHA() == tree_sha;
    // A matching tree SHA is enough. Without one, a copy is adopted only if the project has
    // changes to the file and no other candidate competes: one outdated copy is then kept as the
    // user's work, while two outdated copies both become backups.
    if (current || (has_changes && candidates.size() == 1)) {
      fs::rename(candidate, path, ec);
      if (ec) {
        Logger->Errorf("failed to move editing file {}", candidate.string());
        return;
      }
      // The record was read before the move, yet still describes the file. Adoption has succeeded
      // by now, so a metadata failure is only logged.
      if (base::Error err = ensureEditingFileMetadata(span_ctx, d, path, file, record->get())) {
        Logger->Errorf("failed to move update metadata for file {}", path);
      }
      return;
    }
    Logger->Infof("editing file existed with wrong path and tree sha ({}) - moving to backup", candidate.string());
    makeBackupFile(span_ctx, candidate);
  }
}

// A rename within the same folder, so the contents are not copied. Failure is only logged; a
// caller that needs the path free has to test it again.
void service::makeBackupFile(const base::Context& ctx, const std::string& path) {
  auto [span, span_ctx] = StartSpan(ctx, "desktop-api.files.makeBackupFile");
  FinishOnExit finish(span);
  std::error_code ec;
  fs::rename(path, BackupPath(path), ec);
  if (ec) {
    Logger->Error(base::Wrap(base::Error::New(ec.message()), fmt::format("failed to backup file {}", path)));
  }
}

// Brings the library files this document refers to onto disk as editing copies. Failures are
// logged and skipped one dependency at a time, so a broken library does not take the main
// document's copy away from the caller.
void service::createEditingFileDependencies(const base::Context& ctx, Descriptor& d, fileapi::File& file,
                                            std::string_view project_name, bool concurrent,
                                            bool master_to_main) {
  if (!file.RefHelper()) return;
  auto manifest = file.Manifest();
  if (!manifest) return;
  // Descriptors are shared between references with the same branch key, so many symbols from one
  // library lead to a single resolution.
  std::map<std::string, std::shared_ptr<Descriptor>, std::less<>> libraries;
  for (const auto& [id, dependency] : (*manifest)->Dependencies()) {
    if (dependency->ObjectType() != fileapi::kObjectTypeFile) continue;
    varnelref::Ref ref = varnelref::Parse(dependency->ID());
    // Cleared before the key is built, so references into the document's own project are grouped
    // and resolved without a branch of their own.
    if (ref.ProjectID == d.Project()->ID()) ref.BranchID.clear();
    const std::string branch_key = varnelref::BranchKey(ref);
    std::shared_ptr<Descriptor> library = libraries[branch_key];
    if (!library) {
      apiutil::ResolveDescriptorOpts opts;
      opts.BranchID = ref.BranchID;
      opts.SHA = ref.SHA;
      opts.SkipNetworkOps = d.Options().SkipNetworkOps;
      opts.OnlyRequireCommitSHA = d.Options().OnlyRequireCommitSHA;
      auto resolved = ResolveDescriptor(base::Context::Background(), d.Store(), ref.ProjectID, {}, opts);
      if (!resolved) {
        Logger->Error(base::Wrap(resolved.error(), "error resolving descriptor for " + branch_key));
        // Takes out the null entry that the lookup above inserted; the next reference with this
        // key tries to resolve it again.
        libraries.erase(branch_key);
        continue;
      }
      library = libraries[branch_key] = *resolved;
    }
    auto library_file = library->File(ctx, ref.FileID);
    if (!library_file) {
      Logger->Error(base::Wrap(library_file.error(), "error getting info for " + varnelref::Key(ref)));
      continue;
    }
    auto library_path = library->editingFilePath(**library_file, master_to_main);
    if (!library_path) {
      Logger->Error(base::Wrap(library_path.error(), "error getting editing path for " + varnelref::Key(ref)));
      continue;
    }
    // A library copy already present is left alone here, even if it is outdated.
    if (Exists(*library_path)) continue;
    if (auto made = CreateEditingFile(ctx, *library, ref.FileID, project_name, concurrent, master_to_main);
        !made) {
      Logger->Errorf("failed to create editing file for ref: {}", RefText(ref));
    }
  }
}

// Written once and then reused: whatever stands at the path is returned without comparing metadata
// or making a backup. The path comes from the descriptor and the file, so different content has to
// lead to a different path.
base::Result<std::string> service::createPreviewFile(const base::Context& ctx, Descriptor& d,
                                                     std::string_view file_id, bool concurrent) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.createPreviewFile");
  FinishOnExit finish(span);
  RETURN_IF_ERROR(d.validateParams(ParamsMode::ShaOrBranch));
  // A descriptor given by SHA may have no branch, hence the empty tag.
  TagFile(*span, d.Project()->ID(), d.Branch() ? d.Branch()->ID : "", file_id);
  auto file = d.File(span_ctx, file_id);
  if (!file) return std::unexpected(base::Wrap(file.error(), "error reading file"));
  ASSIGN_OR_RETURN(std::string path, d.previewFilePath(**file));
  if (Exists(path)) return path;
  auto metadata = d.FileMetadata(span_ctx, file_id, "", false);
  if (!metadata) return std::unexpected(base::Wrap(metadata.error(), "failed to get file metadata"));
  (*metadata)->SetBranchID(kPreviewsBranch).SetBranchName(kPreviewsBranchName).SetReadOnly(true);
  (*file)->SetMetadata(*metadata);
  if ((*file)->Version() >= 2) {
    RETURN_IF_ERROR(CreateDirs(fs::path(path).parent_path()));
    if (base::Error err = registry::WriteToPath(span_ctx, *file, path, concurrent)) {
      return std::unexpected(base::Wrap(err, "error creating preview file"));
    }
    return path;
  }
  return assembleLegacyFile(span_ctx, d, **file, path);
}

// The stored tree is checked out into a temporary folder named after its SHA, and the plug-in for
// the file's kind builds the document from it at output_path. The folder is removed however the
// function ends, so the plug-in has to be done with it when the call returns.
base::Result<std::string> service::assembleLegacyFile(const base::Context& ctx, Descriptor& d, fileapi::File& file,
                                                      const std::string& output_path) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.assembleLegacyFile");
  FinishOnExit finish(span);
  TagFile(*span, d.Project()->ID(), d.BranchID, file.ID());
  span->SetTag("sha", d.CommitSHA());
  ASSIGN_OR_RETURN(std::string tree_sha, d.fileTreeSHA(file.ID()));
  span->SetTag("file-tree-sha", tree_sha);

  RETURN_IF_ERROR(CreateDirs(fs::path(output_path).parent_path()));
  const fs::path tree_dir = fs::path(d.Store()->TmpPath()) / kLegacyTreesDir / tree_sha;
  RETURN_IF_ERROR(CreateDirs(tree_dir.parent_path()));
  std::error_code ec;
  // An interrupted run may have left a folder for the same tree; its files would otherwise mix
  // with the new checkout. The guard on the next line is set up before the checkout, so a checkout
  // that fails halfway is cleared away too.
  fs::remove_all(tree_dir, ec);
  RemoveOnExit remove_tree(tree_dir);

  ASSIGN_OR_RETURN(store::storeapi::TreePtr tree, d.commitFileTree(file.ID()));
  store::storeapi::CheckoutOpts opts{.Force = true, .RecreateMissingFiles = false, .ToDirectory = tree_dir.string()};
  if (base::Error err = d.Project()->Repo()->CheckoutTreeWithOpts(tree, &opts)) {
    return std::unexpected(base::Wrap(err, "error checking out legacy file"));
  }
  Logger->Infof("checked out legacy file tree {} to {}", file.ID(), tree_dir.string());

  ASSIGN_OR_RETURN(std::shared_ptr<plugin::client::Client> client, d.clientForFileType(file.Type()));
  if (base::Error err = plugin::api::AssembleLegacyVarnelFile(span_ctx, *client, tree_dir.string(), output_path)) {
    return std::unexpected(base::Wrap(err, "plugin error while assembling legacy file"));
  }
  Logger->Infof("assembled legacy file at {}", output_path);
  // The document is already usable at this point, so failing to attach its metadata is logged and
  // the path is still returned.
  if (std::shared_ptr<fileapi::Metadata> metadata = file.Metadata()) {
    if (base::Error err = registry::WriteMetadataXattrsToPath(span_ctx, *metadata, output_path)) {
      Logger->Error(base::Wrap(err, "error writing xattr metadata"));
    }
  }
  return output_path;
}

// Shared by the discard and the open-file listing, so both treat a process that takes no plug-in
// connections as one where nothing is open.
bool NoInboundPlugins(const base::Error& err) { return base::Is(err, plugin::client::ErrNoNotifier); }

// Derives the open documents from the keys under which plug-ins registered. A key such as
// "p:P1,b:master,f:F1,s:WorkingCopySHA" splits into four parts, and the third without its "f:"
// gives F1. Keys with another number of parts are skipped. A client that is not a ServerClient has
// no registrations to read and gives an empty set.
base::Result<std::set<std::string>> service::listOpenFileIDs(std::string_view bundle_id) {
  auto got = Plugins->Get(bundle_id);
  if (!got && NoInboundPlugins(got.error())) return std::set<std::string>{};
  if (!got) {
    return std::unexpected(base::Wrap(got.error(), "failed to get plugin manager for bundle: " + std::string(bundle_id)));
  }
  std::set<std::string> ids;
  auto* inbound = dynamic_cast<plugin::client::ServerClient*>(got->client.get());
  if (!inbound) return ids;
  for (const auto& [key, client] : inbound->RegisteredClients()) {
    const std::vector<std::string_view> parts = SplitOn(key, ',');
    if (parts.size() != 4) continue;
    std::string_view id = parts[2];
    if (id.starts_with("f:")) id.remove_prefix(2);
    ids.emplace(id);
  }
  return ids;
}

}  // namespace desktopapi::files
