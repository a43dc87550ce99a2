// A branch's own history: walks and logs along its first-parent line, and
// the commit its changes are shown against.
#include "zub/branch.h"

#include <algorithm>

#include "foundation/tracing/tracing.h"
#include "zub/commit.h"
#include "zub/commit_facts.h"
#include "zub/errors.h"
#include "zub/project.h"

namespace zub {

namespace {

using foundation::tracing::FinishOnExit;
using foundation::tracing::StartSpan;
using store::storeapi::CommitPtr;

// Ends a walk once its context ended, remembering whether the deadline
// passed (a timeout) or the context was cancelled (a shortened result).
class WalkWatch {
 public:
  explicit WalkWatch(const base::Context& ctx) : ctx_(ctx) {}
  // Asked at the top of each walk step. TimedOut reflects the last call made here, so a deadline
  // that passes after the final step does not fail a finished walk.
  bool Ended() {
    base::Error err = ctx_.Err();
    if (!err) return false;
    timed_out_ = base::Is(err, base::ErrDeadlineExceeded);
    return true;
  }
  bool TimedOut() const { return timed_out_; }

 private:
  // Held by reference: the context must outlive the watch.
  const base::Context& ctx_;
  bool timed_out_ = false;
};

// The head is read afresh, so that a walk sees commits made through other
// handles of the branch.
base::Result<std::string> CurrentHead(Project& project, const std::string& ref_name) {
  base::Result<std::string> head = project.Repo()->GetRefTarget(ref_name);
  if (!head) return std::unexpected(base::Wrapf(head.error(), "could not lookup reference {}", ref_name));
  return head;
}

}  // namespace

base::Error Branch::WalkCommits(const WalkCommitFunc& fn) {
  return WalkCommitsWithLimit(base::Context::Background(), fn, kNoLimit);
}

// Hands fn the commits from the head down to, but not including, the computed start. A cancelled
// context gives no error, so the result alone does not tell a shortened walk from a whole one.
base::Error Branch::WalkCommitsWithLimit(const base::Context& ctx, const WalkCommitFunc& fn, int limit) {
  ASSIGN_OR_RETURN(std::string head, CurrentHead(*project_, LocalRefName()));
  base::Result<std::string> start = Meta->ComputedStartedAtSHA();
  if (!start) return base::Wrapf(start.error(), "could not find branch \"{}\"'s first commit sha", ID);
  WalkWatch watch(ctx);
  int count = 0;
  base::Error failed;
  base::Error walked = project_->Walk(head, &kFirstParentWalk, [&](const CommitPtr& c) {
    if (watch.Ended() || c->SHA() == *start) return false;
    failed = fn(NewCommitFromStore(project_, c));
    ++count;
    // count is already raised, so a limit of 2 stops after the second call of fn. kNoLimit works
    // only as a value that a count of at least 1 never reaches.
    if (failed || count == limit) return false;
    return !c->ParentSHAs().empty();
  });
  // A history fetched only in part ends where its objects end.
  if (walked && !base::Is(walked, store::storeapi::ErrObjectMissing))
    return base::Wrap(walked, "could not walk commits");
  if (watch.TimedOut()) return ErrExecutionTimeout;
  if (failed) return base::Wrap(failed, "walk callback error");
  return {};
}

base::Result<std::vector<std::shared_ptr<Commit>>> Branch::CommitsWithLimit(const base::Context& ctx, int limit) {
  std::vector<std::shared_ptr<Commit>> commits;
  RETURN_IF_ERROR(WalkCommitsWithLimit(
      ctx,
      [&](const std::shared_ptr<Commit>& c) {
        commits.push_back(c);
        return base::Error();
      },
      limit));
  return commits;
}

base::Result<std::vector<std::shared_ptr<Commit>>> Branch::Commits() {
  return CommitsWithLimit(base::Context::Background(), kNoLimit);
}

base::Result<std::vector<std::shared_ptr<Commit>>> Branch::LogWithLimitContext(const base::Context& ctx, int limit) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.Branch.LogWithLimit");
  FinishOnExit finish(span);
  base::Result<std::vector<std::shared_ptr<Commit>>> commits = CommitsWithLimit(span_ctx, limit);
  if (!commits) return std::unexpected(base::Wrap(commits.error(), "could not get commits with limit"));
  base::Result<std::string> start = Meta->ComputedStartedAtSHA();
  if (!start) return std::unexpected(base::Wrap(start.error(), "could not get starting sha of branch"));
  // The start is added only when the limit left room. For b3, b2, b1 on start s, a limit of 3
  // gives just these three, while a limit of 4 or more adds s.
  if (!start->empty() && (limit == kNoLimit || static_cast<size_t>(limit) != commits->size())) {
    base::Result<std::shared_ptr<Commit>> first = project_->GetCommit(*start);
    if (!first) return std::unexpected(base::Wrap(first.error(), "could not get first commit of branch"));
    commits->push_back(std::move(*first));
  }
  return commits;
}

