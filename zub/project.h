// One project: its repository through the configured backend and, beside it,
// a libgit2 handle of the same folder for what the backend interface lacks.
// Shared by pointer and used by one task at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"
#include "store/storeapi/storeapi.h"

struct git_repository;

namespace zub {

class Store;
class Commit;
class Branch;

// A walk along first parents only, sorted topologically and by time.
inline constexpr store::storeapi::WalkOpts kFirstParentWalk{
    true, store::storeapi::WalkSortTopological | store::storeapi::WalkSortTime};

class Project : public std::enable_shared_from_this<Project> {
 public:
  Project(std::shared_ptr<zub::Store> store, std::string id, store::storeapi::RepositoryPtr repo,
          store::storeapi::RepositoryPtr git_holder)
      : store_(std::move(store)), id_(std::move(id)), repo_(std::move(repo)), git_holder_(std::move(git_holder)) {}

  const std::shared_ptr<zub::Store>& Store() const { return store_; }
  const std::string& ID() const { return id_; }
  const store::storeapi::RepositoryPtr& Repo() const { return repo_; }
  // The libgit2 handle, valid while the project is held; opened on first use
  // when the backend is not libgit2's.
  base::Result<git_repository*> GitRepo();
  std::string RepoDir() const;
  std::string TmpDir() const;

  // A commit of `files` (root entry → bytes) on top of what `ref_name` names
  // (an empty tree and no parent when it names nothing), moving the reference.
  base::Result<store::storeapi::CommitPtr> WriteCommit(std::string_view ref_name,
                                                       const std::map<std::string, std::string>& files,
                                                       std::string_view message);

  // The store repository's walk from `sha`.
  [[nodiscard]] base::Error Walk(std::string_view sha, const store::storeapi::WalkOpts* opts,
                                 const store::storeapi::CommitFunc& fn);
  // Walk's first-parent walk from `sha`, taking each commit whose facts an
  // earlier walk kept (CommitObjectFacts) from them instead of its object;
  // `sha` itself and each commit below one not kept are read, and their
  // facts kept until SaveCommitFacts.
  [[nodiscard]] base::Error WalkFirstParentsKept(std::string_view sha, const store::storeapi::CommitFunc& fn);
  // The commit without parents that ends the first-parent line from `head`,
  // when the last first-parent walk that reached such a commit started at
  // `head`; null otherwise.
  store::storeapi::CommitPtr KnownFirstCommit(std::string_view head) const;

  // ErrCommitNotFound for a missing or malformed SHA.
  base::Result<std::shared_ptr<zub::Commit>> GetCommit(std::string_view sha);
  base::Result<std::shared_ptr<zub::Commit>> GetCommitWithContext(const base::Context& ctx, std::string_view sha);

  // ErrBranchNotFound for a missing branch.
  base::Result<std::shared_ptr<zub::Branch>> GetBranch(std::string_view id);
  base::Result<std::shared_ptr<zub::Branch>> GetBranchWithContext(const base::Context& ctx, std::string_view id);
  // A new branch with a first metadata record, starting at `sha` (the
  // parent's head when empty), which must lie on the parent's first-parent
  // line. CreateBranch and CreateBranchFromSHA draw a new UUID as its id.
  base::Result<std::shared_ptr<zub::Branch>> CreateBranchWithID(zub::Branch& parent, std::string_view sha,
                                                                std::string_view id, std::string_view name,
                                                                std::string_view description);
  // A new branch "refs/heads/<id>" at `sha` whose metadata chain starts
  // with `values`.
  base::Result<std::shared_ptr<zub::Branch>> CreateBranchWithMeta(std::string_view sha, std::string_view id,
                                                                  const std::map<std::string, std::string, std::less<>>& values);
  base::Result<std::shared_ptr<zub::Branch>> CreateBranch(zub::Branch& parent, std::string_view name,
                                                          std::string_view description);
  base::Result<std::shared_ptr<zub::Branch>> CreateBranchFromSHA(zub::Branch& parent, std::string_view sha,
                                                                 std::string_view name, std::string_view description);

  // The short names of the local branches, in libgit2's order.
  base::Result<std::vector<std::string>> BranchIDs();
  // Visits each local branch; one without metadata is logged and listed as a
  // placeholder instead. A visitor's ErrStopWalk ends the walk with success.
  struct BranchList {
    std::vector<std::shared_ptr<zub::Branch>> branches;
    std::vector<std::shared_ptr<zub::Branch>> placeholders;
  };
  base::Result<std::vector<std::shared_ptr<zub::Branch>>> WalkLocalBranches(
      const base::Context& ctx, const std::function<base::Error(const std::shared_ptr<zub::Branch>&)>& visit);
  base::Result<BranchList> Branches(const base::Context& ctx);
  // Brings every branch and its metadata up to what the last fetch brought
  // (fast-forwards only). Updated lists the branches that changed, loaded
  // afresh; on a failure, those updated before it.
  struct PullResult {
    std::vector<std::shared_ptr<zub::Branch>> Updated;
    base::Error Err;
  };
  PullResult Pull(const base::Context& ctx);
  // Merges the fetched metadata chains of every branch but master.
  [[nodiscard]] base::Error MergeRemoteBranchMetadata(const base::Context& ctx);
  // The branch HEAD names; ErrBranchNotFound before its first commit.
  base::Result<std::string> CurrentBranchID();
  bool HasCurrentBranch();
  // Rebuilds the index from the branch head; the working files stay.
  [[nodiscard]] base::Error ResetIndex(std::string_view branch_id);
  // The merge base of two commits; an empty SHA with libgit2's failure when
  // there is none.
  base::Result<std::string> MergeBase(std::string_view a, std::string_view b);

  // The repository setting "flags.drafts": checkouts work through branch
  // drafts while it is true.
  bool IsBranchDraftsEnabled(const base::Context& ctx);
  // Fails when the configuration cannot be opened or the value not set.
  [[nodiscard]] base::Error EnableBranchDrafts(const base::Context& ctx);
  void DisableBranchDrafts(const base::Context& ctx);

  // Sends the error to crash reporting with the extras and the project id,
  // and waits up to 5 s for it to leave.
  void ReportToSentry(const base::Error& err, const base::json::Map& extras = {});

 private:
  std::shared_ptr<zub::Store> store_;
  std::string id_;
  store::storeapi::RepositoryPtr repo_;
  // A libgit2 backend repository of the same folder, owning the handle.
  store::storeapi::RepositoryPtr git_holder_;
  // Hands `c` of a first-parent walk from `head` to fn, keeping it when it
  // is the line's first commit.
  bool HandFirstParent(std::string_view head, const store::storeapi::CommitPtr& c,
                       const store::storeapi::CommitFunc& fn);

  // Kept by Walk: a listing walks a branch's line to its end and then asks
  // for the branch's first commit, which would walk it once more.
  std::string first_commit_head_;
  store::storeapi::CommitPtr first_commit_;
};

// The handle of an opened repository; ErrProjectNotFound when the project
// does not exist.
base::Result<std::shared_ptr<Project>> NewProject(const base::Context& ctx, const std::shared_ptr<Store>& store,
                                                  std::string_view id, store::storeapi::RepositoryPtr repo);

}  // namespace zub
