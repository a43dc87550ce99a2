// Replacing a stored file's content with a design file from disk.
#include <fmt/format.h>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/operations.h"
#include "desktop-api/files/internal/service.h"
#include "files/fileapi/file.h"
#include "files/registry/registry.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/project.h"
#include "zubapi/service.h"
#include "zub/project_lock.h"

namespace desktopapi::files {

// No commit is required here, unlike for a rename, since Replace starts from the branch's working
// tree. The path is only checked for being empty; whether it can be read shows up during the
// import.
base::Error service::validateReplace(Descriptor& d, const std::string& path) {
  RETURN_IF_ERROR(d.validateParams(ParamsMode::BranchRequired));
  if (path.empty()) return base::Error::New("a file path is required");
  RETURN_IF_ERROR(requireBranch(d));
  return guardNoUncommittedChanges(*this, d, zubapi::GuardModeAlways);
}

// Goes through the working tree: check out the branch, import the design file over the stored one,
// then commit just that file's path. Returns the finalized commit together with the imported file.
base::Result<std::pair<std::shared_ptr<zub::Commit>, std::shared_ptr<::files::fileapi::File>>> service::Replace(
    const base::Context& ctx, Descriptor& d, std::string_view file_id, const std::string& path) {
  auto [span, span_ctx] = foundation::tracing::StartLoggedSpan(ctx, "desktop-api.files.api.Replace");
  foundation::tracing::FinishOnExit finish(span);
  ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, d.LockForWrite(span_ctx));
  RETURN_IF_ERROR(validateReplace(d, path));
  base::Result<std::string> current = d.Project()->CurrentBranchID();
  if (!current) return std::unexpected(base::Wrap(current.error(), "could not get the current branch ID"));
  // The import writes into the working tree, so the target branch has to be the one checked out.
  // This comes after validateReplace, whose guard refuses uncommitted changes before any switch of
  // branch.
  if (*current != d.Branch()->ID) {
    if (base::Error err = d.Branch()->Checkout(span_ctx)) {
      return std::unexpected(base::Wrap(err, "could not checkout branch"));
    }
  }
  // The stored file is read first for its name, which also makes an id that can't be read from the
  // working tree fail before anything is imported.
  base::Result<store::storeapi::TreePtr> tree = d.workingTreeFileTree(span_ctx, file_id);
  if (!tree) return std::unexpected(base::Wrap(tree.error(), "error getting file tree"));
  base::Result<std::shared_ptr<::files::fileapi::File>> existing = ::files::registry::ReadFromTree(span_ctx, *tree);
  if (!existing) return std::unexpected(base::Wrap(existing.error(), "could not read file from working tree"));

  // Passing the existing name and id puts the new content in the old file's place. Importing
  // draft-2.sketch over a file stored as Website hands on Website, not the name on disk.
  ASSIGN_OR_RETURN(std::shared_ptr<::files::fileapi::File> file,
                   importIntoWorkingTree(span_ctx, d, path, (*existing)->Name(), std::string(file_id)));
  zubapi::CreateCommitOpts opts;
  opts.Message = fmt::format("Replaced file “{}”", file->Name());
  // Only the file's own path is handed to the commit, so its content has to be in the working tree
  // by now.
  base::Result<std::shared_ptr<zub::Commit>> commit =
      ZubAPI->CommitPaths(span_ctx, d.Branch(), {file->Filename()}, {opts});
  if (!commit) return std::unexpected(base::Wrap(commit.error(), "could not commit replaced file"));
  const zub::CommitMeta commit_meta = fileCommitMeta(zub::CommitTypeFileReplaced, {file->ID()});
  base::Result<std::shared_ptr<zub::Commit>> final_commit =
      ZubAPI->FinalizeAndCheckoutCommit(span_ctx, d.Branch(), *commit, &commit_meta);
  if (!final_commit) return std::unexpected(base::Wrap(final_commit.error(), "could not finalize replace commit"));
  // The commit returned is the one from finalizing, not the one CommitPaths made before the
  // metadata was attached.
  return std::pair{*final_commit, file};
}

}  // namespace desktopapi::files
