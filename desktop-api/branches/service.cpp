/*
 * Serves the branch operations: listing, creating, updating, archiving, merging and checking out.
 * They work on a Descriptor made by ResolveDescriptor. Operations that change a branch take the
 * project's write lock first, then check the descriptor, and those that could harm uncommitted
 * work pass a guard before they change anything. Merges and draft switches are handed to the
 * internal functions with that lock held. Archiving, deleting and merging finish with
 * Descriptor::clearStoredData, which works on detached threads and returns a WaitGroup; the
 * variants that wait differ from the others only in waiting on it.
 */
#include "desktop-api/branches/service.h"

#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include <algorithm>
#include <cctype>
#include "desktop-api/apiutil/errors.h"
#include "desktop-api/branches/branchutil/changeset.h"
#include "desktop-api/branches/internal/merge.h"
#include "desktop-api/files/descriptor.h"
#include "desktop-api/files/service.h"
#include "foundation/cache/cache.h"
#include "foundation/logger/logger.h"
#include "foundation/ravenclient/ravenclient.h"
#include "foundation/tracing/tracing.h"
#include "gitengine/plumbing/object/commit.h"
#include "zub/branch.h"
#include "zub/branch_meta.h"
#include "zub/commit_facts.h"
#include "zub/leftovers.h"
#include "zub/project.h"
#include "zub/project_lock.h"
#include "zub/refs.h"
#include "zub/store.h"
#include "zub/util/time.h"
#include "zubapi/guards.h"
#include "zubapi/service.h"

