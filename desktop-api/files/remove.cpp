// Removing a stored file, its editing copy or its cached export.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/operations.h"
#include "desktop-api/files/internal/service.h"
#include "files/fileapi/file.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/project.h"
#include "zubapi/service.h"
#include "zub/project_lock.h"

namespace desktopapi::files {

namespace {

namespace fs = std::filesystem;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;

// Deletes `path` and everything below it; a missing path is deleted.
bool RemoveAllOf(const std::string& path) {
  // The error-code overload does not throw for file system errors, and it reports no error for a
  // path that does not exist, so removing twice succeeds both times.
  std::error_code ec;
  fs::remove_all(path, ec);
  return !ec;
}

}  // namespace

// Shared by all three removals. The checks on the request come first and the look for uncommitted
// changes last, so a malformed request is refused for its own fault. That guard concerns the
// current branch: a removal on another branch goes on despite a changed working folder.
base::Error service::validateRemove(Descriptor& d, std::string_view file_id) {
  if (!d.Commit()) return apiutil::NewValidationError(apiutil::ErrNoCommit, "commit");
  RETURN_IF_ERROR(d.validateParams(ParamsMode::BranchRequired));
  RETURN_IF_ERROR(requireBranch(d));
  if (d.Project()->ID().empty()) return base::Error::New("project-id is required");
  if (file_id.empty()) return base::Error::New("fileID is required");
  return guardNoUncommittedChanges(*this, d, zubapi::GuardModeCurrentBranch);
}

// Builds the new tree from the descriptor's commit instead of from the working folder, commits it,
// and brings the folder in line only at the end. Until CreateCommit is called, an error leaves the
// branch where it was.
base::Result<std::shared_ptr<zub::Commit>> service::Remove(const base::Context& ctx, Descriptor& d,
                                                           std::string_view file_id) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.Remove");
  FinishOnExit finish(span);
  // Taken before validation and held until return, so what the checks found cannot be changed by
  // another holder of the lock before the commit is made.
  ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, d.LockForWrite(span_ctx));
  RETURN_IF_ERROR(validateRemove(d, file_id));
  // The new tree starts from this commit, so working from an older one would undo whatever was
  // committed after it.
  RETURN_IF_ERROR(requireBranchHead(d));
  tagTarget(*span, d);
  span->SetTag("file-id", std::string(file_id));

  base::Result<std::shared_ptr<::files::fileapi::File>> file = d.FileFromCommit(span_ctx, file_id);
  if (!file) return std::unexpected(base::Wrap(file.error(), "error reading file info"));
  const std::string filename = (*file)->Filename();
  store::storeapi::TreeBuilderPtr builder = d.Commit()->Tree()->TreeBuilder();
  if (base::Error err = builder->Remove(filename)) {
    return std::unexpected(base::Wrap(err, "error removing file from tree"));
  }
  bool library_removed = false;
  // The erase count tells whether the file was a library. If it was not, or the project meta
  // cannot be read, the stored meta entry stays untouched and the file is still removed.
  if (base::Result<zub::ProjectMeta> meta = d.Commit()->ProjectMeta();
      meta && meta->Libraries && meta->Libraries->erase(std::string(file_id)) > 0) {
    library_removed = true;
    // Goes into the same builder as the file's removal, so a single commit holds both and no
    // commit lists a library whose file is gone.
    if (base::Error err = meta->WriteToTree(*builder)) {
      return std::unexpected(base::Wrap(err, "error writing project meta"));
    }
  }
  base::Result<store::storeapi::TreePtr> tree = builder->Tree();
  if (!tree) return std::unexpected(base::Wrap(tree.error(), "error writing new tree"));

  zubapi::CreateCommitOpts opts;
  opts.Message = fmt::format("Deleted “{}”", (*file)->Name());
  base::Result<std::shared_ptr<zub::Commit>> commit = ZubAPI->CreateCommit(span_ctx, d.Branch(), *tree, {opts});
  if (!commit) return std::unexpected(base::Wrap(commit.error(), "error creating commit"));
  const zub::CommitMeta commit_meta = fileCommitMeta(zub::CommitTypeFileDeleted, {std::string(file_id)});
  // Noted before the branch is finalized, and kept alive across the checkouts that follow.
  ASSIGN_OR_RETURN(const std::optional<zub::PendingCheckout> pending, noteCheckoutAfterCommit(d));
  base::Result<std::shared_ptr<zub::Commit>> final_commit =
      ZubAPI->FinalizeAndCheckoutCommit(span_ctx, d.Branch(), *commit, &commit_meta);
  if (!final_commit) return std::unexpected(base::Wrap(final_commit.error(), "error finalizing commit"));

  base::Result<std::string> current = d.Project()->CurrentBranchID();
  if (!current) return std::unexpected(base::Wrap(current.error(), "error getting current branch id"));
  // On any other branch the working folder shows different content, so it is left alone and the
  // commit alone is the result.
  if (*current == d.Branch()->ID) {
    // Names just the entries this commit changed, so the rest of the working folder is not
    // touched. The removed file is listed too, as its folder has to disappear from disk.
    std::vector<std::string> paths{filename};
    if (library_removed) paths.emplace_back(zub::kProjectMetaEntry);
    if (base::Error err = d.Branch()->CheckoutPaths(span_ctx, paths)) {
      return std::unexpected(base::Wrap(err, "error checking out files"));
    }
  }
  return final_commit;
}

// Deletes the whole editing folder, not a single file, and makes no commit. The stored file has to
// be readable, because the folder's path is derived from it.
base::Error service::RemoveEditingFile(const base::Context& ctx, Descriptor& d, std::string_view file_id) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.RemoveEditingFile");
  FinishOnExit finish(span);
  span->SetTag("project-id", d.Project()->ID());
  // Validation has not run yet at this point, so the tag uses the plain id and does not go through
  // Branch(), which may still be null.
  span->SetTag("branch-id", d.BranchID);
  span->SetTag("file-id", std::string(file_id));
  RETURN_IF_ERROR(validateRemove(d, file_id));
  base::Result<std::shared_ptr<::files::fileapi::File>> file = d.File(span_ctx, file_id);
  if (!file) return base::Wrap(file.error(), "error reading file info");
  base::Result<std::string> dir = d.editingFileDir(**file);
  if (!dir) return base::Wrap(dir.error(), "could not get editing file directory");
  span->SetTag("editing-dir", *dir);
  if (!RemoveAllOf(*dir)) return base::Error::New(fmt::format("error clearing editing file for file {}", file_id));
  return {};
}

// Follows the same steps as RemoveEditingFile but for the cached export: only that path goes and
// the folder around it stays. A cache that was never written counts as removed.
base::Error service::RemoveCacheFile(const base::Context& ctx, Descriptor& d, std::string_view file_id) {
  RETURN_IF_ERROR(validateRemove(d, file_id));
  base::Result<std::shared_ptr<::files::fileapi::File>> file = d.File(ctx, file_id);
  if (!file) return base::Wrap(file.error(), "error reading file info");
  base::Result<std::string> path = d.cacheFilePath(**file);
  if (!path) return base::Wrap(path.error(), "could not get cache directory for the project");
  if (!RemoveAllOf(*path)) return base::Error::New(fmt::format("error clearing cache for file {}", file_id));
  return {};
}

}  // namespace desktopapi::files
