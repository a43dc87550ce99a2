/*
 * Implements the commit operations of the desktop API: reading one commit, listing a branch's
 * history, computing a changeset, restoring an old commit and sending a commit request to the
 * desktop application. They work on a Descriptor that already holds the resolved store, project,
 * branch and commit, and answer a missing one they need with a validation error. A listing goes to
 * a sink as it is walked, and may come wholly or partly from the ListingCache, the one state here
 * that changes between calls. A restore takes the project's write lock, runs its checks, makes the
 * new commit through Descriptor::finalizeCommit and then checks the branch out.
 */
#include "desktop-api/commits/service.h"

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/branches/branchutil/changeset.h"
#include "desktop-api/commits/listing_cache.h"
#include "desktop-api/commits/ciutil/changeset.h"
#include "foundation/desktop/app_not_installed.h"
#include "foundation/desktop/electron/client.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "store/storeapi/storeapi.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/commit_facts.h"
#include "zub/leftovers.h"
#include "zub/project.h"
#include "zub/refs.h"
#include "zub/store.h"
#include "zubapi/guards.h"
#include "zubapi/service.h"
#include "zub/project_lock.h"

namespace desktopapi::commits {

namespace {

using foundation::tracing::FinishOnExit;
using foundation::tracing::StartSpan;
namespace jsonv1 = zub::json::jsonv1;

inline const base::Error ErrEmptyMessage = base::Error::New("message cannot be empty");
inline const base::Error ErrEmptyFileID = base::Error::New("fileID cannot be empty");
// Ends a walk that met the head of a kept listing, which has the rest.
inline const base::Error ErrMetKeptHead = base::Error::New("met the head of a kept listing");

// A commit that reads as another one but for its message: finalising it
// writes that message into the new commit.
class RewordedCommit final : public store::storeapi::Commit {
 public:
  RewordedCommit(store::storeapi::CommitPtr commit, std::string message)
      : commit_(std::move(commit)), message_(std::move(message)) {}

  std::string AuthorEmail() override { return commit_->AuthorEmail(); }
  std::string AuthorID() override { return commit_->AuthorID(); }
  std::string AuthorName() override { return commit_->AuthorName(); }
  std::string Description() override { return commit_->Description(); }
  // The one answer that differs. SHA and tree are still those of the wrapped commit, so the SHA
  // read here is not that of the commit made from it.
  std::string Message() override { return message_; }
  std::vector<std::string> ParentSHAs() override { return commit_->ParentSHAs(); }
  store::storeapi::RepositoryPtr Repo() override { return commit_->Repo(); }
  std::string SHA() override { return commit_->SHA(); }
  store::storeapi::Timestamp Time() override { return commit_->Time(); }
  std::string Title() override { return commit_->Title(); }
  store::storeapi::TreePtr Tree() override { return commit_->Tree(); }
  store::storeapi::TreePtr TreeAt(std::string_view path) override { return commit_->TreeAt(path); }

