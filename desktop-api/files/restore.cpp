// Putting one file of a branch back to an older commit of that branch.
#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/operations.h"
#include "desktop-api/files/internal/service.h"
#include "foundation/native/app_manager.h"
#include "files/fileapi/file.h"
#include "files/registry/kinds.h"
#include "foundation/cache/cache.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "plugin/api/api.h"
#include "plugin/manager/manager.h"
#include "plugin/message/climsg/climsg.h"
#include "zub/branch.h"
#include "zub/branch_draft.h"
#include "zub/commit.h"
#include "zub/project.h"
#include "zub/refs.h"
#include "zub/store.h"
#include "zubapi/guards.h"
#include "zubapi/service.h"
#include "zub/project_lock.h"

namespace desktopapi::files {

namespace {

using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;

// Shared error values that validateRestore wraps in a validation error, naming the field at fault.
inline const base::Error ErrRestoreToHead = base::Error::New("cannot restore to latest commit");
inline const base::Error ErrEmptyMessage = base::Error::New("message cannot be empty");

// Name of the file's folder at the root of a commit's tree: the id plus the container extension,
// so id abc becomes abc.varnel.
std::string Filename(std::string_view file_id) {
  return std::string(file_id) + std::string(::files::registry::kExtContainer);
}

// The file's subtree at the restore point put into `base_tree`; the tree.
base::Result<store::storeapi::TreePtr> WithRestoredFile(const base::Context& ctx, Descriptor& d,
                                                        std::string_view file_id,
                                                        const store::storeapi::TreePtr& base_tree) {
  // The file is read only to make sure it can be; the result is dropped. The restore itself copies
  // the whole subtree, without going through the parsed file.
  if (auto file = d.File(ctx, file_id); !file) return std::unexpected(base::Wrap(file.error(), "error reading file"));
  const std::string name = Filename(file_id);
  store::storeapi::TreeBuilderPtr builder = base_tree->TreeBuilder();
  // d.Commit() is the restore point, while base_tree supplies everything else. Only the entry
  // under this name is replaced, so other files keep the state they have in base_tree.
  if (base::Error err = builder->WriteTree(name, d.Commit()->TreeAt(name))) {
    return std::unexpected(base::Wrap(err, "error writing file tree to commit"));
  }
  base::Result<store::storeapi::TreePtr> tree = builder->Tree();
  if (!tree) return std::unexpected(base::Wrap(tree.error(), "error getting branch commit tree"));
  return tree;
}

// Used when the branch has a draft. The old folder is put into the current work tree, so other
// work in the draft is kept, and the result is saved as the draft before committing.
base::Result<std::shared_ptr<zub::Commit>> commitRestoreFile(const base::Context& ctx, service& svc, Descriptor& d,
                                                             std::string_view file_id, std::string_view message) {
  base::Result<store::storeapi::TreePtr> work = d.workTree(ctx);
  if (!work) return std::unexpected(base::Wrap(work.error(), "error getting work tree"));
  ASSIGN_OR_RETURN(auto tree, WithRestoredFile(ctx, d, file_id, *work));
  // CommitPaths receives a path but no tree, so the restored content must already be in the draft
  // when it runs.
  if (auto saved = d.Branch()->SaveDraftTree(ctx, tree); !saved) {
    return std::unexpected(base::Wrap(saved.error(), "error writing file tree to commit"));
  }
  return svc.ZubAPI->CommitPaths(ctx, d.Branch(), {Filename(file_id)},
                                 messageOnly(std::string(message)));
}

// Used when the branch has no draft. The base is the tree of the branch head, not of the restore
// point, so changes made to other files since then survive. The complete tree is passed to
// CreateCommit, and nothing has to be saved beforehand.
base::Result<std::shared_ptr<zub::Commit>> legacyCommitRestoreFile(const base::Context& ctx, service& svc,
                                                                   Descriptor& d, std::string_view file_id,
                                                                   std::string_view message) {
  base::Result<std::shared_ptr<zub::Commit>> head = d.Project()->GetCommit(d.Branch()->HeadSHA());
  if (!head) return std::unexpected(base::Wrap(head.error(), "error getting branch head"));
  ASSIGN_OR_RETURN(auto tree, WithRestoredFile(ctx, d, file_id, (*head)->Tree()));
  return svc.ZubAPI->CreateCommit(ctx, d.Branch(), tree, messageOnly(std::string(message)));
}

// Asks the file's design application to close it; a failure is only logged.
void CloseInPlugin(const base::Context& ctx, Descriptor& d, std::string_view file_id, const std::string& bundle_id,
                   const std::shared_ptr<plugin::client::Client>& client) {
  auto request = std::make_shared<plugin::message::climsg::CloseFiles>();
  request->ProjectID = d.Project()->ID();
  request->BranchID = d.Branch()->ID;
  request->FileIDs = {std::string(file_id)};
  std::vector<plugin::client::MessageOption> options;
  // Only this bundle id gets extra options; for others the list stays empty.
  if (bundle_id == "com.adobe.xd") {
    options = {plugin::client::SkipResponses, plugin::client::SendToAll};
  }
  plugin::api::CloseFilesResult closed = plugin::api::CloseFiles(ctx, *client, request, std::move(options));
  if (closed.err) {
    foundation::logger::Default()->Error(
        base::Wrap(closed.err, "failed to close file: " + std::string(file_id)));
  }
}

}  // namespace

// Checks run from cheap and specific to broad, and the first refusal is the one reported. The
// branch and commit must be known to exist before the later checks use them, and Restore relies on
// that too when it dereferences both.
base::Error validateRestore(service& svc, Descriptor& d, std::string_view file_id, std::string_view message) {
  const std::shared_ptr<zub::Branch> branch = d.Branch();
  if (!branch) return apiutil::NewValidationError(apiutil::ErrNoBranch, "branch");
  if (!d.Commit()) return apiutil::NewValidationError(apiutil::ErrNoCommit, "sha");
  // Restoring to the head would put back the content the branch already has.
  if (d.Commit()->SHA() == branch->HeadSHA()) return apiutil::NewValidationError(ErrRestoreToHead, "sha");
  if (!d.File(base::Context::Background(), file_id)) return apiutil::NewValidationError(apiutil::ErrNoFile, "file");
  if (message.empty()) return apiutil::NewValidationError(ErrEmptyMessage, "message");
  // Authorship is required only off master; on master any user may restore.
  if (branch->ID != zub::kMasterBranchID) {
    RETURN_IF_ERROR(apiutil::FromGuardError(zubapi::GuardAuthor(*branch, d.Store()->User.ID),
                                            apiutil::GuardRefusal::Permission, "could not verify branch author"));
  }
  if (base::Error err = zubapi::GuardActive(*branch)) {
    // A refusal by the guard means the branch is not active and becomes a validation error on the
    // branch field. Any other error means the status could not be determined, and is wrapped as a
    // plain failure.
    if (base::As<zubapi::ErrBranchGuard>(err) != nullptr) return apiutil::NewValidationError(err, "branch");
    return base::Wrap(err, "could not verify branch status");
  }
  return apiutil::FromUncommittedGuard(
      zubapi::GuardAreNoUncommittedChanges(*svc.ZubAPI, *branch, zubapi::GuardModeCurrentBranch));
}

// Under one write lock: validate, ask the design application to close the file, commit the old
// folder on top of the branch, finalize with the restore metadata, and then bring the working tree
// and edit cache into line. The branch's history only grows; the restore is a new commit, not a
// move back to the old one.
base::Result<std::shared_ptr<zub::Commit>> service::Restore(const base::Context& ctx, Descriptor& d,
                                                            std::string_view file_id, std::string_view message) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.Restore");
  FinishOnExit finish(span);
  ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, d.LockForWrite(span_ctx));
  RETURN_IF_ERROR(validateRestore(*this, d, file_id, message));
  const std::shared_ptr<zub::Branch> branch = d.Branch();
  span->SetTag("project-id", d.Project()->ID());
  span->SetTag("branch-id", branch->ID);

  base::Result<std::shared_ptr<::files::fileapi::File>> file = d.File(span_ctx, file_id);
  if (!file) return std::unexpected(base::Wrap(file.error(), "error reading file"));
  base::Result<std::string> bundle_id = d.bundleIDForFileType((*file)->Type());
  if (!bundle_id) return std::unexpected(base::Wrap(bundle_id.error(), "error getting bundleID for file"));
  // Without a plug-in to reach (the command-line program in process has no
  // server that XD's plug-in could have connected to), an application that
  // is not running has nothing open to close.
  auto got = d.PluginManager()->Get(*bundle_id);
  // The file is closed before its content changes underneath the application. A failed close
  // request doesn't stop the restore, but an application that is running and can't be reached
  // does, because it may still have the file open.
  if (got) {
    CloseInPlugin(span_ctx, d, file_id, *bundle_id, got->client);
  } else if (AppManager->IsRunning(*bundle_id, kRunningWait)) {
    return std::unexpected(base::Wrap(got.error(), "error getting pluginClient for bundleID"));
  }

  // Both ways return an unfinalized commit with the same message and differ only in the tree the
  // old folder is put into.
  base::Result<std::shared_ptr<zub::Commit>> made = branch->HasDraft()
                                                        ? commitRestoreFile(span_ctx, *this, d, file_id, message)
                                                        : legacyCommitRestoreFile(span_ctx, *this, d, file_id, message);
  if (!made) return std::unexpected(base::Wrap(made.error(), "error creating commit"));
  // SourceSHA is the restore point, not the head being replaced. Restoring to v1 on a master that
  // stands at v2 records type RESTORE, source branch master and source v1.
  zub::CommitMeta meta;
  meta.Type = zub::CommitTypeRestore;
  meta.FileIDs = {std::string(file_id)};
  meta.SourceBranchID = branch->ID;
  meta.SourceSHA = d.CommitSHA();
  // Has to come before finalizing; the result stays in scope until the function returns, past the
  // checkout below.
  ASSIGN_OR_RETURN(const std::optional<zub::PendingCheckout> pending, noteCheckoutAfterCommit(d));
  auto finalized = ZubAPI->FinalizeAndCheckoutCommit(span_ctx, branch, *made, &meta);
  if (!finalized) return std::unexpected(base::Wrap(finalized.error(), "error finalizing commit"));

  // A checkout on another branch would move HEAD and write that branch's
  // file into this working tree.
  auto current = d.Project()->CurrentBranchID();
  // If the current branch can't be read, the checkout is skipped and the restore still succeeds,
  // as the commit is already finalized.
  if (current && *current == branch->ID) {
    if (base::Error err = branch->CheckoutPaths(span_ctx, {Filename(file_id)})) {
      return std::unexpected(base::Wrap(err, "could not checkout the branch"));
    }
  }
  // Cached edits of this file on this branch were made from the content just replaced. Failing to
  // clear them is only logged, because the commit already stands.
  if (base::Error err =
          foundation::cache::ClearBranchEdits(d.Store()->StorePath, d.Project()->ID(), branch->ID, {std::string(file_id)})) {
    Logger->Errorf("[CLI][restore file][delete branch edits] {}", base::Wrap(err, "could not clear edits").Message());
  }
  return *finalized;
}

}  // namespace desktopapi::files
