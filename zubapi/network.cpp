// Clone, fetch and push of a project's repository with the remote, and the
// recovery of each: a clone appears in the repos folder only once it is whole,
// a fetch drops a branch the remote no longer has and tries again, and a push
// refused as non-fast-forward is retried branch by branch.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <re2/re2.h>

#include "base/file.h"
#include "foundation/fileutil/file_ref.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "zub/errors.h"
#include "zub/refs.h"
#include "zubapi/errors.h"
#include "zubapi/internal/service_impl.h"

namespace zubapi::internal {

namespace {

namespace fs = std::filesystem;
namespace storeapi = store::storeapi;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;
using foundation::tracing::StartSpan;

// Fetches the whole history of what is fetched.
constexpr int kFullDepth = 2147483647;
// The marker's path is "<repository>/.varnel/partial_repo"; its presence is the whole signal.
constexpr std::string_view kPartialMarkerDir = ".varnel";
constexpr std::string_view kPartialMarkerFile = "partial_repo";

// The branch a fetch failure names.
const RE2& RecoveryPattern() {
  // Takes 36 letters, digits or dashes, which is wider than a UUID, so the fetch loop checks the
  // captured id again. "refs/heads/master" does not match, as the name is too short.
  static const RE2 pattern("refs/heads/([[:alnum:]-]{36})");
  return pattern;
}

// A new folder "<dir>/<prefix>XXXXXX".
base::Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix) {
  // mkdtemp replaces the six X characters in place, so the same string is afterwards the path of
  // the new folder.
  std::string pattern = (fs::path(dir) / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return std::unexpected(base::ErrnoError("mkdtemp " + pattern, errno));
  return pattern;
}

// Deletes the folder on every way out of the scope. After a successful rename the path is gone and
// remove_all finds nothing to do. The error_code overload keeps file system errors from being
// thrown out of a destructor.
struct RemoveAllOnExit {
  std::string path;
  ~RemoveAllOnExit() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

bool IsBranchMissing(const base::Error& err) {
  return base::Is(err, storeapi::ErrBranchNotFound) || base::Is(err, storeapi::ErrRefNotFound);
}

// Whether a fetch of one branch must bring its whole history because the
// local copy of it is cut off at a shallow boundary.
bool ShouldDeepen(foundation::logger::Manager& logger, storeapi::Repository& repo, const FetchOpts& opts) {
  base::Result<bool> shallow = repo.IsShallow();
  // A check that fails does not stop the fetch: it is logged and the depth stays as the caller
  // gave it.
  if (!shallow) {
    logger.Errorf("unable to determine whether repo is shallow: {}", shallow.error().Message());
    return false;
  }
  // Deepening applies only to a shallow repository and a single named branch; a depth set by the
  // caller wins.
  if (!*shallow || opts.Depth != 0 || opts.BranchID.empty()) return false;
  base::Result<storeapi::BranchPtr> branch = repo.GetBranch(opts.BranchID);
  if (!branch) {
    // With no local copy there is no head to test against the boundary, so the whole history is
    // fetched.
    if (IsBranchMissing(branch.error())) return true;
    logger.Errorf("unable to get branch {} while checking for shallow commit: {}", opts.BranchID,
                  branch.error().Message());
    return true;
  }
  const std::string head = (*branch)->HeadSHA();
  base::Result<bool> boundary = repo.IsSHAShallow(head);
  if (!boundary) {
    logger.Errorf("unable to check for shallow commit {}: {}", head, boundary.error().Message());
    return false;
  }
  return *boundary;
}

// Gives a fetched metadata chain its local reference; an existing one stays.
base::Error CreateMissingBranchMetadata(storeapi::Repository& repo, std::string_view id) {
  const std::string local = storeapi::LocalMetaRefName(id);
  base::Result<std::string> existing = repo.GetRefTarget(local);
  // A failed lookup is handled like a missing reference and leads on to the creation below.
  if (existing && !existing->empty()) return {};
  base::Result<std::string> remote = repo.GetRefTarget(storeapi::RemoteMetaRefName(id));
  if (!remote) return base::Wrap(remote.error(), "could not lookup remote branch metadata ref");
  if (base::Error err = repo.CreateRef(local, *remote, false)) {
    return base::Wrap(err, "could not create local branch metadata ref");
  }
  return {};
}

// The partial-repository marker follows whether the repository holds
// metadata of branches that it lacks.
base::Error UpdatePartialMarker(const base::Context& ctx, storeapi::Repository& repo, const std::string& repo_path) {
  base::Result<bool> partial = repo.IsPartial(ctx);
  if (!partial) return base::Wrap(partial.error(), "could not check if repo is partial");
  const fs::path dir = fs::path(repo_path) / kPartialMarkerDir;
  const fs::path marker = dir / kPartialMarkerFile;
  if (*partial) {
    // The folder may remain from an earlier run, so EEXIST is no failure.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Wrap(base::ErrnoError("mkdir " + dir.string(), errno), "could not create varnel dir");
    }
    // Without O_TRUNC or O_EXCL a marker that already exists is simply opened and left as it is.
    const int fd = ::open(marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
      return base::Wrapf(base::ErrnoError("open " + marker.string(), errno), "could not create {} file",
                         kPartialMarkerFile);
    }
    ::close(fd);
    return {};
  }
  // A missing marker is already the wanted state. Other failures to remove it are only logged,
  // while a failure to create one is returned as an error.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    foundation::logger::Default()->Errorf("could not remove file {}: {}", marker.string(),
                                          base::ErrnoError("remove " + marker.string(), errno).Message());
  }
  return {};
}

}  // namespace