 private:
  store::storeapi::CommitPtr commit_;
  std::string message_;
};

base::Error Invalid(const base::Error& err, std::string field) { return apiutil::NewValidationError(err, std::move(field)); }

base::Result<jsonv1::Commit> CommitView(zub::Commit& commit) {
  base::Result<jsonv1::Commit> view = jsonv1::NewCommit(commit);
  if (!view) return std::unexpected(base::Wrap(view.error(), "could not serialize commit"));
  return view;
}

// The checks of a restore, in their order; none when it may go ahead.
base::Error CheckRestore(zubapi::Service& zubapi, const Descriptor& descriptor, std::string_view message) {
  // The descriptor and message are checked first, since the guards below use the branch and the
  // last one the commit's SHA.
  const std::shared_ptr<zub::Branch> branch = descriptor.Branch();
  if (!branch) return Invalid(apiutil::ErrNoBranch, "branch");
  const std::shared_ptr<zub::Commit> commit = descriptor.Commit();
  if (!commit) return Invalid(apiutil::ErrNoCommit, "sha");
  if (message.empty()) return Invalid(ErrEmptyMessage, "message");
  // The master branch skips the author check; on another branch the store's user must pass it.
  if (branch->ID != zub::kMasterBranchID) {
    RETURN_IF_ERROR(apiutil::FromGuardError(zubapi::GuardAuthor(*branch, descriptor.Store()->User.ID),
                                            apiutil::GuardRefusal::Permission, "could not verify branch author"));
  }
  if (base::Error err = zubapi::GuardActive(*branch)) {
    // Only an ErrBranchGuard is a refusal and is reported against the branch field. Another error
    // means the status could not be determined, so it is wrapped instead.
    if (base::As<zubapi::ErrBranchGuard>(err) != nullptr) return Invalid(err, "branch");
    return base::Wrap(err, "could not verify branch status");
  }
  // Asked in current-branch mode, unlike the working folder guard below, which is asked in always
  // mode because the checkout rewrites the folder in either case.
  RETURN_IF_ERROR(apiutil::FromUncommittedGuard(
      zubapi::GuardAreNoUncommittedChanges(zubapi, *branch, zubapi::GuardModeCurrentBranch)));
  // The restore checks the branch out, which rewrites the working folder
  // whichever branch holds it and returns the branch's draft to its head.
  const base::Context& bg = base::Context::Background();
  RETURN_IF_ERROR(apiutil::GuardWorkingFolder(bg, zubapi, *branch, zubapi::GuardModeAlways));
  RETURN_IF_ERROR(apiutil::FromUncommittedGuard(zubapi::GuardNoDraftChanges(bg, *branch)));
  return apiutil::FromGuardError(zubapi::GuardHasUpdateCommit(*branch, commit->SHA()),
                                 apiutil::GuardRefusal::RestoreCommitBeforeUpdate, "could not verify commits status");
}

// The key of a listing of the branch's history from its head, the one kind
// kept: a listing from another commit or of one layer's changes is not. None
// when the head or the branch's first commit cannot be read; the listing
// then reports that itself.
std::optional<ListingKey> KeyOf(zub::Branch& branch, const ListParams& params) {
  if (!params.FileID.empty() || !params.LayerID.empty()) return std::nullopt;
  // An empty start and the zero SHA both stand for the branch's head; another start gives no key.
  if (!params.StartSHA.empty() && params.StartSHA != zub::kZeroSHA) return std::nullopt;
  const std::shared_ptr<zub::Project>& project = branch.Project();
  if (!project || !project->Store()) return std::nullopt;
  // Read from the ref at this call, so a branch that moved gets a new key. ListInto compares this
  // head with the first commit it walked before it keeps anything.
  base::Result<std::string> head = project->Repo()->GetRefTarget(branch.LocalRefName());
  if (!head) return std::nullopt;
  base::Result<std::string> started = branch.Meta->ComputedStartedAtSHA();
  if (!started) return std::nullopt;
  // End and limit go in as given. Limits of 0 and -1 both mean a whole line but make different
  // keys: Find misses between them, and FindWholeLineBelow still matches.
  return ListingKey{.StorePath = project->Store()->StorePath,
                    .ProjectID = project->ID(),
                    .BranchID = branch.ID,
                    .HeadSHA = std::move(*head),
                    .StartedAtSHA = std::move(*started),
                    .EndSHA = params.EndSHA,
                    .Limit = params.CommitsLimit};
}

// A kept listing as the walk would give it now: the commits of merges name
// their branches as they are called at this call (a branch renamed since the
// listing was kept shows its new name), each name read once.
base::Error SendKept(const Listing& kept, zub::Branch& branch, const ListSink& sink) {
  std::map<std::string, std::string, std::less<>> names;
  // Returns a reference into the map, which stays valid while later names are added, as a std::map
  // does not move its nodes.
  auto name_of = [&](const std::string& id) -> const std::string& {
    auto it = names.find(id);
    if (it == names.end()) it = names.emplace(id, zub::CurrentBranchName(id, branch.Project())).first;
    return it->second;
  };
  for (const jsonv1::Commit& view : kept) {
    // A commit that names no branch goes out as kept, without a copy.
    if (view.SourceBranchID.empty() && view.DestinationBranchID.empty()) {
      RETURN_IF_ERROR(sink.OnCommit(view));
      continue;
    }
    // Renamed in a copy: the kept listing is const and may be in use by other calls at the same
    // time.
    jsonv1::Commit named = view;
    if (!named.SourceBranchID.empty()) named.SourceBranchName = name_of(named.SourceBranchID);
    if (!named.DestinationBranchID.empty()) named.DestinationBranchName = name_of(named.DestinationBranchID);
    RETURN_IF_ERROR(sink.OnCommit(named));
  }
  return {};
}

// The collaborators, fixed at construction.
class service final : public Service {
 public:
  // A bound of 0 bytes makes no cache at all. ListInto then has no key, so it walks the history on
  // each call and collects nothing.
  service(apiutil::ResolveDescriptorServices collaborators, std::chrono::nanoseconds desktop_timeout,
          size_t listing_cache_bytes)
      : Logger(std::move(collaborators.Logger)),
        ZubAPI(std::move(collaborators.ZubAPI)),
        DesktopTimeout(desktop_timeout),
        listings_(listing_cache_bytes > 0 ? std::make_unique<ListingCache>(listing_cache_bytes) : nullptr) {}

