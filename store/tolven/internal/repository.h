// The records of the built-in-engine backend. A repository record holds the
// engine repository it works through; records made from it keep the engine
// repository they were made with, also after a repack has replaced the
// repository's own. Records are used by one task at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gitengine/plumbing/hash.h"
#include "store/storeapi/storeapi.h"
#include "store/tolven/tolven.h"

namespace gitengine {
class Repository;
}
namespace gitengine::utils::fs {
class Filesystem;
}
namespace gitengine::plumbing::object {
class Commit;
class Tree;
}  // namespace gitengine::plumbing::object

namespace store::tolven::internal {

using EngineRepo = std::shared_ptr<gitengine::Repository>;

// True when the cause is the engine's "object not found" or "reference not found".
bool IsMissing(const base::Error& err);

class Repository : public storeapi::Repository, public std::enable_shared_from_this<Repository> {
 public:
  Repository(std::string path, EngineRepo repo, Settings settings)
      : repo_path_(std::move(path)), git_repo_(std::move(repo)), settings_(std::move(settings)) {}

  const EngineRepo& Git() const { return git_repo_; }
  const Settings& settings() const { return settings_; }

  base::Error Checkout(std::string_view branch) override;
  base::Error CheckoutPaths(std::string_view branch, const std::vector<std::string>& paths) override;
  base::Error CheckoutTreeWithOpts(const storeapi::TreePtr& tree, const storeapi::CheckoutOpts* opts) override;
  base::Result<storeapi::ConfigPtr> Config() override;
  base::Result<storeapi::BranchPtr> CreateBranch(std::string_view name, const storeapi::CommitPtr& commit) override;
  base::Result<storeapi::CommitPtr> CreateCommit(std::string_view refName, const storeapi::CommitSignature& signature,
                                                 std::string_view message, const storeapi::TreePtr& tree,
                                                 const std::vector<std::string>& parentSHAs) override;
  base::Error CreateRef(std::string_view name, std::string_view sha, bool force) override;
  base::Result<storeapi::RemotePtr> CreateRemote(std::string_view name, std::string_view url) override;
  base::Result<storeapi::BranchPtr> CurrentBranch() override;
  base::Error DeleteBranch(std::string_view name) override;
  base::Error DeleteRef(std::string_view name) override;
  base::Result<storeapi::DiffPtr> DiffBranchToWorkingTree(const storeapi::BranchPtr& branch,
                                                          const storeapi::DiffOpts* opts) override;
  base::Result<storeapi::DiffPtr> DiffCommitToCommit(const storeapi::CommitPtr& oldCommit,
                                                     const storeapi::CommitPtr& newCommit,
                                                     const storeapi::DiffOpts* opts) override;
  base::Result<storeapi::DiffPtr> DiffCommitToWorkingTree(const storeapi::CommitPtr& commit,
                                                          const storeapi::DiffOpts* opts) override;
  base::Result<storeapi::DiffPtr> DiffIndexToWorkingTree(const storeapi::IndexPtr& index,
                                                         const storeapi::DiffOpts* opts) override;
  base::Result<storeapi::DiffPtr> DiffRepoIndexToWorkingTree(const storeapi::DiffOpts* opts) override;
  base::Result<storeapi::DiffPtr> DiffTreeToTree(const storeapi::TreePtr& oldTree, const storeapi::TreePtr& newTree,
                                                 const storeapi::DiffOpts* opts) override;
  base::Error Fetch(const base::Context& ctx, const storeapi::FetchOpts& opts) override;
  base::Error GarbageCollection(const base::Context& ctx) override;
  base::Result<storeapi::BranchPtr> GetBranch(std::string_view name) override;
  base::Result<storeapi::CommitPtr> GetCommit(std::string_view sha) override;
  base::Result<storeapi::MetaPtr> GetMeta(std::string_view id) override;
  base::Result<std::string> GetRefTarget(std::string_view name) override;
  base::Result<std::string> GetShallowParent(std::string_view sha) override;
  base::Result<storeapi::TreePtr> GetTree(std::string_view sha) override;
  base::Result<storeapi::IndexPtr> Index() override;
  base::Result<bool> IsPartial(const base::Context& ctx) override;
  base::Result<bool> IsSHAShallow(std::string_view sha) override;
  base::Result<bool> IsShallow() override;
  storeapi::TreeBuilderPtr NewTreeBuilder() override;
  base::Error PartialRepack(const base::Context& ctx, unsigned deltaWindow, int fileCount) override;
  std::string Path() override { return repo_path_; }
  base::Error Push(const base::Context& ctx, const storeapi::PushOpts& opts) override;
  base::Result<storeapi::IndexPtr> ReadIndex(std::string_view path) override;
  base::Error Repack(const base::Context& ctx, std::string_view projectID, std::string_view tmpPath,
                     unsigned deltaWindow, bool backup) override;
  base::Result<storeapi::IndexPtr> ResetBranchIndex(std::string_view branch) override;
  base::Error SetHead(std::string_view branch) override;
  base::Error SetRefTarget(std::string_view name, std::string_view sha) override;
  base::Error Walk(std::string_view sha, const storeapi::WalkOpts* opts, const storeapi::CommitFunc& fn) override;
  base::Error WalkBranches(storeapi::BranchType type, const storeapi::BranchFunc& fn) override;
  base::Error WalkMeta(storeapi::MetaType type, const storeapi::MetaFunc& fn) override;
  base::Error WalkRef(storeapi::RefType type, const storeapi::RefFunc& fn) override;
  storeapi::TreePtr WorkingTree() override;

 private:
  // The repository's git folder joined with `name` and ".lock": where git,
  // libgit2 and the engine lock the reference while they rewrite it.
  std::string RefLockPath(std::string_view name) const;
  storeapi::CommitPtr WrapCommit(std::shared_ptr<gitengine::plumbing::object::Commit> commit);
  base::Result<std::vector<gitengine::plumbing::Hash>> Shallow() const;
  // The steps of garbage collection and repack.
  base::Result<gitengine::plumbing::Hash> WritePackfile(const std::vector<gitengine::plumbing::Hash>& ids);
  // Opens the repository afresh with the pack window recorded in its configuration.
  base::Error RetrieveGitRepo(unsigned deltaWindow);
  base::Error RepackFiles(int pass);
  // One new pack of every object the named indexes list; `write_mu` is held
  // while it is written.
  base::Result<gitengine::plumbing::Hash> MergeMultiplePackFiles(const gitengine::utils::fs::Filesystem& view,
                                                                 std::mutex& write_mu,
                                                                 const std::vector<std::string>& index_names);
  base::Error BackupPackfiles(const std::filesystem::path& folder);
  base::Error RestorePackfiles(const std::filesystem::path& folder);

  std::string repo_path_;
  EngineRepo git_repo_;
  Settings settings_;
};

// The read view of a commit's tree at `scope` (resolved on first use), and
// of a stored tree.
storeapi::TreePtr NewCommitTree(EngineRepo repo, std::shared_ptr<gitengine::plumbing::object::Commit> commit,
                                std::string scope);
storeapi::TreePtr NewTree(EngineRepo repo, std::shared_ptr<gitengine::plumbing::object::Tree> tree);
// A builder whose every operation fails with storeapi::ErrNotImplemented.
storeapi::TreeBuilderPtr NewRefusedTreeBuilder();

}  // namespace store::tolven::internal
