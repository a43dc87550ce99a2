// Walkers over a commit's history, one commit at a time in a fixed order.
// Parents are loaded on demand from the storage of the commit walked from.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "gitengine/plumbing/object/commit.h"
#include "gitengine/plumbing/storer/storer.h"

namespace gitengine::plumbing::object {

using HashSet = std::unordered_set<plumbing::Hash>;
using CommitPredicate = std::function<bool(const Commit&)>;

// Depth-first pre-order: a commit, its first parent's line, then the next
// unvisited parent of the nearest commit that has one. Commits in `seen_external`
// (read only, may be null; must outlive the walker) or in `ignore` are skipped.
std::unique_ptr<CommitIter> NewCommitPreorderIter(std::shared_ptr<Commit> c, const HashSet* seen_external = nullptr,
                                                  const std::vector<plumbing::Hash>& ignore = {});

// Each commit as it is popped, before its parents; its last parent comes next.
std::unique_ptr<CommitIter> NewCommitPostorderIter(std::shared_ptr<Commit> c);

// Breadth-first.
std::unique_ptr<CommitIter> NewCommitIterBSF(std::shared_ptr<Commit> c, const HashSet* seen_external = nullptr);

// Latest committer time first among the commits reached so far.
std::unique_ptr<CommitIter> NewCommitIterCTime(std::shared_ptr<Commit> c, const HashSet* seen_external = nullptr,
                                               const std::vector<plumbing::Hash>& ignore = {});

using CommitIterFactory = std::function<std::unique_ptr<CommitIter>(std::shared_ptr<Commit>)>;

// The histories of HEAD and of every reference, each walked with a walker
// from `factory`: HEAD's first, and every other reference's own commits just
// ahead of the first commit it shares with those already listed. References
// that name no commit are skipped; a failing walk fails the whole.
base::Result<std::unique_ptr<CommitIter>> NewCommitAllIter(storer::Storer& s, const CommitIterFactory& factory);

struct LogLimitOptions {
  std::optional<std::chrono::system_clock::time_point> Since;
  std::optional<std::chrono::system_clock::time_point> Until;
};

// The commits of `source` whose committer time lies within the options (both
// ends included); closing it closes the source.
std::unique_ptr<CommitIter> NewCommitLimitIterFromIter(std::unique_ptr<CommitIter> source, LogLimitOptions opts);

// The commits of `source` that change a path for which `path_filter` holds,
// each compared with the next commit of the source (the empty tree after the
// last). With `check_parent` that next commit must also be a parent, for
// sources that interleave several lines. Closing it closes the source.
std::unique_ptr<CommitIter> NewCommitPathIterFromIter(std::function<bool(std::string_view)> path_filter,
                                                      std::unique_ptr<CommitIter> source, bool check_parent);

// Breadth-first over the commits for which `is_valid` holds (all when it is
// empty), not going below commits for which `is_limit` holds. After the end
// or a failure every Next returns that same result again.
class FilterCommitIter {
 public:
  FilterCommitIter(std::shared_ptr<Commit> from, CommitPredicate is_valid, CommitPredicate is_limit);
  base::Result<std::shared_ptr<Commit>> Next();
  // Stops with success on ErrStopIter from `fn`; returns any other failure.
  [[nodiscard]] base::Error ForEach(const std::function<base::Error(std::shared_ptr<Commit>)>& fn);

 private:
  base::Error Reset(base::Error result);

  CommitPredicate is_valid_, is_limit_;
  HashSet visited_;
  std::vector<std::shared_ptr<Commit>> queue_;
  size_t front_ = 0;
  base::Error last_err_;
  bool done_ = false;
};

std::unique_ptr<FilterCommitIter> NewFilterCommitIter(std::shared_ptr<Commit> from, CommitPredicate is_valid,
                                                      CommitPredicate is_limit);

}  // namespace gitengine::plumbing::object
