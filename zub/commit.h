// One version of a project: its root tree holds one subtree per design file
// ("<file id>.varnel"), ".gitignore", "project.json" and "commit.json". A
// commit that records a change is written in two steps: a commit with the
// changed tree that moves no branch, then its finalisation, a second commit
// with commit.json that becomes the branch's head.
//
// Used by one task at a time: the caches below fill without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "files/fileapi/file.h"
#include "store/storeapi/storeapi.h"
#include "zub/meta.h"

struct git_commit;

namespace zub {

class Project;
class Branch;

using GitCommitPtr = std::shared_ptr<git_commit>;

class Commit {
 public:
  Commit(std::shared_ptr<zub::Project> project, store::storeapi::CommitPtr commit, GitCommitPtr git_commit);

  // The libgit2 commit; null when the store commit is not libgit2's. One
  // from kept facts is looked up on first use: a listing never needs it.
  const GitCommitPtr& GitCommit() const;
  const store::storeapi::CommitPtr& StoreCommit() const { return commit_; }
  const std::shared_ptr<zub::Project>& Project() const { return project_; }

  std::string SHA() const { return commit_->SHA(); }
  std::string UserName() const { return commit_->AuthorName(); }
  std::string UserEmail() const { return commit_->AuthorEmail(); }
  std::string UserID() const { return commit_->AuthorID(); }
  std::string Message() const { return commit_->Message(); }
  // The message up to its first blank line, and what follows that line.
  std::string Title() const;
  std::string Description() const;
  store::storeapi::Timestamp Time() const { return commit_->Time(); }
  std::vector<std::string> ParentSHAs() const { return commit_->ParentSHAs(); }
  // The libgit2 parent at `index`; null without a libgit2 commit or parent.
  GitCommitPtr Parent(unsigned index) const;

  // The root tree's entries.
  base::Result<bool> EntryExists(std::string_view path) { return Tree()->EntryExists(path); }
  base::Result<std::string> EntryBytes(std::string_view path) { return Tree()->EntryBytes(path); }
  base::Result<std::string> EntryContents(std::string_view path) { return Tree()->EntryBytes(path); }
  base::Result<int64_t> EntrySize(std::string_view path) { return Tree()->EntrySize(path); }
  base::Result<std::string> EntrySHA(std::string_view path) { return Tree()->EntrySHA(path); }
  base::Result<std::vector<std::string>> Entries(std::string_view path) { return Tree()->Entries(path); }
  base::Result<store::storeapi::TreeEntry> Entry(std::string_view path) { return Tree()->Entry(path); }
  [[nodiscard]] base::Error EachEntry(std::string_view path, const store::storeapi::EntryFunc& fn) {
    return Tree()->EachEntry(path, fn);
  }
  // The root tree, made on first use: most commits of a listing never need it.
  const store::storeapi::TreePtr& Tree() const {
    if (!tree_) tree_ = commit_->Tree();
    return tree_;
  }
  store::storeapi::TreePtr TreeAt(std::string_view path) { return Tree()->TreeAt(path); }
  store::storeapi::TreeBuilderPtr TreeBuilder() { return Tree()->TreeBuilder(); }

  // Whether the tree has "<id>.varnel".
  base::Result<bool> FileExists(std::string_view file_id);
  // The SHA of "<id>.varnel"; fileapi::ErrObjectNotFound when it is missing.
  base::Result<std::string> FileTreeSHA(std::string_view file_id);
  // The ids of the root's "<id>.varnel" entries; names starting with a full
  // stop are skipped.
  base::Result<std::vector<std::string>> FileIDs();
  // Every document; the first that cannot be read fails the call.
  base::Result<std::vector<std::shared_ptr<files::fileapi::File>>> Files(const base::Context& ctx);
  // One document, read once and kept; fileapi::ErrObjectNotFound when the
  // commit has no such file.
  base::Result<std::shared_ptr<files::fileapi::File>> File(const base::Context& ctx, std::string_view file_id);
  // project.json, read once and kept; an empty record without the entry, and
  // ErrEmptyEntry for an empty blob.
  base::Result<zub::ProjectMeta> ProjectMeta();
  // commit.json over the defaults (type "NORMAL"): missing or empty, the
  // defaults. The branch names come from the branches' metadata ("Unknown"
  // when a branch has none), never from the blob.
  base::Result<zub::CommitMeta> CommitMeta();
  // The type commit.json names (CommitMeta's Type), without the branch
  // names CommitMeta reads.
  base::Result<std::string> CommitType();

  // A new commit of this tree with commit.json replaced by `meta`, signed by
  // the store, with `parents` (this commit's own when none are given), that
  // moves `ref_name` only where the reference names the first parent.
  base::Result<std::shared_ptr<Commit>> UpdateMeta(const std::shared_ptr<zub::Project>& project,
                                                   const zub::CommitMeta& meta, std::string_view message,
                                                   std::string_view ref_name,
                                                   const std::optional<std::vector<std::string>>& parents);

 private:
  std::shared_ptr<zub::Project> project_;
  store::storeapi::CommitPtr commit_;
  mutable GitCommitPtr git_commit_;
  mutable bool git_commit_pending_;
  mutable store::storeapi::TreePtr tree_;
  std::map<std::string, std::shared_ptr<files::fileapi::File>, std::less<>> files_cache_;
  std::optional<zub::ProjectMeta> project_meta_cache_;
};

// The commit of a store; with its libgit2 commit when the store is libgit2's.
std::shared_ptr<Commit> NewCommitFromStore(const std::shared_ptr<Project>& project,
                                           store::storeapi::CommitPtr commit);
// The store commit of a libgit2 commit; null for a null commit.
base::Result<std::shared_ptr<Commit>> NewCommit(const std::shared_ptr<Project>& project, git_commit* commit);

// Computes and keeps the changeset of a commit before it is finalised.
using ChangesetCacher = std::function<base::Error(Branch&, Commit&)>;

// Finalises `commit` on `branch`: the cacher first (on its failure the index
// goes back to the branch head), then UpdateMeta on "refs/heads/<branch id>"
// and, when the working tree is on the branch, a checkout of commit.json.
base::Result<std::shared_ptr<Commit>> FinalizeCommit(const base::Context& ctx, Branch& branch, Commit& commit,
                                                     const zub::CommitMeta& meta, const ChangesetCacher& cacher,
                                                     const std::optional<std::vector<std::string>>& parents);

// One root entry of CreateCommitFromParent: file subtrees go in with mode
// 040000.
struct RootEntry {
  std::string Name;
  std::string SHA;
  uint32_t Mode = 0;
};

// A commit of the parent's tree with `entries` put at its root (replacing
// entries of the same names), the parent its only parent, moving `ref_name`
// unless it is empty. Returns the new commit's SHA.
base::Result<std::string> CreateCommitFromParent(std::string_view ref_name, const Commit& parent,
                                                 std::string_view message, const std::vector<RootEntry>& entries);
base::Result<std::string> CreateCommitFromParentWithContext(const base::Context& ctx, std::string_view ref_name,
                                                            const Commit& parent, std::string_view message,
                                                            const std::vector<RootEntry>& entries);

}  // namespace zub