  // Resolves with this service's own logger and API, then wraps the result in the Descriptor that
  // the other methods take.
  base::Result<Descriptor> ResolveDescriptor(const base::Context& ctx, const std::shared_ptr<zub::Store>& store,
                                             std::string_view project_id,
                                             apiutil::ResolveDescriptorOpts opts) override {
    ASSIGN_OR_RETURN(auto resolved, apiutil::ResolveWithServices(ctx, store, project_id, {Logger, ZubAPI}, std::move(opts)));
    return Descriptor(std::move(resolved));
  }

  base::Result<jsonv1::Commit> Get(const base::Context&, const Descriptor& descriptor) override {
    const std::shared_ptr<zub::Commit> commit = descriptor.Commit();
    if (!commit) return std::unexpected(Invalid(apiutil::ErrNoCommit, "commit"));
    return CommitView(*commit);
  }

  // Sends the branch first, then its commits from the newest down. The commits come from a kept
  // listing under the same key, from a walk, or from a walk that is finished with an older kept
  // listing. The sink may already have received commits when an error is returned.
  base::Error ListInto(const base::Context& ctx, const Descriptor& descriptor, const ListParams& params,
                       const ListSink& sink) override {
    const std::shared_ptr<zub::Branch> branch = descriptor.Branch();
    if (!branch) return Invalid(apiutil::ErrNoBranch, "branch");
    base::Result<std::optional<jsonv1::Branch>> branch_view = jsonv1::NewBranch(branch.get());
    if (!branch_view) return base::Wrap(branch_view.error(), "could not serialize branches");
    // A branch without a view is sent as an empty one, so the sink gets its OnBranch call before a
    // commit in either case.
    RETURN_IF_ERROR(sink.OnBranch(branch_view->value_or(jsonv1::Branch{})));
    // The key is made before the walk begins, so its head may be older than the one the walk sees.
    const std::optional<ListingKey> key = listings_ ? KeyOf(*branch, params) : std::nullopt;
    if (key) {
      if (std::shared_ptr<const Listing> kept = listings_->Find(*key)) return SendKept(*kept, *branch, sink);
    }
    const zubapi::ListCommitsOpts opts{.FileID = params.FileID,
                                       .ObjectID = params.LayerID,
                                       .StartSHA = params.StartSHA,
                                       .EndSHA = params.EndSHA,
                                       .Limit = params.CommitsLimit,
                                       .HistoryCache = params.HistoryCache};
    // Null without a key, which is how the callback knows not to collect views.
    auto listed_views = key ? std::make_shared<Listing>() : nullptr;
    // The branch's whole line kept from an older head: a walk from a head
    // that grew on top of it stops at that head and takes the rest as kept
    // (the same first commit and no end or limit: the walk would go on from
    // there as the kept one went).
    const std::shared_ptr<const Listing> below = key ? listings_->FindWholeLineBelow(*key) : nullptr;
    bool met_below = false;
    // A view or sink failure is kept apart from the walk's own.
    base::Error handed;
    // The callback's error ends the walk. That is either ErrMetKeptHead, which is no failure, or a
    // view or sink error, which is also stored in `handed`.
    base::Error listed = ZubAPI->ListCommitsInto(ctx, branch, &opts, [&](const zubapi::CommitPtr& commit) {
      // front() has an element: ListInto is what fills this cache, and it does not keep an empty
      // listing.
      if (below && commit->SHA() == below->front().SHA) {
        // A flag rather than a test of the returned error, so it does not matter how the walk
        // passes that error on.
        met_below = true;
        return ErrMetKeptHead;
      }
      base::Result<jsonv1::Commit> view = jsonv1::NewCommit(*commit);
      handed = view ? sink.OnCommit(*view) : base::Wrap(view.error(), "could not serialize commits");
      // The view is moved away only after the sink has read it, and a view the sink refused is not
      // collected.
      if (!handed && listed_views) listed_views->push_back(*std::move(view));
      return handed;
    });
    // Say c3, c2, c1 were kept and the head is now c5. The walk sends c5 and c4 and stops at c3,
    // SendKept sends c3 to c1, and listed_views ends up with all five for the new key.
    if (met_below) {
      // Meeting the kept head is a success, so the walk's error is cleared before the check below
      // would report it.
      listed = {};
      handed = SendKept(*below, *branch, sink);
      // Copied with the branch names they were kept with; SendKept reads the names anew whenever
      // it sends them. `below` implies a key, so listed_views is not null here.
      if (!handed) listed_views->insert(listed_views->end(), below->begin(), below->end());
    }
    // Tested before `listed`, because a sink failure also ends the walk and would otherwise come
    // back as a failure to list.
    if (handed) return handed;
    if (listed) return base::Wrap(listed, "could not list commits");
    // Kept only when the walk started from the head the key holds: the
    // branch may have moved between the two reads.
    if (key && !listed_views->empty() && listed_views->front().SHA == key->HeadSHA) {
      listings_->Keep(*key, std::move(listed_views));
    }
    // Losing them costs the next listing its speed, never its answer.
    if (base::Error err = zub::SaveCommitFacts(*branch->Project())) {
      Logger->Errorf("could not keep commit facts: {}", err.Message());
    }
    return {};
  }

