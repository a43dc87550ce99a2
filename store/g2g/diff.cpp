// Differences, the index and checkout.
#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/file.h"
#include "store/g2g/internal/pack_sink.h"
#include "store/g2g/internal/path_index.h"
#include "store/g2g/internal/records.h"
#include "store/g2g/internal/stage.h"
#include "store/g2g/internal/status.h"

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
    abort.ctx = opts->Ctx;
    if (abort.ctx != nullptr) {
      options.progress_cb = AbortWhenDone;
      options.payload = &abort;
    }
  }
  DiffOptions(const DiffOptions&) = delete;
  // The walk's failure: the context's error when it stopped the walk.
  base::Error Failure(int rc) const { return abort.err ? abort.err : GitError(rc); }
  git_diff_options options;
  std::vector<char*> paths;
  ContextAbort abort;
};

class DiffFile : public storeapi::DiffFile {
 public:
  explicit DiffFile(const git_diff_file& f)
      : path_(f.path ? f.path : ""), sha_(OidToSHA(&f.id)), size_(static_cast<int64_t>(f.size)), mode_(f.mode) {}
  DiffFile(const git_diff_file& f, std::optional<std::string> sha, std::optional<int64_t> size) : DiffFile(f) {
    if (sha) sha_ = std::move(*sha);
    if (size) size_ = *size;
  }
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
  // A delta of a working-tree status as the tree's difference gives it: the
  // old side a tree's entry, which has no size.
  DiffEntry(const git_diff_delta& d, const StatusDelta& s)
      : status_(DeltaOf(d.status)), old_(d.old_file, std::nullopt, 0), new_(d.new_file, s.new_sha, std::nullopt) {}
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
  // made_in: the handle of another repository the diff was made in, if any.
  Diff(RepositoryRecord repo, DiffHandle diff, RepoHandle made_in = nullptr)
      : repo_(std::move(repo)), made_in_(std::move(made_in)), diff_(std::move(diff)) {}
  Diff(RepositoryRecord repo, WorkdirStatus status)
      : repo_(std::move(repo)), diffs_(std::move(status.diffs)), status_(std::move(status.deltas)) {}

  base::Result<size_t> NumDeltas() override {
    return status_ ? status_->size() : git_diff_num_deltas(diff_.get());
  }

  base::Result<storeapi::DiffEntryPtr> EntryByIndex(size_t i) override {
    if (status_) {
      if (i >= status_->size()) return std::unexpected(base::Errorf("diff has no delta {}", i));
      return std::make_shared<DiffEntry>(*(*status_)[i].delta, (*status_)[i]);
    }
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
  RepoHandle made_in_;
  DiffHandle diff_;
  // Of a working-tree status: its differences, and the deltas of them it
  // keeps.
  std::vector<DiffHandle> diffs_;
  std::optional<std::vector<StatusDelta>> status_;
  std::optional<std::unordered_map<std::string, storeapi::Delta>> deltas_;
  std::optional<std::unordered_map<std::string, storeapi::DiffEntryPtr>> entries_;
};

// The tree of `base` with the files at `paths` as the index holds them.
base::Result<storeapi::TreePtr> TreeWithIndexPaths(Repository& repo, git_index* index, const storeapi::TreePtr& base,
                                                   const std::vector<std::string>& paths) {
  auto builder = GitTreeBuilder::FromTree(repo.GitHandle(), repo.ToGitTree(base));
  // Removals first: a file may have become a directory, or the other way
  // round.
  struct File {
    std::string path, sha;
    uint32_t mode;
  };
  std::vector<File> files;
  for (const std::string& path : paths) {
    const git_index_entry* entry = git_index_get_bypath(index, path.c_str(), 0);
    if (entry == nullptr) {
      RETURN_IF_ERROR(builder->RemoveFile(path));
    } else {
      files.push_back({entry->path, OidToSHA(&entry->id), entry->mode});
    }
  }
  for (const File& file : files) RETURN_IF_ERROR(builder->PutFile(file.path, file.sha, file.mode));
  // The folders of many files go into one new pack, as their blobs did;
  // where the pack cannot be begun they are written loose.
  std::shared_ptr<PackSink> sink;
  if (paths.size() >= kPackFrom) {
    base::Result<std::shared_ptr<PackSink>> begun = PackSink::Begin(repo.Git());
    if (begun && !(*begun)->Attach(repo.Git())) sink = *std::move(begun);
    git_error_clear();
  }
  if (!sink) return builder->Tree();
  base::Result<storeapi::TreePtr> tree = builder->Tree();
  // In place before the tree is handed out; a failed write ends the sink
  // unpublished, and nothing of it is kept.
  if (!tree) return tree;
  if (base::Error err = sink->Publish()) return std::unexpected(err);
  return tree;
}

class Index : public storeapi::Index {
 public:
  Index(RepositoryRecord repo, IndexHandle index) : repo_(std::move(repo)), index_(std::move(index)) {}

