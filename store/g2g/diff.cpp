// Differences, the index and checkout.
#include <git2.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"
#include "store/g2g/internal/records.h"

namespace store::g2g::internal {
namespace {

storeapi::Delta DeltaOf(git_delta_t status) {
  if (status < GIT_DELTA_UNMODIFIED || status > GIT_DELTA_CONFLICTED) return storeapi::DeltaUnmodified;
  return static_cast<storeapi::Delta>(1u << static_cast<unsigned>(status));
}

// libgit2's diff options with the fixed flags, and the paths they point at.
struct DiffOptions {
  explicit DiffOptions(const storeapi::DiffOpts* opts) {
    git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
    options.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_IGNORE_FILEMODE;
    options.context_lines = 0;
    options.interhunk_lines = 0;
    if (!opts) return;
    if (opts->Flags.Has(storeapi::DiffIgnoreCase)) options.flags |= GIT_DIFF_IGNORE_CASE;
    if (opts->Flags.Has(storeapi::DiffLiteralPaths)) options.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    if (opts->Flags.Has(storeapi::DiffForceBinary)) {
      options.flags |= GIT_DIFF_FORCE_BINARY;
    } else if (opts->Flags.Has(storeapi::DiffForceText)) {
      options.flags |= GIT_DIFF_FORCE_TEXT;
    }
    for (const std::string& p : opts->Paths) paths.push_back(const_cast<char*>(p.c_str()));
    options.pathspec.strings = paths.data();
    options.pathspec.count = paths.size();
  }
  git_diff_options options;
  std::vector<char*> paths;
};

class DiffFile : public storeapi::DiffFile {
 public:
  explicit DiffFile(const git_diff_file& f)
      : path_(f.path ? f.path : ""), sha_(OidToSHA(&f.id)), size_(static_cast<int64_t>(f.size)), mode_(f.mode) {}
  uint16_t Mode() override { return mode_; }
  std::string Path() override { return path_; }
  std::string SHA() override { return sha_; }
  int64_t Size() override { return size_; }

 private:
  std::string path_;
  std::string sha_;
  int64_t size_;
  uint16_t mode_;
};

class DiffEntry : public storeapi::DiffEntry {
 public:
  explicit DiffEntry(const git_diff_delta& d) : status_(DeltaOf(d.status)), old_(d.old_file), new_(d.new_file) {}
  storeapi::DiffFile& New() override { return new_; }
  storeapi::DiffFile& Old() override { return old_; }
  storeapi::Delta Status() override { return status_; }
  std::string Key() { return status_ == storeapi::DeltaDeleted ? old_.Path() : new_.Path(); }

 private:
  storeapi::Delta status_;
  DiffFile old_;
  DiffFile new_;
};

class Diff : public storeapi::Diff {
 public:
  Diff(RepositoryRecord repo, DiffHandle diff) : repo_(std::move(repo)), diff_(std::move(diff)) {}

  base::Result<size_t> NumDeltas() override { return git_diff_num_deltas(diff_.get()); }

  base::Result<storeapi::DiffEntryPtr> EntryByIndex(size_t i) override {
    const git_diff_delta* d = git_diff_get_delta(diff_.get(), i);
    if (!d) return std::unexpected(base::Errorf("diff has no delta {}", i));
    return std::make_shared<DiffEntry>(*d);
  }

  base::Error Each(const std::function<void(const storeapi::DiffEntryPtr&)>& fn) override {
    ASSIGN_OR_RETURN(size_t n, NumDeltas());
    for (size_t i = 0; i < n; ++i) {
      ASSIGN_OR_RETURN(storeapi::DiffEntryPtr entry, EntryByIndex(i));
      fn(entry);
    }
    return {};
  }

  base::Result<std::unordered_map<std::string, storeapi::Delta>> Deltas() override {
    if (!deltas_) {
      ASSIGN_OR_RETURN(auto entries, Entries());
      deltas_.emplace();
      for (const auto& [path, entry] : entries) (*deltas_)[path] = entry->Status();
    }
    return *deltas_;
  }

  base::Result<std::unordered_map<std::string, storeapi::DiffEntryPtr>> Entries() override {
    if (!entries_) {
      std::unordered_map<std::string, storeapi::DiffEntryPtr> entries;
      RETURN_IF_ERROR(Each([&](const storeapi::DiffEntryPtr& e) {
        entries[static_cast<DiffEntry*>(e.get())->Key()] = e;
      }));
      entries_ = std::move(entries);
    }
    return *entries_;
  }

 private:
  RepositoryRecord repo_;
  DiffHandle diff_;
  std::optional<std::unordered_map<std::string, storeapi::Delta>> deltas_;
  std::optional<std::unordered_map<std::string, storeapi::DiffEntryPtr>> entries_;
};

class Index : public storeapi::Index {
 public:
  Index(RepositoryRecord repo, IndexHandle index) : repo_(std::move(repo)), index_(std::move(index)) {}

