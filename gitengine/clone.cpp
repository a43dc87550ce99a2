// Clone: a new repository, its remote fetched, its branch created and
// checked out.
#include <fmt/format.h>

#include "gitengine/plumbing/cache/cache.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/format/packfile/error.h"
#include "gitengine/plumbing/storer/reference.h"
#include "gitengine/remote.h"
#include "gitengine/repository.h"
#include "gitengine/storage/filesystem/storage.h"
#include "gitengine/storage/memory/reference_storage.h"
#include "gitengine/worktree.h"

namespace gitengine {

using plumbing::ReferenceName;

namespace {

// Clone cuts this prefix, 11 characters, off a full branch name to get the short one, so
// refs/heads/dev becomes dev.
constexpr std::string_view kHeadsPrefix = "refs/heads/";
const ReferenceName kMaster("refs/heads/master");

}  // namespace

// The pointer and the error are not exclusive. A failed Init gives a null pointer, but a failure
// later in the clone still hands back the repository Init made, with whatever was stored before
// the error, so callers must test the error and not the pointer.
std::pair<std::shared_ptr<Repository>, base::Error> CloneContext(const base::Context& ctx,
                                                                 std::shared_ptr<storage::Storer> s,
                                                                 std::optional<utils::fs::Filesystem> worktree,
                                                                 CloneOptions& o) {
  auto r = Init(std::move(s), std::move(worktree));
  if (!r) return {nullptr, r.error()};
  base::Error err = (*r)->Clone(ctx, o);
  return {*r, err};
}

std::pair<std::shared_ptr<Repository>, base::Error> Clone(std::shared_ptr<storage::Storer> s,
                                                          std::optional<utils::fs::Filesystem> worktree,
                                                          CloneOptions& o) {
  return CloneContext(base::Context::Background(), std::move(s), std::move(worktree), o);
}

// Chooses the layout on disk. A bare clone keeps its storage at path itself and has no worktree;
// otherwise storage goes to path/.git and path becomes the worktree, so /tmp/x is stored in
// /tmp/x/.git.
std::pair<std::shared_ptr<Repository>, base::Error> PlainCloneContext(const base::Context& ctx,
                                                                      const std::filesystem::path& path, bool is_bare,
                                                                      CloneOptions& o) {
  utils::fs::Filesystem root(path);
  std::optional<utils::fs::Filesystem> wt;
  utils::fs::Filesystem dot = root;
  if (!is_bare) {
    auto sub = root.Chroot(".git");
    if (!sub) return {nullptr, sub.error()};
    dot = std::move(*sub);
    wt = root;
  }
  auto storage = std::make_shared<storage::filesystem::Storage>(std::move(dot),
                                                                plumbing::cache::NewObjectLRU(kDefaultObjectCacheSize));
  return CloneContext(ctx, std::move(storage), std::move(wt), o);
}

std::pair<std::shared_ptr<Repository>, base::Error> PlainClone(const std::filesystem::path& path, bool is_bare,
                                                               CloneOptions& o) {
  return PlainCloneContext(base::Context::Background(), path, is_bare, o);
}

// Each step needs the one before: the refspecs need the remote's HEAD branch, the fetch looks up
// the remote that CreateRemote stored, and the checkout reads the HEAD that the fetch step wrote.
// The first failure returns at once and nothing here undoes earlier steps.
base::Error Repository::Clone(const base::Context& ctx, CloneOptions& o) {
  RETURN_IF_ERROR(o.Validate());
  // Empty unless a single branch is wanted and HEAD is to say which; CloneRefSpec reads it only in
  // that case.
  ASSIGN_OR_RETURN(ReferenceName remote_head, RemoteHeadBranch(o));
  config::RemoteConfig c{.Name = o.RemoteName, .URLs = {o.URL}, .Fetch = CloneRefSpec(o, remote_head)};
  {
    auto [remote, err] = CreateRemote(c);
    RETURN_IF_ERROR(err);
  }
  FetchOptions fo{.RemoteName = o.RemoteName,
                  .RefSpecs = c.Fetch,
                  .Depth = o.Depth,
                  .Auth = o.Auth,
                  .Progress = o.Progress,
                  .ProgressReporter = o.ProgressReporter,
                  .Tags = o.Tags};
  ASSIGN_OR_RETURN(ReferencePtr resolved, FetchAndUpdateReferences(ctx, fo, o.ReferenceName));

  // NoCheckout skips the submodules as well, since they are updated only after the reset has
  // filled the worktree.
  if (wt_ && !o.NoCheckout) {
    ASSIGN_OR_RETURN(auto w, Worktree());
    ASSIGN_OR_RETURN(ReferencePtr head, Head());
    ResetOptions ro{.Commit = head->Hash(), .Mode = ResetMode::Merge};
    RETURN_IF_ERROR(w->Reset(ro));
    if (o.RecurseSubmodules > 0) {
      RETURN_IF_ERROR(w->UpdateSubmodules({.RecurseSubmodules = o.RecurseSubmodules, .Auth = o.Auth}));
    }
  }

  RETURN_IF_ERROR(UpdateRemoteConfigIfNeeded(o, c, remote_head));
  // A clone that ends on a tag has no branch to track, so no branch section is written for it.
  if (resolved->Name().IsBranch()) {
    const std::string& name = resolved->Name().String();
    RETURN_IF_ERROR(CreateBranch({.Name = name.substr(kHeadsPrefix.size()),
                                  .Remote = o.RemoteName.empty() ? std::string(kDefaultRemoteName) : o.RemoteName,
                                  .Merge = resolved->Name()}));
  }
  return {};
}

// Returns an empty name, without contacting the remote, when the options already settle what to
// fetch. Fails with ErrReferenceNotFound if the remote lists no HEAD, or if HEAD is a plain hash
// that no listed branch shares.
base::Result<ReferenceName> Repository::RemoteHeadBranch(const CloneOptions& o) {
  if (!o.SingleBranch || o.ReferenceName != plumbing::HEAD) return ReferenceName();
  // Only the one branch is fetched, so which one HEAD names is asked of
  // the remote's advertisement first.
  auto remote = NewRemote(storer_, {.Name = o.RemoteName, .URLs = {o.URL}});
  ASSIGN_OR_RETURN(auto refs, remote->List({.Auth = o.Auth}));
  ReferencePtr head;
  for (const ReferencePtr& ref : refs) {
    if (ref->Name() == plumbing::HEAD) head = ref;
  }
  if (!head) return std::unexpected(plumbing::ErrReferenceNotFound);
  if (head->Type() == plumbing::ReferenceType::Symbolic) return head->Target();
  // Without the symbolic reference, the branch at HEAD's commit, master first.
  std::optional<ReferenceName> found;
  for (const ReferencePtr& ref : refs) {
    if (!ref->Name().IsBranch() || ref->Type() != plumbing::ReferenceType::Hash || ref->Hash() != head->Hash()) {
      continue;
    }
    // The first match is kept and only master may replace it: with dev, master and topic all at
    // HEAD's commit, found goes from dev to master and stays there.
    if (ref->Name() == kMaster || !found) found = ref->Name();
  }
  if (!found) return std::unexpected(plumbing::ErrReferenceNotFound);
  return *found;
}

// The tests run from narrow to wide, and a tag comes first, so SingleBranch changes nothing for
// it. The leading plus lets a fetch move a reference that is not a fast-forward. For remote origin
// and branch dev alone the result is +refs/heads/dev:refs/remotes/origin/dev.
std::vector<config::RefSpec> Repository::CloneRefSpec(const CloneOptions& o, const ReferenceName& remote_head) const {
  if (o.ReferenceName.IsTag()) {
    const std::string short_name = o.ReferenceName.Short();
    return {config::RefSpec(fmt::format("+refs/tags/{0}:refs/tags/{0}", short_name))};
  }
  // The same condition under which RemoteHeadBranch looks up a name, so remote_head is filled in
  // here. The two must change together, or the second refspec would be built from an empty branch
  // name.
  if (o.SingleBranch && o.ReferenceName == plumbing::HEAD) {
    return {config::RefSpec(fmt::format("+HEAD:refs/remotes/{}/HEAD", o.RemoteName)),
            config::RefSpec(fmt::format("+refs/heads/{0}:refs/remotes/{1}/{0}", remote_head.Short(), o.RemoteName))};
  }
  if (o.SingleBranch) {
    return {
        config::RefSpec(fmt::format("+refs/heads/{0}:refs/remotes/{1}/{0}", o.ReferenceName.Short(), o.RemoteName))};
  }
  return {config::RefSpec(fmt::format("+refs/heads/*:refs/remotes/{}/*", o.RemoteName))};
}

// Fetches, finds name among the references the fetch returned, then points the local ones at the
// result. Having nothing new to download is not yet an error, because local references may still
// need to move; ErrAlreadyUpToDate comes back only if those did not change either.
base::Result<ReferencePtr> Repository::FetchAndUpdateReferences(const base::Context& ctx, FetchOptions& o,
                                                                const ReferenceName& name) {
  RETURN_IF_ERROR(o.Validate());
  ASSIGN_OR_RETURN(auto remote, Remote(o.RemoteName));
  FetchResult fetched = remote->fetch(ctx, o);
  bool up_to_date = false;
  if (fetched.Err) {
    if (base::Is(fetched.Err, plumbing::format::packfile::ErrEmptyPackfile)) {
      return std::unexpected(ErrUnableToFetchPackfile);
    }
    if (!base::Is(fetched.Err, ErrAlreadyUpToDate)) return std::unexpected(fetched.Err);
    up_to_date = true;
  }
  // The lookup uses the remote's references, not the local store, so a branch the remote lacks
  // fails here, before UpdateReferences has written HEAD.
  ASSIGN_OR_RETURN(ReferencePtr resolved, plumbing::storer::ResolveReference(*fetched.Refs, name));
  ASSIGN_OR_RETURN(bool updated, UpdateReferences(remote->Config().Fetch, resolved));
  if (up_to_date && !updated) return std::unexpected(ErrAlreadyUpToDate);
  return resolved;
}

// For a branch, stores the branch, makes HEAD symbolic to it and adds missing remote-tracking
// references. For another name, such as refs/tags/v1, HEAD is detached at the commit. Returns
// whether any stored reference changed.
base::Result<bool> Repository::UpdateReferences(const std::vector<config::RefSpec>& specs,
                                                const ReferencePtr& resolved) {
  std::vector<ReferencePtr> refs;
  if (resolved->Name().IsBranch()) {
    refs.push_back(resolved);
    // Comes after the branch itself, as the loop below stores in this order and stops at the first
    // error; HEAD is thus not left naming a branch whose write failed.
    refs.push_back(plumbing::NewSymbolicReference(plumbing::HEAD, resolved->Name()));
    for (ReferencePtr& r : CalculateRemoteHeadReference(specs, resolved)) refs.push_back(std::move(r));
  } else {
    // An annotated tag's hash is that of the tag object, so it is followed to the commit before
    // HEAD takes it.
    ASSIGN_OR_RETURN(plumbing::Hash commit, ResolveToCommitHash(resolved->Hash()));
    refs.push_back(plumbing::NewHashReference(plumbing::HEAD, commit));
  }
  bool updated = false;
  for (const ReferencePtr& r : refs) {
    ASSIGN_OR_RETURN(bool changed, CheckAndUpdateReferenceStorerIfNeeded(*storer_, r, nullptr));
    updated = updated || changed;
  }
  return updated;
}

std::vector<ReferencePtr> Repository::CalculateRemoteHeadReference(const std::vector<config::RefSpec>& specs,
                                                                   const ReferencePtr& resolved) {
  std::vector<ReferencePtr> out;
  for (const config::RefSpec& spec : specs) {
    if (!spec.Match(resolved->Name())) continue;
    ReferenceName dst = spec.Dst(resolved->Name());
    auto stored = storer_->Reference(dst);
    if (!stored && base::Is(stored.error(), plumbing::ErrReferenceNotFound)) {
      out.push_back(plumbing::NewHashReference(dst, resolved->Hash()));
    }
  }
  return out;
}

// Without SingleBranch the entry CreateRemote stored stands. Otherwise the whole configuration is
// read, this remote's entry replaced and the rest written back as it was.
base::Error Repository::UpdateRemoteConfigIfNeeded(const CloneOptions& o, config::RemoteConfig c,
                                                   const ReferenceName& remote_head) {
  if (!o.SingleBranch) return {};
  c.Fetch = CloneRefSpec(o, remote_head);
  ASSIGN_OR_RETURN(config::Config cfg, storer_->Config());
  std::string name = c.Name;
  cfg.Remotes[name] = std::move(c);
  return storer_->SetConfig(cfg);
}

}  // namespace gitengine