namespace desktopapi::branches {

namespace internal {

// Shared with the merge and draft functions, so that uncommitted changes reach the caller as the
// same kind of error from each of them.
base::Error GuardUncommitted(zubapi::Service& zubapi, zub::Branch& branch, zubapi::GuardMode mode) {
  return apiutil::FromUncommittedGuard(zubapi::GuardAreNoUncommittedChanges(zubapi, branch, mode));
}

}  // namespace internal

namespace {

using apiutil::GuardWorkingFolder;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartSpan;
using gitengine::plumbing::object::TrimSpace;
using internal::GuardUncommitted;
namespace jsonv1 = zub::json::jsonv1;

// Selects each status that zub::IsWorkedOn accepts, and can be mixed with single status words in
// one list of filters.
constexpr std::string_view kFilterWorkedOn = "workedOn";
constexpr std::string_view kUnknown = "unknown";

base::Error Invalid(const base::Error& err, std::string field) {
  return apiutil::NewValidationError(err, std::move(field));
}

base::Error InvalidName(std::string_view name) {
  return Invalid(base::Errorf("branch name '{}' is invalid", name), "name");
}

// "master" and "main" are refused in any letter case.
base::Error CheckNameRule(std::string_view name) {
  std::string lower(name);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for the bytes of a non-ASCII name.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Only the whole name counts: "Main" is lowered to "main" and refused, while "main-2" passes.
  // The error quotes the lowered form.
  if (lower == zub::kMasterBranchID || lower == "main") return InvalidName(lower);
  return {};
}

base::Error RequireBranch(const Descriptor& descriptor) {
  if (!descriptor.Branch()) return Invalid(apiutil::ErrNoBranch, "branch");
  return {};
}

// Kept apart from RequireBranch because a descriptor can have metadata without a branch; Update
// and markAndClear both allow for that.
base::Error RequireMeta(const Descriptor& descriptor) {
  if (!descriptor.Meta()) return Invalid(apiutil::ErrNoBranch, "branch");
  return {};
}

// A view that comes back without an error but also without a value turns into an empty Branch; the
// call does not fail for it.
base::Result<jsonv1::Branch> BranchView(zub::Branch* branch) {
  base::Result<std::optional<jsonv1::Branch>> view = jsonv1::NewBranch(branch);
  if (!view) return std::unexpected(base::Wrap(view.error(), "could not serialize branch"));
  return view->value_or(jsonv1::Branch{});
}

// The view of a branch after a metadata change, read afresh.
base::Result<jsonv1::Branch> FreshMetaView(const Descriptor& descriptor) {
  const std::shared_ptr<zub::Project> project = descriptor.Project();
  const std::shared_ptr<zub::Branch> branch = descriptor.Branch();
  // Loaded again by ID, so the answer shows what was stored and not the object that was just
  // changed.
  base::Result<std::shared_ptr<zub::BranchMeta>> meta = zub::NewBranchMeta(descriptor.Meta()->ID(), project);
  if (!meta) return std::unexpected(base::Wrap(meta.error(), "couldn't create branch meta"));
  // When there is metadata but no branch, the view is built with an empty head SHA.
  base::Result<std::optional<jsonv1::Branch>> view =
      jsonv1::NewBranchFromMeta(project->ID(), branch ? branch->HeadSHA() : std::string(), meta->get());
  if (!view) return std::unexpected(base::Wrap(view.error(), "could not serialize branch"));
  return view->value_or(jsonv1::Branch{});
}

// Lets a branch with unreadable metadata still appear in the list. Only the two IDs are real: the
// parent is set to master, and both times are the moment of the call, so they differ from one
// listing to the next.
jsonv1::Branch PlaceholderView(std::string_view project_id, std::string_view branch_id) {
  const std::string now = zub::util::UTCString(std::chrono::system_clock::now());
  jsonv1::Branch view;
  view.ID = std::string(branch_id);
  view.Name = "Unknown";
  view.ProjectID = std::string(project_id);
  view.Parent = zub::kMasterBranchID;
  view.CreatedAt = now;
  view.UpdatedAt = now;
  view.Status = kUnknown;
  view.Description = kUnknown;
  view.UserID = kUnknown;
  view.UserName = kUnknown;
  return view;
}

// For the detached clean-up threads, which have no caller left to hand an error to.
void LogStoredDataError(std::string_view phrase, const base::Error& err) {
  foundation::logger::Default()->Errorf("[branch][delete stored data] {}", base::Wrap(err, phrase).Message());
}

// The checks of Update, in their order.
base::Error CheckUpdate(const Descriptor& descriptor, const UpdatableAttrs& attrs) {
  RETURN_IF_ERROR(RequireMeta(descriptor));
  const std::shared_ptr<zub::BranchMeta> meta = descriptor.Meta();
  // Anyone may get past this check for master; for other branches the store's user has to be the
  // author.
  if (meta->ID() != zub::kMasterBranchID && meta->AuthorID() != descriptor.Store()->User.ID) {
    return apiutil::NewWrapping(apiutil::PermissionError{zubapi::NewErrNotAuthor(meta->Name(), meta->ID())});
  }
  const std::string status = meta->Status();
  base::Result<bool> worked_on = zub::IsWorkedOn(status);
  // If the status cannot be judged, the result is an error and counts as not worked on, so the
  // update goes on to the stricter test below.
  if (worked_on && *worked_on) return {};
  // An archived branch takes an update only if it carries a worked-on status, which brings the
  // branch back. Changing just the name or the description of an archived branch is refused.
  if (status == zub::BranchMetaStatusArchived && zub::BranchMetaStatusValid(attrs.Status) &&
      zub::IsWorkedOn(attrs.Status).value_or(false)) {
    return {};
  }
  return Invalid(zubapi::NewErrBranchNotActive(status, meta->ID()), "branch");
}

// The collaborators, fixed at construction.
class service final : public Service {
 public:
  service(apiutil::ResolveDescriptorServices collaborators, std::shared_ptr<files::Service> files)
      : Logger(std::move(collaborators.Logger)), ZubAPI(std::move(collaborators.ZubAPI)), Files(std::move(files)) {}

  base::Result<Descriptor> ResolveDescriptor(const base::Context& ctx, const std::shared_ptr<zub::Store>& store,
                                             std::string_view project_id,
                                             apiutil::ResolveDescriptorOpts opts) override {
    ASSIGN_OR_RETURN(auto resolved,
                     apiutil::ResolveWithServices(ctx, store, project_id, {Logger, ZubAPI}, std::move(opts)));
    return Descriptor(std::move(resolved));
  }