  base::Error AddPath(std::string_view path) override {
    std::string p(path);
    if (int rc = git_index_add_bypath(index_.get(), p.c_str()); rc < 0) return GitError(rc);
    return {};
  }
  base::Error AddPaths(const std::vector<std::string>& paths) override {
    return StageFiles(repo_->Git(), index_.get(), paths, [this](const std::string& path) { return AddPathTold(path); });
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
  base::Result<storeapi::TreePtr> TreeWithPaths(const storeapi::TreePtr& base,
                                                const std::vector<std::string>& paths) override {
    return TreeWithIndexPaths(*repo_, index_.get(), base, paths);
  }
  base::Error Reread() override {
    if (int rc = git_index_read(index_.get(), 1); rc < 0) return GitError(rc);
    return {};
  }

  const IndexHandle& Git() const { return index_; }

 private:
  RepositoryRecord repo_;
  IndexHandle index_;
};

// The index at some paths of the repository (Repository::IndexAt).
class PathsIndex : public storeapi::Index {
 public:
  PathsIndex(RepositoryRecord repo, std::shared_ptr<PathIndex> index)
      : repo_(std::move(repo)), index_(std::move(index)) {}

  base::Error AddPath(std::string_view path) override {
    std::string p(path);
    if (int rc = git_index_add_bypath(index_->Git(), p.c_str()); rc < 0) return GitError(rc);
    return {};
  }
  base::Error AddPaths(const std::vector<std::string>& paths) override {
    return StageFiles(index_->GitRepo(), index_->Git(), paths,
                      [this](const std::string& path) { return AddPathTold(path); });
  }
  std::string Path() override { return index_->FilePath(); }
  base::Error RemovePath(std::string_view path) override {
    std::string p(path);
    if (int rc = git_index_remove_bypath(index_->Git(), p.c_str()); rc < 0) return GitError(rc);
    return {};
  }
  base::Error Write() override { return index_->Write(); }
  base::Result<storeapi::TreePtr> TreeWithPaths(const storeapi::TreePtr& base,
                                                const std::vector<std::string>& paths) override {
    RETURN_IF_ERROR(index_->Checked());
    return TreeWithIndexPaths(*repo_, index_->Git(), base, paths);
  }
  base::Error Reread() override { return index_->Reread(); }

