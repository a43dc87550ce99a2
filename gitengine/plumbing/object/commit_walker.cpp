/*
 * Walks commit histories in several orders and filters the results, all behind CommitIter's Next.
 * The graph walkers keep a set of hashes already returned, so a commit reachable along several
 * lines comes out once, and they load parents with GetCommit through the storer of the child. The
 * limit and path iterators wrap another iterator and pull from it on demand, whereas
 * NewCommitAllIter runs its walks to the end up front and hands out a finished list.
 * FilterCommitIter stands apart from CommitIter and remembers how it ended. The ForEach methods
 * share one loop, ForEachOfNext.
 */
#include "gitengine/plumbing/object/commit_walker.h"

#include <algorithm>
#include <deque>
#include <list>
#include <unordered_map>

#include "base/iter.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/object/change.h"
#include "gitengine/plumbing/object/tree.h"

namespace gitengine::plumbing::object {
namespace {

using CommitPtr = std::shared_ptr<Commit>;

// Calls `next` until the end; ErrEOF and ErrStopIter end with success.
template <typename NextFn>
base::Error ForEachOfNext(NextFn&& next, const std::function<base::Error(CommitPtr)>& fn) {
  while (true) {
    auto c = next();
    if (!c) return base::Is(c.error(), base::ErrEOF) ? base::Error() : c.error();
    // An error from `fn` ends the loop at once. The commit it was called with has already been
    // taken from the walker, so a later Next goes on after it.
    if (auto err = fn(std::move(*c))) return base::Is(err, base::ErrStopIter) ? base::Error() : err;
  }
}

// The walkers share ForEach; it does not close them.
class Walker : public CommitIter {
 public:
  base::Error ForEach(const std::function<base::Error(CommitPtr)>& fn) override {
    return ForEachOfNext([this] { return Next(); }, fn);
  }
  void Close() override {}
};

// `seen` belongs to the walker and grows; `external` is the caller's set, is not changed here and
// may be null.
bool Seen(const HashSet& seen, const HashSet* external, const plumbing::Hash& h) {
  return seen.contains(h) || (external != nullptr && external->contains(h));
}

// Loads a list of parent hashes one at a time.
struct ParentList {
  storer::EncodedObjectStorer* s;
  std::vector<plumbing::Hash> hashes;
  size_t pos = 0;
};

class CommitPreIterator : public Walker {
 public:
  // Ignored hashes start out in `seen_`, so they count as already returned: they are not handed
  // out and the walk does not go through them to their parents.
  CommitPreIterator(CommitPtr start, const HashSet* external, const std::vector<plumbing::Hash>& ignore)
      : external_(external), seen_(ignore.begin(), ignore.end()), start_(std::move(start)) {}

  base::Result<CommitPtr> Next() override {
    while (true) {
      CommitPtr c;
      // Moving from `start_` leaves it null, so this branch is taken once.
      if (start_) {
        c = std::move(start_);
      } else {
        while (!stack_.empty() && stack_.back().pos == stack_.back().hashes.size()) stack_.pop_back();
        if (stack_.empty()) return std::unexpected(base::ErrEOF);
        auto& top = stack_.back();
        ASSIGN_OR_RETURN(c, GetCommit(top.s, top.hashes[top.pos]));
        // Advanced only after a successful load, so a failed parent is tried again on the next
        // call. It also has to happen before the push_back below, which may move the lists and
        // leave `top` dangling.
        ++top.pos;
      }
      // A parent can be returned by another route after its hash was listed. If M has parents P1
      // and P2 and P1's line reaches P2, P2 is already seen when M's list gets to it.
      if (Seen(seen_, external_, c->Hash)) continue;
      seen_.insert(c->Hash);
      if (c->NumParents() > 0) {
        ParentList parents{c->Storer(), {}};
        for (const auto& h : c->ParentHashes) {
          if (!seen_.contains(h)) parents.hashes.push_back(h);
        }
        // The new list goes on top, so this commit's parents are used up before the walk returns
        // to the remaining parents of its child.
        stack_.push_back(std::move(parents));
      }
      return c;
    }
  }

 private:
  const HashSet* external_;
  HashSet seen_;
  std::vector<ParentList> stack_;
  CommitPtr start_;
};

class CommitPostIterator : public Walker {
 public:
  explicit CommitPostIterator(CommitPtr start) { stack_.push_back(std::move(start)); }