// Returns true for a new clone and false, without an error, when something already stands at the
// target path. The clone and the fetch that completes it both work in a temporary folder, so a
// failure of either leaves the target path untouched.
base::Result<bool> ServiceImpl::Clone(const base::Context& ctx, const StorePtr& store, std::string_view project_id,
                                      const CloneOpts& opts) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "zubapi.Clone");
  FinishOnExit finish(span);
  span->SetTag("project-id", std::string(project_id));
  if (!opts.BranchID.empty()) span->SetTag("branch-id", opts.BranchID);

  ASSIGN_OR_RETURN(const std::string target, store->RepoDir(project_id));
  struct stat st;
  // lstat does not follow links, so even a dangling symbolic link at the target counts as present.
  if (::lstat(target.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return std::unexpected(base::ErrnoError("stat " + target, errno));

  // The temporary folder and the target must be on the same file system, as rename cannot move a
  // folder across two.
  ASSIGN_OR_RETURN(const std::string tmp, MakeTempDir(store->TmpPath(), "clone-"));
  RemoveAllOnExit remove_tmp{tmp};
  {
    const storeapi::CloneOpts clone_opts{.NetworkHangTimeout = opts.Timeout,
                                         .OnProgress = opts.OnProgress,
                                         .Token = store->User.Token,
                                         .BranchID = opts.BranchID,
                                         .Depth = opts.Depth};
    // The handle lives only in this inner scope, so this function's reference to it is released
    // before the folder is renamed.
    ASSIGN_OR_RETURN(storeapi::RepositoryPtr repo,
                     store->StoreStore().CloneWithImpl(span_ctx, project_id, tmp, store->GitImpl, clone_opts));
    // The path is given because the project is not yet in its usual folder; without it the partial
    // marker would be written under the target path.
    const FetchOpts fetch_opts{.NetworkHangTimeout = opts.Timeout, .BranchID = opts.BranchID, .RepoPath = tmp};
    if (base::Error err = Fetch(span_ctx, store, project_id, repo, fetch_opts)) {
      return std::unexpected(base::Wrap(err, "could not fetch"));
    }
  }
  // If another clone has filled the target since the lstat, rename refuses to replace the
  // non-empty folder, and the temporary copy is deleted on return.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return std::unexpected(base::ErrnoError("rename " + tmp + " " + target, errno));
  }
  return true;
}

