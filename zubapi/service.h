// The version-store service: the one object through which the operations do
// version-control work on a project. It holds only its logger; every
// operation works on the store, project or branch it is given, so copies are
// interchangeable. A commit reaches a branch in two steps: CreateCommit (or
// CommitPaths) writes the content commit and moves nothing, FinalizeCommit
// writes a second commit with the same parents whose tree adds commit.json,
// and moves the branch to it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/logger/logger.h"
#include "store/storeapi/storeapi.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/meta.h"
#include "zub/objhistory/cache.h"
#include "zub/project.h"
#include "zub/store.h"
#include "zubapi/changeset.h"
#include "zubapi/guards.h"

namespace zub::json::jsonv2 {
struct ChangesetResponse;
}

namespace zubapi {

struct CreateCommitOpts {
  std::string Message{};
  // Move "refs/heads/<branch id>" to the new commit.
  bool UpdateHead = false;
  // Empty: one parent, the branch's head.
  std::vector<std::string> ParentSHAs{};
};

struct CloneOpts {
  std::chrono::nanoseconds Timeout{0};
  store::storeapi::FetchProgressCallback OnProgress{};
  std::string BranchID{};  // empty: all
  int Depth = 0;         // 0: full history
};

struct FetchOpts {
  std::chrono::nanoseconds NetworkHangTimeout{0};
  store::storeapi::FetchProgressCallback OnProgress{};
  std::string BranchID{};
  int Depth = 0;
  std::vector<std::string> SHAs{};
  std::string RepoPath{};  // empty: the project's repository folder
  bool LocalOnly = false;
  bool NoRefs = false;
};

struct PushOpts {
  store::storeapi::PushProgressCallback OnProgress{};
  std::vector<std::string> BranchIDs{};
};

using PushSuccessResponse = std::vector<std::string>;
struct PushBranchErrorResponse {
  std::string BranchID;
  base::Error Error;
};
using PushFailureResponse = std::map<std::string, PushBranchErrorResponse>;

// With FileID and ObjectID: the commits that changed that object; otherwise
// the branch's own commits. Forty zeros count as an empty SHA.
struct ListCommitsOpts {
  std::string FileID{};
  std::string ObjectID{};
  std::string StartSHA{};                    // newest commit listed; empty: the branch head
  std::string EndSHA{};                      // oldest commit listed (branch history); empty: where the branch started
  int64_t Limit = 0;                         // 0: no limit
  zub::objhistory::CachePtr HistoryCache{};  // may be null
  // A missing commit ends the list instead of failing the call.
  bool TreatNotFoundAsEnd = false;
};

using ChangesetResponsePtr = std::shared_ptr<zub::json::jsonv2::ChangesetResponse>;
using BranchPtr = std::shared_ptr<zub::Branch>;
using CommitPtr = std::shared_ptr<zub::Commit>;
using ProjectPtr = std::shared_ptr<zub::Project>;
using StorePtr = std::shared_ptr<zub::Store>;
// Receives listed commits one at a time; a failure it returns ends the
// listing with that failure.
using CommitVisitor = std::function<base::Error(const CommitPtr&)>;

// Callers may hold another implementation. Every operation takes a
// cancellable context first.
class Service : public ProjectStatusService {
 public:
  virtual ~Service() = default;

  virtual base::Result<Changeset> BranchChangeset(const base::Context& ctx, const BranchPtr& branch) = 0;
  virtual base::Result<ChangesetResponsePtr> BranchChangesetResponse(const base::Context& ctx, const BranchPtr& branch,
                                                                     const ChangesetOpts& opts) = 0;
  virtual base::Result<bool> Clone(const base::Context& ctx, const StorePtr& store, std::string_view project_id,
                                   const CloneOpts& opts) = 0;
  virtual base::Result<Changeset> CommitChangeset(const base::Context& ctx, const CommitPtr& commit) = 0;
  virtual base::Result<ChangesetResponsePtr> CommitChangesetResponse(const base::Context& ctx, const CommitPtr& commit,
                                                                     const ChangesetOpts& opts) = 0;
  // The content commit of the paths (from the branch draft when the branch
  // has one, else from the working tree through the index, whose file only
  // the checkout of the finished commit writes); unfinalised.
  virtual base::Result<CommitPtr> CommitPaths(const base::Context& ctx, const BranchPtr& branch,
                                              const std::vector<std::string>& paths,
                                              const std::vector<CreateCommitOpts>& opts = {}) = 0;
  virtual base::Result<CommitPtr> CreateCommit(const base::Context& ctx, const BranchPtr& branch,
                                               const store::storeapi::TreePtr& tree,
                                               const std::vector<CreateCommitOpts>& opts = {}) = 0;
  virtual base::Error Fetch(const base::Context& ctx, const StorePtr& store, std::string_view project_id,
                            const store::storeapi::RepositoryPtr& repo, const FetchOpts& opts) = 0;
  virtual base::Result<CommitPtr> FinalizeAndCheckoutCommit(const base::Context& ctx, const BranchPtr& branch,
                                                            const CommitPtr& commit, const zub::CommitMeta* meta) = 0;
  virtual base::Result<CommitPtr> FinalizeCommit(const base::Context& ctx, const BranchPtr& branch,
                                                 const CommitPtr& commit, const zub::CommitMeta* meta) = 0;
  // The commits that `opts` (may be null) asks for, newest first, each handed
  // to `visit` as the walk reaches it, so that a long listing is never held
  // whole. On a failure the commits already visited were not the whole list.
  [[nodiscard]] virtual base::Error ListCommitsInto(const base::Context& ctx, const BranchPtr& branch,
                                                    const ListCommitsOpts* opts, const CommitVisitor& visit) = 0;
  // The same commits gathered in a list.
  base::Result<std::vector<CommitPtr>> ListCommits(const base::Context& ctx, const BranchPtr& branch,
                                                   const ListCommitsOpts* opts);
  virtual base::Result<CommitPtr> Merge(const base::Context& ctx, const BranchPtr& branch,
                                        std::string_view message) = 0;
  base::Result<bool> ProjectHasChanges(const base::Context& ctx, const ProjectPtr& project,
                                       std::string_view file_id) override = 0;
  virtual std::pair<PushSuccessResponse, PushFailureResponse> Push(const base::Context& ctx, const StorePtr& store,
                                                                   const ProjectPtr& project,
                                                                   const PushOpts* opts) = 0;
  virtual base::Error StagePaths(const base::Context& ctx, const ProjectPtr& project,
                                 const std::vector<std::string>& paths) = 0;
  virtual base::Result<Changeset> WorkingTreeChangeset(const base::Context& ctx, const ProjectPtr& project) = 0;
  virtual base::Result<ChangesetResponsePtr> WorkingTreeChangesetResponse(const base::Context& ctx,
                                                                          const ProjectPtr& project,
                                                                          const ChangesetOpts& opts) = 0;
};

// A service logging through the default manager, tagged "[zubapi]".
std::shared_ptr<Service> NewService();
// A service logging through `logger` as it is.
std::shared_ptr<Service> NewService(std::shared_ptr<foundation::logger::Manager> logger);

}  // namespace zubapi
