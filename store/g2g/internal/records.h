// The records of the libgit2 backend. Each holds shared libgit2 handles that
// are freed with their last holder; records are used by one thread at a time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/g2g/g2g.h"
#include "store/storeapi/storeapi.h"

struct git_commit;
struct git_config;
struct git_diff;
struct git_index;
struct git_oid;
struct git_reference;
struct git_remote;
struct git_tree;
struct git_tree_entry;

namespace store::g2g::internal {

using RepoHandle = std::shared_ptr<git_repository>;
using CommitHandle = std::shared_ptr<git_commit>;
using TreeHandle = std::shared_ptr<git_tree>;
using RefHandle = std::shared_ptr<git_reference>;
using RemoteHandle = std::shared_ptr<git_remote>;
using ConfigHandle = std::shared_ptr<git_config>;
using IndexHandle = std::shared_ptr<git_index>;
using DiffHandle = std::shared_ptr<git_diff>;

// Owning wrappers of raw handles (null stays null).
RepoHandle Own(git_repository* p);
CommitHandle Own(git_commit* p);
TreeHandle Own(git_tree* p);
RefHandle Own(git_reference* p);
RemoteHandle Own(git_remote* p);
ConfigHandle Own(git_config* p);
IndexHandle Own(git_index* p);
DiffHandle Own(git_diff* p);

// libgit2 initialised once for the process.
void EnsureInit();

// The failure of the libgit2 call that just returned code, with libgit2's
// text, or the system's reason where libgit2 left none for a write that
// found no room; read on the calling thread right after the call.
base::Error GitError(int code);
// The libgit2 code a failure made by GitError carries, or 0.
int GitCodeOf(const base::Error& err);

std::string OidToSHA(const git_oid* oid);
// Exactly 40 hexadecimal digits of either case.
bool ParseSHA(std::string_view sha, git_oid* out);

class Repository;
using RepositoryRecord = std::shared_ptr<Repository>;
class PathIndex;

class Repository : public storeapi::Repository, public std::enable_shared_from_this<Repository> {
 public:
  Repository(std::string path, RepoHandle repo) : repo_path_(std::move(path)), repo_(std::move(repo)) {}

  git_repository* Git() const { return repo_.get(); }
  const RepoHandle& GitHandle() const { return repo_; }
  // The lock file git and libgit2 create while they rewrite the reference.
  std::string RefLockPath(std::string_view name) const;

  // The operations of storeapi::Repository.
#include "store/storeapi/repository_overrides.inc"

  // The tree of the branch's head commit.
  base::Result<TreeHandle> BranchTree(std::string_view branch);

  // A commit record of this repository over a looked-up handle.
  storeapi::CommitPtr WrapCommit(CommitHandle commit);
  // A store commit as a libgit2 commit of this repository.
  base::Result<CommitHandle> ToGitCommit(const storeapi::CommitPtr& commit);
  // A store tree as a resolved libgit2 tree of this repository.
  base::Result<TreeHandle> ToGitTree(const storeapi::TreePtr& tree);
  base::Result<IndexHandle> ToGitIndex(const storeapi::IndexPtr& index);

 private:
  base::Error WalkFirstParents(const git_oid& start, const storeapi::CommitFunc& fn);
  base::Result<IndexHandle> ResetIndexTo(std::string_view branch);
  base::Result<storeapi::DiffPtr> DiffTrees(git_tree* from, git_tree* to, const storeapi::DiffOpts* opts);
  base::Result<storeapi::DiffPtr> DiffTreeToWorkdir(git_tree* tree, const storeapi::DiffOpts* opts);
  // libgit2's index of the repository, with what the index at paths holds
  // and has not written put in first.
  base::Result<IndexHandle> WholeIndex();

  std::string repo_path_;
  RepoHandle repo_;
  // The index at the paths of a commit (IndexAt) from its staging until the
  // checkout of the finished commit writes it.
  std::shared_ptr<PathIndex> path_index_;
  bool whole_index_ = false;  // libgit2's whole index was handed out
};

// The commit's tree, a missing one as ErrTreeNotFound.
base::Result<TreeHandle> CommitTree(git_commit* commit);

// A view of a stored tree: of a commit (resolved on first need), of a tree,
// or of an error that every operation reports.
class Tree : public storeapi::Tree, public std::enable_shared_from_this<Tree> {
 public:
  static std::shared_ptr<Tree> OfCommit(RepoHandle repo, CommitHandle commit, std::string scope);
  static std::shared_ptr<Tree> OfTree(RepoHandle repo, TreeHandle tree);
  static std::shared_ptr<Tree> OfError(RepoHandle repo, base::Error err);

#include "store/storeapi/tree_overrides.inc"
  // Empty for a view that cannot be resolved.
  std::string SHA() override;
  storeapi::TreeBuilderPtr TreeBuilder() override;

