// Freeing disk space in a store: old and foreign branches of partial
// repositories, unused partial repositories, garbage collection.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "base/uuid.h"
#include "desktop-api/projects/internal/service.h"
#include "foundation/cache/cache.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "store/store.h"
#include "zub/branch.h"
#include "zub/branch_meta.h"
#include "zub/commit.h"
#include "zub/errors.h"
#include "zub/leftovers.h"
#include "zub/refs.h"
#include "zub/store.h"
#include "zub/project_lock.h"

namespace desktopapi::projects::internal {

namespace {

namespace fs = std::filesystem;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;

constexpr std::chrono::nanoseconds kDefaultOwnBranchTTL = std::chrono::hours(24 * 30);

// What one project's look yielded.
struct cleanupReport {
  // Set by work that is only here, by a kept branch, by a full repository or, without a master, by
  // a recent shallow file. Nothing sets it back to false.
  bool projectIsUsed = false;
  // With the keep flag these are branches that qualified for removal but were not deleted.
  std::vector<std::string> branchesRemoved;
  // Of the heads of the local branches: their caches go with the project.
  std::vector<std::string> projectFiles;
  // The projects that the kept branches and master take libraries from.
  std::set<std::string> librariesUsed;
};

// The heads of the remote-tracking branches.
base::Result<std::vector<std::string>> RemoteHeads(store::storeapi::Repository& repo) {
  std::vector<std::string> heads;
  base::Error err = repo.WalkBranches(store::storeapi::BranchRemote, [&](const store::storeapi::BranchPtr& b) {
    heads.push_back(b->HeadSHA());
    return base::Error();
  });
  if (err) return std::unexpected(std::move(err));
  return heads;
}

// Whether some remote-tracking branch holds the commit.
base::Result<bool> OnRemote(zub::Project& project, const std::vector<std::string>& remote_heads,
                            const std::string& sha) {
  // A commit is on a remote branch if it is the head or an ancestor of it, and an ancestor is its
  // own merge base with the head. For a history A, B, C with the remote head at C, the merge base
  // of B and C is B, so B is held. A local D made on B also gives B, which is not D, so D is not
  // held.
  for (const std::string& head : remote_heads) {
    if (head == sha) return true;
    // A failed merge base counts as not held by this head, so in doubt the branch is taken for
    // unpushed and kept.
    base::Result<std::string> base = project.MergeBase(sha, head);
    if (base && *base == sha) return true;
  }
  return false;
}

// The local branches whose heads no remote-tracking branch holds: work that
// would be lost with them.
base::Result<std::set<std::string>> UnpushedBranches(zub::Project& project) {
  // Without any remote-tracking branch, OnRemote has no head to compare with and every local
  // branch comes out unpushed.
  store::storeapi::Repository& repo = *project.Repo();
  ASSIGN_OR_RETURN(const std::vector<std::string> remote_heads, RemoteHeads(repo));
  std::vector<std::pair<std::string, std::string>> locals;
  base::Error err = repo.WalkBranches(store::storeapi::BranchLocal, [&](const store::storeapi::BranchPtr& b) {
    locals.emplace_back(b->Name(), b->HeadSHA());
    return base::Error();
  });
  if (err) return std::unexpected(std::move(err));
  std::set<std::string> unpushed;
  for (const auto& [name, sha] : locals) {
    ASSIGN_OR_RETURN(const bool held, OnRemote(project, remote_heads, sha));
    if (!held) unpushed.insert(name);
  }
  return unpushed;
}

// The local branches whose drafts hold saved work, checked out or not: a
// draft is never pushed.
base::Result<std::set<std::string>> DraftedBranches(const base::Context& ctx, zub::Project& project) {
  std::set<std::string> drafted;
  // Only the error of the walk matters here. It must be passed on, since an incomplete set would
  // make a drafted branch look removable.
  base::Result<std::vector<std::shared_ptr<zub::Branch>>> walked = project.WalkLocalBranches(
      base::Context::Background(), [&](const std::shared_ptr<zub::Branch>& b) -> base::Error {
        if (b->DraftHoldsWork(ctx)) drafted.insert(b->ID);
        return {};
      });
  if (!walked) return std::unexpected(walked.error());
  return drafted;
}

// Decides for one project which local branches stay, deletes the others unless told to keep them,
// and reports what Cleanup needs to judge the project itself. It holds references, so the logger
// and the API service must outlive it.
class BranchCleaner {
 public:
  BranchCleaner(foundation::logger::Manager& log, zubapi::Service& zubapi) : log_(log), zubapi_(zubapi) {}

