// The service's implementation, shared by its source files.
#pragma once

#include <memory>

#include "foundation/logger/logger.h"
#include "store/storeapi/storeapi.h"
#include "zub/project_lock.h"
#include "zubapi/service.h"

namespace zubapi::internal {

class ServiceImpl final : public Service {
 public:
  explicit ServiceImpl(std::shared_ptr<foundation::logger::Manager> logger) : Logger(std::move(logger)) {}

  base::Result<Changeset> BranchChangeset(const base::Context& ctx, const BranchPtr& branch) override;
  base::Result<ChangesetResponsePtr> BranchChangesetResponse(const base::Context& ctx, const BranchPtr& branch,
                                                             const ChangesetOpts& opts) override;
  base::Result<bool> Clone(const base::Context& ctx, const StorePtr& store, std::string_view project_id,
                           const CloneOpts& opts) override;
  base::Result<Changeset> CommitChangeset(const base::Context& ctx, const CommitPtr& commit) override;
  base::Result<ChangesetResponsePtr> CommitChangesetResponse(const base::Context& ctx, const CommitPtr& commit,
                                                             const ChangesetOpts& opts) override;
  base::Result<CommitPtr> CommitPaths(const base::Context& ctx, const BranchPtr& branch,
                                      const std::vector<std::string>& paths,
                                      const std::vector<CreateCommitOpts>& opts) override;
  base::Result<CommitPtr> CreateCommit(const base::Context& ctx, const BranchPtr& branch,
                                       const store::storeapi::TreePtr& tree,
                                       const std::vector<CreateCommitOpts>& opts) override;
  base::Error Fetch(const base::Context& ctx, const StorePtr& store, std::string_view project_id,
                    const store::storeapi::RepositoryPtr& repo, const FetchOpts& opts) override;
  base::Result<CommitPtr> FinalizeAndCheckoutCommit(const base::Context& ctx, const BranchPtr& branch,
                                                    const CommitPtr& commit, const zub::CommitMeta* meta) override;
  base::Result<CommitPtr> FinalizeCommit(const base::Context& ctx, const BranchPtr& branch, const CommitPtr& commit,
                                         const zub::CommitMeta* meta) override;
  base::Error ListCommitsInto(const base::Context& ctx, const BranchPtr& branch, const ListCommitsOpts* opts,
                              const CommitVisitor& visit) override;
  base::Result<CommitPtr> Merge(const base::Context& ctx, const BranchPtr& branch, std::string_view message) override;
  base::Result<bool> ProjectHasChanges(const base::Context& ctx, const ProjectPtr& project,
                                       std::string_view file_id) override;
  std::pair<PushSuccessResponse, PushFailureResponse> Push(const base::Context& ctx, const StorePtr& store,
                                                           const ProjectPtr& project, const PushOpts* opts) override;
  base::Error StagePaths(const base::Context& ctx, const ProjectPtr& project,
                         const std::vector<std::string>& paths) override;
  base::Result<Changeset> WorkingTreeChangeset(const base::Context& ctx, const ProjectPtr& project) override;
  base::Result<ChangesetResponsePtr> WorkingTreeChangesetResponse(const base::Context& ctx, const ProjectPtr& project,
                                                                  const ChangesetOpts& opts) override;

  // The difference between the branch's head and its draft, or else the
  // working tree, limited as `opts` says (may be null).
  base::Result<store::storeapi::DiffPtr> DiffBranchToWorkingTree(const base::Context& ctx, const BranchPtr& branch,
                                                                 const store::storeapi::DiffOpts* opts);

  // Stages in `index`, without writing it, what differs between the current
  // branch's head and the working tree at the paths ("*" or the project's
  // own folder for all); the paths staged (added, changed or removed files).
  base::Result<std::vector<std::string>> StageInIndex(const base::Context& ctx, const ProjectPtr& project,
                                                      const std::vector<std::string>& paths,
                                                      store::storeapi::Index& index);

  std::shared_ptr<foundation::logger::Manager> Logger;
};

// Options of a difference with the working tree that stops when `ctx` ends.
// When no writer holds the project's lock, `lock` holds it shared for as long
// as the options are used, and the difference may refresh the index's stat
// data (readers beside it only read the index, which is replaced whole).
struct WorkingTreeDiff {
  WorkingTreeDiff(const base::Context& ctx, const ProjectPtr& project);
  store::storeapi::DiffOpts opts;
  zub::ProjectLock lock;
};

}  // namespace zubapi::internal
