// A repository's worktree: the folder whose files the repository tracks.
// Its operations move HEAD and bring the index and the files in line with a
// commit; every step compares two of commit tree, index and folder.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gitengine/options.h"
#include "gitengine/plumbing/format/gitignore/pattern.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/reference.h"
#include "gitengine/status.h"
#include "gitengine/utils/fs/fs.h"
#include "gitengine/utils/merkletrie/change.h"
#include "gitengine/utils/merkletrie/filesystem/node.h"

namespace gitengine::plumbing::object {
class Tree;
struct TreeEntry;
class File;
}  // namespace gitengine::plumbing::object
namespace gitengine::plumbing::format::index {
struct Index;
}
namespace gitengine::config {
struct Modules;
}

namespace gitengine {

class Repository;
class Submodule;
class Submodules;

inline const base::Error ErrWorktreeUnstagedChanges = base::Error::New("worktree contains unstaged changes");
inline const base::Error ErrNonFastForwardUpdate = base::Error::New("non-fast-forward update");
inline const base::Error ErrSubmoduleNotFound = base::Error::New("submodule not found");
inline const base::Error ErrGitmodulesSymlink = base::Error::New(".gitmodules is a symlink");
// A tree entry whose path could leave the worktree or reach the git folder.
inline const base::Error ErrUnsafePath = base::Error::New("unsafe path in tree");
inline const base::Error ErrGlobNoMatch = base::Error::New("glob pattern did not match any files");
inline const base::Error ErrDestinationExists = base::Error::New("destination exists");
// An index that cannot become one tree: two entries of one path (conflict
// stages), or an entry below a file entry.
inline const base::Error ErrDuplicateIndexEntry = base::Error::New("index holds more than one entry for a path");
// An index entry of a file that names no stored object.
inline const base::Error ErrIndexEntryWithoutObject = base::Error::New("index entry has no object id");

struct GrepResult {
  std::string FileName;
  int LineNumber = 0;  // from 1
  std::string Content;
  std::string TreeName;  // the reference name or the commit id searched

  // "<tree>:<file>:<line>:<content>".
  std::string String() const;
};

// Grep's results, also those gathered before a failure.
struct GrepResults {
  std::vector<GrepResult> Results;
  base::Error Err;
};

class Worktree {
 public:
  // `r` is not owned and must outlive the worktree.
  Worktree(gitengine::Repository* r, utils::fs::Filesystem fs) : r_(r), filesystem_(std::move(fs)) {}

  gitengine::Repository* Repository() const { return r_; }
  const utils::fs::Filesystem& Filesystem() const { return filesystem_; }

  // Applied after the patterns of the worktree's own ignore files.
  std::vector<plumbing::format::gitignore::PatternPtr> Excludes;

  [[nodiscard]] base::Error Reset(ResetOptions& o);
  [[nodiscard]] base::Error Checkout(CheckoutOptions& o);
  [[nodiscard]] base::Error Pull(PullOptions& o);
  [[nodiscard]] base::Error PullContext(const base::Context& ctx, PullOptions& o);
  GrepResults Grep(GrepOptions& o);

