// The difference of a tree and the working directory, answered from the
// index's stat data: a file whose stat data the index vouches for is not
// read; only the others are hashed.
#pragma once

#include <git2.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/g2g/internal/records.h"

namespace store::g2g::internal {

// One delta of the status as a tree-to-working-directory difference reports
// it: a delta of one of `WorkdirStatus::diffs`, with the new side's SHA when
// the status hashed the file itself.
struct StatusDelta {
  const git_diff_delta* delta;
  std::optional<std::string> new_sha;
};

struct WorkdirStatus {
  // The tree's entries against the working directory (each difference of
  // some of the root's names); their old sides carry the index's sizes,
  // which a tree has not (read them as 0).
  std::vector<DiffHandle> diffs;
  std::vector<StatusDelta> deltas;  // in path order
};

// The deltas git_diff_tree_to_workdir gives for `tree` with `options`, with
// every working file whose stat data the index does not vouch for hashed,
// and no other. An index entry vouches for its file when it names the
// tree's object at that path with the same mode, its stat data is set and it
// is not racy (its file's time is not before the index file's second; git's
// rule). The walk stops with the context's error once `ctx` ends. With
// `refresh` (the caller holds the project's lock, so no writer is at work),
// the stat data of the entries it found clean by hashing is written back into
// the index file, when that is still the one it read.
base::Result<WorkdirStatus> DiffTreeToWorkdirByStat(git_repository* repo, git_tree* tree,
                                                    const git_diff_options& options, const base::Context* ctx,
                                                    bool refresh);

// The repository's index file as it is now, read alone (no index if there is
// none), with its second: an entry's stat data vouches for its file only when
// the file's time is before that second.
struct IndexFile {
  std::string path;
  IndexHandle index;
  int64_t second = 0;
  git_oid checksum{};
};
base::Result<IndexFile> OpenIndexFile(git_repository* repo);

// Gives each entry of `to` the stat data of the index file's entry at its
// path when that names the same object with the same mode and vouches for
// its file; the other entries keep theirs.
void CopyVouchedStat(git_index* to, const IndexFile& from);

// Sets the entry's stat data to the file's.
void StatInto(git_index_entry& entry, const struct stat& st);

// Ends a libgit2 walk with the context's error: the progress callback of
// git_diff_options (payload: a ContextAbort).
struct ContextAbort {
  const base::Context* ctx = nullptr;
  base::Error err = {};  // set when the walk was stopped
  unsigned calls = 0;
};
int AbortWhenDone(const git_diff* diff, const char* old_path, const char* new_path, void* payload);

}  // namespace store::g2g::internal
