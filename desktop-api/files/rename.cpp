// Renaming a stored file, and its library record with it.
#include <fmt/format.h>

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

using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;

// Entry inside a file's own subtree that holds its serialized info; Rename rewrites only this
// entry of that subtree.
constexpr std::string_view kInfoEntry = "info";

}  // namespace

// The order matters: requireBranch runs only after the parameters have passed, and the guard for
// uncommitted changes comes last because it needs a resolved branch. Rename calls this with the
// write lock held, so what is checked here is what gets committed.
base::Error service::validateRename(Descriptor& d) {
  if (!d.Commit()) return apiutil::NewValidationError(apiutil::ErrNoCommit, "commit");
  RETURN_IF_ERROR(d.validateParams(ParamsMode::BranchRequired));
  RETURN_IF_ERROR(requireBranch(d));
  return guardNoUncommittedChanges(*this, d, zubapi::GuardModeAlways);
}

// Works on the commit's trees, not on files on disk: the info entry is changed in the file's
// subtree, that subtree is put into a new root tree, and the root is committed. The working tree
// is touched only at the end. Every failure comes back as an error, wrapped with the step it came
// from where that helps.
base::Result<std::shared_ptr<zub::Commit>> service::Rename(const base::Context& ctx, Descriptor& d,
                                                           std::string_view file_id, std::string_view name) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.Rename");
  FinishOnExit finish(span);
  // Held in a local until the function returns, so validation, commit and checkout run under one
  // lock.
  ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, d.LockForWrite(span_ctx));
  RETURN_IF_ERROR(validateRename(d));
  // The new tree is built from d.Commit(). If that were not the branch head, the new commit would
  // drop whatever later commits had changed.
  RETURN_IF_ERROR(requireBranchHead(d));
  tagTarget(*span, d);
  span->SetTag("file-id", std::string(file_id));

  base::Result<std::shared_ptr<::files::fileapi::File>> file = d.FileFromCommit(span_ctx, file_id);
  if (!file) return std::unexpected(base::Wrap(file.error(), "error reading file"));
  std::shared_ptr<::files::fileapi::Info> info = (*file)->Info();
  // Copied before SetName, because the old name is still needed for the commit message. An equal
  // name is refused, as it would give a commit that renames nothing.
  const std::string old_name = info->Name();
  if (old_name == name) return std::unexpected(base::Error::New("new filename is same as original file name"));
  info->SetName(name);
  base::Result<std::string> bytes = info->Bytes();
  if (!bytes) return std::unexpected(base::Wrap(bytes.error(), "error setting name"));

  const std::string filename = (*file)->Filename();
  // Trees are built from the inside out. The file's builder starts from its existing subtree, so
  // entries other than the info carry over, and its finished tree is then written into the root
  // builder under the same filename.
  store::storeapi::TreeBuilderPtr file_builder = d.Commit()->Tree()->TreeAt(filename)->TreeBuilder();
  if (base::Error err = file_builder->WriteBlob(kInfoEntry, *bytes)) {
    return std::unexpected(base::Wrap(err, "error writing info"));
  }
  base::Result<store::storeapi::TreePtr> file_tree = file_builder->Tree();
  if (!file_tree) return std::unexpected(base::Wrap(file_tree.error(), "error writing file tree"));
  store::storeapi::TreeBuilderPtr builder = d.Commit()->Tree()->TreeBuilder();
  if (base::Error err = builder->WriteTree(filename, *file_tree)) {
    return std::unexpected(base::Wrap(err, "error writing file tree to commit"));
  }
  // The library record is optional: if the project meta can't be read, has no libraries, or has
  // none under this id, the rename goes on without it. When there is one, it goes into the same
  // root builder, so both names change in one commit.
  if (base::Result<zub::ProjectMeta> meta = d.Commit()->ProjectMeta(); meta && meta->Libraries) {
    if (auto it = meta->Libraries->find(std::string(file_id)); it != meta->Libraries->end()) {
      it->second.Name = std::string(name);
      if (base::Error err = meta->WriteToTree(*builder)) {
        return std::unexpected(base::Wrap(err, "error writing project meta"));
      }
    }
  }
  base::Result<store::storeapi::TreePtr> tree = builder->Tree();
  if (!tree) return std::unexpected(base::Wrap(tree.error(), "error writing commit tree"));

  zubapi::CreateCommitOpts opts;
  // Renaming Website to Home gives: Renamed “Website” to “Home”.
  opts.Message = fmt::format("Renamed “{}” to “{}”", old_name, name);
  base::Result<std::shared_ptr<zub::Commit>> commit = ZubAPI->CreateCommit(span_ctx, d.Branch(), *tree, {opts});
  if (!commit) return std::unexpected(base::Wrap(commit.error(), "error creating commit"));
  const zub::CommitMeta commit_meta = fileCommitMeta(zub::CommitTypeFileRenamed, {std::string(file_id)});
  // Taken before finalizing and kept in scope to the end, so it outlives the path checkout below.
  ASSIGN_OR_RETURN(const std::optional<zub::PendingCheckout> pending, noteCheckoutAfterCommit(d));
  base::Result<std::shared_ptr<zub::Commit>> final_commit =
      ZubAPI->FinalizeAndCheckoutCommit(span_ctx, d.Branch(), *commit, &commit_meta);
  if (!final_commit) return std::unexpected(base::Wrap(final_commit.error(), "error finalizing commit"));

  base::Result<std::string> current = d.Project()->CurrentBranchID();
  if (!current) return std::unexpected(base::Wrap(current.error(), "could not get the current branch id"));
  // Paths are checked out only when the target branch is the current one; otherwise another
  // branch's files would land in this working tree. The project meta is included because the
  // library record may have changed too.
  if (*current == d.Branch()->ID) {
    if (base::Error err = d.Branch()->CheckoutPaths(span_ctx, {filename, std::string(zub::kProjectMetaEntry)})) {
      return std::unexpected(base::Wrap(err, "could not checkout the files"));
    }
  }
  return final_commit;
}

}  // namespace desktopapi::files
