// The repository's index at some paths only: git's index file read where
// the paths reach (each a file, or a folder with everything below it) into
// an index of its own, and written back with every other entry of the file
// as the file holds it. A one-document commit in a project of hundreds then
// neither builds nor keeps the whole index, and sums the file with OpenSSL's
// SHA-1, where libgit2's read and write of it (and its collision-detecting
// SHA-1) took most of the commit's time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/g2g/internal/records.h"

struct git_index_entry;

namespace store::g2g::internal {

struct KeptStart;
struct PendingSum;

// What tells one index file from another: git and libgit2 replace the file
// whole.
struct Stamp {
  uint64_t inode = 0;
  int64_t size = -1;
  int64_t mtime = 0, mtime_ns = 0, ctime = 0, ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

class PathIndex {
 public:
  // The index of `repo` (which has a working directory) at the paths, or
  // null, without an error, for a file that only libgit2 reads whole: of
  // version 4, or with an extension that entries depend on or that records
  // resolved conflicts.
  static base::Result<std::shared_ptr<PathIndex>> Load(git_repository* repo, std::vector<std::string> paths);
  ~PathIndex();

  // Whether the path is one of the paths or below one.
  bool Covers(std::string_view path) const;
  const std::vector<std::string>& Paths() const { return paths_; }
  std::string FilePath() const { return file_; }

  // The entries at the paths, in an index owned by a repository handle of
  // its own (libgit2 stages and checks out only into an index that a
  // repository owns); both live as long as their holders.
  git_index* Git() const { return index_.get(); }
  git_repository* GitRepo() const { return repo_.get(); }
  const RepoHandle& GitRepoHandle() const { return repo_; }

  // Whether the file they were read from holds its own sum. A large file is
  // summed on a thread while its entries are used: nothing may be built,
  // written or checked out from them before this is empty (Write and
  // Overlay ask it themselves). A failure stays until the next read.
  [[nodiscard]] base::Error Checked();

  // The entries at the paths as the file holds them now: what was staged
  // and not written goes.
  [[nodiscard]] base::Error Reread();
  // Rewrites the file under git's lock, over the file that the rewrite
  // before replaced, which is kept beside it: its entries elsewhere as they
  // are, these at the paths, the cached trees of the directories where
  // entries changed dropped. Entries that a change in the same second as the file's
  // last write could hide get their size cleared, so that git and libgit2
  // compare their content again, as libgit2 does when it writes.
  [[nodiscard]] base::Error Write();
  // Puts these entries in place of those the whole index holds at the paths.
  [[nodiscard]] base::Error Overlay(git_index* whole);

 private:
  // An entry as it was read: what the stored trees depend on.
  struct Read {
    std::string path;
    int stage;
    uint32_t mode;
    std::string id;  // raw
  };

  PathIndex(std::vector<std::string> paths, std::string file, RepoHandle repo);
  // Reads the entries at the paths; false for a file only libgit2 reads.
  base::Result<bool> ReadFile();
  // The paths whose stored trees the entries as they are now change.
  std::vector<std::string> ChangedPaths() const;

  std::vector<std::string> paths_;
  std::string file_;
  RepoHandle repo_;
  IndexHandle index_;
  std::vector<Read> read_;  // in index order
  Stamp read_stamp_;        // of the file they were read from
  // What a write keeps of that file's start, unless it changes there.
  std::shared_ptr<const KeptStart> kept_;
  std::unique_ptr<PendingSum> summing_;  // of the file read, until Checked
  base::Error check_failed_;
};

}  // namespace store::g2g::internal
