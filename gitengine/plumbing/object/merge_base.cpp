/*
 * Finds the best common ancestors of two commits, tests ancestry, and reduces a list of commits to
 * those that no other one reaches. MergeBase indexes the history of the newer commit, walks the
 * older one until it meets that index, and lets Independents thin out what it met. IsAncestor is a
 * single walk that stops at the first hit.
 */
#include "gitengine/plumbing/object/merge_base.h"

#include <algorithm>

#include "base/iter.h"
#include "gitengine/plumbing/object/commit_walker.h"

namespace gitengine::plumbing::object {
namespace {

using CommitPtr = std::shared_ptr<Commit>;

// Internal: the excluded commit is reachable from the starting one.
const base::Error ErrReachable = base::Error::New("first is reachable from second");

std::vector<CommitPtr> SortByCommitDateDesc(std::vector<CommitPtr> commits) {
  // Stable, so commits with equal times keep the order they were given in.
  std::stable_sort(commits.begin(), commits.end(), [](const CommitPtr& a, const CommitPtr& b) {
    return a->Committer.When.Unix > b->Committer.When.Unix;
  });
  return commits;
}

// The hashes of `starting` and its ancestors; ErrReachable when `excluded` is among them.
base::Result<HashSet> AncestorsIndex(const CommitPtr& excluded, const CommitPtr& starting) {
  if (excluded->Hash == starting->Hash) return std::unexpected(ErrReachable);
  HashSet set;
  auto walk = NewCommitIterBSF(starting);
  RETURN_IF_ERROR(walk->ForEach([&](CommitPtr c) -> base::Error {
    if (c->Hash == excluded->Hash) return ErrReachable;
    set.insert(c->Hash);
    return {};
  }));
  return set;
}

// The predicate refers to the index without copying it, so the index must outlive each walk that
// uses it.
CommitPredicate IsInIndexCommitFilter(const HashSet& index) {
  return [&index](const Commit& c) { return index.contains(c.Hash); };
}

}  // namespace

base::Result<std::vector<CommitPtr>> MergeBase(const CommitPtr& c, const CommitPtr& other) {
  const auto sorted = SortByCommitDateDesc({c, other});
  const CommitPtr& newer = sorted[0];
  const CommitPtr& older = sorted[1];
  auto index = AncestorsIndex(older, newer);
  if (!index) {
    // When the newer commit reaches the older one, the older one is itself the only best base.
    if (base::Is(index.error(), ErrReachable)) return std::vector<CommitPtr>{older};
    return std::unexpected(index.error());
  }
  std::vector<CommitPtr> candidates;
  const auto in_index = IsInIndexCommitFilter(*index);
  // One predicate both selects and limits. Ancestors of an indexed commit are indexed too, so
  // stopping there skips only commits that a found one reaches.
  auto walk = NewFilterCommitIter(older, in_index, in_index);
  // A failure here ends the collection; the commits found so far still count.
  (void)walk->ForEach([&](CommitPtr found) -> base::Error {
    candidates.push_back(std::move(found));
    return {};
  });
  return Independents(candidates);
}

base::Result<bool> IsAncestor(const Commit& c, const CommitPtr& other) {
  bool found = false;
  auto walk = NewCommitPreorderIter(other);
  RETURN_IF_ERROR(walk->ForEach([&](CommitPtr comm) -> base::Error {
    if (comm->Hash != c.Hash) return {};
    found = true;
    return base::ErrStopIter;
  }));
  return found;
}

base::Result<std::vector<CommitPtr>> Independents(const std::vector<CommitPtr>& commits) {
  std::vector<CommitPtr> candidates;
  {
    HashSet unique;
    for (auto& commit : SortByCommitDateDesc(commits)) {
      if (unique.insert(commit->Hash).second) candidates.push_back(std::move(commit));
    }
  }
  if (candidates.size() < 2) return candidates;

  // Shared by every walk: a later walk does not go below what an earlier one passed.
  HashSet passed;
  const CommitPredicate is_limit = [&passed](const Commit& c) { return passed.contains(c.Hash); };
  for (size_t pos = 0; pos < candidates.size();) {
    // A copy, because erasing from the list below moves its elements.
    const CommitPtr from = candidates[pos];
    auto walk = NewFilterCommitIter(from, nullptr, is_limit);
    RETURN_IF_ERROR(walk->ForEach([&](CommitPtr ancestor) -> base::Error {
      if (ancestor->Hash != from->Hash) {
        std::erase_if(candidates, [&](const CommitPtr& x) { return x->Hash == ancestor->Hash; });
      }
      if (candidates.size() == 1) return base::ErrStopIter;
      passed.insert(ancestor->Hash);
      return {};
    }));
    const auto it = std::find(candidates.begin(), candidates.end(), from);
    // The walk may have erased entries before this one, so its place is looked up again. With A,
    // B, C and B reaching A, B moves to 0 and the next position is 1, which is C.
    pos = static_cast<size_t>(it - candidates.begin()) + 1;
  }
  return candidates;
}

}  // namespace gitengine::plumbing::object
