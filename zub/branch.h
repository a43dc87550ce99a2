// One branch of a project: "refs/heads/<id>", its metadata record, and what
// is done to a branch as a whole: identity and dates, references, archiving
// and deleting, committing files, checkout (plain or through the branch's
// draft), its draft, its own history, pulls, merges into its parent and
// diverged copies. A snapshot of its references at load time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/storeapi/storeapi.h"
#include "zub/branch_meta.h"
#include "zub/commit.h"

struct git_checkout_options;

namespace zub {

class Project;
class Commit;
class Branch;
class BranchDraft;

// What a branch needs before it can be merged into its parent.
using MergeState = std::string;
inline constexpr std::string_view MergeStateNeedsRemoteUpdate = "NEEDS_REMOTE_UPDATE";
inline constexpr std::string_view MergeStateNeedsUpdate = "NEEDS_UPDATE";
inline constexpr std::string_view MergeStateClean = "CLEAN";

// Receives the commits of a history walk, newest first; a failure stops it.
using WalkCommitFunc = std::function<base::Error(const std::shared_ptr<Commit>&)>;
// A limit of the walks: -1 (and any count it never equals, 0 included) is none.
inline constexpr int kNoLimit = -1;
// As the end of LogRange: down to the branch's start.
inline constexpr std::string_view kZeroSHA = "0000000000000000000000000000000000000000";
using SHASet = std::unordered_set<std::string>;

// The new branch of NewDivergedBranch and the merge base it starts at.
struct DivergedBranch {
  std::shared_ptr<zub::Branch> Branch;
  std::string MergeBase;
};

class Branch : public std::enable_shared_from_this<Branch> {
 public:
  Branch(std::string id, std::shared_ptr<BranchMeta> meta, store::storeapi::BranchPtr store_branch,
         std::shared_ptr<zub::Project> project)
      : ID(std::move(id)),
        Meta(std::move(meta)),
        store_branch_(std::move(store_branch)),
        head_sha_(store_branch_ ? store_branch_->HeadSHA() : std::string()),
        project_(std::move(project)) {}
  // A branch listed without its metadata: only the id is known.
  static std::shared_ptr<Branch> Placeholder(std::string id);

  const std::string ID;
  // Null for a placeholder.
  const std::shared_ptr<BranchMeta> Meta;

  const std::shared_ptr<zub::Project>& Project() const { return project_; }
  bool IsPlaceholder() const { return Meta == nullptr; }

  std::string LocalRefName() const;
  std::string RemoteRefName() const;
  std::string RemoteID() const;
  std::string DraftRefName() const;

  std::string Name() { return Meta->Name(); }
  std::string Description() { return Meta->Description(); }
  std::string Status() { return Meta->Status(); }
  base::Result<bool> IsWorkedOn() { return Meta->IsWorkedOn(); }
  std::string ParentID() { return Meta->ParentID(); }
  // The nearest parent still in use, loaded afresh; none when there is none.
  base::Result<std::shared_ptr<Branch>> Parent();
  // The record of that parent; none when there is none.
  base::Result<std::shared_ptr<BranchMeta>> ParentBranchMeta() { return Meta->ComputedParentMeta(); }
  // The head as loaded, or as SetHead last moved it.
  const std::string& HeadSHA() const { return head_sha_; }
  base::Result<std::string> StartedAtSHA() { return Meta->ComputedStartedAtSHA(); }
  std::string OriginalStartedAtSHA() { return Meta->OriginalStartedAtSHA(); }
  std::string MergeSHA() { return Meta->MergeSHA(); }
  std::string MergedIntoBranchID() { return Meta->MergedIntoBranchID(); }
  // The branch of MergedIntoBranchID, loaded afresh.
  base::Result<std::shared_ptr<Branch>> MergedIntoBranch();
  std::string DivergedFromBranchID() { return Meta->DivergedFromBranchID(); }
  std::string MetadataSHA() const { return Meta->SHA(); }
  std::string UserName() const { return Meta->UserName(); }
  std::string UserID() const { return Meta->UserID(); }
  // The record's creation; for master, the time of its first commit.
  store::storeapi::Timestamp CreatedAt();
  // The later of the record's last change and the head commit's time.
  store::storeapi::Timestamp UpdatedAt();