  // A branch is kept when its status is named in the filters, or is worked on and that word was
  // given. With no filters nothing matches, and only the placeholders are returned.
  base::Result<std::vector<jsonv1::Branch>> List(const base::Context& ctx, const Descriptor& descriptor,
                                                 const std::vector<std::string>& filters) override {
    auto [span, span_ctx] = StartSpan(ctx, "desktop-api.branches.List");
    FinishOnExit finish(span);
    bool worked_on = false;
    std::set<std::string, std::less<>> wanted;
    for (const std::string& word : filters) {
      if (word == kFilterWorkedOn) {
        worked_on = true;
      } else if (zub::BranchMetaStatusValid(word)) {
        wanted.insert(word);
      } else {
        // One unknown word fails the whole call, before any branch is read.
        return std::unexpected(base::Errorf("invalid filter {}", word));
      }
    }
    const std::shared_ptr<zub::Project> project = descriptor.Project();
    if (!project) return std::unexpected(Invalid(apiutil::ErrNoProject, "project"));
    base::Result<zub::Project::BranchList> list = project->Branches(span_ctx);
    if (!list) return std::unexpected(base::Wrap(list.error(), "could not get the branches"));
    std::vector<std::shared_ptr<zub::Branch>> kept;
    for (const std::shared_ptr<zub::Branch>& branch : list->branches) {
      const std::string status = branch->Status();
      // A status that IsWorkedOn cannot judge counts as not worked on, so it is left out instead
      // of failing the listing.
      if (wanted.contains(status) || (worked_on && zub::IsWorkedOn(status).value_or(false))) kept.push_back(branch);
    }
    base::Result<std::vector<jsonv1::Branch>> views = jsonv1::NewBranches(kept);
    if (!views) return std::unexpected(base::Wrap(views.error(), "could not serialize branches list"));
    // Branches with unreadable metadata have no status to test, so they are added whatever the
    // filters say, after the readable ones, and each is reported.
    for (const std::shared_ptr<zub::Branch>& unreadable : list->placeholders) {
      foundation::ravenclient::Report(base::Error::New("Error reference 'refs/meta/[BRANCH-ID]' not found"),
                                      {{"projectID", project->ID()}, {"branchID", unreadable->ID}}, true);
      views->push_back(PlaceholderView(project->ID(), unreadable->ID));
    }
    // Losing them costs the next listing its speed, never its answer.
    if (base::Error err = zub::SaveCommitFacts(*project)) {
      Logger->Errorf("could not keep commit facts: {}", err.Message());
    }
    return views;
  }

  base::Result<jsonv1::Branch> Get(const base::Context&, const Descriptor& descriptor) override {
    if (base::Error err = RequireBranch(descriptor)) return std::unexpected(err);
    return BranchView(descriptor.Branch().get());
  }

  // The descriptor stands for the parent and the starting commit, not for the new branch, which is
  // why a missing branch is reported on the field "parent".
  base::Result<jsonv1::Branch> Create(const base::Context& ctx, const Descriptor& descriptor, std::string_view name,
                                      std::string_view description) override {
    auto [span, span_ctx] = StartSpan(ctx, "desktop-api.branches.Create");
    FinishOnExit finish(span);
    // Kept in a local variable so that it lasts until the function returns; the view of the new
    // branch is still built under it.
    ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, descriptor.LockForWrite(span_ctx));
    const std::shared_ptr<zub::Branch> parent = descriptor.Branch();
    if (!parent) return std::unexpected(Invalid(apiutil::ErrNoBranch, "parent"));
    const std::shared_ptr<zub::Project> project = descriptor.Project();
    if (!project) return std::unexpected(Invalid(apiutil::ErrNoProject, "project"));
    const std::string_view trimmed = TrimSpace(name);
    // A name made of blanks only trims to nothing and is refused here.
    if (trimmed.empty()) return std::unexpected(InvalidName(trimmed));
    if (base::Error err = CheckNameRule(trimmed)) return std::unexpected(err);
    // An empty string tells CreateBranchFromSHA that the descriptor names no commit.
    const std::string start_sha = descriptor.Commit() ? descriptor.Commit()->SHA() : std::string();
    base::Result<std::shared_ptr<zub::Branch>> created =
        project->CreateBranchFromSHA(*parent, start_sha, name, description);
    if (!created) return std::unexpected(base::Wrap(created.error(), "could not create branch"));
    return BranchView(created->get());
  }

