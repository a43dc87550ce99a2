/*
 * Shared steps for operations on a Descriptor: guards to run before a change, access to the
 * project meta in the work tree, and helpers for imports and commits. The guards return an empty
 * error when the operation may go on. Run requireBranch or requireBranchHead first, because
 * several of the other functions use d.Branch() without testing it.
 */
#include "desktop-api/files/internal/operations.h"

#include <system_error>

#include "base/json/record.h"
#include "base/uuid.h"

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/service.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/errors.h"
#include "zub/project.h"
#include "zub/store.h"
#include "zubapi/service.h"

namespace desktopapi::files {

base::Error requireBranch(const Descriptor& d) {
  if (!d.Branch()) return apiutil::NewValidationError(apiutil::ErrNoBranch, "branch");
  return {};
}

// A descriptor without a commit fails in the same way as one whose commit is older than the branch
// head. The branch is tested first because its head is read next.
base::Error requireBranchHead(const Descriptor& d) {
  RETURN_IF_ERROR(requireBranch(d));
  if (!d.Commit() || d.Commit()->SHA() != d.Branch()->HeadSHA()) {
    return apiutil::NewValidationError(base::Error::New("the commit is not the head of the branch"), "sha");
  }
  return {};
}

base::Error guardNoUncommittedChanges(service& svc, Descriptor& d, int mode) {
  return apiutil::FromUncommittedGuard(zubapi::GuardAreNoUncommittedChanges(*svc.ZubAPI, *d.Branch(), mode));
}

// A failed check is an error of its own and is not taken as "no changes". The branch is needed
// only when changes were found, to name it in the error.
base::Error guardFileHasNoChanges(const base::Context& ctx, service& svc, Descriptor& d, std::string_view file_id) {
  base::Result<bool> changed = svc.ZubAPI->ProjectHasChanges(ctx, d.Project(), file_id);
  if (!changed) return base::Wrap(changed.error(), "could not verify branch changes");
  if (!*changed) return {};
  return apiutil::FromUncommittedGuard(zubapi::NewErrBranchGuard("the file has uncommitted changes", d.Branch()->ID));
}

// A missing branch is tagged as an empty string, so this can run before requireBranch; the project
// must be there.
void tagTarget(foundation::tracing::Span& span, const Descriptor& d) {
  span.SetTag("project-id", d.Project()->ID());
  span.SetTag("branch-id", d.Branch() ? d.Branch()->ID : std::string());
}

base::Result<std::vector<std::string>> workingCopyFileIDs(const base::Context& ctx, Descriptor& d) {
  constexpr std::string_view kStoredExt = ".varnel";
  ASSIGN_OR_RETURN(store::storeapi::TreePtr tree, d.workTree(ctx));
  std::vector<std::string> ids;
  RETURN_IF_ERROR(tree->EachEntry("", [&](const store::storeapi::TreeEntry& entry) {
    const std::string& name = entry.Name;
    // The size test drops an entry that is nothing but the extension, which would give an empty
    // id. Names with a leading dot are skipped, and "abc.varnel" yields "abc".
    if (name.size() > kStoredExt.size() && !name.starts_with('.') && name.ends_with(kStoredExt)) {
      ids.push_back(name.substr(0, name.size() - kStoredExt.size()));
    }
  }));
  return ids;
}

// A missing entry is normal and gives default meta, but an entry that exists with no bytes is
// reported as ErrEmptyEntry instead of being read as defaults.
base::Result<zub::ProjectMeta> workingCopyProjectMeta(const base::Context& ctx, Descriptor& d) {
  ASSIGN_OR_RETURN(store::storeapi::TreePtr tree, d.workTree(ctx));
  ASSIGN_OR_RETURN(bool exists, tree->EntryExists(zub::kProjectMetaEntry));
  if (!exists) return zub::ProjectMeta{};
  ASSIGN_OR_RETURN(std::string bytes, tree->EntryBytes(zub::kProjectMetaEntry));
  if (bytes.empty()) return std::unexpected(zub::ErrEmptyEntry);
  return base::json::DecodeRecord<zub::ProjectMeta>(bytes);
}

// Needs a branch. The new tree is built first and is saved as the draft only if the branch has
// one.
base::Error writeWorkingCopyProjectMeta(const base::Context& ctx, Descriptor& d, const zub::ProjectMeta& meta) {
  base::Result<store::storeapi::TreePtr> tree = d.workTree(ctx);
  if (!tree) return base::Wrap(tree.error(), "error getting work tree");
  store::storeapi::TreeBuilderPtr builder = (*tree)->TreeBuilder();
  if (base::Error err = meta.WriteToTree(*builder)) {
    return base::Wrap(err, "could not write new project meta to tree builder");
  }
  base::Result<store::storeapi::TreePtr> written = builder->Tree();
  if (!written) return base::Wrap(written.error(), "could not get tree from tree builder");
  if (d.Branch()->HasDraft()) {
    if (auto saved = d.Branch()->SaveDraftTree(ctx, *written); !saved) {
      return base::Wrap(saved.error(), "error saving work tree");
    }
  }
  return {};
}

// The folder lives as long as the pointer in path_; its deleter removes the folder with all its
// contents. The error code keeps a file system failure from throwing out of the deleter.
TempFolder::TempFolder(std::filesystem::path path)
    : path_(new std::filesystem::path(std::move(path)), [](const std::filesystem::path* p) {
        std::error_code ec;
        std::filesystem::remove_all(*p, ec);
        delete p;
      }) {}

base::Result<TempFolder> makeTempFolder(const Descriptor& d) {
  // The UUID gives each import a folder of its own, so imports running side by side do not mix
  // their files.
  const std::filesystem::path path = std::filesystem::path(d.Store()->TmpPath()) / ("import-" + base::NewUUID());
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(base::Wrap(base::Error::New(ec.message()), "generate a tmp directory"));
  return TempFolder(path);
}

zub::CommitMeta fileCommitMeta(std::string_view type, std::vector<std::string> file_ids) {
  zub::CommitMeta meta;
  meta.Type = std::string(type);
  meta.FileIDs = std::move(file_ids);
  return meta;
}

// If the current branch cannot be read, the answer is false, the same as for another branch.
bool isCurrentBranch(const Descriptor& d) {
  base::Result<std::string> current = d.Project()->CurrentBranchID();
  return current && *current == d.Branch()->ID;
}

// An empty optional means that the branch is not the one checked out, so there is nothing to note.
// Otherwise the note takes the branch head as it stands at the time of the call.
base::Result<std::optional<zub::PendingCheckout>> noteCheckoutAfterCommit(const Descriptor& d) {
  if (!isCurrentBranch(d)) return std::nullopt;
  ASSIGN_OR_RETURN(zub::PendingCheckout noted,
                   zub::PendingCheckout::Note(*d.Project(), d.Branch()->ID, d.Branch()->HeadSHA()));
  return std::optional<zub::PendingCheckout>(std::move(noted));
}

}  // namespace desktopapi::files
