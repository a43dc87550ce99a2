// Adding and removing the project's libraries in project.json.
#include <fmt/format.h>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/operations.h"
#include "desktop-api/files/internal/service.h"
#include "foundation/tracing/tracing.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/project.h"
#include "zubapi/guards.h"
#include "zubapi/service.h"
#include "zub/project_lock.h"

namespace desktopapi::files {

namespace {

using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;

// validateBranchHead wraps this in a ValidationError for the field "sha", and the wrapped error
// keeps this text as its message, so the tests match it word for word.
inline const base::Error ErrNotBranchHead =
    base::Error::New("the commit is not the head of the branch");

// project.json with the new library list, committed, finalised as `type`
// and checked out when the branch is the current one; the finalised commit.
base::Result<std::shared_ptr<zub::Commit>> CommitProjectMeta(const base::Context& ctx, service& svc, Descriptor& d,
                                                             const zub::ProjectMeta& meta, const std::string& message,
                                                             std::string_view type,
                                                             const std::vector<std::string>& ids) {
  zub::CommitMeta commit_meta;
  commit_meta.Type = type;
  commit_meta.FileIDs = ids;
  // The builder starts from the commit being changed, so the rest of its tree is carried over and
  // only the project meta entry is replaced.
  store::storeapi::TreeBuilderPtr builder = d.Commit()->TreeBuilder();
  if (base::Error err = meta.WriteToTree(*builder)) {
    return std::unexpected(base::Wrap(err, "could not write new project meta bytes to tree"));
  }
  base::Result<store::storeapi::TreePtr> tree = builder->Tree();
  if (!tree) return std::unexpected(base::Wrap(tree.error(), "could not get tree from tree builder"));
  const std::shared_ptr<zub::Branch>& branch = d.Branch();
  auto made = svc.ZubAPI->CreateCommit(ctx, branch, *tree, messageOnly(message));
  if (!made) return std::unexpected(base::Wrap(made.error(), "could not create commit"));
  // The value is held in a named local until the function returns, so it outlives both the
  // finalising and the checkout below. Ignoring the result instead would destroy it before either
  // has run. A failure here returns before the commit is finalised.
  ASSIGN_OR_RETURN(const std::optional<zub::PendingCheckout> pending, noteCheckoutAfterCommit(d));
  auto finalized = svc.ZubAPI->FinalizeAndCheckoutCommit(ctx, branch, *made, &commit_meta);
  if (!finalized) return std::unexpected(base::Wrap(finalized.error(), "could not finalize commit"));
  // Finalising yields a commit with its own SHA, so the result is looked up under that one and not
  // under `*made`, which lacks the type and file IDs.
  auto reread = d.Project()->GetCommit((*finalized)->SHA());
  if (!reread) return std::unexpected(base::Wrap(reread.error(), "could not get finalized commit"));
  // The working tree belongs to the current branch. When the change went to another branch,
  // writing project.json here would leave the current one with a change that it never committed.
  auto current = d.Project()->CurrentBranchID();
  if (current && *current == branch->ID) {
    if (base::Error err = branch->CheckoutPaths(ctx, {std::string(zub::kProjectMetaEntry)})) {
      return std::unexpected(base::Wrap(err, "error checking out new project meta"));
    }
  }
  return *reread;
}

// A project that has no library list yet gives an empty map, not an error. The map is keyed by
// file ID and is the caller's own copy, so a refusal after editing it leaves nothing to undo.
base::Result<std::map<std::string, zub::LibraryFile>> ReadLibraries(Descriptor& d) {
  base::Result<zub::ProjectMeta> meta = d.Commit()->ProjectMeta();
  if (!meta) return std::unexpected(base::Wrap(meta.error(), "could not get project meta"));
  return meta->Libraries.value_or(std::map<std::string, zub::LibraryFile>{});
}

}  // namespace

std::vector<zubapi::CreateCommitOpts> messageOnly(std::string message) {
  zubapi::CreateCommitOpts opts;
  opts.Message = std::move(message);
  return {std::move(opts)};
}

// The branch is tested first because the comparison dereferences it. The commit is dereferenced
// untested, so the caller must have checked it. With the head at C and its parent B resolved, B is
// refused: a new commit on B would lose C.
base::Error validateBranchHead(const Descriptor& d) {
  if (!d.Branch()) return apiutil::NewValidationError(apiutil::ErrNoBranch, "branch");
  // A commit below the head would drop every later one from the branch.
  if (d.Commit()->SHA() != d.Branch()->HeadSHA()) return apiutil::NewValidationError(ErrNotBranchHead, "sha");
  return {};
}

// The order matters: the null check on the commit protects validateBranchHead, which dereferences
// it. The working tree guard comes last and refuses pending changes, even an unrelated new file,
// before anything is committed or checked out. Both callers already hold the write lock here.
base::Error validateLibraryChange(service& svc, const Descriptor& d, size_t count) {
  if (!d.Commit()) return apiutil::NewValidationError(apiutil::ErrNoCommit, "commit");
  RETURN_IF_ERROR(d.validateParams(ParamsMode::BranchRequired));
  if (count == 0) return base::Error::New("at least 1 library is required");
  RETURN_IF_ERROR(validateBranchHead(d));
  return apiutil::FromUncommittedGuard(
      zubapi::GuardAreNoUncommittedChanges(*svc.ZubAPI, *d.Branch(), zubapi::GuardModeCurrentBranch));
}

base::Result<std::shared_ptr<zub::Commit>> service::AddLibraries(const base::Context& ctx, Descriptor& d,
                                                                 const std::vector<zub::LibraryFile>& libraries) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.AddLibraries");
  FinishOnExit finish(span);
  // Taken before validation, so that the head and the clean working tree that are checked next
  // still hold when the commit is made. The lock is a local, kept until the commit has been made
  // and checked out.
  ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, d.LockForWrite(span_ctx));
  RETURN_IF_ERROR(validateLibraryChange(*this, d, libraries.size()));
  span->SetTag("project-id", d.Project()->ID());
  span->SetTag("branch-id", d.Branch()->ID);
  ASSIGN_OR_RETURN(auto listed, ReadLibraries(d));

  std::vector<std::string> ids;
  bool all_listed = true;
  for (const zub::LibraryFile& library : libraries) {
    if (library.FileID.empty()) return std::unexpected(base::Error::New("library is missing file ID"));
    if (library.Name.empty()) return std::unexpected(base::Error::New("library is missing name"));
    // This has to be tested before the assignment below, which would make every ID count as
    // listed. With A listed, adding B and A gives false, so the commit goes ahead and A's record
    // is replaced as well. Adding A alone stays true and is refused below, even under a new name.
    all_listed = all_listed && listed.contains(library.FileID);
    listed[library.FileID] = library;
    ids.push_back(library.FileID);
  }
  span->SetTag("file-ids", JoinIDs(ids));
  if (all_listed) return std::unexpected(apiutil::ErrLibrariesAlreadyExist);

  const std::string message = libraries.size() == 1
                                  ? fmt::format("Started using “{}” as a library", libraries.front().Name)
                                  : fmt::format("Started using {} files as libraries", libraries.size());
  return CommitProjectMeta(span_ctx, *this, d, zub::ProjectMeta{std::move(listed)}, message,
                           zub::CommitTypeLibraryAdded, ids);
}