  base::Result<zub::json::jsonv2::ChangesetResponse> Changeset(const base::Context& ctx,
                                                               const Descriptor& descriptor) override {
    const std::shared_ptr<zub::Commit> commit = descriptor.Commit();
    if (!commit) return std::unexpected(Invalid(apiutil::ErrNoCommit, "commit"));
    auto [span, span_ctx] = StartSpan(ctx, "desktop-api.commits.Changeset");
    FinishOnExit finish(span);
    return ciutil::ChangesetAndCache(span_ctx, commit);
  }

  // Makes a new commit on top of the branch's head from an older commit's content, then brings the
  // working folder to it. With head h5 and h2 to restore, the new commit gets h5 as its parent and
  // h2 as its source. Errors after finalizeCommit come back although the branch has its new
  // commit.
  base::Result<jsonv1::Commit> Restore(const base::Context& ctx, const Descriptor& descriptor,
                                       std::string_view message) override {
    auto [span, span_ctx] = StartSpan(ctx, "desktop-api.commits.Restore");
    FinishOnExit finish(span);
    // Taken before the checks and held until the method returns, so that what they found still
    // holds for other writers that take the lock while the commit is made and checked out.
    ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, descriptor.LockForWrite(span_ctx));
    if (base::Error err = CheckRestore(*ZubAPI, descriptor, message)) return std::unexpected(err);
    const std::shared_ptr<zub::Branch> branch = descriptor.Branch();
    const std::shared_ptr<zub::Project> project = descriptor.Project();
    const std::shared_ptr<zub::Commit> restored = descriptor.Commit();
    span->SetTag("project-id", project->ID());
    span->SetTag("branch-id", branch->ID);