  // Every changed path: the index against HEAD (an empty tree when HEAD's
  // branch is unborn), and the files against the index, ignored untracked
  // files left out.
  base::Result<gitengine::Status> Status();
  // Stages a file (its content, or its deletion when it is gone) or every
  // file below a folder, ".git" folders skipped; gives the file's id, zero
  // for a folder. The index is stored only when something was staged.
  base::Result<plumbing::Hash> Add(std::string_view path);
  // Stages every path that the shell pattern matches; ErrGlobNoMatch when
  // it matches none.
  [[nodiscard]] base::Error AddGlob(std::string_view pattern);
  // Unstages and deletes a tracked file, or every tracked file below a
  // folder (untracked ones stay), removing folders left empty; gives the
  // file's id, zero for a folder.
  base::Result<plumbing::Hash> Remove(std::string_view path);
  // Removes every index entry whose path matches the pattern, with its file.
  [[nodiscard]] base::Error RemoveGlob(std::string_view pattern);
  // Renames a tracked file on disk and in the index; gives its id.
  // ErrDestinationExists when `to` exists.
  base::Result<plumbing::Hash> Move(std::string_view from, std::string_view to);
  // Deletes untracked files: of the root only, or with `Dir` of every folder,
  // removing the folders left empty. Ignored and tracked files stay.
  [[nodiscard]] base::Error Clean(const CleanOptions& o);
  // Writes the index's trees and a commit of them with `message` as given,
  // and moves what HEAD names to it (creating an unborn branch).
  base::Result<plumbing::Hash> Commit(std::string_view message, CommitOptions& o);

  // Moves what HEAD names (itself when detached) to `commit`; the branch
  // need not exist.
  [[nodiscard]] base::Error UpdateHEAD(const plumbing::Hash& commit);

  base::Result<gitengine::Submodules> Submodules();
  base::Result<std::shared_ptr<gitengine::Submodule>> Submodule(std::string_view name);
  // Initialises and updates every submodule.
  [[nodiscard]] base::Error UpdateSubmodules(SubmoduleUpdateOptions o);

  // The comparisons: tree (null: empty) or commit (zero: none) against the
  // index, and index against the folder with ignored untracked paths left
  // out. `reverse` swaps the two sides.
  base::Result<utils::merkletrie::Changes> DiffTreeWithStaging(std::shared_ptr<plumbing::object::Tree> t, bool reverse);
  base::Result<utils::merkletrie::Changes> DiffCommitWithStaging(const plumbing::Hash& commit, bool reverse);
  base::Result<utils::merkletrie::Changes> DiffStagingWithWorktree(bool reverse);
  // Drops the changes of untracked paths that the ignore rules cover; a
  // change is untracked when its index side (the destination when
  // `index_is_from`, else the source) is empty.
  utils::merkletrie::Changes ExcludeIgnoredChanges(utils::merkletrie::Changes changes, bool index_is_from);
  // Each submodule's path to its current commit, or the recorded one.
  base::Result<utils::merkletrie::filesystem::SubmoduleMap> GetSubmodulesStatus();

 private:
  base::Result<std::unique_ptr<config::Modules>> ReadGitmodulesFile();
  bool IsSymlink(std::string_view path) const;
  base::Error SetHEADCommit(const plumbing::Hash& commit);
  base::Error SetHEADToBranch(const plumbing::ReferenceName& branch, const plumbing::Hash& commit);
  base::Error SetHEADToCommit(const plumbing::Hash& commit);
  base::Error CreateBranch(CheckoutOptions& o);
  base::Result<plumbing::Hash> GetCommitFromCheckoutOptions(const CheckoutOptions& o);
  base::Result<std::shared_ptr<plumbing::object::Tree>> GetTreeFromCommitHash(const plumbing::Hash& commit);
  base::Result<bool> ContainsUnstagedChanges();
  base::Error ResetIndex(const std::shared_ptr<plumbing::object::Tree>& t);
  base::Error ResetWorktree(const std::shared_ptr<plumbing::object::Tree>& t,
                            const std::unordered_set<std::string>& tracked_before);
  base::Result<utils::merkletrie::Changes> DiffStagingWithWorktreeFiltered(bool reverse, bool filter);

  gitengine::Repository* r_;
  utils::fs::Filesystem filesystem_;
};

// Removes `path` with all it holds, then its parent folder if now empty.
[[nodiscard]] base::Error RmFileAndDirIfEmpty(const utils::fs::Filesystem& fs, std::string_view path);
// Removes `dir` when it is empty.
[[nodiscard]] base::Error DoCleanDirectories(const utils::fs::Filesystem& fs, std::string_view dir);

}  // namespace gitengine
