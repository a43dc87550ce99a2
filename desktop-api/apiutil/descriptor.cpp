/*
 * Turns a project id, branch id and commit word into loaded objects, getting over the network what
 * the local store lacks. ResolveRootDescriptor settles the project first, then the branch with its
 * ancestors, then the commit, since each is looked up in the one before. Network steps run on the
 * store that NetworkStore picks, and their results are read again through the caller's store at
 * the end. The finished Descriptor can later deepen a shallow history when a step names a missing
 * object, or take the write lock and refresh what it holds.
 */
#include "desktop-api/apiutil/descriptor.h"

#include <errno.h>
#include <stdlib.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <vector>

#include <re2/re2.h>

#include "base/file.h"
#include "desktop-api/apiutil/errors.h"
#include "desktop-api/apiutil/ids.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "store/store.h"
#include "zub/branch.h"
#include "zub/branch_meta.h"
#include "zub/commit.h"
#include "zub/errors.h"
#include "zub/leftovers.h"
#include "zub/json/jsonv1/views.h"
#include "zub/project.h"
#include "zub/refs.h"
#include "zub/store.h"
#include "zubapi/service.h"

namespace desktopapi::apiutil {

namespace {

namespace fs = std::filesystem;
namespace jsonv1 = zub::json::jsonv1;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;
using foundation::tracing::StartSpan;

// Given to fetches as their hang timeout and to the clone as its timeout.
constexpr std::chrono::seconds kNetworkHangTimeout{300};
// Fetches the whole history of what is fetched.
constexpr int kFullDepth = 2147483647;

// The kinds a progress report can carry: a clone reports as project, FetchBranch as branch, and
// both the single-commit fetch and Deepen as commit.
constexpr std::string_view kEntityProject = "project";
constexpr std::string_view kEntityBranch = "branch";
constexpr std::string_view kEntityCommit = "commit";

// The index of a named group; a pattern without it is a fault of the program.
int RegexpIndexOf(const RE2& re, const std::string& name) {
  const auto& groups = re.NamedCapturingGroups();
  auto it = groups.find(name);
  if (it == groups.end()) {
    std::fprintf(stderr, "Unable to find subexp %s in %s\n", name.c_str(), re.pattern().c_str());
    std::abort();
  }
  // RE2 counts groups from 1, because slot 0 of a match is the whole match; the single group "sha"
  // therefore has index 1.
  return it->second;
}

// Compiled on first use, not at start-up: most commands never need it.
const RE2& MissingObjectPattern() {
  // A function-local static is built once even when several threads arrive together, and the
  // reference stays valid until the program ends.
  static const RE2 pattern(R"(object not found - no match for id \((?P<sha>.+)\))");
  return pattern;
}
int MissingObjectSHAIndex() {
  static const int index = RegexpIndexOf(MissingObjectPattern(), "sha");
  return index;
}

// Where the transfers of one resolution stand; read by the progress
// callbacks on the transfer's task, changed by the caller's between transfers.
struct FetchStatus {
  // Raised before each clone, fetch or branch lookup, so the first item reports as number 1.
  std::atomic<int64_t> currentItem{0};
  std::atomic<int64_t> totalItems{0};
};

// The transfer's reports as EntityBeingFetched of `type`.
store::storeapi::FetchProgressCallback ProgressCallback(const OnProgressFunc& on_progress, std::string_view type,
                                                        std::shared_ptr<FetchStatus> status) {
  // Everything is captured by value, with a share of the status, so the callback stays valid after
  // this function returns. The two counters are loaded when a report arrives, not when the
  // callback is made.
  return [on_progress, type = std::string(type), status = std::move(status)](
             float percent, std::string_view source, uint64_t bytes, uint64_t rate, bool downloading) {
    // The caller's callback is optional, and calling an empty std::function would throw.
    if (!on_progress) return;
    const EntityBeingFetched entity{.Type = type,
                                    .Number = status->currentItem.load(),
                                    .PercentComplete = percent,
                                    .Source = std::string(source),
                                    .BytesReceived = bytes,
                                    .Rate = rate,
                                    .Downloading = downloading};
    on_progress(entity, status->totalItems.load());
  };
}

// The working record of one resolution.
struct ProgressReport {
  // Borrowed: the logger is kept alive by the services of the resolution and must outlive this
  // record.
  foundation::logger::Manager& logger;
  OnProgressFunc on_progress;
  // Only what this resolution brought in, namely fetched branches and the master of a fresh clone;
  // branches already present locally are left out. OnEntity is called with these.
  std::vector<std::shared_ptr<zub::Branch>> branches;
  std::vector<jsonv1::Project> projects;
  // Adds one item to the total when the items are counted after the clone.
  bool cloned = false;
  std::shared_ptr<FetchStatus> status = std::make_shared<FetchStatus>();
};

// The store that clones and fetches: a copy set to the built-in engine when
// the store's backend is libgit2's, which does neither.
std::shared_ptr<zub::Store> NetworkStore(const std::shared_ptr<zub::Store>& store) {
  if (store->GitImpl != store::ImplG2G) return store;
  // The copy leaves the caller's store on its own backend. A result that differs from the argument
  // by pointer is how ResolveRootDescriptor knows that a second engine is in use.
  auto copy = std::make_shared<zub::Store>(*store);
  copy->GitImpl = std::string(store::ImplBuiltinEngine);
  return copy;
}

// A branch and whether it came over the network; only a fetched one is reported to the caller as
// new.
struct FetchedBranch {
  std::shared_ptr<zub::Branch> branch;
  bool fetched = false;
};

// The repository that fetches into the project: its own when `project` was
// opened through the network store, else the project opened through it, at
// the moment a fetch is needed (reading needs no second opening).
base::Result<store::storeapi::RepositoryPtr> FetchingRepo(const base::Context& ctx,
                                                          const std::shared_ptr<zub::Store>& net,
                                                          const std::shared_ptr<zub::Project>& project,
                                                          bool through_net) {
  if (through_net) return project->Repo();
  // Opened by id, so the fetch writes to the same project that `project` reads, and the caller can
  // look there for the result.
  ASSIGN_OR_RETURN(std::shared_ptr<zub::Project> opened, net->GetProjectWithContext(ctx, project->ID()));
  return opened->Repo();
}

// Looks the branch up locally, fetches it if it is missing, and looks it up again through the same
// project. The item counter moves before the first lookup, so a branch found locally counts as an
// item too, in step with a total that counts every hop.
base::Result<FetchedBranch> FetchBranch(const base::Context& ctx, const std::shared_ptr<zub::Store>& net,
                                        const std::shared_ptr<zub::Project>& project, bool through_net,
                                        ProgressReport& report, zubapi::Service& zubapi,
                                        const ResolveDescriptorOpts& opts, const std::string& id) {
  report.status->currentItem += 1;
  base::Result<std::shared_ptr<zub::Branch>> branch = project->GetBranchWithContext(ctx, id);
  if (branch) {
    // A read may succeed after the caller has cancelled; the context's error then wins over the
    // branch.
    RETURN_IF_ERROR(ctx.Err());
    return FetchedBranch{*branch, false};
  }
  // Only a plain "not found" leads to the network. Another read error, such as a damaged entry, is
  // returned as it is, since fetching would hide it.
  if (!base::Is(branch.error(), zub::ErrBranchNotFound) || opts.SkipNetworkOps) {
    return std::unexpected(base::Wrap(branch.error(), "cannot get the branch"));
  }
  report.logger.Infof("branch {} not found locally, fetching...", id);
  const zubapi::FetchOpts fetch_opts{.NetworkHangTimeout = kNetworkHangTimeout,
                                     .OnProgress = ProgressCallback(report.on_progress, kEntityBranch, report.status),
                                     .BranchID = id,
                                     .Depth = opts.FetchDepth};
  base::Result<store::storeapi::RepositoryPtr> fetching = FetchingRepo(ctx, net, project, through_net);
  // A failure to open the repository and a failed fetch are treated alike below.
  base::Error err = fetching ? zubapi.Fetch(ctx, net, project->ID(), *fetching, fetch_opts) : fetching.error();
  if (err) {
    // The result tests as ErrBranchNotFound whatever went wrong in the fetch; the real cause
    // survives only in the message text.
    return std::unexpected(base::Wrapf(zub::ErrBranchNotFound, "cannot fetch the remote branch: {}", err.Message()));
  }
  branch = project->GetBranchWithContext(ctx, id);
  if (!branch) return std::unexpected(base::Wrap(branch.error(), "cannot get the branch we just fetched"));
  RETURN_IF_ERROR(ctx.Err());
  return FetchedBranch{*branch, true};
}

// Moves the repository of a project that has no master into the store's tmp
// folder under a name of its own, so that its unpushed branches and drafts
// survive the fresh clone that takes its place.
base::Error MoveMasterlessAside(foundation::logger::Manager& logger, const zub::Store& store,
                                std::string_view project_id) {
  ASSIGN_OR_RETURN(const std::string repo_dir, store.RepoDir(project_id));
  std::error_code ec;
  // The error code is not looked at here: if the folder could not be made, mkdtemp fails next and
  // reports it.
  fs::create_directories(store.TmpPath(), ec);
  // mkdtemp replaces the six X in place, so the string must be writable. For project "p1" the
  // repository ends up at a path such as <tmp>/masterless-p1-Ab12Cd/p1, and a second move of the
  // same project gets another folder.
  std::string aside = (fs::path(store.TmpPath()) / ("masterless-" + std::string(project_id) + "-XXXXXX")).string();
  if (!mkdtemp(aside.data())) return base::ErrnoError("mkdtemp " + aside, errno);
  const std::string target = (fs::path(aside) / project_id).string();
  // A rename moves the whole folder in one step, so the project is either still in its place or
  // entirely aside. It fails when the two paths lie on different file systems.
  if (::rename(repo_dir.c_str(), target.c_str()) != 0) {
    // The error is built before the clean-up, which could change errno. The remove deletes just
    // the empty folder made above.
    base::Error err = base::ErrnoError("rename " + repo_dir + " " + target, errno);
    fs::remove(aside, ec);
    return err;
  }
  logger.Infof("moved masterless project {} aside to {}", project_id, target);
  return {};
}

// The lambda takes unsigned char because toupper is undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
std::string ToUpper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

}  // namespace

bool IsHeadWord(std::string_view sha) {
  // "latest" becomes "LATEST" and matches, while "WorkingCopySHA" in any spelling does not.
  const std::string upper = ToUpper(sha);
  return upper == kSHALatest || upper == kSHAHead;
}

// Works in a fixed order: check the options, fill in services, normalise the commit word, obtain
// the project, settle the branch id and SHA, load the branch chain and the commit, report what is
// new, and build the descriptor. There are two ways to the project: the commit-only one, which may
// start from an empty repository, and the full one, which requires master unless an exact SHA was
// given.
std::pair<std::shared_ptr<Descriptor>, base::Error> ResolveRootDescriptor(const base::Context& ctx,
                                                                          const std::shared_ptr<zub::Store>& store,
                                                                          std::string_view project_id,
                                                                          ResolveDescriptorServices services,
                                                                          ResolveDescriptorOpts opts) {
  auto [span, span_ctx] = StartSpan(ctx, "desktop-api.apiutil.ResolveRootDescriptor");
  FinishOnExit finish(span);
  span->SetTag("project-id", std::string(project_id));
  if (!opts.BranchID.empty()) span->SetTag("branch-id", opts.BranchID);
  if (!opts.SHA.empty()) span->SetTag("sha", opts.SHA);
  // Each failure goes out with a null descriptor; only a finished resolution returns one.
  const auto fail = [](base::Error err) { return std::pair<std::shared_ptr<Descriptor>, base::Error>{nullptr, err}; };

  // A metadata request must name a branch other than master and carry no SHA or working-tree mode.
  // These checks come first, before anything is opened or fetched.
  if (opts.MetaOnly) {
    if (opts.WorkingTreeMode) return fail(ErrWorkingTreeModeOnMeta);
    if (!opts.SHA.empty()) return fail(ErrSHAOnMeta);
    if (opts.BranchID.empty()) return fail(ErrBranchRequiredForMeta);
    if (opts.BranchID == zub::kMasterBranchID) return fail(ErrMasterMetaGuard);
  }

  if (!services.Logger) {
    services.Logger = foundation::logger::Default();
    services.Logger->Info("No logger provided to ResolveRootDescriptor, switching to default");
  }
  // The tagged logger replaces the caller's in `services`, which later moves into the descriptor,
  // so messages from LockForWrite carry this tag too.
  services.Logger = services.Logger->NewTaggedLogger("[ResolveRootDescriptor]");
  foundation::logger::Manager& log = *services.Logger;
  if (!services.ZubAPI) {
    services.ZubAPI = zubapi::NewService(log.NewTaggedLogger("[zubapi]"));
    log.Info("No zubapi service provided, switching to default");
  }
  zubapi::Service& zubapi = *services.ZubAPI;

  // Must come before the next test: "latest" turned into "HEAD" here is then recognised as a word
  // that needs a branch, not as an exact commit.
  if (IsHeadWord(opts.SHA)) opts.SHA = kSHAHead;
  // The short way needs an exact SHA and leave to use the network. With OnlyRequireCommitSHA and
  // "HEAD", or with SkipNetworkOps, the full way below is taken instead.
  const bool commit_only = opts.OnlyRequireCommitSHA && !opts.SHA.empty() && opts.SHA != kWorkingCopySHA &&
                           opts.SHA != kSHAHead && !opts.SkipNetworkOps;

  const std::shared_ptr<zub::Store> net = NetworkStore(store);
  const bool network_copy = net != store;
  // With a libgit2 store a depth asked for by the caller is dropped: a FetchDepth of 50 reaches
  // FetchBranch as 0.
  if (network_copy && !commit_only) opts.FetchDepth = 0;

  // The id is checked before it is used to look up, move or create a project.
  if (!IsProjectIDValid(project_id)) return fail(ErrProjectIDRequired);

  ProgressReport report{.logger = log, .on_progress = opts.OnProgress};
  const bool single_item = opts.MetaOnly || opts.BranchID.empty() || opts.BranchID == zub::kMasterBranchID;
  // A first figure for transfers that run before the branch chain is known; the exact total
  // replaces it further down.
  report.status->totalItems = single_item ? 1 : 2;

  // The project is read through the store's own backend, and opened through
  // the network store only for a clone or fetch: opening it twice, once
  // through each engine, cost a command that only reads as much as its answer.
  std::shared_ptr<zub::Project> project;
  // True once `project` was opened through the network copy. FetchingRepo then uses its repository
  // directly, and the end of this function must open everything again through the caller's store.
  bool through_net = false;
  // From here on either `project` or this error is set. The steps below keep the two in step,
  // since the clone is decided by the error alone.
  base::Error project_err;
  if (auto found = store->GetProjectWithContext(span_ctx, project_id)) {
    project = *found;
  } else {
    project_err = found.error();
  }

  std::shared_ptr<zub::Commit> commit;
  if (commit_only) {
    if (!IsSHAValid(opts.SHA)) return fail(ErrInvalidSHA);
    if (!project) {
      if (!base::Is(project_err, zub::ErrProjectNotFound)) return fail(base::Wrap(project_err, "could not get the project"));
      log.Info("project not yet synced; creating empty local repo...");
      auto made = net->InitNewProject(span_ctx, project_id);
      if (!made) return fail(base::Wrap(made.error(), "unable to init an empty project"));
      project = *made;
      through_net = network_copy;
    }
    auto found = project->GetCommit(opts.SHA);
    // Three outcomes: found, absent (fetched below), or a read error, which ends the resolution
    // because a fetch would not explain it.
    if (!found && !base::Is(found.error(), zub::ErrCommitNotFound)) {
      return fail(base::Wrap(found.error(), "cannot get the commit"));
    }
    if (!found) {
      report.status->currentItem += 1;
      log.Infof("fetching shallow commit {} from branch {}", opts.SHA, opts.BranchID);
      // Asks for the one commit at depth 1, so neither the branch's history nor its ancestors are
      // transferred.
      const zubapi::FetchOpts fetch_opts{
          .NetworkHangTimeout = kNetworkHangTimeout,
          .OnProgress = ProgressCallback(report.on_progress, kEntityCommit, report.status),
          .BranchID = opts.BranchID,
          .Depth = 1,
          .SHAs = {opts.SHA},
          .NoRefs = true};
      base::Result<store::storeapi::RepositoryPtr> fetching = FetchingRepo(span_ctx, net, project, through_net);
      base::Error err = fetching ? zubapi.Fetch(span_ctx, net, project_id, *fetching, fetch_opts) : fetching.error();
      if (err) return fail(base::Wrap(err, "cannot get the shallow commit"));
      found = project->GetCommit(opts.SHA);
      if (!found) return fail(base::Wrap(found.error(), "cannot get the commit, even after fetch"));
    }
    commit = *found;
  } else {
    // Only requests that depend on a branch head check for master. A project without master still
    // serves an exact SHA.
    if (project && (opts.SHA.empty() || opts.SHA == kSHAHead || opts.SHA == kWorkingCopySHA)) {
      auto master = project->GetBranchWithContext(span_ctx, zub::kMasterBranchID);
      if (!master && base::Is(master.error(), zub::ErrBranchNotFound)) {
        // Offline there is nothing to replace the project with, so it stays where it is.
        if (opts.SkipNetworkOps) return fail(ErrNoMasterBranch);
        log.Infof("removing masterless project: {}", project_id);
        // Lets go of the opened project before its folder is moved.
        project.reset();
        if (base::Error err = MoveMasterlessAside(log, *net, project_id)) {
          log.Errorf("error removing masterless project; error: {}", err.Message());
          return fail(base::Wrap(err, "unable to remove masterless project prior to resolving root descriptor"));
        }
        // Sends the flow into the clone below, as if the project had never been there. The old
        // repository must already be out of the way by then.
        project_err = zub::ErrProjectNotFound;
      } else if (!master) {
        project.reset();
        // An unreadable master is not taken for a missing one: the folder is not moved, and the
        // error goes to the check below.
        project_err = master.error();
      }
    }
    if (project_err) {
      if (opts.SkipNetworkOps || !base::Is(project_err, zub::ErrProjectNotFound)) {
        return fail(base::Wrap(project_err, "could not get the project"));
      }
      log.Info("project not found locally, cloning...");
      report.cloned = true;
      report.status->currentItem += 1;
      const zubapi::CloneOpts clone_opts{.Timeout = kNetworkHangTimeout,
                                         .OnProgress =
                                             ProgressCallback(report.on_progress, kEntityProject, report.status),
                                         .BranchID = std::string(zub::kMasterBranchID),
                                         .Depth = 0};
      if (auto cloned = zubapi.Clone(span_ctx, net, project_id, clone_opts); !cloned) {
        return fail(
            base::Wrapf(zub::ErrProjectNotFound, "could not clone the project: {}", cloned.error().Message()));
      }
      // Opened through the network store, so later fetches of branches can use this repository
      // without another opening.
      auto again = net->GetProjectWithContext(span_ctx, project_id);
      if (!again) return fail(base::Wrap(again.error(), "could not get the project after cloning it"));
      project = *again;
      through_net = network_copy;
      // The clone is reported as one project with its master branch, even when no other branch has
      // to be fetched.
      report.projects.push_back(jsonv1::Project{.ID = std::string(project_id),
                                                .CurrentBranch = std::string(zub::kMasterBranchID)});
      auto master = project->GetBranchWithContext(span_ctx, zub::kMasterBranchID);
      if (!master) return fail(base::Wrap(master.error(), "could not get the master branch after fresh clone"));
      report.branches.push_back(*master);
    }
  }

  // Turns a working-copy request into a branch and "HEAD". With no branch given and "b1" checked
  // out, the branch becomes "b1"; the same happens when master was named. Another named branch is
  // kept, and the difference is only logged.
  if (opts.WorkingTreeMode) {
    if (opts.SHA == kWorkingCopySHA) {
      base::Result<std::string> current = project->CurrentBranchID();
      if (!current) return fail(base::Wrap(current.error(), "cannot get the current branch"));
      if (!opts.BranchID.empty() && opts.BranchID != *current) {
        log.Infof("working tree for branch '{}' specified, but current branch is '{}'", opts.BranchID, *current);
      }
      if (opts.BranchID.empty() || opts.BranchID == zub::kMasterBranchID) opts.BranchID = *current;
    }
    if (opts.BranchID.empty()) opts.BranchID = zub::kMasterBranchID;
    if (opts.SHA.empty() || opts.SHA == kWorkingCopySHA) opts.SHA = kSHAHead;
  }

  if (!opts.SkipNetworkOps) {
    // Counts the clone, the branch with its ancestors, and an exact commit. For b3 on b2 on b1 on
    // master there are 3 hops, so the branches give 1 + (3 - 1) = 3 items, one for each
    // FetchBranch call; a clone makes it 4. When the hops cannot be counted, the ancestors are
    // left out of the total.
    int64_t total = report.cloned ? 1 : 0;
    if (!opts.BranchID.empty() && opts.BranchID != zub::kMasterBranchID) {
      total += 1;
      // A branch from master has one hop; its own item is counted above.
      if (base::Result<int> hops = zub::TotalAncestorsForBranch(project, opts.BranchID)) {
        total += *hops - 1;
      } else {
        log.Errorf("couldn't get the total of ancestor for {}: {}", opts.BranchID, hops.error().Message());
      }
    }
    if (!opts.SHA.empty() && opts.SHA != kSHAHead) total += 1;
    report.status->totalItems = total;
  }

  // The checked-out branch replaces whatever branch id was given or derived before.
  if (opts.CurrentBranch) {
    base::Result<std::string> current = project->CurrentBranchID();
    if (!current) {
      log.Errorf("error getting project current branch: {}", current.error().Message());
      return fail(base::Wrap(current.error(), "error getting project current branch"));
    }
    opts.BranchID = *current;
  }

  std::shared_ptr<zub::Branch> branch;
  if (!opts.BranchID.empty()) {
    if (!IsBranchIDValid(opts.BranchID)) return fail(ErrInvalidBranchID);
    // Neither way needs the branch itself, so it is read locally and never fetched. If it cannot
    // be read, `branch` stays null and the metadata is looked up by id further down.
    if (opts.MetaOnly || commit_only) {
      auto local = project->GetBranchWithContext(span_ctx, opts.BranchID);
      if (local) {
        branch = *local;
      } else if (!base::Is(local.error(), zub::ErrBranchNotFound)) {
        log.Errorf("couldn't fetch local branch {}. Skipping it as we only require its meta.", opts.BranchID);
      }
    } else {
      auto fetched = FetchBranch(span_ctx, net, project, through_net, report, zubapi, opts, opts.BranchID);
      if (!fetched) return fail(base::Wrapf(fetched.error(), "could not fetch branch {}", opts.BranchID));
      branch = fetched->branch;
      if (fetched->fetched) report.branches.push_back(branch);
      // Up the parents to master; a chain without master or one that loops
      // ends where it does.
      std::set<std::string, std::less<>> met = {opts.BranchID};
      // For b3 on b2 on b1 on master this fetches b2 and b1 and stops at b1, whose parent is
      // master. If b1 named b3 as its parent, the insert into `met` would fail and end the loop.
      for (std::shared_ptr<zub::Branch> current = branch; current->ID != zub::kMasterBranchID;) {
        const std::string parent = current->ParentID();
        if (parent.empty() || parent == zub::kMasterBranchID || !met.insert(parent).second) break;
        auto fetched_parent = FetchBranch(span_ctx, net, project, through_net, report, zubapi, opts, parent);
        if (!fetched_parent) return fail(base::Wrapf(fetched_parent.error(), "could not fetch branch parent {}", parent));
        if (fetched_parent->fetched) report.branches.push_back(fetched_parent->branch);
        current = fetched_parent->branch;
      }
    }
  }

  // Remembers that the SHA came from the branch head, because after the replacement below opts.SHA
  // looks like any exact commit.
  bool commit_follows_head = false;
  if (!commit_only && !opts.SHA.empty()) {
    if (opts.SHA == kSHAHead) {
      if (!branch) return fail(base::Error::New("cannot get the HEAD sha without a branch"));
      // The head word gives way to the real SHA, so the options kept in the descriptor name the
      // commit in use.
      opts.SHA = branch->HeadSHA();
      commit_follows_head = true;
    }
    if (!IsSHAValid(opts.SHA)) return fail(ErrInvalidSHA);
    auto found = project->GetCommit(opts.SHA);
    if (!found) return fail(base::Wrap(found.error(), "cannot get the commit"));
    commit = *found;
  }

  // Called only when something new arrived. A failure to build the views costs the report, not the
  // resolution.
  if (!opts.SkipNetworkOps && opts.OnEntity && (!report.branches.empty() || !report.projects.empty())) {
    base::Result<std::vector<jsonv1::Branch>> views = jsonv1::NewBranches(report.branches);
    if (!views) {
      log.Errorf("could not serialize the branches, skipping entity reporting: {}", views.error().Message());
    } else {
      opts.OnEntity(report.projects, *views);
    }
  }

  // The objects so far belong to the network copy's engine, so project, branch and commit are each
  // loaded again through the caller's store. The background context lets this finish after a
  // cancellation, which the final return still reports.
  if (through_net) {
    auto reopened = store->GetProjectWithContext(base::Context::Background(), project_id);
    if (!reopened) return fail(base::Wrap(reopened.error(), "could not fetch the project even though it's there"));
    project = *reopened;
    if (branch) {
      auto again = project->GetBranchWithContext(base::Context::Background(), branch->ID);
      if (!again) return fail(base::Wrap(again.error(), "could not fetch the branch even though it's there"));
      branch = *again;
    }
    if (commit) {
      auto again = project->GetCommit(commit->SHA());
      if (!again) return fail(base::Wrap(again.error(), "could not fetch the commit even though it's there"));
      commit = *again;
    }
  }

  std::shared_ptr<zub::BranchMeta> meta;
  // A loaded branch brings its own metadata. Otherwise it is read by id, which is what serves
  // metadata-only requests for a branch that is not present locally.
  if (branch) {
    meta = branch->Meta;
  } else if (!opts.BranchID.empty()) {
    auto read = zub::NewBranchMeta(opts.BranchID, project);
    if (!read) return fail(base::Wrap(read.error(), "could not get branch meta"));
    meta = *read;
  }

  auto descriptor = std::make_shared<Descriptor>();
  Descriptor& d = *descriptor;
  d.store_ = store;
  d.project_ = std::move(project);
  d.branch_ = std::move(branch);
  d.commit_ = std::move(commit);
  d.commit_follows_head_ = commit_follows_head;
  d.meta_ = std::move(meta);
  // Moved only now, with the branch id and SHA settled above; LockForWrite relies on both.
  d.opts_ = std::move(opts);
  d.services_ = std::move(services);
  // The context's error does not discard the descriptor, so a caller must test the error even when
  // the pointer is set.
  return {descriptor, span_ctx.Err()};
}

std::string GetSHAFromError(const base::Error& err) {
  // Follows the causes down to the innermost error, since wrapping adds text around the message
  // that names the object.
  base::Error inner = err;
  while (inner.Cause()) inner = inner.Cause();
  const std::string& text = inner.Message();
  const RE2& re = MissingObjectPattern();
  // One slot more than there are groups, for the whole match: one group here gives two slots, and
  // the SHA is read from slot 1.
  std::vector<re2::StringPiece> groups(re.NumberOfCapturingGroups() + 1);
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) return "";
  const re2::StringPiece& found = groups[MissingObjectSHAIndex()];
  const std::string sha(found.data(), found.size());
  // The text comes from outside: only an object id is taken for one.
  return sha != kSHAHead && IsSHAValid(sha) ? sha : "";
}