 private:
  RepositoryRecord repo_;
  std::shared_ptr<PathIndex> index_;
};

// Checks the paths out of the index (all for none) over what the working
// tree holds, setting the index entries' stat data; the caller writes the
// index, whatever the checkout did to the files.
base::Error CheckoutFromIndex(git_repository* repo, git_index* index, const std::vector<std::string>& paths,
                              git_tree* baseline = nullptr) {
  git_checkout_options options;
  git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION);
  options.baseline = baseline;
  options.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_REMOVE_UNTRACKED | GIT_CHECKOUT_DONT_WRITE_INDEX;
  std::vector<char*> raw;
  for (const std::string& p : paths) raw.push_back(const_cast<char*>(p.c_str()));
  options.paths.strings = raw.data();
  options.paths.count = raw.size();
  const int checked_out = git_checkout_index(repo, index, &options);
  return checked_out < 0 ? GitError(checked_out) : base::Error();
}

// The checkout's failure, else the index write's.
base::Error CheckoutAndWrite(git_repository* repo, git_index* index, const std::vector<std::string>& paths) {
  base::Error failed = CheckoutFromIndex(repo, index, paths);
  if (int rc = git_index_write(index); rc < 0 && !failed) failed = GitError(rc);
  return failed;
}

// Whether the index at paths reaches every top-level entry where the trees
// differ, and the paths.
bool Reaches(const PathIndex& index, git_tree* from, git_tree* to, const std::vector<std::string>& paths) {
  if (!std::all_of(paths.begin(), paths.end(), [&](const std::string& p) { return index.Covers(p); })) return false;
  for (auto [a, b] : {std::pair{from, to}, std::pair{to, from}}) {
    for (size_t i = 0, n = git_tree_entrycount(a); i < n; ++i) {
      const git_tree_entry* entry = git_tree_entry_byindex(a, i);
      const git_tree_entry* other = git_tree_entry_byname(b, git_tree_entry_name(entry));
      if (other != nullptr && git_tree_entry_filemode_raw(entry) == git_tree_entry_filemode_raw(other) &&
          git_oid_equal(git_tree_entry_id(entry), git_tree_entry_id(other))) {
        continue;
      }
      if (!index.Covers(git_tree_entry_name(entry))) return false;
    }
  }
  return true;
}

// The index entry of a stored file: stat data unknown. An entry that already names the same object with the same mode
// is kept with its stat data.
base::Error SetEntry(git_index* index, const std::string& path, const git_oid* id, uint32_t mode) {
  if (const git_index_entry* held = git_index_get_bypath(index, path.c_str(), 0);
      held != nullptr && held->mode == mode && git_oid_equal(&held->id, id)) {
    return {};
  }
  git_index_entry entry{};
  entry.mode = mode;
  entry.id = *id;
  entry.path = path.c_str();
  if (int rc = git_index_add(index, &entry); rc < 0) return GitError(rc);
  return {};
}

// Drops the entry at path, or every entry below it for a directory.
base::Error RemoveEntries(git_index* index, const std::string& path, bool directory) {
  const int rc =
      directory ? git_index_remove_directory(index, path.c_str(), 0) : git_index_remove(index, path.c_str(), 0);
  if (rc == GIT_ENOTFOUND) {
    git_error_clear();
    return {};
  }
  if (rc < 0) return GitError(rc);
  return {};
}

base::Result<TreeHandle> SubTree(git_repository* repo, const git_tree_entry* entry) {
  git_tree* tree = nullptr;
  if (int rc = git_tree_lookup(&tree, repo, git_tree_entry_id(entry)); rc < 0) return std::unexpected(GitError(rc));
  return Own(tree);
}

bool IsTree(const git_tree_entry* entry) { return git_tree_entry_type(entry) == GIT_OBJECT_TREE; }

// A name in a tree is one path component. libgit2 reads names with a slash
// and joins them into index paths unasked: "/x" in a folder becomes
// "folder/x", a file that the tree does not name, so the branch shows as
// changed for ever. `dir` is "" or ends in "/".
base::Error CheckEntryName(std::string_view dir, std::string_view name) {
  if (!name.empty() && name.find('/') == std::string_view::npos) return {};
  return base::Error::New("invalid path: '" + std::string(dir) + std::string(name) + "'");
}

// The most folders a checkout nests. libgit2 writes deeper ones (up to the
// longest path the system takes) but cannot remove a hundred nested folders
// again ("directory nesting too deep (100)"), so every later checkout failed
// on them.
constexpr size_t kMaxTreeDepth = 99;

// CheckEntryName of a folder entry, which also may not lie deeper than
// kMaxTreeDepth.
base::Error CheckFolderEntry(std::string_view dir, std::string_view name) {
  RETURN_IF_ERROR(CheckEntryName(dir, name));
  if (static_cast<size_t>(std::count(dir.begin(), dir.end(), '/')) < kMaxTreeDepth) return {};
  return base::Errorf("invalid path: '{}{}': nested deeper than {} folders", dir, name, kMaxTreeDepth);
}

// Sets the index entries below the directory `dir` ("" or ending in "/")
// where the trees `from` and `to` differ to those of `to` (either tree may be
// null for none). Subtrees with the same id on both sides are not read.
base::Error SetChangedEntries(git_repository* repo, git_index* index, git_tree* from, git_tree* to, std::string& dir) {
  const size_t dir_size = dir.size();
  auto path_of = [&](const git_tree_entry* entry) -> std::string& {
    dir.resize(dir_size);
    dir += git_tree_entry_name(entry);
    return dir;
  };
  // Into a subtree of `to` (`from`'s is null unless given): the name with its
  // slash, walked, then taken off again.
  auto descend = [&](git_tree* old_sub, const git_tree_entry* entry) -> base::Error {
    RETURN_IF_ERROR(CheckFolderEntry(std::string_view(dir).substr(0, dir_size), git_tree_entry_name(entry)));
    ASSIGN_OR_RETURN(TreeHandle new_sub, SubTree(repo, entry));
    path_of(entry) += '/';
    RETURN_IF_ERROR(SetChangedEntries(repo, index, old_sub, new_sub.get(), dir));
    dir.resize(dir_size);
    return {};
  };
  const size_t old_count = from != nullptr ? git_tree_entrycount(from) : 0;
  for (size_t i = 0; i < old_count; ++i) {
    const git_tree_entry* old_entry = git_tree_entry_byindex(from, i);
    const git_tree_entry* new_entry =
        to != nullptr ? git_tree_entry_byname(to, git_tree_entry_name(old_entry)) : nullptr;
    if (new_entry != nullptr && git_tree_entry_filemode(old_entry) == git_tree_entry_filemode(new_entry) &&
        git_oid_equal(git_tree_entry_id(old_entry), git_tree_entry_id(new_entry))) {
      continue;
    }
    if (new_entry != nullptr && IsTree(old_entry) && IsTree(new_entry)) {
      ASSIGN_OR_RETURN(TreeHandle old_sub, SubTree(repo, old_entry));
      RETURN_IF_ERROR(descend(old_sub.get(), new_entry));
      continue;
    }
    // Gone, or a file and a directory the other way round: the old entries
    // go before the new ones come.
    RETURN_IF_ERROR(RemoveEntries(index, path_of(old_entry), IsTree(old_entry)));
    if (new_entry == nullptr) continue;
    if (IsTree(new_entry)) {
      RETURN_IF_ERROR(descend(nullptr, new_entry));
    } else {
      RETURN_IF_ERROR(CheckEntryName(std::string_view(dir).substr(0, dir_size), git_tree_entry_name(new_entry)));
      RETURN_IF_ERROR(
          SetEntry(index, path_of(new_entry), git_tree_entry_id(new_entry), git_tree_entry_filemode(new_entry)));
    }
  }
  const size_t new_count = to != nullptr ? git_tree_entrycount(to) : 0;
  for (size_t i = 0; i < new_count; ++i) {
    const git_tree_entry* new_entry = git_tree_entry_byindex(to, i);
    if (from != nullptr && git_tree_entry_byname(from, git_tree_entry_name(new_entry)) != nullptr) continue;
    if (IsTree(new_entry)) {
      RETURN_IF_ERROR(descend(nullptr, new_entry));
    } else {
      RETURN_IF_ERROR(CheckEntryName(std::string_view(dir).substr(0, dir_size), git_tree_entry_name(new_entry)));
      RETURN_IF_ERROR(
          SetEntry(index, path_of(new_entry), git_tree_entry_id(new_entry), git_tree_entry_filemode(new_entry)));
    }
  }
  dir.resize(dir_size);
  return {};
}

// Sets the index entries at a path (a file, or everything below a directory)
// to those of the tree; entries the tree does not have there go.
base::Error SetEntriesAt(git_repository* repo, git_index* index, git_tree* tree, const std::string& path) {
  git_tree_entry* found = nullptr;
  if (int rc = git_tree_entry_bypath(&found, tree, path.c_str()); rc < 0 && rc != GIT_ENOTFOUND) return GitError(rc);
  git_error_clear();
  std::unique_ptr<git_tree_entry, void (*)(git_tree_entry*)> entry(found, git_tree_entry_free);
  if (entry == nullptr || !IsTree(entry.get())) {
    RETURN_IF_ERROR(RemoveEntries(index, path, true));
    if (entry == nullptr) return RemoveEntries(index, path, false);
    return SetEntry(index, path, git_tree_entry_id(entry.get()), git_tree_entry_filemode(entry.get()));
  }
  RETURN_IF_ERROR(RemoveEntries(index, path, false));
  // The entries below it that the tree lacks, then the tree's own.
  ASSIGN_OR_RETURN(TreeHandle sub, SubTree(repo, entry.get()));
  const std::string prefix = path + "/";
  std::vector<std::string> extra;
  size_t pos = 0;
  if (git_index_find_prefix(&pos, index, prefix.c_str()) == 0) {
    for (const git_index_entry* e;
         (e = git_index_get_byindex(index, pos)) != nullptr && std::string_view(e->path).starts_with(prefix); ++pos) {
      git_tree_entry* below = nullptr;
      if (git_tree_entry_bypath(&below, sub.get(), e->path + prefix.size()) < 0) {
        git_error_clear();
        extra.emplace_back(e->path);
      }
      git_tree_entry_free(below);
    }
  }
  git_error_clear();
  for (const std::string& gone : extra) RETURN_IF_ERROR(RemoveEntries(index, gone, false));
  std::string dir = prefix;
  return SetChangedEntries(repo, index, nullptr, sub.get(), dir);
}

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
    return std::unexpected(options.Failure(rc));
  }
  return std::make_shared<g2g::internal::Diff>(shared_from_this(), Own(diff));
}