base::Result<std::vector<std::shared_ptr<Commit>>> Branch::LogWithLimit(int limit) {
  return LogWithLimitContext(base::Context::Background(), limit);
}

base::Result<std::vector<std::shared_ptr<Commit>>> Branch::Log() { return LogWithLimit(kNoLimit); }

// The commit from is included, to is left out, and kZeroSHA as to means down to the branch's
// start. Named commits must lie on the first-parent line, with from no older than to.
base::Result<std::vector<std::shared_ptr<Commit>>> Branch::LogRangeWithContext(const base::Context& ctx,
                                                                               std::string_view from,
                                                                               std::string_view to) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.Branch.LogRange");
  FinishOnExit finish(span);
  ASSIGN_OR_RETURN(std::string head, CurrentHead(*project_, LocalRefName()));
  const std::string start = OriginalStartedAtSHA();
  const bool to_start = to == kZeroSHA;
  WalkWatch watch(span_ctx);
  bool collecting = false;
  bool end_found = false;
  std::vector<std::shared_ptr<Commit>> commits;
  base::Error walked = project_->Walk(head, &kFirstParentWalk, [&](const CommitPtr& c) {
    if (watch.Ended()) return false;
    const std::string sha = c->SHA();
    // Tested before to, so a range from a commit to itself succeeds with an empty list.
    if (sha == from) collecting = true;
    if (sha == to) {
      end_found = true;
      return false;
    }
    if (!start.empty() && sha == start) {
      // Meeting the start first means that a named to was not found on the branch's own line, so
      // only a range to the start succeeds.
      end_found = to_start;
      return false;
    }
    if (collecting) commits.push_back(NewCommitFromStore(project_, c));
    const std::vector<std::string> parents = c->ParentSHAs();
    // A merge of the start ends the branch's own line.
    if (parents.size() > 1 && to_start && !start.empty() &&
        std::find(parents.begin(), parents.end(), start) != parents.end()) {
      // This commit was collected above, so it is in the result. For d2 on top of a merge of d1
      // with the start, the range gives d2 and the merge but not d1.
      end_found = true;
      return false;
    }
    if (!parents.empty()) return true;
    // A branch with no start ends at its root commit; with one, reaching the root means the start
    // was not met.
    end_found = start.empty();
    return false;
  });
  if (walked) return std::unexpected(base::Wrap(walked, "could not walk commits"));
  // Comes before the check below, which would report a passed deadline as a missing commit. A
  // cancelled context does end there: the walk stopped before its end, so the range fails instead
  // of being shortened.
  if (watch.TimedOut()) return std::unexpected(ErrExecutionTimeout);
  if (!collecting || !end_found) return std::unexpected(ErrCommitNotFound);
  return commits;
}

base::Result<std::vector<std::shared_ptr<Commit>>> Branch::LogRange(std::string_view from, std::string_view to) {
  return LogRangeWithContext(base::Context::Background(), from, to);
}