// An empty result means the fetch went through and the failed step is worth repeating. If the
// error names no object, it comes back wrapped and nothing is fetched.
base::Error Descriptor::CheckErrorAndDeepen(const base::Context& ctx, const base::Error& err) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.apiutil.CheckErrorAndDeepen");
  FinishOnExit finish(span);
  const std::string sha = GetSHAFromError(err);
  if (sha.empty()) return base::Wrap(err, "could not get sha from error");
  if (base::Error deepened = Deepen(span_ctx, sha)) return base::Wrap(deepened, "could not deepen sha");
  return {};
}

base::Error Descriptor::Deepen(const base::Context& ctx, std::string_view sha) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.apiutil.Deepen");
  FinishOnExit finish(span);
  if (!services_.ZubAPI || !store_ || !project_) return {};
  span->SetTag("sha", std::string(sha));
  const std::shared_ptr<zub::Store> net = NetworkStore(store_);
  // Opened afresh through the network store, because the descriptor's own project may sit on a
  // backend that cannot fetch.
  ASSIGN_OR_RETURN(std::shared_ptr<zub::Project> project, net->GetProjectWithContext(span_ctx, project_->ID()));
  // The fetch asks for the commit GetShallowParent returns for `sha`, not for `sha` itself; if
  // that lookup fails, nothing is transferred.
  ASSIGN_OR_RETURN(std::string parent, project->Repo()->GetShallowParent(sha));
  auto status = std::make_shared<FetchStatus>();
  status->totalItems = 1;
  const zubapi::FetchOpts fetch_opts{.NetworkHangTimeout = kNetworkHangTimeout,
                                     .OnProgress = ProgressCallback(opts_.OnProgress, kEntityCommit, status),
                                     .Depth = kFullDepth,
                                     .SHAs = {parent},
                                     .NoRefs = true};
  return services_.ZubAPI->Fetch(span_ctx, net, project->ID(), project->Repo(), fetch_opts);
}