    zub::CommitMeta meta;
    meta.Type = zub::CommitTypeRestore;
    meta.SourceBranchID = branch->ID;
    meta.SourceSHA = restored->SHA();
    // Pairs the reworded store commit with the restored commit's own git commit, so only the
    // message changes.
    auto reworded = std::make_shared<zub::Commit>(
        project, std::make_shared<RewordedCommit>(restored->StoreCommit(), std::string(message)),
        restored->GitCommit());
    // The branch moves, then the working tree follows it whole.
    ASSIGN_OR_RETURN(const zub::PendingCheckout pending,
                     zub::PendingCheckout::Note(*project, branch->ID, branch->HeadSHA()));
    // The parent is the current head, not the restored commit's own parents, so the history after
    // that commit stays in the line.
    base::Result<std::shared_ptr<zub::Commit>> made =
        descriptor.finalizeCommit(span_ctx, meta, reworded, {branch->HeadSHA()});
    if (!made) return std::unexpected(base::Wrap(made.error(), "could not finalize the commit"));

    // Loaded again because `branch` was read before the new commit; the checkout needs the branch
    // as it is now.
    base::Result<std::shared_ptr<zub::Branch>> moved = project->GetBranchWithContext(span_ctx, branch->ID);
    if (!moved) return std::unexpected(base::Wrap(moved.error(), "could not checkout the branch"));
    if (base::Error err = (*moved)->Checkout(span_ctx)) {
      return std::unexpected(base::Wrap(err, "could not checkout the branch"));
    }
    // Only logged: the commit exists and is checked out by now, so reporting a failure here would
    // mislead the caller.
    if (base::Error err = branches::branchutil::ClearEdits(*moved)) {
      Logger->Errorf("[CLI][restore commit][delete branch edits] {}",
                     base::Wrap(err, "could not clear edits").Message());
    }
    return CommitView(**made);
  }

  // Sends one request to the running desktop application and waits no longer than DesktopTimeout.
  // The texts are passed on as given, empty ones included; only the branch and file id are
  // required.
  base::Error NotifyDesktop(const base::Context& ctx, const Descriptor& descriptor, std::string_view file_id,
                            std::string_view page_id, std::string_view layer_id, std::string_view title,
                            std::string_view description, bool advanced, bool perform_commit) override {
    const std::shared_ptr<zub::Branch> branch = descriptor.Branch();
    if (!branch) return Invalid(apiutil::ErrNoBranch, "branch");
    if (file_id.empty()) return Invalid(ErrEmptyFileID, "fileID");
    base::Result<std::unique_ptr<foundation::desktop::electron::DesktopClient>> client =
        foundation::desktop::electron::NewClient();
    if (!client) return base::Wrap(client.error(), "could not create new desktop client");
    ::desktop::CommitRequest request;
    request.set_fileid(std::string(file_id));
    request.set_projectid(descriptor.Project()->ID());
    request.set_branchid(branch->ID);
    request.set_pageid(std::string(page_id));
    request.set_layerid(std::string(layer_id));
    request.set_advanced(advanced);
    request.set_title(std::string(title));
    request.set_description(std::string(description));
    request.set_perform_commit(perform_commit);
    auto [call_ctx, cancel] = base::WithTimeout(ctx, std::chrono::duration_cast<base::Clock::duration>(DesktopTimeout));
    base::Result<::desktop::CommitReply> reply = (*client)->Commit(call_ctx, request);
    // Called as soon as the reply is in, on success and failure alike, to release the timeout's
    // context.
    cancel();
    // The client owns the connection; dropping it closes it.
    client->reset();
    if (!reply) {
      // Nothing answers on the desktop application's port: it is not running.
      const auto* status = base::As<foundation::desktop::electron::RpcStatus>(reply.error());
      // `status` is null when the error is not an RpcStatus; such errors and other status codes
      // take the general wrap below.
      if (status != nullptr && status->code == foundation::desktop::electron::kStatusUnavailable) {
        return base::Wrap(foundation::desktop::NewAppNotRunningError("the desktop application"),
                          "could not send the commit message");
      }
      return base::Wrap(reply.error(), "could not send the commit message");
    }
    return {};
  }

