// The records of the built-in-engine backend. A repository record holds the
// engine repository it works through; records made from it keep the engine
// repository they were made with, also after a repack has replaced the
// repository's own. Records are used by one task at a time.
#pragma once

#include <filesystem>
#include <memory>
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

  // The operations of storeapi::Repository.
#include "store/storeapi/repository_overrides.inc"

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
  // Every pack merged into one, then the replaced files removed.
  base::Error RepackFiles();
  // One new pack of every object the named indexes list.
  base::Result<gitengine::plumbing::Hash> MergeMultiplePackFiles(const gitengine::utils::fs::Filesystem& view,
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