  base::Result<TreeHandle> Resolve();
  const RepoHandle& Repo() const { return repo_; }

 private:
  // An entry below the root and the directory that holds it, which keeps
  // the entry valid; without the entry, the name the walk did not find (or
  // found not to be a directory).
  struct Found {
    TreeHandle dir;
    const git_tree_entry* entry = nullptr;
    std::string missing;
    bool not_dir = false;
  };
  // The entry at a cleaned path that is not the root, found one name at a
  // time, each directory on the way read once per view (Folder). A missing
  // entry is no failure here: Find makes it one, worded as libgit2's lookup
  // by path words it.
  base::Result<Found> Walk(std::string_view clean);
  base::Result<Found> Find(std::string_view clean);
  // The directory that `entry`, at the cleaned path `path`, names.
  base::Result<TreeHandle> Folder(std::string_view path, const git_tree_entry* entry);
  base::Result<TreeHandle> DirAt(std::string_view path);

  CommitHandle commit_;
  RepoHandle repo_;
  TreeHandle tree_;
  std::string scope_;
  base::Error err_;
  // The wide directories read below the root, by cleaned path. libgit2's
  // object cache keeps no tree above 4 KiB, so each path looked up through
  // a folder of thousands of entries read, inflated and parsed that whole
  // folder again: a document's export cost what its widest folder holds,
  // once per object. Several tasks may read one view at once.
  std::mutex folders_mu_;
  std::unordered_map<std::string, TreeHandle> folders_;
};

// A builder that collects entries by path and writes the changed directories
// bottom-up on Write or on its first read. Blobs go to the repository at once.
class GitTreeBuilder : public storeapi::TreeBuilder, public std::enable_shared_from_this<GitTreeBuilder> {
 public:
  // An empty builder, or one loaded from a stored tree (reading only its root).
  static std::shared_ptr<GitTreeBuilder> New(RepoHandle repo);
  static std::shared_ptr<GitTreeBuilder> FromTree(RepoHandle repo, const base::Result<TreeHandle>& tree);

#include "store/storeapi/tree_overrides.inc"
  std::string SHA() override;
  storeapi::TreeBuilderPtr TreeBuilder() override { return shared_from_this(); }

  // WriteTree loads a directory tree's files with their git modes (links
  // stay links, executables stay executable); any other tree must be stored
  // in this repository.
#include "store/storeapi/tree_writer_overrides.inc"
  base::Result<std::string> Write() override;
  base::Result<storeapi::TreePtr> Tree() override;

  // A stored blob at a path with its git mode, as an index entry has it.
  base::Error PutFile(std::string_view path, std::string_view sha, uint32_t mode);
  // Removes the entry at a path, whether or not its directory was opened;
  // a directory it leaves empty goes too, as git keeps no empty trees.
  base::Error RemoveFile(std::string_view path);

  struct Node;

 private:
  explicit GitTreeBuilder(RepoHandle repo);
  base::Error CheckOpen(const base::Error& written_error);
  base::Error PutEntry(std::string_view path, std::string_view sha, storeapi::ObjectType type, uint32_t mode);
  base::Error LoadFolder(std::string_view path, const std::string& folder);
  base::Result<Node*> OpenDir(const std::string& dir);
  void ForgetOpened(const std::string& path);
  base::Error Complete(Node& dir);
  base::Result<std::string> WriteNode(Node& node);

  RepoHandle repo_;
  std::optional<std::string> oid_;  // the written root tree's SHA
  // The view of the written tree that the reads share, so that the
  // directories it reads are read once (Tree's folders).
  storeapi::TreePtr view_;
  std::shared_ptr<Node> root_;
  std::unordered_map<std::string, Node*> trees_;  // opened directories by cleaned path ("" is the root)
  base::Error err_;                               // sticky
};

}  // namespace store::g2g::internal