base::Result<storeapi::DiffPtr> Repository::DiffTreeToWorkdir(git_tree* tree, const storeapi::DiffOpts* opts) {
  DiffOptions options(opts);
  // libgit2 reads the whole index into the diff; within the paths that
  // the index at paths reaches, that one serves.
  const bool reached = path_index_ && opts != nullptr && opts->Flags.Has(storeapi::DiffLiteralPaths) &&
                       !opts->Paths.empty() && std::all_of(opts->Paths.begin(), opts->Paths.end(), [&](const auto& p) {
                         return path_index_->Covers(p);
                       });
  if (reached) {
    const RepoHandle& in = path_index_->GitRepoHandle();
    // The tree of that repository too: libgit2 asks the index of the
    // repository a tree comes from how to compare names.
    git_tree* own = nullptr;
    if (int rc = git_tree_lookup(&own, in.get(), git_tree_id(tree)); rc < 0) return std::unexpected(GitError(rc));
    TreeHandle owned = Own(own);
    git_diff* diff = nullptr;
    if (int rc = git_diff_tree_to_workdir(&diff, in.get(), own, &options.options); rc < 0) {
      return std::unexpected(options.Failure(rc));
    }
    return std::make_shared<g2g::internal::Diff>(shared_from_this(), Own(diff), in);
  }
  if (path_index_) {  // what it staged goes into the whole index first
    ASSIGN_OR_RETURN(IndexHandle whole, WholeIndex());
  }
  // Not under an index handed out: what it holds and has not written would
  // be written over the refreshed file.
  const bool refresh = opts != nullptr && opts->RefreshIndex && !whole_index_;
  ASSIGN_OR_RETURN(WorkdirStatus status,
                   DiffTreeToWorkdirByStat(repo_.get(), tree, options.options, opts ? opts->Ctx : nullptr, refresh));
  return std::make_shared<g2g::internal::Diff>(shared_from_this(), std::move(status));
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
    return std::unexpected(options.Failure(rc));
  }
  return std::make_shared<g2g::internal::Diff>(shared_from_this(), Own(diff));
}

