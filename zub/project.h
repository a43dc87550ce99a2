// One project: its repository through the configured backend and, beside it,
// a libgit2 handle of the same folder for what the backend interface lacks.
// Shared by pointer and used by one task at a time.
#pragma once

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

  // The store repository's walk from `sha`.
  [[nodiscard]] base::Error Walk(std::string_view sha, const store::storeapi::WalkOpts* opts,
                                 const store::storeapi::CommitFunc& fn);

  // ErrCommitNotFound for a missing or malformed SHA.
  base::Result<std::shared_ptr<zub::Commit>> GetCommit(std::string_view sha);
  base::Result<std::shared_ptr<zub::Commit>> GetCommitWithContext(const base::Context& ctx, std::string_view sha);

  // Branches stand on the branch model: ErrBranchNotFound for a missing one.
  base::Result<std::shared_ptr<zub::Branch>> GetBranch(std::string_view id);
  base::Result<std::shared_ptr<zub::Branch>> GetBranchWithContext(const base::Context& ctx, std::string_view id);
  // A new branch with a first metadata record, starting at `sha` (the
  // parent's head when empty), which must lie on the parent's first-parent
  // line.
  base::Result<std::shared_ptr<zub::Branch>> CreateBranchWithID(zub::Branch& parent, std::string_view sha,
                                                                std::string_view id, std::string_view name,
                                                                std::string_view description);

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
};

// The handle of an opened repository; ErrProjectNotFound when the project
// does not exist.
base::Result<std::shared_ptr<Project>> NewProject(const base::Context& ctx, const std::shared_ptr<Store>& store,
                                                  std::string_view id, store::storeapi::RepositoryPtr repo);

}  // namespace zub