// Works in a fixed order: choose the refspecs, fetch the metadata apart if a depth is set, fetch
// the rest with recovery, create missing local references, then update the partial marker. Each
// step builds on what the earlier ones stored in the repository.
base::Error ServiceImpl::Fetch(const base::Context& ctx, const StorePtr& store, std::string_view project_id,
                               const storeapi::RepositoryPtr& repo, const FetchOpts& opts) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "zubapi.Fetch");
  FinishOnExit finish(span);
  span->SetTag("project-id", std::string(project_id));
  if (!opts.BranchID.empty()) span->SetTag("branch-id", opts.BranchID);

  std::string repo_path = opts.RepoPath;
  if (repo_path.empty()) {
    ASSIGN_OR_RETURN(repo_path, store->RepoDir(project_id));
  }
  ASSIGN_OR_RETURN(const std::string remote_url, store->RepoURL(project_id));
  const std::string& token = store->User.Token;

  std::vector<std::string> specs;
  {
    auto [discover, discover_ctx] = StartSpan(span_ctx, "zubapi.Fetch.discoverRefs");
    FinishOnExit finish_discover(discover);
    // The first option that applies decides: NoRefs goes before BranchID, and BranchID before
    // LocalOnly. With none of them set, one wildcard spec covers all branches.
    if (opts.NoRefs) {
      // Only the metadata and the listed commits.
    } else if (!opts.BranchID.empty()) {
      specs.push_back(zub::BranchSpecs(opts.BranchID));
    } else if (opts.LocalOnly) {
      // Each tracked branch gets a spec of its own, so the loop below can drop a single branch
      // that the remote has lost. The wildcard spec offers no such entry to remove.
      base::Error err = repo->WalkBranches(storeapi::BranchRemote, [&](const storeapi::BranchPtr& branch) {
        specs.push_back(zub::BranchSpecs(branch->Name()));
        return base::Error();
      });
      if (err) return base::Wrap(err, "could not walk all branches");
    } else {
      specs.push_back(zub::AllBranchesRefSpec);
    }
  }

  // A depth would cut the metadata history as well, so that is fetched first in a request without
  // one. With Depth 5 there are two requests, metadata at depth 0 and branches at depth 5; with
  // Depth 0 a single request carries both.
  if (opts.Depth != 0) {
    auto [meta, meta_ctx] = StartSpan(span_ctx, "zubapi.Fetch.FetchMeta");
    FinishOnExit finish_meta(meta);
    const storeapi::FetchOpts meta_opts{.NetworkHangTimeout = opts.NetworkHangTimeout,
                                        .Token = token,
                                        .RefSpecs = {zub::AllMetaRefSpec},
                                        .RemoteURL = remote_url};
    if (base::Error err = repo->Fetch(meta_ctx, meta_opts)) return base::Wrap(err, "could not fetch meta data");
  } else {
    specs.push_back(zub::AllMetaRefSpec);
  }

  int depth = opts.Depth;
  if (ShouldDeepen(*Logger, *repo, opts)) {
    Logger->Infof("deepening branch {}", opts.BranchID);
    depth = kFullDepth;
  }

  {
    auto [fetch, fetch_ctx] = StartSpan(span_ctx, "zubapi.Fetch.Fetch");
    FinishOnExit finish_fetch(fetch);
    std::set<std::string, std::less<>> dropped;
    // Each round succeeds, returns an error or removes one spec, so the loop cannot run forever.
    for (;;) {
      const storeapi::FetchOpts attempt{.NetworkHangTimeout = opts.NetworkHangTimeout,
                                        .OnProgress = opts.OnProgress,
                                        .Token = token,
                                        .RefSpecs = specs,
                                        .RemoteURL = remote_url,
                                        .SHAs = opts.SHAs,
                                        .Depth = depth};
      base::Error err = repo->Fetch(fetch_ctx, attempt);
      if (!err) break;
      if (!base::Is(err, storeapi::ErrBranchNotFound)) {
        if (base::Is(err, storeapi::ErrRepositoryNotFound)) {
          return base::Wrapf(zub::ErrProjectNotFound, "repo not found for project {}", project_id);
        }
        return base::Wrap(err, "could not fetch data");
      }
      std::string id;
      // The missing branch is known only from the error's text; if no id can be read there,
      // nothing can be dropped and the fetch fails.
      if (!RE2::PartialMatch(err.Message(), RecoveryPattern(), &id)) {
        return base::Wrap(err, "could not fetch data or recover (invalid match)");
      }
      // Tested before the search in the specs, where a branch already dropped would be reported as
      // merely not found.
      if (dropped.contains(id)) {
        return base::Wrap(err, "could not fetch data or recover (looping over the same branch)");
      }
      Logger->Infof("branch {} not found, trying to recover", id);
      if (!foundation::fileutil::IsUUID(id)) {
        return base::Wrap(err, "could not fetch data or recover (invalid uuid for branch name)");
      }
      // The order of the specs does not matter, so the last one fills the gap and the vector
      // shrinks by one. A branch missing under the wildcard has no entry of its own and ends the
      // fetch here.
      auto spec = std::find(specs.begin(), specs.end(), zub::BranchSpecs(id));
      if (spec == specs.end()) {
        return base::Wrap(err, "could not fetch data or recover (couldn't find branch in specs)");
      }
      *spec = specs.back();
      specs.pop_back();
      // Left in place, the tracking reference would put the branch back into the specs of the next
      // LocalOnly fetch. The local branch itself is not touched.
      if (base::Error removed = repo->DeleteRef(storeapi::RemoteBranchRefName(id))) {
        Logger->Error(removed.Message());
        return base::Wrap(err, "could not fetch data or recover (couldn't remove tracked remote branch)");
      }
      dropped.insert(std::move(id));
    }
  }

  {
    auto [walk, walk_ctx] = StartSpan(span_ctx, "zubapi.Fetch.WalkRef");
    FinishOnExit finish_walk(walk);
    base::Error err = repo->WalkRef(storeapi::RefRemote, [&](const storeapi::RefPtr& ref) -> base::Error {
      const std::string short_name = ref->ShortName();
      const size_t slash = short_name.find('/');
      // The id is what follows the first slash: "varnel/master" gives "master". A name without a
      // slash gives an empty id.
      const std::string id = slash == std::string::npos ? std::string() : short_name.substr(slash + 1);
      // Metadata is handled before the filters below, so it becomes local for branches that were
      // not asked for too. Such branches are what makes a repository partial.
      if (ref->IsMeta()) {
        if (base::Error e = CreateMissingBranchMetadata(*repo, id)) {
          return base::Wrap(e, "could not create branch metadata for meta");
        }
        return {};
      }
      if (!ref->IsBranch() || opts.LocalOnly || (!opts.BranchID.empty() && opts.BranchID != id)) return {};
      // An existing local branch is left where it is, so a fetch does not move it over local
      // commits.
      if (repo->GetBranch(id)) return {};
      base::Result<storeapi::BranchPtr> tracked = ref->ToBranch();
      if (!tracked) return base::Wrap(tracked.error(), "could not get branch");
      base::Result<storeapi::CommitPtr> head = (*tracked)->Head();
      if (!head) return base::Wrap(head.error(), "could not lookup remote branch commit");
      if (base::Result<storeapi::BranchPtr> made = repo->CreateBranch(id, *head); !made) {
        return base::Wrapf(made.error(), "could not create local branch {}", id);
      }
      return {};
    });
    if (err) return base::Wrap(err, "could not create missing local data");
  }

  // Must follow the walk, because the local references created there decide whether the repository
  // still counts as partial.
  RETURN_IF_ERROR(UpdatePartialMarker(span_ctx, *repo, repo_path));
  // If the context has ended by now, its error is returned even though the steps above succeeded.
  return ctx.Err();
}