base::Result<storeapi::DiffPtr> Repository::DiffRepoIndexToWorkingTree(const storeapi::DiffOpts* opts) {
  ASSIGN_OR_RETURN(IndexHandle index, WholeIndex());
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
  ASSIGN_OR_RETURN(IndexHandle index, WholeIndex());
  return std::make_shared<g2g::internal::Index>(shared_from_this(), std::move(index));
}

base::Result<IndexHandle> Repository::WholeIndex() {
  ASSIGN_OR_RETURN(IndexHandle index, RepoIndex(repo_.get()));
  // libgit2 keeps the index it loaded first; what another writer (git, a
  // reset through another handle) put on disk since must not be written over.
  if (int rc = git_index_read(index.get(), 0); rc < 0) return std::unexpected(GitError(rc));
  whole_index_ = true;
  if (std::shared_ptr<PathIndex> staged = std::exchange(path_index_, nullptr)) {
    RETURN_IF_ERROR(staged->Overlay(index.get()));
  }
  return index;
}

base::Result<storeapi::IndexPtr> Repository::IndexAt(const std::vector<std::string>& paths) {
  const bool whole = paths.empty() || std::any_of(paths.begin(), paths.end(), [](const std::string& p) {
                       return p.empty() || p == "*";
                     });
  // After the whole index was handed out, what it holds and has not written
  // counts; an index at other paths would not see it.
  if (whole || whole_index_) return Index();
  if (!path_index_) {
    ASSIGN_OR_RETURN(path_index_, PathIndex::Load(repo_.get(), paths));
    if (!path_index_) return Index();
  } else if (!std::all_of(paths.begin(), paths.end(), [&](const std::string& p) { return path_index_->Covers(p); })) {
    return Index();
  }
  return std::make_shared<PathsIndex>(shared_from_this(), path_index_);
}