  const std::shared_ptr<foundation::logger::Manager> Logger;
  const std::shared_ptr<zubapi::Service> ZubAPI;
  const std::chrono::nanoseconds DesktopTimeout;

 private:
  const std::unique_ptr<ListingCache> listings_;  // null: listings are not kept
};

}  // namespace

// Makes `commit` a commit of the descriptor's branch with the given metadata and parents. The
// cacher given to FinalizeCommit borrows `ctx` and `commit` by reference, so it must not be called
// after this method has returned.
base::Result<std::shared_ptr<zub::Commit>> Descriptor::finalizeCommit(const base::Context& ctx,
                                                                      const zub::CommitMeta& meta,
                                                                      const std::shared_ptr<zub::Commit>& commit,
                                                                      const std::vector<std::string>& parents) const {
  const std::shared_ptr<zub::Branch> branch = Branch();
  if (!branch) return std::unexpected(Invalid(apiutil::ErrNoBranch, "branch"));
  const zub::ChangesetCacher cacher = [&](zub::Branch&, zub::Commit&) -> base::Error {
    base::Result<zub::json::jsonv2::ChangesetResponse> changeset = ciutil::ChangesetAndCache(ctx, commit);
    // Only success or failure goes back to FinalizeCommit; the changeset itself is dropped, being
    // wanted just for the cache.
    return changeset ? base::Error() : changeset.error();
  };
  return zub::FinalizeCommit(ctx, *branch, *commit, meta, cacher, parents);
}

// Collects a streamed listing into one response. Both sinks copy what they get and never fail, so
// an error comes from ListInto itself, and the commits gathered until then are dropped with it.
base::Result<ListResponse> Service::List(const base::Context& ctx, const Descriptor& descriptor,
                                         const ListParams& params) {
  ListResponse listed;
  RETURN_IF_ERROR(ListInto(ctx, descriptor, params,
                           {.OnBranch =
                                [&](const jsonv1::Branch& branch) {
                                  listed.Branch = branch;
                                  return base::Error{};
                                },
                            .OnCommit =
                                [&](const jsonv1::Commit& commit) {
                                  listed.Commits.push_back(commit);
                                  return base::Error{};
                                }}));
  return listed;
}

std::shared_ptr<Service> NewServiceWithOpts(ServiceOpts opts) {
  // A zero or negative timeout means the default, so a request to the desktop application is never
  // sent with a deadline already past.
  const std::chrono::nanoseconds timeout =
      opts.DesktopTimeout > std::chrono::nanoseconds::zero() ? opts.DesktopTimeout : kDefaultDesktopTimeout;
  return std::make_shared<service>(
      apiutil::ServiceDefaults(std::move(opts.Logger), std::move(opts.ZubAPI), "[commits api]"), timeout,
      opts.ListingCacheBytes);
}

}  // namespace desktopapi::commits