  base::Result<CommitPtr> Next() override {
    CommitPtr c;
    do {
      if (stack_.empty()) return std::unexpected(base::ErrEOF);
      c = std::move(stack_.back());
      // The same commit may wait on the stack more than once, pushed by different children; the
      // loop drops the copies already returned.
      stack_.pop_back();
    } while (seen_.contains(c->Hash));
    seen_.insert(c->Hash);
    for (const auto& h : c->ParentHashes) {
      auto parent = GetCommit(c->Storer(), h);
      if (!parent) return std::unexpected(parent.error());
      // Parents are pushed in order and popped in reverse: for a merge with parents P1 and P2, P2
      // and its ancestors come out before P1. They are loaded before the merge itself is returned,
      // so a missing parent fails this call.
      stack_.push_back(std::move(*parent));
    }
    return c;
  }

 private:
  std::vector<CommitPtr> stack_;
  HashSet seen_;
};

// Breadth-first and committer-time walks differ only in which waiting commit
// comes out next.
class QueueIterator : public Walker {
 public:
  QueueIterator(CommitPtr start, const HashSet* external, const std::vector<plumbing::Hash>& ignore, bool by_time)
      : external_(external), seen_(ignore.begin(), ignore.end()), by_time_(by_time) {
    waiting_.push_back(std::move(start));
  }

  base::Result<CommitPtr> Next() override {
    CommitPtr c;
    do {
      if (waiting_.empty()) return std::unexpected(base::ErrEOF);
      // Two children may both queue a parent before it is returned, so the check has to be made
      // again when it is taken out.
      c = Take();
    } while (Seen(seen_, external_, c->Hash));
    seen_.insert(c->Hash);
    for (const auto& h : c->ParentHashes) {
      // Skips the load for parents already returned or excluded; the check in the loop above would
      // drop them anyway.
      if (Seen(seen_, external_, h)) continue;
      ASSIGN_OR_RETURN(auto parent, GetCommit(c->Storer(), h));
      Put(std::move(parent));
    }
    return c;
  }

 private:
  // The heap functions put the greatest element first, so ordering by "earlier" brings out the
  // latest commit.
  static bool Earlier(const CommitPtr& a, const CommitPtr& b) {
    return a->Committer.When.Unix < b->Committer.When.Unix;
  }

  CommitPtr Take() {
    if (!by_time_) {
      CommitPtr c = std::move(waiting_.front());
      waiting_.pop_front();
      return c;
    }
    // pop_heap moves the latest commit to the back and restores the heap among the others, so the
    // back is what must be removed.
    std::pop_heap(waiting_.begin(), waiting_.end(), Earlier);
    CommitPtr c = std::move(waiting_.back());
    waiting_.pop_back();
    return c;
  }

  void Put(CommitPtr c) {
    waiting_.push_back(std::move(c));
    // By time, `waiting_` must be a heap between calls. The single start commit is one already,
    // and each Put restores the order.
    if (by_time_) std::push_heap(waiting_.begin(), waiting_.end(), Earlier);
  }

  const HashSet* external_;
  HashSet seen_;
  bool by_time_;
  std::deque<CommitPtr> waiting_;
};

class CommitLimitIter : public CommitIter {
 public:
  CommitLimitIter(std::unique_ptr<CommitIter> source, LogLimitOptions opts)
      : source_(std::move(source)), opts_(opts) {}

  base::Result<CommitPtr> Next() override {
    while (true) {
      ASSIGN_OR_RETURN(auto c, source_->Next());
      const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(c->Committer.When.Unix));
      // Commits out of range are skipped and do not end the walk, because the source need not be
      // in time order and a later commit may still fit.
      if (opts_.Since && when < *opts_.Since) continue;
      if (opts_.Until && when > *opts_.Until) continue;
      return c;
    }
  }
  base::Error ForEach(const std::function<base::Error(CommitPtr)>& fn) override {
    return ForEachOfNext([this] { return Next(); }, fn);
  }
  void Close() override { source_->Close(); }

 private:
  std::unique_ptr<CommitIter> source_;
  LogLimitOptions opts_;
};

class CommitPathIter : public CommitIter {
 public:
  CommitPathIter(std::function<bool(std::string_view)> filter, std::unique_ptr<CommitIter> source, bool check_parent)
      : filter_(std::move(filter)), source_(std::move(source)), check_parent_(check_parent) {}

  // Any end or failure drops the held commit, so a further call starts again by asking the source.
  base::Result<CommitPtr> Next() override {
    auto next = Step();
    if (!next) current_.reset();
    return next;
  }
  base::Error ForEach(const std::function<base::Error(CommitPtr)>& fn) override {
    return ForEachOfNext([this] { return Next(); }, fn);
  }
  void Close() override { source_->Close(); }