  // Gathers the work that is only here, sorts the local branches into kept and removable, leaves a
  // removable current branch for master and deletes last. A returned error makes Cleanup remove no
  // project at all, so a failed deletion or cache clearing is only logged.
  base::Result<cleanupReport> Run(const base::Context& ctx, const std::shared_ptr<zub::Project>& project,
                                  std::chrono::nanoseconds ttl, bool keep) {
    auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.projects.cleanupBranches");
    FinishOnExit finish(span);
    span->SetTag("project-id", project->ID());
    cleanupReport report;
    // Old means strictly before this moment: with a ttl of 30 days a head from 31 days ago is old
    // and one from 29 days ago is not.
    const auto oldest = std::chrono::system_clock::now() - ttl;

    // Work that is only here keeps the project.
    bool dirty = false;
    if (project->HasCurrentBranch()) {
      base::Result<bool> changed = zubapi_.ProjectHasChanges(base::Context::Background(), project, "");
      if (!changed) return std::unexpected(base::Wrap(changed.error(), "could not check for uncommitted changes"));
      dirty = *changed;
    }
    base::Result<std::set<std::string>> unpushed = UnpushedBranches(*project);
    if (!unpushed) return std::unexpected(base::Wrap(unpushed.error(), "could not check for unpushed branches"));
    base::Result<std::set<std::string>> drafted = DraftedBranches(base::Context::Background(), *project);
    if (!drafted) return std::unexpected(base::Wrap(drafted.error(), "could not check for branch drafts"));
    // Set before master is looked up, so that local work keeps the project even when a missing
    // master ends the run early.
    if (dirty || !unpushed->empty() || !drafted->empty()) report.projectIsUsed = true;

    base::Result<std::shared_ptr<zub::Branch>> master =
        project->GetBranchWithContext(base::Context::Background(), zub::kMasterBranchID);
    if (!master) {
      if (!base::Is(master.error(), zub::ErrBranchNotFound)) {
        return std::unexpected(base::Wrap(master.error(), "could not get master"));
      }
      // Without master there are no branches to judge, so the age of .git/shallow, which git keeps
      // for histories of limited depth, decides whether the project is in use. Failing to read it
      // is an error, not a sign of disuse.
      base::Result<std::string> repo_dir = project->Store()->RepoDir(project->ID());
      struct stat info {};
      if (!repo_dir || ::stat((fs::path(*repo_dir) / ".git" / "shallow").c_str(), &info) != 0) {
        const base::Error cause = repo_dir ? base::ErrnoError("stat shallow", errno) : repo_dir.error();
        return std::unexpected(base::Wrap(cause, "could not get info on the .git directory"));
      }
      const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
      if (!(modified < oldest)) report.projectIsUsed = true;
      return report;
    }

    base::Result<std::string> current = project->CurrentBranchID();
    if (!current) return std::unexpected(base::Wrap(current.error(), "could not get the current branch"));
    // A branch can be in both sets for a time: the walk may find it removable before a child
    // branch keeps it as a parent. The loop over the kept ids settles this.
    std::set<std::string> removable, kept;
    std::map<std::string, std::set<std::string>> libraries;
    std::map<std::string, std::vector<std::string>> files;
    std::shared_ptr<zub::Branch> current_branch;
    // A kept branch keeps the project and every parent of its line.
    const auto keep_line = [&](const zub::Branch& b) -> base::Error {
      report.projectIsUsed = true;
      kept.insert(b.ID);
      std::shared_ptr<zub::BranchMeta> at = b.Meta;
      // Ends the climb if parents form a loop. For a branch C with parent B, whose parent is
      // master, the kept ids become C, B and master.
      std::set<std::string> seen{b.ID};
      for (std::string parent = at->ParentID(); !parent.empty() && seen.insert(parent).second;
           parent = at->ParentID()) {
        kept.insert(parent);
        if (parent == zub::kMasterBranchID) break;
        base::Result<std::shared_ptr<zub::BranchMeta>> next = zub::NewBranchMeta(parent, project);
        if (!next) return base::Wrapf(next.error(), "could not get meta of branch {}", parent);
        at = *next;
      }
      return {};
    };
    base::Error walk_err;
    base::Result<std::vector<std::shared_ptr<zub::Branch>>> walked = project->WalkLocalBranches(
        base::Context::Background(), [&](const std::shared_ptr<zub::Branch>& b) -> base::Error {
          // Checked before each branch, and saved so that a cancellation is returned as it is and
          // not as a failed walk.
          if (base::Error err = span_ctx.Err()) {
            walk_err = err;
            return err;
          }
          base::Result<std::shared_ptr<zub::Commit>> head = project->GetCommit(b->HeadSHA());
          if (!head) return base::Wrapf(head.error(), "could not get head commit of branch {}", b->ID);
          base::Result<zub::ProjectMeta> meta = (*head)->ProjectMeta();
          if (!meta) return base::Wrapf(meta.error(), "could not get project meta on branch {}", b->ID);
          for (const auto& [id, library] : meta->Libraries.value_or(std::map<std::string, zub::LibraryFile>{})) {
            if (!library.ProjectID.empty()) libraries[b->ID].insert(library.ProjectID);
          }
          base::Result<std::vector<std::string>> ids = (*head)->FileIDs();
          if (!ids) {
            log_.Errorf("could not get list of files ID for the branch {}, the cache won't be cleared: {}", b->ID,
                        ids.error().Message());
          } else {
            files[b->ID] = *ids;
          }
          // Master is never removable; it gets this far so that its libraries and files are
          // recorded.
          if (b->ID == zub::kMasterBranchID) return {};
          if (b->ID == *current) current_branch = b;

          const bool own = b->Meta->AuthorID() == project->Store()->User.ID;
          const bool old = (*head)->Time().When < oldest;
          // If this cannot be determined, the branch counts as worked on and is kept when it is
          // the user's own.
          const bool worked_on = b->IsWorkedOn().value_or(true);
          // Never a branch with work that is only here: unpushed commits,
          // saved work in its draft, or uncommitted changes in its working
          // tree.
          const bool only_here =
              unpushed->contains(b->ID) || drafted->contains(b->ID) || (dirty && b->ID == *current);
          // The user's own branch goes only when it is both old and not worked on; another
          // author's goes at any age. With a ttl of 30 days, an own idle branch of 40 days is
          // removable and one of 10 days is kept, while another author's from yesterday is
          // removable unless it holds work that is only here.
          if (only_here || (own && !(old && !worked_on))) return keep_line(*b);
          removable.insert(b->ID);
          return {};
        });
    if (walk_err) return std::unexpected(walk_err);
    if (!walked) return std::unexpected(base::Wrap(walked.error(), "could not walk branches"));

    // The checked-out branch goes only from a working tree that master then
    // takes; with the keep flag no working tree is switched.
    if (!keep && current_branch && removable.contains(*current) && !kept.contains(*current)) {
      // Noted first: the next command finishes a switch that a kill cut
      // short, instead of meeting master's files under this branch's HEAD.
      base::Result<zub::PendingCheckout> pending = zub::PendingCheckout::Note(*project, zub::kMasterBranchID, "");
      base::Error err = pending ? (*master)->Checkout(base::Context::Background()) : pending.error();
      if (err) {
        log_.Errorf("could not remove branch {} because it's the current HEAD and we could not checkout master: {}",
                    *current, err.Message());
        // The branch now stays, so its parents must stay as well and the project counts as used.
        if (base::Error kept_err = keep_line(*current_branch)) return std::unexpected(kept_err);
      }
    }

    // Runs after the checkout, whose failure can still add kept ids. Libraries used only by
    // removable branches are left out, so they no longer hold other projects in the store.
    for (const std::string& id : kept) {
      removable.erase(id);
      report.librariesUsed.insert(libraries[id].begin(), libraries[id].end());
    }
    report.librariesUsed.insert(libraries[std::string(zub::kMasterBranchID)].begin(),
                                libraries[std::string(zub::kMasterBranchID)].end());
    for (const auto& [id, ids] : files) {
      report.projectFiles.insert(report.projectFiles.end(), ids.begin(), ids.end());
    }

    for (const std::string& id : removable) {
      log_.Infof("removing branch {}", id);
      if (!keep) {
        if (base::Error err = project->Repo()->DeleteBranch(id)) {
          log_.Errorf("could not remove branch {}: {}", id, err.Message());
          continue;
        }
        // Cleared only once the branch is gone, so that a branch which could not be deleted keeps
        // its cached edits.
        if (base::Error err = foundation::cache::ClearBranchEdits(project->Store()->StorePath, project->ID(), id,
                                                                  files[id])) {
          log_.Errorf("could not remove branch cache {}: {}", id, err.Message());
        }
      }
      report.branchesRemoved.push_back(id);
    }
    return report;
  }