  // Moves a branch's own commits to a new branch: the new one is created, children that started
  // within those commits get it as their parent, the old branch is set back to its remote head,
  // and the new one is checked out. The order matters, since the children are found by the old
  // branch's head before it moves.
  base::Result<CreateDivergedResponse> CreateDiverged(const base::Context& ctx,
                                                      const Descriptor& descriptor) override {
    auto [span, span_ctx] = StartSpan(ctx, "desktop-api.branches.CreateDiverged");
    FinishOnExit finish(span);
    ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, descriptor.LockForWrite(span_ctx));
    const std::shared_ptr<zub::Branch> branch = descriptor.Branch();
    if (!branch) return std::unexpected(Invalid(apiutil::ErrNoBranch, "branch"));
    span->SetTag("project-id", descriptor.Project()->ID());
    span->SetTag("branch-id", branch->ID);
    // A call that was cancelled, perhaps while it waited for the lock, ends here with nothing
    // changed.
    if (base::Error err = span_ctx.Err()) return std::unexpected(err);
    // Checking out the new branch rewrites the working folder.
    if (base::Error err = GuardUncommitted(*ZubAPI, *branch)) return std::unexpected(err);
    // Complements the guard above. That one looks when this branch is the checked-out one; this
    // one, by its mode, covers the case where another is.
    if (base::Error err = GuardWorkingFolder(span_ctx, *ZubAPI, *branch, zubapi::GuardModeOtherBranch)) {
      return std::unexpected(err);
    }

    base::Result<zub::DivergedBranch> diverged = branch->NewDivergedBranch();
    if (!diverged) return std::unexpected(base::Wrap(diverged.error(), "could not create diverged branch"));
    const std::shared_ptr<zub::Branch> created = diverged->Branch;
    // Has to run before SetHeadToRemote, since the branch's present head is the upper end of the
    // range searched.
    base::Result<std::vector<std::shared_ptr<zub::Branch>>> children =
        branch->ChildrenBetweenCommits(span_ctx, diverged->MergeBase, branch->HeadSHA());
    if (!children) return std::unexpected(base::Wrap(children.error(), "could not create diverged branch"));

    // The response lists the new branch first, then the children in the order they were moved, and
    // the old branch last.
    std::vector<std::shared_ptr<zub::Branch>> updated{created};
    for (const std::shared_ptr<zub::Branch>& child : *children) {
      // The new branch can turn up among the children itself and must not become its own parent.
      if (child->ID == created->ID) continue;
      if (base::Error err = child->UpdateParent(*created)) {
        return std::unexpected(base::Wrapf(err, "could not set new parent to branch {}", child->ID));
      }
      updated.push_back(child);
    }
    // Only now, with the children pointing at the new branch, is the old head moved. The commits
    // this takes off the branch are returned to the caller.
    base::Result<std::vector<std::string>> removed = branch->SetHeadToRemote();
    if (!removed) return std::unexpected(base::Wrap(removed.error(), "could not set parent"));
    updated.push_back(branch);
    if (base::Error err = created->Checkout(span_ctx)) {
      return std::unexpected(base::Wrap(err, "could not checkout the new branch"));
    }

    CreateDivergedResponse response;
    response.CommitShasRemoved = std::move(*removed);
    ASSIGN_OR_RETURN(response.NewBranch, BranchView(created.get()));
    base::Result<std::vector<jsonv1::Branch>> views = jsonv1::NewBranches(updated);
    if (!views) return std::unexpected(base::Wrap(views.error(), "could not serialize branches list"));
    response.UpdatedBranches = std::move(*views);
    return response;
  }