  [[nodiscard]] base::Error Archive() { return Meta->MarkAsArchived(); }
  [[nodiscard]] base::Error Unarchive() { return Meta->MarkAsActive(); }
  [[nodiscard]] base::Error SoftDelete() { return Meta->MarkAsDeleted(); }
  // Deletes the branch reference (refused for the branch HEAD names); the
  // metadata stays.
  [[nodiscard]] base::Error Delete();
  // A commit of `files` (root entry → bytes) on top of the branch, message
  // "<title>\n\n<description>".
  base::Result<std::shared_ptr<Commit>> WriteCommit(const std::map<std::string, std::string>& files,
                                                    std::string_view title, std::string_view description);
  // The ids of branches whose parent in use is this one.
  base::Result<std::vector<std::string>> ChildBranchIDs(const base::Context& ctx);
  // The remote-tracking branch's head.
  base::Result<std::string> RemoteHead();

  // Checkout, through the draft or plainly as drafts, the current branch's
  // draft and the paths decide; then HEAD names this branch.
  [[nodiscard]] base::Error Checkout(const base::Context& ctx);
  [[nodiscard]] base::Error CheckoutPaths(const base::Context& ctx, const std::vector<std::string>& paths);
  // The same with the paths of libgit2's checkout options (none for null);
  // nothing else of them is read.
  [[nodiscard]] base::Error CheckoutWithOpts(const base::Context& ctx, const git_checkout_options* opts);
  // CheckoutPaths right after the branch moved from the commit `from`, which
  // the index holds: a plain checkout then sets only the index entries that
  // the move changed, and those of the paths.
  [[nodiscard]] base::Error CheckoutPathsFrom(const base::Context& ctx, std::string_view from,
                                              const std::vector<std::string>& paths);

  base::Result<std::shared_ptr<BranchDraft>> Draft(const base::Context& ctx);
  base::Result<store::storeapi::TreePtr> DraftTree(const base::Context& ctx);
  base::Result<std::shared_ptr<BranchDraft>> SaveDraftTree(const base::Context& ctx,
                                                           const store::storeapi::TreePtr& tree);
  base::Result<std::shared_ptr<BranchDraft>> EnableBranchDraft(const base::Context& ctx);
  [[nodiscard]] base::Error RemoveBranchDraft(const base::Context& ctx);
  bool HasDraft();
  // Whether the branch has a draft holding saved work beyond its head; a
  // draft that cannot be read counts as holding it.
  bool DraftHoldsWork(const base::Context& ctx);

  // The branch's own history: the first-parent line from "refs/heads/<id>"
  // (read afresh) down to, not including, the commit it started from (the
  // computed "startedAtSha"; the root for master). A passed deadline fails
  // the walks with ErrExecutionTimeout; a cancelled context ends them early
  // with what they gathered. A history fetched only in part ends early too.
  [[nodiscard]] base::Error WalkCommits(const WalkCommitFunc& fn);
  [[nodiscard]] base::Error WalkCommitsWithLimit(const base::Context& ctx, const WalkCommitFunc& fn, int limit);
  base::Result<std::vector<std::shared_ptr<Commit>>> CommitsWithLimit(const base::Context& ctx, int limit);
  base::Result<std::vector<std::shared_ptr<Commit>>> Commits();
  // The branch's commits, then the commit it started from unless the limit
  // cut the list short.
  base::Result<std::vector<std::shared_ptr<Commit>>> LogWithLimitContext(const base::Context& ctx, int limit);
  base::Result<std::vector<std::shared_ptr<Commit>>> LogWithLimit(int limit);
  base::Result<std::vector<std::shared_ptr<Commit>>> Log();
  // The commits from `from` (included) down to `to` (excluded) on the
  // branch's line; `to` the zero SHA ends at the stored start (a merge of the
  // start included). ErrCommitNotFound when either end is not met.
  base::Result<std::vector<std::shared_ptr<Commit>>> LogRangeWithContext(const base::Context& ctx,
                                                                         std::string_view from, std::string_view to);
  base::Result<std::vector<std::shared_ptr<Commit>>> LogRange(std::string_view from, std::string_view to);
  // The SHAs of the whole first-parent line down to the root, not bounded by
  // the branch's start.
  base::Result<SHASet> CommitShasWithLimitContext(const base::Context& ctx, int limit);
  base::Result<SHASet> CommitShasWithLimit(int limit);
  base::Result<SHASet> CommitShasWithContext(const base::Context& ctx);
  base::Result<SHASet> CommitShas();
  // The root of the first-parent line from the loaded head.
  base::Result<std::shared_ptr<Commit>> FirstCommit();
  // What the branch's changes are shown against: the parent's head just
  // before the merge of "mergeSha", else the parent in use's head; none
  // without either.
  base::Result<std::shared_ptr<Commit>> ChangesetCompareTo();
  // The merge base of `commit` with ChangesetCompareTo; none when that is none.
  base::Result<std::shared_ptr<Commit>> ChangesetMergeBase(const Commit& commit);
  // ChangesetMergeBase of the head commit.
  base::Result<std::shared_ptr<Commit>> MergeBase();