 private:
  foundation::logger::Manager& log_;
  zubapi::Service& zubapi_;
};

// Whether the project folder holds the partial-repository marker.
base::Result<bool> IsPartialRepo(const fs::path& project_dir) {
  // Only ENOENT means a full repository. Any other failure is returned, because the answer decides
  // whether branches may be deleted.
  struct stat info {};
  if (::stat((project_dir / ".varnel" / "partial_repo").c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(base::ErrnoError("stat " + (project_dir / ".varnel" / "partial_repo").string(), errno));
}

}  // namespace

// Works in two passes, because a project can be removed only when the libraries of all the others
// are known. The first locks and opens each project, runs the BranchCleaner and collects the
// reports; the second removes unused projects and, if asked, garbage-collects the rest. Failures
// are logged, not returned, and branches deleted before a failure stay deleted.
base::Result<std::map<std::string, CleanupResponse>> service::Cleanup(const base::Context& ctx,
                                                                       const Descriptor& descriptor,
                                                                       const CleanupOpts& opts) {
  zub::Store& store = *descriptor.Store();
  if (store.GitImpl != store::ImplG2G) store.GitImpl = std::string(store::ImplG2G);
  const std::chrono::nanoseconds ttl = opts.OwnBranchTTL.count() == 0 ? kDefaultOwnBranchTTL : opts.OwnBranchTTL;
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.projects.Cleanup");
  FinishOnExit finish(span);

  std::map<std::string, cleanupReport> reports;
  std::set<std::string> needed;
  // Unused project to the projects it takes libraries from.
  std::map<std::string, std::set<std::string>> unused_libraries;
  // A project that could not be looked at may take libraries from any other, so one failure blocks
  // every project removal in this call.
  bool walk_failed = false;

  // Every project folder of the store, in lexical order.
  const fs::path repos = fs::path(store.StorePath) / "repos";
  std::vector<fs::path> entries;
  std::error_code ec;
  // An error ends the loop without throwing. The entries found so far are still looked at, but no
  // project is removed.
  for (fs::directory_iterator it(repos, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) {
    walk_failed = true;
    Logger->Errorf("could not walk {}: {}", repos.string(), ec.message());
  }
  std::sort(entries.begin(), entries.end());

  std::vector<zub::ProjectLock> locks;
  BranchCleaner cleaner(*Logger, *ZubAPI);
  for (const fs::path& entry : entries) {
    if (span_ctx.Err()) {
      walk_failed = true;
      break;
    }
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a directory is not taken for a project
    // folder.
    const bool is_dir = fs::is_directory(fs::symlink_status(entry, type_ec));
    if (type_ec) {
      walk_failed = true;
      Logger->Errorf("could not walk {}: {}", entry.string(), type_ec.message());
      continue;
    }
    const std::string id = entry.filename().string();
    if (!is_dir || !base::IsUUID(id)) continue;
    Logger->Infof("looking at project {}", id);
    // Held until the project is removed or kept, at the end.
    base::Result<zub::ProjectLock> lock = zub::LockProject(span_ctx, store, id);
    if (!lock) {
      walk_failed = true;
      Logger->Errorf("could not lock project {}: {}", id, lock.error().Message());
      continue;
    }
    locks.push_back(std::move(*lock));
    base::Result<std::shared_ptr<zub::Project>> project =
        store.GetProjectWithContext(base::Context::Background(), id);
    if (!project) {
      walk_failed = true;
      Logger->Errorf("could not open project {}: {}", id, project.error().Message());
      continue;
    }
    cleanGitLeftovers(*Logger, **project);
    // A switch that a killed command left half done is finished first: its
    // files would count as uncommitted work, or be taken for the branch's.
    if (base::Error err = zub::FinishPendingCheckout(base::Context::Background(), **project)) {
      // Like the other failures in this loop, this leaves the project without a report, so the
      // second pass neither removes nor garbage-collects it.
      walk_failed = true;
      Logger->Errorf("could not finish a pending checkout in project {}: {}", id, err.Message());
      continue;
    }
    base::Result<bool> partial = IsPartialRepo(entry);
    if (!partial) {
      walk_failed = true;
      Logger->Errorf("could not check if project is partial {}: {}", id, partial.error().Message());
      continue;
    }
    // Only a partial repository may lose branches; a full one always runs with the keep flag.
    base::Result<cleanupReport> report = cleaner.Run(span_ctx, *project, ttl, *partial ? opts.KeepBranches : true);
    if (!report) {
      walk_failed = true;
      Logger->Errorf("could not cleanup branches for project {}: {}", id, report.error().Message());
      continue;
    }
    // A full repository is never removed. Its branches were not deleted either, so their ids must
    // not reach the result.
    if (!*partial) {
      report->projectIsUsed = true;
      report->branchesRemoved.clear();
    }
    // The libraries of an unused project count only if that project turns out to be needed, so
    // they are set aside until all projects are known.
    if (report->projectIsUsed) {
      needed.insert(report->librariesUsed.begin(), report->librariesUsed.end());
    } else {
      unused_libraries[id] = report->librariesUsed;
    }
    reports[id] = std::move(*report);
  }

  // An unused project that a needed one takes libraries from is needed too,
  // through chains of any length.
  for (bool grew = true; grew;) {
    // Repeats until a pass adds nothing. Say needed holds b, unused b takes from a, and unused a
    // takes from c. The first pass skips a and adds it through b, the second adds c, and the third
    // adds nothing and ends the loop.
    grew = false;
    for (const auto& [id, libraries] : unused_libraries) {
      if (!needed.contains(id)) continue;
      // The insert runs for each library whatever grew already holds; a short-circuiting or would
      // skip the libraries after the first new one.
      for (const std::string& library : libraries) grew |= needed.insert(library).second;
    }
  }

  std::map<std::string, CleanupResponse> result;
  for (const auto& [id, report] : reports) {
    if (!walk_failed && !report.projectIsUsed && !needed.contains(id)) {
      Logger->Infof("project {} not used; removing", id);
      // On failure the project falls through to the steps for kept projects.
      base::Error err = remove(span_ctx, store, id, report.projectFiles);
      if (!err) {
        result[id] = CleanupResponse{.Removed = true};
        continue;
      }
      Logger->Errorf("could not remove project {}: {}", id, err.Message());
    }
    if (opts.GarbageCollect) {
      // Set before the project is opened again, so that the collection runs on the built-in
      // engine.
      store.GitImpl = std::string(store::ImplBuiltinEngine);
      base::Result<std::shared_ptr<zub::Project>> project =
          store.GetProjectWithContext(base::Context::Background(), id);
      if (!project) {
        Logger->Errorf("could not open project {} with the built-in engine: {}", id, project.error().Message());
        continue;
      }
      if (base::Error err = (*project)->Repo()->GarbageCollection(span_ctx)) {
        Logger->Errorf("{}", base::Wrapf(err, "garbage collection failed for project {}", id).Message());
      }
    }
    // A project with no branches to report gets no entry in the result.
    if (!report.branchesRemoved.empty()) result[id] = CleanupResponse{.BranchesRemoved = report.branchesRemoved};
  }
  return result;
}

}  // namespace desktopapi::projects::internal