// The order matters: lock, clear leftovers, finish a pending checkout, then read the target again.
// Reading before the lock could miss a commit made by the writer it waited for. On an error return
// the local lock is destroyed, which releases the project.
base::Result<zub::ProjectLock> Descriptor::LockForWrite(const base::Context& ctx) {
  // Without a project there is nothing to lock: the operation's own checks
  // refuse what it lacks.
  if (!store_ || !project_) return zub::ProjectLock{};
  ASSIGN_OR_RETURN(zub::ProjectLock lock, zub::LockProject(ctx, *store_, project_->ID()));
  // Done under the lock, so files of a writer still at work are not mistaken for leftovers.
  // Removal failures are collected and logged, and do not stop the operation.
  std::vector<base::Error> failed = zub::RemoveWriteLeftovers(project_->RepoDir());
  for (base::Error& err : zub::RemoveStaleGitLocks(project_->RepoDir())) failed.push_back(std::move(err));
  for (const base::Error& err : failed) {
    if (services_.Logger) services_.Logger->Errorf("could not remove a leftover of a killed write: {}", err.Message());
  }
  // A killed command's commit whose checkout it did not finish: staging on
  // the index it left would drop what the commit holds.
  RETURN_IF_ERROR(zub::FinishPendingCheckout(ctx, *project_));
  // The head as loaded is kept for comparison, to tell whether another writer moved the branch in
  // the meantime.
  if (branch_) {
    const std::string loaded = branch_->HeadSHA();
    auto fresh = project_->GetBranchWithContext(ctx, branch_->ID);
    // A branch that cannot be read again (its files descriptor gone, say) is
    // taken as it was loaded; the operation's own steps meet what is missing.
    if (!fresh) {
      // Subclasses are told here too, since the repository may have changed even though the branch
      // was not read again.
      Reloaded();
      return lock;
    }
    // If the branch was loaded at commit A and another writer has since added B, a commit asked
    // for as the head moves to B, and so does the SHA in the options. A commit asked for by its
    // SHA stays at A.
    if (commit_ && commit_follows_head_ && (*fresh)->HeadSHA() != loaded) {
      auto head = project_->GetCommit((*fresh)->HeadSHA());
      if (!head) return std::unexpected(base::Wrap(head.error(), "could not read the branch head again"));
      commit_ = *head;
      opts_.SHA = commit_->SHA();
    }
    branch_ = *fresh;
    // Branch and metadata are replaced together, so that they describe the same state.
    meta_ = branch_->Meta;
  } else if (meta_ && !opts_.BranchID.empty()) {
    // A descriptor with metadata but no branch has only this to refresh. Here a failed read is
    // returned, unlike the failed branch read above.
    auto fresh = zub::NewBranchMeta(opts_.BranchID, project_);
    if (!fresh) return std::unexpected(base::Wrap(fresh.error(), "could not read the branch meta again"));
    meta_ = *fresh;
  }
  // Comes after all fields are replaced, so an override sees the new target.
  Reloaded();
  return lock;
}

}  // namespace desktopapi::apiutil