  // An empty Name or Status means that it stays as it is. Description is tested for presence
  // instead, so an empty text is a real value that clears it.
  base::Result<jsonv1::Branch> Update(const base::Context& ctx, const Descriptor& descriptor,
                                      UpdatableAttrs& attrs) override {
    auto [span, span_ctx] = StartSpan(ctx, "desktop-api.branches.Update");
    FinishOnExit finish(span);
    ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, descriptor.LockForWrite(span_ctx));
    if (base::Error err = CheckUpdate(descriptor, attrs)) return std::unexpected(err);
    const std::shared_ptr<zub::BranchMeta> meta = descriptor.Meta();
    const std::shared_ptr<zub::Branch> branch = descriptor.Branch();
    // Written back into the caller's struct, so the caller sees the trimmed name after the call.
    attrs.Name = std::string(TrimSpace(attrs.Name));
    bool changed = false;
    if (!attrs.Name.empty() && attrs.Name != meta->Name()) {
      if (base::Error err = CheckNameRule(attrs.Name)) return std::unexpected(err);
      // The guard needs a branch to look at; with metadata alone the rename goes ahead without it.
      if (branch) {
        if (base::Error err = GuardUncommitted(*ZubAPI, *branch)) return std::unexpected(err);
      }
      meta->Set(zub::kMetaName, attrs.Name);
      changed = true;
    }
    if (!attrs.Status.empty() && attrs.Status != meta->Status()) {
      // Returning here also drops a new name set just above: Set changes only the loaded metadata,
      // and nothing is stored before Write.
      if (!zub::BranchMetaStatusValid(attrs.Status)) {
        return std::unexpected(Invalid(base::Errorf("{} is not a valid status", attrs.Status), "status"));
      }
      meta->Set(zub::kMetaStatus, attrs.Status);
      changed = true;
    }
    if (attrs.Description) {
      const std::string_view description = TrimSpace(*attrs.Description);
      if (description != meta->Description()) {
        meta->Set(zub::kMetaDescription, description);
        changed = true;
      }
    }
    // All changes go out in a single write. If each value equals the stored one, nothing is
    // written and the view is built from the metadata already loaded.
    if (changed) {
      if (base::Error err = meta->Write()) return std::unexpected(base::Wrap(err, "could not persist the changes"));
      return FreshMetaView(descriptor);
    }
    base::Result<std::optional<jsonv1::Branch>> view = jsonv1::NewBranchFromMeta(
        descriptor.Project()->ID(), branch ? branch->HeadSHA() : std::string(), meta.get());
    if (!view) return std::unexpected(base::Wrap(view.error(), "could not serialize branch"));
    return view->value_or(jsonv1::Branch{});
  }

  base::Result<jsonv1::Branch> Archive(const base::Context& ctx, const Descriptor& descriptor) override {
    return archive(ctx, descriptor, false);
  }
  base::Result<jsonv1::Branch> ArchiveAndWait(const base::Context& ctx, const Descriptor& descriptor) override {
    return archive(ctx, descriptor, true);
  }
  base::Result<jsonv1::Branch> Delete(const base::Context& ctx, const Descriptor& descriptor) override {
    return doDelete(ctx, descriptor, false);
  }
  base::Result<jsonv1::Branch> DeleteAndWait(const base::Context& ctx, const Descriptor& descriptor) override {
    return doDelete(ctx, descriptor, true);
  }

  base::Result<jsonv1::Branch> Unarchive(const base::Context& ctx, const Descriptor& descriptor) override {
    auto [span, span_ctx] = StartSpan(ctx, "desktop-api.branches.Unarchive");
    FinishOnExit finish(span);
    ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, descriptor.LockForWrite(span_ctx));
    if (base::Error err = RequireMeta(descriptor)) return std::unexpected(err);
    // Needs neither a guard nor a clean-up, unlike archiving, since only the metadata changes.
    if (base::Error err = descriptor.Meta()->MarkAsActive()) {
      return std::unexpected(base::Wrap(err, "could not unarchive branch"));
    }
    return FreshMetaView(descriptor);
  }

  base::Result<std::shared_ptr<zub::Branch>> Checkout(const base::Context& ctx,
                                                      const Descriptor& descriptor) override {
    auto [span, span_ctx] = StartSpan(ctx, "desktop-api.branches.Checkout");
    FinishOnExit finish(span);
    ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, descriptor.LockForWrite(span_ctx));
    const std::shared_ptr<zub::Branch> branch = descriptor.Branch();
    if (!branch) return std::unexpected(Invalid(apiutil::ErrNoBranch, "branch"));
    span->SetTag("project-id", descriptor.Project()->ID());
    span->SetTag("branch-id", branch->ID);
    // Looks whichever branch is checked out, because a check-out rewrites the working folder in
    // either case.
    if (base::Error err = GuardWorkingFolder(span_ctx, *ZubAPI, *branch, zubapi::GuardModeAlways)) {
      return std::unexpected(err);
    }
    // The index and working tree are written before HEAD names the branch.
    ASSIGN_OR_RETURN(const zub::PendingCheckout pending,
                     zub::PendingCheckout::Note(*descriptor.Project(), branch->ID, ""));
    // `pending` was noted before this call and lives until the function returns, so it spans the
    // time when the files already belong to the new branch while HEAD still names the old one.
    if (base::Error err = branch->Checkout(ctx)) return std::unexpected(base::Wrap(err, "error checking out branch"));
    return branch;
  }

  base::Result<MergeResponse> Merge(const base::Context& ctx, const Descriptor& descriptor,
                                    std::string_view message) override {
    auto [span, span_ctx] = StartSpan(ctx, "desktop-api.branches.Merge");
    FinishOnExit finish(span);
    // internal::Merge takes no lock itself; this one has to be held for the whole merge.
    ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, descriptor.LockForWrite(span_ctx));
    return internal::Merge(span_ctx, {ZubAPI, Files}, descriptor, message, false);
  }
  base::Result<MergeResponse> MergeAndWait(const base::Context& ctx, const Descriptor& descriptor,
                                           std::string_view message) override {
    auto [span, span_ctx] = StartSpan(ctx, "desktop-api.branches.MergeAndWait");
    FinishOnExit finish(span);
    ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, descriptor.LockForWrite(span_ctx));
    return internal::Merge(span_ctx, {ZubAPI, Files}, descriptor, message, true);
  }
  // Runs without the write lock, unlike the operations that change a branch.
  base::Result<zub::MergeState> MergeState(const base::Context& ctx, const Descriptor& descriptor) override {
    return internal::MergeState(ctx, descriptor);
  }
  base::Result<zub::json::jsonv2::ChangesetResponse> Changeset(const base::Context& ctx,
                                                               const Descriptor& descriptor) override {
    return internal::Changeset(ctx, descriptor);
  }
  base::Error InitBranchDraft(const base::Context& ctx, const Descriptor& descriptor) override {
    ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, descriptor.LockForWrite(ctx));
    return internal::InitBranchDraft(ctx, *ZubAPI, descriptor);
  }
  base::Error ClearBranchDraft(const base::Context& ctx, const Descriptor& descriptor) override {
    // Held across the removal of the draft and the check-out that follows it, so that no other
    // writer holding this lock comes in between.
    ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, descriptor.LockForWrite(ctx));
    return internal::ClearBranchDraft(ctx, *ZubAPI, descriptor);
  }

 private:
  // The steps shared by archiving and deleting: the guard, the status change
  // (written at once), then the clean-up of the stored data.
  base::Result<jsonv1::Branch> markAndClear(const Descriptor& descriptor, bool wait,
                                            base::Error (zub::BranchMeta::*mark)(), std::string_view phrase) {
    if (base::Error err = RequireMeta(descriptor)) return std::unexpected(err);
    const std::shared_ptr<zub::Branch> branch = descriptor.Branch();
    if (branch) {
      // In its default mode this refuses only when the branch is the checked-out one; another
      // branch can be archived or deleted while the working folder holds changes.
      if (base::Error err = GuardUncommitted(*ZubAPI, *branch)) return std::unexpected(err);
    }
    // `mark` is a pointer to a BranchMeta method, MarkAsArchived or MarkAsDeleted. If it fails,
    // the call ends here and the stored data is left alone.
    if (base::Error err = ((*descriptor.Meta()).*mark)()) return std::unexpected(base::Wrap(err, phrase));
    if (branch) {
      // Documents may still be open at this point, unlike after a merge, so the clean-up is asked
      // to close them itself.
      std::shared_ptr<base::WaitGroup> cleared = descriptor.clearStoredData(Files, true);
      // Without the wait the group can simply be dropped: the threads hold their own references to
      // it and carry on.
      if (wait) cleared->Wait();
    }
    return FreshMetaView(descriptor);
  }

  base::Result<jsonv1::Branch> archive(const base::Context& ctx, const Descriptor& descriptor, bool wait) {
    auto [span, span_ctx] = StartSpan(ctx, "desktop-api.branches.Archive");
    FinishOnExit finish(span);
    ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, descriptor.LockForWrite(span_ctx));
    // The lock belongs to this function, so with `wait` on it is held until the clean-up has
    // ended.
    return markAndClear(descriptor, wait, &zub::BranchMeta::MarkAsArchived, "could not archive branch");
  }

  base::Result<jsonv1::Branch> doDelete(const base::Context& ctx, const Descriptor& descriptor, bool wait) {
    auto [span, span_ctx] = StartSpan(ctx, "desktop-api.branches.Delete");
    FinishOnExit finish(span);
    ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, descriptor.LockForWrite(span_ctx));
    // Deleting only marks the metadata; no ref is removed on this path, and the returned view
    // shows the branch with its new status.
    return markAndClear(descriptor, wait, &zub::BranchMeta::MarkAsDeleted, "could not soft-delete branch");
  }

 public:
  const std::shared_ptr<foundation::logger::Manager> Logger;
  const std::shared_ptr<zubapi::Service> ZubAPI;
  const std::shared_ptr<files::Service> Files;
};

}  // namespace