  base::Error AddPath(std::string_view path) override {
    std::string p(path);
    if (int rc = git_index_add_bypath(index_.get(), p.c_str()); rc < 0) return GitError(rc);
    return {};
  }
  std::string Path() override {
    const char* p = git_index_path(index_.get());
    return p ? p : "";
  }
  base::Error RemovePath(std::string_view path) override {
    std::string p(path);
    if (int rc = git_index_remove_bypath(index_.get(), p.c_str()); rc < 0) return GitError(rc);
    return {};
  }
  base::Error Write() override {
    if (int rc = git_index_write(index_.get()); rc < 0) return GitError(rc);
    return {};
  }

  const IndexHandle& Git() const { return index_; }

 private:
  RepositoryRecord repo_;
  IndexHandle index_;
};

base::Result<IndexHandle> RepoIndex(git_repository* repo) {
  git_index* index = nullptr;
  if (int rc = git_repository_index(&index, repo); rc < 0) return std::unexpected(GitError(rc));
  return Own(index);
}

}  // namespace

base::Result<storeapi::DiffPtr> Repository::DiffTreeToTree(const storeapi::TreePtr& oldTree,
                                                           const storeapi::TreePtr& newTree,
                                                           const storeapi::DiffOpts* opts) {
  ASSIGN_OR_RETURN(TreeHandle from, ToGitTree(oldTree));
  ASSIGN_OR_RETURN(TreeHandle to, ToGitTree(newTree));
  return DiffTrees(from.get(), to.get(), opts);
}

base::Result<storeapi::DiffPtr> Repository::DiffCommitToCommit(const storeapi::CommitPtr& oldCommit,
                                                               const storeapi::CommitPtr& newCommit,
                                                               const storeapi::DiffOpts* opts) {
  ASSIGN_OR_RETURN(CommitHandle from_commit, ToGitCommit(oldCommit));
  ASSIGN_OR_RETURN(CommitHandle to_commit, ToGitCommit(newCommit));
  ASSIGN_OR_RETURN(TreeHandle from, CommitTree(from_commit.get()));
  ASSIGN_OR_RETURN(TreeHandle to, CommitTree(to_commit.get()));
  return DiffTrees(from.get(), to.get(), opts);
}

base::Result<storeapi::DiffPtr> Repository::DiffTrees(git_tree* from, git_tree* to, const storeapi::DiffOpts* opts) {
  DiffOptions options(opts);
  git_diff* diff = nullptr;
  if (int rc = git_diff_tree_to_tree(&diff, repo_.get(), from, to, &options.options); rc < 0) {
    return std::unexpected(GitError(rc));
  }
  return std::make_shared<g2g::internal::Diff>(shared_from_this(), Own(diff));
}

base::Result<storeapi::DiffPtr> Repository::DiffTreeToWorkdir(git_tree* tree, const storeapi::DiffOpts* opts) {
  DiffOptions options(opts);
  git_diff* diff = nullptr;
  if (int rc = git_diff_tree_to_workdir(&diff, repo_.get(), tree, &options.options); rc < 0) {
    return std::unexpected(GitError(rc));
  }
  return std::make_shared<g2g::internal::Diff>(shared_from_this(), Own(diff));
}

base::Result<storeapi::DiffPtr> Repository::DiffCommitToWorkingTree(const storeapi::CommitPtr& commit,
                                                                    const storeapi::DiffOpts* opts) {
  ASSIGN_OR_RETURN(CommitHandle git_commit, ToGitCommit(commit));
  ASSIGN_OR_RETURN(TreeHandle tree, CommitTree(git_commit.get()));
  return DiffTreeToWorkdir(tree.get(), opts);
}

base::Result<storeapi::DiffPtr> Repository::DiffBranchToWorkingTree(const storeapi::BranchPtr& branch,
                                                                    const storeapi::DiffOpts* opts) {
  ASSIGN_OR_RETURN(storeapi::CommitPtr head, branch->Head());
  return DiffCommitToWorkingTree(head, opts);
}

base::Result<storeapi::DiffPtr> Repository::DiffIndexToWorkingTree(const storeapi::IndexPtr& index,
                                                                   const storeapi::DiffOpts* opts) {
  ASSIGN_OR_RETURN(IndexHandle git_index, ToGitIndex(index));
  DiffOptions options(opts);
  git_diff* diff = nullptr;
  if (int rc = git_diff_index_to_workdir(&diff, repo_.get(), git_index.get(), &options.options); rc < 0) {
    return std::unexpected(GitError(rc));
  }
  return std::make_shared<g2g::internal::Diff>(shared_from_this(), Own(diff));
}

base::Result<storeapi::DiffPtr> Repository::DiffRepoIndexToWorkingTree(const storeapi::DiffOpts* opts) {
  ASSIGN_OR_RETURN(IndexHandle index, RepoIndex(repo_.get()));
  return DiffIndexToWorkingTree(std::make_shared<g2g::internal::Index>(shared_from_this(), index), opts);
}

base::Result<IndexHandle> Repository::ToGitIndex(const storeapi::IndexPtr& index) {
  if (auto* own = dynamic_cast<g2g::internal::Index*>(index.get())) return own->Git();
  std::string path = index->Path();
  if (path.empty()) return std::unexpected(ErrInvalidIndex);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(ErrInvalidIndex);
    return std::unexpected(base::ErrnoError("stat " + path, errno));
  }
  git_index* opened = nullptr;
  if (int rc = git_index_open(&opened, path.c_str()); rc < 0) return std::unexpected(GitError(rc));
  return Own(opened);
}