base::Result<storeapi::IndexPtr> Repository::ReadIndex(std::string_view path) {
  git_index* index = nullptr;
  std::string p(path);
  if (int rc = git_index_open(&index, p.c_str()); rc < 0) return std::unexpected(GitError(rc));
  return std::make_shared<g2g::internal::Index>(shared_from_this(), Own(index));
}

base::Result<TreeHandle> Repository::BranchTree(std::string_view branch) {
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
  return CommitTree(commit);
}

base::Result<IndexHandle> Repository::ResetIndexTo(std::string_view branch) {
  ASSIGN_OR_RETURN(TreeHandle tree, BranchTree(branch));
  base::Error bad_name;
  int walked = git_tree_walk(
      tree.get(), GIT_TREEWALK_PRE,
      [](const char* root, const git_tree_entry* entry, void* payload) {
        auto* err = static_cast<base::Error*>(payload);
        *err = IsTree(entry) ? CheckFolderEntry(root, git_tree_entry_name(entry))
                             : CheckEntryName(root, git_tree_entry_name(entry));
        return *err ? -1 : 0;
      },
      &bad_name);
  if (bad_name) return std::unexpected(bad_name);
  if (walked < 0) return std::unexpected(GitError(walked));
  path_index_.reset();  // what it staged goes with the rest
  // The stat data the file vouches for stays with the entries that keep
  // their object: else the next status reads the whole working tree again.
  ASSIGN_OR_RETURN(IndexFile held, OpenIndexFile(repo_.get()));
  ASSIGN_OR_RETURN(IndexHandle index, RepoIndex(repo_.get()));
  if (int rc = git_index_clear(index.get()); rc < 0) return std::unexpected(GitError(rc));
  if (int rc = git_index_read_tree(index.get(), tree.get()); rc < 0) return std::unexpected(GitError(rc));
  CopyVouchedStat(index.get(), held);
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
  RETURN_IF_ERROR(CheckoutAndWrite(repo_.get(), index.get(), paths));
  return SetHead(branch);
}

base::Error Repository::CheckoutPathsFrom(std::string_view branch, const storeapi::TreePtr& from,
                                          const std::vector<std::string>& paths) {
  ASSIGN_OR_RETURN(TreeHandle old_tree, ToGitTree(from));
  ASSIGN_OR_RETURN(TreeHandle head, BranchTree(branch));
  // The index at paths where it reaches all that the move changed: then it
  // alone is set, checked out and written into the file.
  if (std::shared_ptr<PathIndex> at = path_index_; at && Reaches(*at, old_tree.get(), head.get(), paths)) {
    RETURN_IF_ERROR(at->Checked());
    std::string dir;
    RETURN_IF_ERROR(SetChangedEntries(repo_.get(), at->Git(), old_tree.get(), head.get(), dir));
    for (const std::string& path : paths) RETURN_IF_ERROR(SetEntriesAt(repo_.get(), at->Git(), head.get(), path));
    // Over the head as this repository read it, not read again through the
    // index's handle: the checkout compares its baseline by the case rule of
    // the index it checks out and reads the baseline's subtrees through the
    // tree's own handle, so neither handle's whole index is read.
    base::Error failed = CheckoutFromIndex(at->GitRepo(), at->Git(), paths, head.get());
    // The index holds the head whatever the checkout did to the files.
    if (base::Error err = at->Write(); err && !failed) failed = err;
    path_index_.reset();
    RETURN_IF_ERROR(failed);
    return SetHead(branch);
  }
  // What another writer put in the file since it was loaded here counts;
  // what was staged here and not written stays.
  ASSIGN_OR_RETURN(IndexHandle index, WholeIndex());
  std::string dir;
  RETURN_IF_ERROR(SetChangedEntries(repo_.get(), index.get(), old_tree.get(), head.get(), dir));
  for (const std::string& path : paths) RETURN_IF_ERROR(SetEntriesAt(repo_.get(), index.get(), head.get(), path));
  RETURN_IF_ERROR(CheckoutAndWrite(repo_.get(), index.get(), paths));
  return SetHead(branch);
}

base::Error Repository::CheckoutTreeWithOpts(const storeapi::TreePtr& tree, const storeapi::CheckoutOpts* opts) {
  auto git_tree = ToGitTree(tree);
  if (!git_tree) return base::Wrap(git_tree.error(), "could not convert tree to g2g");
  if (path_index_) {  // libgit2's checkout reads the whole index
    ASSIGN_OR_RETURN(IndexHandle whole, WholeIndex());
  }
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