// Unlike Commits, this does not stop at the branch's start: the set reaches on into the earlier
// history, down to the root or the limit.
base::Result<SHASet> Branch::CommitShasWithLimitContext(const base::Context& ctx, int limit) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.Branch.CommitShasWithLimit");
  FinishOnExit finish(span);
  ASSIGN_OR_RETURN(std::string head, CurrentHead(*project_, LocalRefName()));
  WalkWatch watch(span_ctx);
  SHASet shas;
  base::Error walked = project_->Walk(head, &kFirstParentWalk, [&](const CommitPtr& c) {
    if (watch.Ended()) return false;
    shas.insert(c->SHA());
    if (limit != kNoLimit && static_cast<size_t>(limit) == shas.size()) return false;
    return !c->ParentSHAs().empty();
  });
  // A passed deadline is reported ahead of a walk error, and a cancelled context yields the SHAs
  // gathered so far.
  if (watch.TimedOut()) return std::unexpected(ErrExecutionTimeout);
  if (walked) return std::unexpected(walked);
  return shas;
}

base::Result<SHASet> Branch::CommitShasWithLimit(int limit) {
  return CommitShasWithLimitContext(base::Context::Background(), limit);
}
base::Result<SHASet> Branch::CommitShasWithContext(const base::Context& ctx) {
  return CommitShasWithLimitContext(ctx, kNoLimit);
}
base::Result<SHASet> Branch::CommitShas() { return CommitShasWithLimitContext(base::Context::Background(), kNoLimit); }

// Starts at HeadSHA(), the head this handle knows, where the walks above read the reference
// afresh.
base::Result<std::shared_ptr<Commit>> Branch::FirstCommit() {
  ASSIGN_OR_RETURN(std::shared_ptr<Commit> head, project_->GetCommit(HeadSHA()));
  ASSIGN_OR_RETURN(CommitPtr first, zub::FirstCommitOn(*project_, head->SHA()));
  if (!first) return std::unexpected(ErrCommitNotFound);
  return NewCommitFromStore(project_, first);
}

// Master takes the time of its first commit; if that cannot be found, the stored time serves, as
// for other branches.
store::storeapi::Timestamp Branch::CreatedAt() {
  if (Meta->IsMaster()) {
    if (base::Result<std::shared_ptr<Commit>> first = FirstCommit()) return (*first)->Time();
  }
  return Meta->CreatedAt();
}

// For a merged branch the answer is the first parent of the merge: if M has parents P and b, that
// is P, the state just before M. Otherwise it is the parent branch's head. A null result is no
// error and means there is nothing to compare with.
base::Result<std::shared_ptr<Commit>> Branch::ChangesetCompareTo() {
  if (const std::string merge_sha = MergeSHA(); !merge_sha.empty()) {
    ASSIGN_OR_RETURN(std::shared_ptr<Commit> merge, project_->GetCommit(merge_sha));
    const std::vector<std::string> parents = merge->ParentSHAs();
    // A merge commit always has parents; one without has nothing before it.
    if (parents.empty()) return nullptr;
    return project_->GetCommit(parents.front());
  }
  ASSIGN_OR_RETURN(std::shared_ptr<Branch> parent, Parent());
  if (!parent) return nullptr;
  return project_->GetCommit(parent->HeadSHA());
}

// Passes a missing comparison commit on as null, so callers check the value as well as the error.
base::Result<std::shared_ptr<Commit>> Branch::ChangesetMergeBase(const Commit& commit) {
  ASSIGN_OR_RETURN(std::shared_ptr<Commit> compare_to, ChangesetCompareTo());
  if (!compare_to) return nullptr;
  ASSIGN_OR_RETURN(std::string base_sha, project_->MergeBase(commit.SHA(), compare_to->SHA()));
  return project_->GetCommit(base_sha);
}

base::Result<std::shared_ptr<Commit>> Branch::MergeBase() {
  ASSIGN_OR_RETURN(std::shared_ptr<Commit> head, project_->GetCommit(HeadSHA()));
  return ChangesetMergeBase(*head);
}

}  // namespace zub