 private:
  base::Result<CommitPtr> Step() {
    // `current_` is the commit under test, held over from the previous call; it is empty on the
    // first call and after the last commit.
    if (!current_) {
      ASSIGN_OR_RETURN(current_, source_->Next());
    }
    while (true) {
      CommitPtr next;
      // The end of the source is not an error here: `next` stays null and the last commit is still
      // compared, against a null tree.
      if (auto n = source_->Next()) {
        next = std::move(*n);
      } else if (!base::Is(n.error(), base::ErrEOF)) {
        return std::unexpected(n.error());
      }
      ASSIGN_OR_RETURN(auto current_tree, GetTree(current_->Storer(), current_->TreeHash));
      std::shared_ptr<Tree> next_tree;
      if (next) {
        ASSIGN_OR_RETURN(next_tree, GetTree(next->Storer(), next->TreeHash));
      }
      ASSIGN_OR_RETURN(auto changes, DiffTreeContext(base::Context::Background(), current_tree, next_tree));
      const bool parent_ok = !check_parent_ || (next && std::ranges::find(current_->ParentHashes, next->Hash) !=
                                                            current_->ParentHashes.end());
      const bool counts = parent_ok && std::ranges::any_of(changes, [&](const Change& ch) { return filter_(ch.Path()); });
      // Moves on before deciding, so the next call resumes with the following pair. A source
      // giving C3, C2, C1 is compared as C3 with C2, C2 with C1, then C1 with nothing.
      CommitPtr previous = std::exchange(current_, next);
      if (counts) return previous;
      if (!next) return std::unexpected(base::ErrEOF);
    }
  }

  std::function<bool(std::string_view)> filter_;
  std::unique_ptr<CommitIter> source_;
  bool check_parent_;
  CommitPtr current_;
};

class CommitAllIterator : public Walker {
 public:
  explicit CommitAllIterator(std::list<CommitPtr> commits) : commits_(std::move(commits)) {}

  base::Result<CommitPtr> Next() override {
    if (commits_.empty()) return std::unexpected(base::ErrEOF);
    CommitPtr c = std::move(commits_.front());
    commits_.pop_front();
    return c;
  }
  // Forgets the rest: later calls report the end.
  void Close() override { commits_.clear(); }

 private:
  std::list<CommitPtr> commits_;
};

// Splices one reference's history into the list ahead of its junction.
base::Error AddReference(storer::Storer& s, const plumbing::Reference& ref, const CommitIterFactory& factory,
                         std::list<CommitPtr>& commits,
                         std::unordered_map<plumbing::Hash, std::list<CommitPtr>::iterator>& index) {
  // A listed commit was reached by an earlier walk, so this reference starts no walk of its own.
  if (index.contains(ref.Hash())) return {};
  auto start = GetCommit(&s, ref.Hash());
  if (!start) return {};  // not a commit: nothing to walk
  auto walk = factory(std::move(*start));
  std::list<CommitPtr> collected;
  // Stays at the end when the walk meets no listed commit, and the history is then appended.
  auto junction = commits.end();
  base::Error err = walk->ForEach([&](CommitPtr c) -> base::Error {
    // Stops at the first commit already listed. If the list is X, M, A and this walk gives Y, then
    // M, only Y is collected and the list becomes X, Y, M, A.
    if (auto it = index.find(c->Hash); it != index.end()) {
      junction = it->second;
      return base::ErrStopIter;
    }
    collected.push_back(std::move(c));
    return {};
  });
  walk->Close();
  RETURN_IF_ERROR(err);
  // splice moves the nodes without copying them, so iterators taken in `collected` stay valid as
  // iterators into `commits`.
  for (auto it = collected.begin(); it != collected.end(); ++it) index.emplace((*it)->Hash, it);
  commits.splice(junction, collected);
  return {};
}

}  // namespace

base::Result<std::unique_ptr<CommitIter>> NewCommitAllIter(storer::Storer& s, const CommitIterFactory& factory) {
  std::list<CommitPtr> commits;
  std::unordered_map<plumbing::Hash, std::list<CommitPtr>::iterator> index;
  auto head = storer::ResolveReference(s, plumbing::HEAD);
  if (head && *head) {
    // HEAD goes first, so its history is listed whole and the other references are fitted around
    // it.
    RETURN_IF_ERROR(AddReference(s, **head, factory, commits, index));
  } else if (!head && !base::Is(head.error(), plumbing::ErrReferenceNotFound)) {
    // A HEAD that cannot be found is accepted and the other references are still walked; other
    // failures end the call.
    return std::unexpected(head.error());
  }
  ASSIGN_OR_RETURN(auto refs, s.IterReferences());
  base::Error err;
  while (true) {
    auto ref = refs->Next();
    if (!ref) {
      if (base::Is(ref.error(), plumbing::ErrReferenceNotFound)) continue;
      if (!base::Is(ref.error(), base::ErrEOF)) err = ref.error();
      break;
    }
    if ((err = AddReference(s, **ref, factory, commits, index))) break;
  }
  // The loop leaves by `break` on failure too, so the reference iterator is closed before the
  // error is returned.
  refs->Close();
  if (err) return std::unexpected(err);
  return std::make_unique<CommitAllIterator>(std::move(commits));
}