// Starts up to three detached threads: one clears previews, one closes documents, and one waits
// for the closing and then clears the editing copies. The returned group counts two, previews and
// editing copies; the closing is covered because the editing copies wait for it. Failures are
// logged and still count as done, so waiting says that the work has ended, not that it succeeded.
std::shared_ptr<base::WaitGroup> Descriptor::clearStoredData(const std::shared_ptr<files::Service>& files,
                                                             bool close_files) const {
  auto cleared = std::make_shared<base::WaitGroup>();
  const std::shared_ptr<zub::Branch> branch = Branch();
  // Nothing has been added yet, so waiting on this group returns at once.
  if (!branch) return cleared;
  const std::shared_ptr<zub::Store> store = Store();
  // Store, branch and project ID are taken out here, since the threads must not touch this
  // Descriptor: after a merge it is a temporary that is gone before they finish.
  const std::string project_id = Project()->ID();

  // Both parts are counted before either thread starts, so that a quick first Done cannot bring
  // the group to zero while the second is still to come.
  cleared->Add(2);
  std::thread([cleared, branch, store, project_id] {
    // A context of its own, because the request's may end with the call while this work goes on.
    const base::Context ctx = base::Context::Background();
    base::Error err = branch->WalkCommitsWithLimit(
        ctx,
        [&](const std::shared_ptr<zub::Commit>& commit) {
          // Clears one commit's previews at each step of the walk; an error goes back to the walk
          // as the callback's result.
          return foundation::cache::ClearPreviewsForCommits(store->StorePath, project_id, {commit->SHA()});
        },
        zub::kNoLimit);
    if (err) LogStoredDataError("could not clear previews", err);
    cleared->Done();
  }).detach();

  // Stays at zero when no closing was asked for or there is no files service; the editing copies
  // are then cleared without delay.
  auto closed = std::make_shared<base::WaitGroup>();
  if (close_files && files) {
    closed->Add();
    std::thread([closed, files, branch, store, project_id] {
      const base::Context ctx = base::Context::Background();
      base::Result<std::shared_ptr<files::Descriptor>> target = files->ResolveDescriptor(
          ctx, store, project_id, {},
          apiutil::ResolveDescriptorOpts{.BranchID = branch->ID, .SHA = std::string(apiutil::kWorkingCopySHA)});
      if (!target) {
        LogStoredDataError("could not get the fileapi descriptor", target.error());
      } else if (base::Error err = files->Close(ctx, **target, {}, false, false)) {
        LogStoredDataError("could not close the files", err);
      }
      // Also reached when resolving or closing failed. The editing copies are then cleared all the
      // same, and the waiting thread is not left hanging.
      closed->Done();
    }).detach();
  }

  std::thread([cleared, closed, branch] {
    // Editing copies are removed only after the closing has ended, so that they are not taken away
    // while an application is still being asked to let go of them.
    closed->Wait();
    if (base::Error err = branchutil::ClearEdits(branch)) LogStoredDataError("could not clear edits", err);
    cleared->Done();
  }).detach();
  return cleared;
}

std::shared_ptr<Service> NewServiceWithOpts(ServiceOpts opts) {
  // Settled first because the same logger goes to the collaborators and to the files service built
  // below.
  std::shared_ptr<foundation::logger::Manager> logger = apiutil::LoggerOrDefault(std::move(opts.Logger));
  // The defaults are filled in here, so a files service created below shares this service's ZubAPI
  // and does not get a second one.
  apiutil::ResolveDescriptorServices collaborators =
      apiutil::ServiceDefaults(logger, std::move(opts.ZubAPI), "[branches api]");
  // The files service's own defaults for the application manager and the
  // command runner.
  if (!opts.Files) opts.Files = files::NewServiceWithOpts(logger, collaborators.ZubAPI, nullptr, nullptr);
  return std::make_shared<service>(std::move(collaborators), std::move(opts.Files));
}

}  // namespace desktopapi::branches