  // "NEEDS_REMOTE_UPDATE" when the branch and its remote-tracking branch both
  // hold commits the other lacks, "NEEDS_UPDATE" when the parent in use has
  // commits the branch lacks, else "CLEAN".
  base::Result<zub::MergeState> MergeState();
  // The pull of one branch: its metadata merged with the remote copy (not for
  // master), then a fast-forward to the remote-tracking branch when the
  // branch is strictly behind it, checked out when HEAD names it (a failed
  // checkout puts the reference back). True when the branch or its metadata
  // changed; false without a remote-tracking branch.
  base::Result<bool> MergeRemote(const base::Context& ctx);
  // Merges a clean branch into its parent in use: a commit of this branch's
  // tree with the parent's head and this head as parents, finalised on the
  // parent as "MERGE" (the cacher records its changeset first), the parent
  // checked out, and this branch's metadata "merged". ErrBranchNotUpToDate
  // for a branch that is not clean. A branch still at its parent's head holds
  // nothing to merge: it is marked merged at that head, which is returned,
  // and no commit is made (its two parents would be one commit).
  base::Result<std::shared_ptr<Commit>> Merge(const base::Context& ctx, std::string_view message,
                                              const ChangesetCacher& cacher);
  // Writes this branch's metadata as merged into `into` at the commit `sha`.
  [[nodiscard]] base::Error MarkMerged(const Branch& into, std::string_view sha);
  // A new branch at this head holding its local history, named after it with
  // " (Diverged Copy)", a child of it starting at its merge base with the
  // remote-tracking branch.
  base::Result<DivergedBranch> NewDivergedBranch();
  // The other branches (master aside) whose computed start lies between
  // `start` and `end` (both included) on this branch's line.
  base::Result<std::vector<std::shared_ptr<Branch>>> ChildrenBetweenCommits(const base::Context& ctx,
                                                                            std::string_view start,
                                                                            std::string_view end);
  // Moves the branch to its remote-tracking branch's head; returns the
  // commits it no longer holds, newest first.
  base::Result<std::vector<std::string>> SetHeadToRemote();
  // Moves "refs/heads/<id>" to `sha` only while it still names the loaded
  // head; from then on HeadSHA answers `sha`.
  [[nodiscard]] base::Error SetHead(std::string_view sha, std::string_view reflog_message);
  // Makes `parent` the branch's parent, and for a merged branch whose parent
  // has the same head also the branch it was merged into; one metadata write.
  [[nodiscard]] base::Error UpdateParent(const Branch& parent);

 private:
  // Merge of a branch still at its parent's head: marked, the parent checked out.
  base::Result<std::shared_ptr<Commit>> MarkMergedAtParentHead(const base::Context& ctx, Branch& parent);
  [[nodiscard]] base::Error CheckoutDraft(const base::Context& ctx, const std::vector<std::string>& paths);
  // The checkout of the paths (all for none), of the index from the commit
  // `from` when that is given.
  [[nodiscard]] base::Error CheckoutPlainOrDraft(const base::Context& ctx, const std::vector<std::string>& paths,
                                                 std::string_view from);

  store::storeapi::BranchPtr store_branch_;
  std::string head_sha_;
  std::shared_ptr<zub::Project> project_;
};

base::Result<std::shared_ptr<Branch>> NewBranchFromStore(const std::shared_ptr<Project>& project,
                                                         const store::storeapi::BranchPtr& branch);

// How many "parent" links lead from the branch up (0 for master); a loop ends
// the count where it closes.
base::Result<int> TotalAncestorsForBranch(const std::shared_ptr<Project>& project, std::string_view id);

}  // namespace zub