std::unique_ptr<CommitIter> NewCommitPreorderIter(std::shared_ptr<Commit> c, const HashSet* seen_external,
                                                  const std::vector<plumbing::Hash>& ignore) {
  return std::make_unique<CommitPreIterator>(std::move(c), seen_external, ignore);
}

std::unique_ptr<CommitIter> NewCommitPostorderIter(std::shared_ptr<Commit> c) {
  return std::make_unique<CommitPostIterator>(std::move(c));
}

std::unique_ptr<CommitIter> NewCommitIterBSF(std::shared_ptr<Commit> c, const HashSet* seen_external) {
  // An empty ignore list and `false` make the queue plain first in, first out.
  return std::make_unique<QueueIterator>(std::move(c), seen_external, std::vector<plumbing::Hash>{}, false);
}

std::unique_ptr<CommitIter> NewCommitIterCTime(std::shared_ptr<Commit> c, const HashSet* seen_external,
                                               const std::vector<plumbing::Hash>& ignore) {
  return std::make_unique<QueueIterator>(std::move(c), seen_external, ignore, true);
}

std::unique_ptr<CommitIter> NewCommitPathIterFromIter(std::function<bool(std::string_view)> path_filter,
                                                      std::unique_ptr<CommitIter> source, bool check_parent) {
  return std::make_unique<CommitPathIter>(std::move(path_filter), std::move(source), check_parent);
}

std::unique_ptr<CommitIter> NewCommitLimitIterFromIter(std::unique_ptr<CommitIter> source, LogLimitOptions opts) {
  return std::make_unique<CommitLimitIter>(std::move(source), opts);
}

FilterCommitIter::FilterCommitIter(std::shared_ptr<Commit> from, CommitPredicate is_valid, CommitPredicate is_limit)
    : is_valid_(std::move(is_valid)), is_limit_(std::move(is_limit)) {
  queue_.push_back(std::move(from));
}

// Frees the walk's state and the predicates, and keeps `result` for the calls that follow. End and
// failure both come through here.
base::Error FilterCommitIter::Reset(base::Error result) {
  visited_.clear();
  queue_.clear();
  front_ = 0;
  is_valid_ = nullptr;
  is_limit_ = nullptr;
  last_err_ = std::move(result);
  done_ = true;
  return last_err_;
}

base::Result<std::shared_ptr<Commit>> FilterCommitIter::Next() {
  while (!done_) {
    if (front_ == queue_.size()) return std::unexpected(Reset(base::ErrEOF));
    // Taken entries stay in `queue_` as null pointers behind `front_`; the vector is emptied in
    // Reset.
    CommitPtr c = std::move(queue_[front_++]);
    if (visited_.contains(c->Hash)) continue;
    visited_.insert(c->Hash);
    // The limit stops the walk below this commit but does not hide it: it is still returned if it
    // is valid.
    if (!is_limit_ || !is_limit_(*c)) {
      for (const auto& h : c->ParentHashes) {
        if (visited_.contains(h)) continue;
        auto parent = GetCommit(c->Storer(), h);
        // Parents are loaded before the commit is returned, so a missing parent ends the walk and
        // the commit itself is not handed out.
        if (!parent) return std::unexpected(Reset(parent.error()));
        queue_.push_back(std::move(*parent));
      }
    }
    // Tested after the parents are queued, so the walk passes through commits that are not valid
    // and can find valid ones behind them.
    if (!is_valid_ || is_valid_(*c)) return c;
  }
  return std::unexpected(last_err_);
}

base::Error FilterCommitIter::ForEach(const std::function<base::Error(std::shared_ptr<Commit>)>& fn) {
  return ForEachOfNext([this] { return Next(); }, fn);
}

std::unique_ptr<FilterCommitIter> NewFilterCommitIter(std::shared_ptr<Commit> from, CommitPredicate is_valid,
                                                      CommitPredicate is_limit) {
  return std::make_unique<FilterCommitIter>(std::move(from), std::move(is_valid), std::move(is_limit));
}

}  // namespace gitengine::plumbing::object