base::Result<storeapi::IndexPtr> Repository::Index() {
  ASSIGN_OR_RETURN(IndexHandle index, RepoIndex(repo_.get()));
  // libgit2 keeps the index it loaded first; what another writer (git, a
  // reset through another handle) put on disk since must not be written over.
  if (int rc = git_index_read(index.get(), 0); rc < 0) return std::unexpected(GitError(rc));
  return std::make_shared<g2g::internal::Index>(shared_from_this(), std::move(index));
}

base::Result<storeapi::IndexPtr> Repository::ReadIndex(std::string_view path) {
  git_index* index = nullptr;
  std::string p(path);
  if (int rc = git_index_open(&index, p.c_str()); rc < 0) return std::unexpected(GitError(rc));
  return std::make_shared<g2g::internal::Index>(shared_from_this(), Own(index));
}

base::Result<IndexHandle> Repository::ResetIndexTo(std::string_view branch) {
  git_reference* ref = nullptr;
  std::string name(branch);
  if (int rc = git_branch_lookup(&ref, repo_.get(), name.c_str(), GIT_BRANCH_LOCAL); rc < 0) {
    return std::unexpected(GitError(rc));
  }
  RefHandle owned = Own(ref);
  const git_oid* target = git_reference_target(ref);
  git_commit* commit = nullptr;
  if (int rc = target ? git_commit_lookup(&commit, repo_.get(), target) : GIT_ENOTFOUND; rc < 0) {
    if (rc == GIT_ENOTFOUND) return std::unexpected(storeapi::ErrCommitNotFound);
    return std::unexpected(GitError(rc));
  }
  CommitHandle owned_commit = Own(commit);
  ASSIGN_OR_RETURN(TreeHandle tree, CommitTree(commit));
  ASSIGN_OR_RETURN(IndexHandle index, RepoIndex(repo_.get()));
  if (int rc = git_index_clear(index.get()); rc < 0) return std::unexpected(GitError(rc));
  if (int rc = git_index_read_tree(index.get(), tree.get()); rc < 0) return std::unexpected(GitError(rc));
  if (int rc = git_index_write(index.get()); rc < 0) return std::unexpected(GitError(rc));
  return index;
}

base::Result<storeapi::IndexPtr> Repository::ResetBranchIndex(std::string_view branch) {
  ASSIGN_OR_RETURN(IndexHandle index, ResetIndexTo(branch));
  return std::make_shared<g2g::internal::Index>(shared_from_this(), std::move(index));
}

base::Error Repository::Checkout(std::string_view branch) { return CheckoutPaths(branch, {}); }

base::Error Repository::CheckoutPaths(std::string_view branch, const std::vector<std::string>& paths) {
  ASSIGN_OR_RETURN(IndexHandle index, ResetIndexTo(branch));
  git_checkout_options options;
  git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION);
  options.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_REMOVE_UNTRACKED;
  std::vector<char*> raw;
  for (const std::string& p : paths) raw.push_back(const_cast<char*>(p.c_str()));
  options.paths.strings = raw.data();
  options.paths.count = raw.size();
  if (int rc = git_checkout_index(repo_.get(), index.get(), &options); rc < 0) return GitError(rc);
  return SetHead(branch);
}

base::Error Repository::CheckoutTreeWithOpts(const storeapi::TreePtr& tree, const storeapi::CheckoutOpts* opts) {
  auto git_tree = ToGitTree(tree);
  if (!git_tree) return base::Wrap(git_tree.error(), "could not convert tree to g2g");
  git_checkout_options options;
  git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION);
  options.checkout_strategy = GIT_CHECKOUT_SAFE;
  if (opts) {
    if (opts->Force) options.checkout_strategy = GIT_CHECKOUT_FORCE;
    if (opts->RecreateMissingFiles) options.checkout_strategy |= GIT_CHECKOUT_RECREATE_MISSING;
    if (!opts->ToDirectory.empty()) options.target_directory = opts->ToDirectory.c_str();
  }
  int rc = git_checkout_tree(repo_.get(), reinterpret_cast<const git_object*>(git_tree->get()), &options);
  if (rc < 0) return GitError(rc);
  return {};
}

}  // namespace store::g2g::internal