// Reports for each branch rather than failing as a whole: the first result lists pushed ids, the
// second maps an id to its error. Null options or an empty id list give two empty results. With
// several ids, all specs go out in one push, and only a non-fast-forward refusal leads to a push
// for each id.
std::pair<PushSuccessResponse, PushFailureResponse> ServiceImpl::Push(const base::Context& ctx,
                                                                      const StorePtr& store,
                                                                      const ProjectPtr& project,
                                                                      const PushOpts* opts) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "zubapi.Push");
  FinishOnExit finish(span);
  span->SetTag("project-id", project->ID());
  PushFailureResponse failures;
  if (opts == nullptr || opts->BranchIDs.empty()) return {{}, std::move(failures)};
  const std::vector<std::string>& ids = opts->BranchIDs;
  // A later error for the same id replaces the earlier one.
  const auto record = [&](const std::string& id, base::Error err) { failures[id] = {id, std::move(err)}; };
  const auto record_all = [&](const base::Error& err) {
    for (const std::string& id : ids) record(id, err);
  };

  // The remote's metadata is merged in before the local metadata references are sent. If that
  // fails nothing is pushed, and every id gets the same error.
  if (base::Error err = project->MergeRemoteBranchMetadata(span_ctx)) {
    record_all(base::Wrap(err, "could not pull branch metadata"));
    return {{}, std::move(failures)};
  }
  base::Result<std::string> remote_url = store->RepoURL(project->ID());
  if (!remote_url) {
    record_all(remote_url.error());
    return {{}, std::move(failures)};
  }

  const storeapi::RepositoryPtr& repo = project->Repo();
  std::vector<std::string> specs;
  // The remote-tracking references of the branches never pushed, made once
  // the remote took them: made before, a push that fails or is killed on the
  // way would leave them claiming that the remote holds the branch, and the
  // cleanup of projects takes such a branch's commits to be safe there.
  struct Tracking {
    std::string id, ref, sha;
  };
  std::vector<Tracking> to_make;
  for (const std::string& id : ids) {
    if (id != zub::kMasterBranchID) {
      // Any branch other than master needs metadata; one without it is recorded as failed and adds
      // no spec, while the remaining ids go on.
      if (base::Result<storeapi::MetaPtr> meta = repo->GetMeta(id); !meta) {
        record(id, base::Wrap(meta.error(), "could not get meta"));
        continue;
      }
      const std::string meta_ref = storeapi::LocalMetaRefName(id);
      // Both sides name the same reference and there is no leading "+", so the update is not
      // forced.
      specs.push_back(meta_ref + ":" + meta_ref);
    }
    base::Result<storeapi::BranchPtr> branch = repo->GetBranch(id);
    if (!branch) {
      // A branch with metadata but no local copy is no failure: its metadata spec is already in
      // the list and is pushed alone.
      if (!IsBranchMissing(branch.error())) record(id, base::Wrap(branch.error(), "could not get branch"));
      continue;
    }
    if (base::Result<storeapi::BranchPtr> remote = (*branch)->GetRemote(); !remote) {
      if (!base::Is(remote.error(), storeapi::ErrBranchNotFound)) {
        record(id, base::Wrap(remote.error(), "could not get remote"));
      }
      to_make.push_back({id, (*branch)->RemoteRefName(), (*branch)->HeadSHA()});
    }
    const std::string local = (*branch)->LocalRefName();
    specs.push_back(local + ":" + local);
  }
  // Reached with no specs when, for example, each id failed its metadata lookup; the remote is
  // then not contacted for a push.
  if (specs.empty()) return {{}, std::move(failures)};

  const storeapi::PushOpts push_opts{
      .RefSpecs = specs, .RemoteURL = *remote_url, .Token = store->User.Token, .OnProgress = opts->OnProgress};
  base::Error err = repo->Push(span_ctx, push_opts);
  if (!err) {
    for (const Tracking& t : to_make) {
      // The remote already has the branch at this point, yet a failure here is recorded and keeps
      // the id out of the pushed list below.
      if (base::Error made = repo->CreateRef(t.ref, t.sha, false)) {
        record(t.id, base::Wrap(made, "could not create remote ref"));
      }
    }
    PushSuccessResponse pushed;
    for (const std::string& id : ids) {
      if (!failures.contains(id)) pushed.push_back(id);
    }
    return {std::move(pushed), std::move(failures)};
  }

  // The refusal is recognised by its wording alone, so a change to that text would switch off both
  // the retry and the typed error.
  const bool non_fast_forward = err.Message().find("non-fast-forward update") != std::string::npos;
  // One refused branch fails the whole batch. For {A, B} with B refused, A's own run succeeds and
  // B's fails, giving pushed [A] and a failure for B. A run with a single id does not enter this
  // block, so the recursion is one level deep.
  if (non_fast_forward && ids.size() > 1) {
    // Each run records its branch afresh, so a branch that its own run
    // pushed keeps no record of this attempt.
    PushSuccessResponse pushed;
    PushFailureResponse retried;
    for (const std::string& id : ids) {
      const PushOpts one{.OnProgress = opts->OnProgress, .BranchIDs = {id}};
      auto [ok, failed] = Push(span_ctx, store, project, &one);
      pushed.insert(pushed.end(), ok.begin(), ok.end());
      if (auto it = failed.find(id); it != failed.end()) retried[id] = it->second;
    }
    return {std::move(pushed), std::move(retried)};
  }
  // A refusal of a single branch becomes a typed error that callers can test for. Any other error
  // is recorded for every id, replacing records made while the specs were built.
  record_all(non_fast_forward ? NewErrNonFastForward(err.Message()) : err);
  return {{}, std::move(failures)};
}

}  // namespace zubapi::internal