base::Result<std::shared_ptr<zub::Commit>> service::RemoveLibraries(const base::Context& ctx, Descriptor& d,
                                                                    const std::vector<std::string>& file_ids) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.RemoveLibraries");
  FinishOnExit finish(span);
  ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, d.LockForWrite(span_ctx));
  RETURN_IF_ERROR(validateLibraryChange(*this, d, file_ids.size()));
  span->SetTag("project-id", d.Project()->ID());
  span->SetTag("branch-id", d.Branch()->ID);
  span->SetTag("file-ids", JoinIDs(file_ids));
  ASSIGN_OR_RETURN(auto listed, ReadLibraries(d));

  // Holds a copy of the first record found, since the erase destroys the original and the message
  // needs its name. It also tells whether anything was removed: unknown IDs, and the repeat of an
  // ID already erased, are skipped without an error.
  std::optional<zub::LibraryFile> first;
  for (const std::string& id : file_ids) {
    auto found = listed.find(id);
    if (found == listed.end()) continue;
    if (!first) first = found->second;
    listed.erase(found);
  }
  if (!first) return std::unexpected(apiutil::ErrLibrariesDidNotExist);

  std::string message = "Stopped using library";
  // The count is of the IDs asked for, not of those found: one listed ID among two unknown ones
  // still reads "3 files". The commit's file IDs likewise keep all three.
  if (file_ids.size() > 1) {
    message = fmt::format("Stopped using {} files as libraries", file_ids.size());
  } else if (!first->Name.empty()) {
    message = fmt::format("Stopped using “{}” as a library", first->Name);
  }
  return CommitProjectMeta(span_ctx, *this, d, zub::ProjectMeta{std::move(listed)}, message,
                           zub::CommitTypeLibraryRemoved, file_ids);
}

}  // namespace desktopapi::files
