// How a branch moves beyond its own commits: the pull of one branch, the
// merge into its parent, the diverged copy with its children, head moves and
// re-parenting.
#include "zub/branch.h"
#include "zub/leftovers.h"

#include <fmt/core.h>

#include <optional>

#include "base/uuid.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "zub/commit.h"
#include "zub/errors.h"
#include "zub/internal/git.h"
#include "zub/project.h"
#include "zub/refs.h"
#include "zub/store.h"

namespace zub {

namespace {

using foundation::tracing::FinishOnExit;
using foundation::tracing::StartSpan;
using internal::LastGitError;
using internal::OidText;
using internal::OwnedCommit;
using internal::OwnedReference;
using internal::OwnedTree;
using internal::ParseOid;

// Hands the commit over as an owning handle, so each early return below frees it. The error is
// read from libgit2 straight after the failed call, with what as its context.
base::Result<OwnedCommit> LookUpCommit(git_repository* repo, const git_oid& oid, std::string_view what) {
  git_commit* commit = nullptr;
  if (git_commit_lookup(&commit, repo, &oid) < 0) return std::unexpected(LastGitError(what));
  return OwnedCommit(commit);
}

}  // namespace

// Compares the loaded head first with the remote-tracking ref, then with the parent's head. The
// remote comes first, so a branch that has diverged from its remote and is also behind its parent
// reports the remote update. The result rests on HeadSHA(), so load the branch again after
// something else has moved it.
base::Result<MergeState> Branch::MergeState() {
  base::Result<git_repository*> repo = project_->GitRepo();
  if (!repo) return std::unexpected(base::Wrap(repo.error(), "could not open project repo"));
  base::Result<std::string> remote = project_->Repo()->GetRefTarget(RemoteRefName());
  if (remote) {
    ASSIGN_OR_RETURN(auto counts, internal::AheadBehind(*repo, HeadSHA(), *remote, "could not find diff with remote"));
    // Both sides must have commits of their own. With 2 local and 1 remote commit the branch has
    // diverged; with 0 and 3 it is merely behind, which MergeRemote can fast-forward, so the check
    // goes on to the parent.
    if (counts.first > 0 && counts.second > 0) return std::string(MergeStateNeedsRemoteUpdate);
  } else if (!store::storeapi::IsNotFound(remote.error())) {
    // A branch without a remote ref is a normal case and skips the comparison. Other lookup errors
    // end the call, since a state worked out without the remote could wrongly come out as clean.
    return std::unexpected(base::Wrap(remote.error(), "could not lookup remote branch"));
  }
  base::Result<std::shared_ptr<Branch>> parent = Parent();
  if (!parent) return std::unexpected(base::Wrap(parent.error(), "could not find parent branch"));
  if (*parent) {
    ASSIGN_OR_RETURN(auto counts,
                     internal::AheadBehind(*repo, HeadSHA(), (*parent)->HeadSHA(), "could not find diff with parents"));
    // One commit on the parent that this branch lacks is enough. Commits only on this branch do
    // not count, as they are what a merge would bring.
    if (counts.second > 0) return std::string(MergeStateNeedsUpdate);
  }
  return std::string(MergeStateClean);
}

// Merges the metadata, then moves the local branch only if it is strictly behind its remote.
// Nothing is fetched here: the refs are taken as the last fetch left them. Metadata merged in the
// first step stays merged even when a later step fails.
base::Result<bool> Branch::MergeRemote(const base::Context& ctx) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.branch.mergeRemote");
  FinishOnExit finish(span);
  bool changed = false;
  if (!Meta->IsMaster()) {
    base::Result<bool> merged = Meta->MergeRemote();
    if (!merged) return std::unexpected(base::Wrap(merged.error(), "could not merge remote branch metadata"));
    changed = *merged;
  }
  ASSIGN_OR_RETURN(git_repository * repo, project_->GitRepo());
  git_oid local_oid;
  if (!ParseOid(HeadSHA(), &local_oid)) {
    return std::unexpected(base::Wrap(store::storeapi::ErrInvalidSHA, "could not lookup latest local branch commit"));
  }
  ASSIGN_OR_RETURN(OwnedCommit local, LookUpCommit(repo, local_oid, "could not lookup latest local branch commit"));
  git_reference* remote_raw = nullptr;
  if (int rc = git_branch_lookup(&remote_raw, repo, RemoteID().c_str(), GIT_BRANCH_REMOTE); rc < 0) {
    if (rc == GIT_ENOTFOUND) {
      foundation::logger::Default()->Infof("branch {} has no remote; nothing to pull", ID);
      return false;
    }
    return std::unexpected(LastGitError("could not get remote branch"));
  }
  OwnedReference remote_ref(remote_raw);
  // remote_oid below points into this commit, so the handle has to live as long as the oid is
  // used.
  ASSIGN_OR_RETURN(OwnedCommit remote, LookUpCommit(repo, *git_reference_target(remote_ref.get()),
                                                    "could not lookup latest remote branch commit"));
  const git_oid* remote_oid = git_commit_id(remote.get());
  git_oid merge_base;
  if (git_merge_base(&merge_base, repo, &local_oid, remote_oid) < 0) {
    return std::unexpected(LastGitError(fmt::format("could not find merge base local commit: {} remote commit: {}",
                                                    OidText(&local_oid), OidText(remote_oid))));
  }
  // The merge base tells the cases apart. If it is not the local commit, the local side has
  // commits of its own (ahead or diverged) and the branch stays put; if local and remote are the
  // same commit there is nothing to move. What is returned then is whether the metadata changed.
  if (!git_oid_equal(&merge_base, &local_oid) || git_oid_equal(&local_oid, remote_oid)) return changed;

  // Strictly behind: a fast-forward.
  git_reference* local_raw = nullptr;
  if (git_branch_lookup(&local_raw, repo, ID.c_str(), GIT_BRANCH_LOCAL) < 0) {
    return std::unexpected(LastGitError("unable to determine if branch is head"));
  }
  OwnedReference local_ref(local_raw);
  // Gives 1 for the checked-out branch, 0 for another and a negative value on failure. The answer
  // decides whether the working tree must follow, so it is settled before the reference moves.
  const int is_head = git_branch_is_head(local_ref.get());
  if (is_head < 0) return std::unexpected(LastGitError("unable to determine if branch is head"));
  const std::string remote_sha = OidText(remote_oid);
  // The working tree follows the branch only after it moved: a pull killed
  // in between leaves the next write the note to finish the checkout from.
  std::optional<PendingCheckout> pending;
  // Only the checked-out branch needs a note. It is held in an optional outside this block so that
  // it lives through both the reference move and the checkout.
  if (is_head == 1) {
    ASSIGN_OR_RETURN(PendingCheckout noted, PendingCheckout::Note(*project_, ID, HeadSHA()));
    pending.emplace(std::move(noted));
  }
  // Moves the reference only. The head loaded in this object stays at the old commit, which the
  // rollback below relies on, so a caller that wants the new head has to load the branch again.
  if (base::Error err = project_->Repo()->SetRefTarget(LocalRefName(), remote_sha)) {
    return std::unexpected(base::Wrap(err, "could not set target to latest remote commit"));
  }
  if (is_head == 1) {
    if (base::Error err = Checkout(span_ctx)) {
      // HeadSHA() still names the commit from before the pull, so this puts the reference back. A
      // failure to do so is only logged, and the caller gets the checkout error that caused it.
      if (base::Error reset = project_->Repo()->SetRefTarget(LocalRefName(), HeadSHA())) {
        foundation::logger::Default()->Error(
            base::Wrap(reset, "could not reset target to latest local commit").Message());
      }
      return std::unexpected(base::Wrap(err, "could not checkout remote tree"));
    }
  }
  return true;
}

// Creates a two-parent commit with this branch's tree, lets FinalizeCommit put it on the parent,
// marks this branch as merged and checks the parent out. Everything that can refuse the merge
// comes before the parent moves. A failure after FinalizeCommit returns an error although the
// parent already has the merge.
base::Result<std::shared_ptr<Commit>> Branch::Merge(const base::Context& ctx, std::string_view message,
                                                    const ChangesetCacher& cacher) {
  // The type needs its namespace here, because inside the class the plain name finds the member
  // function.
  base::Result<zub::MergeState> state = MergeState();
  if (!state) return std::unexpected(base::Wrap(state.error(), "could not get merge state"));
  if (*state != MergeStateClean) return std::unexpected(ErrBranchNotUpToDate);
  base::Result<std::shared_ptr<Branch>> found = Parent();
  if (!found) return std::unexpected(base::Wrap(found.error(), "could not find parent branch"));
  if (!*found) return std::unexpected(base::Error::New("branch has no parents to merge into"));
  Branch& parent = **found;
  // With equal heads there are no commits to bring over, and a merge commit would name the same
  // parent twice. Only the metadata and the checkout are left to do.
  if (HeadSHA() == parent.HeadSHA()) return MarkMergedAtParentHead(ctx, parent);

  ASSIGN_OR_RETURN(git_repository * repo, project_->GitRepo());
  auto head_of = [&](const Branch& b) -> base::Result<OwnedCommit> {
    const std::string what = fmt::format("could not find head commit {} for branch {}", b.HeadSHA(), b.ID);
    git_oid oid;
    if (!ParseOid(b.HeadSHA(), &oid)) return std::unexpected(base::Wrap(store::storeapi::ErrInvalidSHA, what));
    return LookUpCommit(repo, oid, what);
  };
  ASSIGN_OR_RETURN(OwnedCommit head, head_of(*this));
  ASSIGN_OR_RETURN(OwnedCommit parent_head, head_of(parent));
  git_tree* tree_raw = nullptr;
  // The head's tree can serve as the merge result unchanged: a clean state means the parent has no
  // commit that this branch lacks, so there is no content to combine and no conflict to resolve.
  if (git_commit_tree(&tree_raw, head.get()) < 0)
    return std::unexpected(LastGitError("could not get head commit tree"));
  OwnedTree tree(tree_raw);

  // The merge commit moves no reference; its finalisation moves the parent.
  base::Result<GitSignaturePtr> signature = project_->Store()->Signature();
  if (!signature) return std::unexpected(base::Wrap(signature.error(), "could not create merge commit"));
  // The order matters. The parent branch's old head comes first, so a first-parent walk from the
  // merge stays on the parent's own history, and this branch's head comes second.
  const git_commit* parents[] = {parent_head.get(), head.get()};
  const std::string text(message);
  git_oid merge_oid;
  if (git_commit_create(&merge_oid, repo, nullptr, signature->get(), signature->get(), nullptr, text.c_str(),
                        tree.get(), 2, parents) < 0) {
    return std::unexpected(LastGitError("could not create merge commit"));
  }
  // The commit is looked up again through the project, because FinalizeCommit takes a Commit and
  // not a libgit2 oid.
  const std::string merge_sha = OidText(&merge_oid);
  base::Result<std::shared_ptr<Commit>> merge = project_->GetCommit(merge_sha);
  if (!merge) return std::unexpected(base::Wrapf(merge.error(), "could not find newly created commit {}", merge_sha));

  CommitMeta meta;
  meta.Type = std::string(CommitTypeMerge);
  meta.SourceBranchID = ID;
  meta.DestinationBranchID = parent.ID;
  // The parent moves, then this branch is marked and the working tree
  // switches to the parent: a command killed before all is done leaves the
  // note, and the next write finishes it.
  ASSIGN_OR_RETURN(const PendingCheckout pending, PendingCheckout::Note(*project_, parent.ID, parent.HeadSHA(), ID));
  // Later steps use the commit returned here and not merge_sha, since the finalised commit is the
  // one that ends up on the parent.
  base::Result<std::shared_ptr<Commit>> finalised = FinalizeCommit(ctx, parent, **merge, meta, cacher, std::nullopt);
  if (!finalised) return std::unexpected(base::Wrap(finalised.error(), "could not finalize commit"));
  // Marked before the checkout, the longest step: once its merge is on the
  // parent, the branch is merged (it is then behind its parent, and the merge
  // cannot run again).
  if (base::Error err = MarkMerged(parent, (*finalised)->SHA())) {
    return std::unexpected(base::Wrap(err, "could not set the branch meta"));
  }
  // By now the parent has the merge and the branch is marked, so a failure here leaves the merge
  // in place and only the working tree behind.
  if (base::Error err = parent.Checkout(ctx)) return std::unexpected(base::Wrap(err, "could not checkout the branch"));
  return finalised;
}

// Called by Merge when both heads are the same commit. No commit is created: the parent's present
// head is recorded as the merge commit and returned as the result. It is looked up first, so that
// a failed lookup leaves the metadata untouched.
base::Result<std::shared_ptr<Commit>> Branch::MarkMergedAtParentHead(const base::Context& ctx, Branch& parent) {
  base::Result<std::shared_ptr<Commit>> head = project_->GetCommit(parent.HeadSHA());
  if (!head) return std::unexpected(base::Wrapf(head.error(), "could not find head commit {} for branch {}",
                                                parent.HeadSHA(), parent.ID));
  ASSIGN_OR_RETURN(const PendingCheckout pending, PendingCheckout::Note(*project_, parent.ID, parent.HeadSHA()));
  if (base::Error err = MarkMerged(parent, parent.HeadSHA())) {
    return std::unexpected(base::Wrap(err, "could not set the branch meta"));
  }
  if (base::Error err = parent.Checkout(ctx)) return std::unexpected(base::Wrap(err, "could not checkout the branch"));
  return head;
}

// Sets the status, the merge commit and the target branch before a single Write, so the three are
// recorded together. The caller passes the SHA that is on the target branch, either the finalised
// merge or the shared head.
base::Error Branch::MarkMerged(const Branch& into, std::string_view sha) {
  Meta->Set(kMetaStatus, BranchMetaStatusMerged);
  Meta->Set(kMetaMergeSHA, std::string(sha));
  Meta->Set(kMetaMergedIntoBranchID, into.ID);
  return Meta->Write();
}

// Makes a new branch at this branch's current head, to keep the local commits before
// SetHeadToRemote takes them off this one. It has to run before that call, which changes
// HeadSHA(). This branch itself does not move here.
base::Result<DivergedBranch> Branch::NewDivergedBranch() {
  base::Result<std::string> remote = RemoteHead();
  if (!remote) return std::unexpected(base::Wrap(remote.error(), "could not get remote's HEAD SHA"));
  base::Result<std::string> merge_base = project_->MergeBase(*remote, HeadSHA());
  if (!merge_base) {
    return std::unexpected(
        base::Wrapf(merge_base.error(), "could not find merge base between {} and {}", *remote, HeadSHA()));
  }
  git_oid base_oid;
  if (!ParseOid(*merge_base, &base_oid)) return std::unexpected(base::Errorf("invalid oid {}", *merge_base));
  // The copy has this branch as its parent and starts at the merge base, so its own commits are
  // the local ones since the split. Name() is passed on as it reads now; the suffix that marks a
  // copy is not added here.
  const MetaValues values = {
      {std::string(kMetaStatus), std::string(BranchMetaStatusActive)},
      {std::string(kMetaName), Name()},
      {std::string(kMetaDescription), Description()},
      {std::string(kMetaParent), ID},
      {std::string(kMetaStartedAtSHA), *merge_base},
      {std::string(kMetaDivergedFromBranchID), ID},
  };
  base::Result<std::shared_ptr<Branch>> created = project_->CreateBranchWithMeta(HeadSHA(), base::NewUUID(), values);
  if (!created) return std::unexpected(base::Wrap(created.error(), "could not create new branch"));
  return DivergedBranch{*created, *merge_base};
}

// Returns the branches that start between the two commits, both ends included. The test is on the
// start commit alone, not on the recorded parent, so a copy just made by NewDivergedBranch is
// found too. A single unreadable start SHA fails the whole call.
base::Result<std::vector<std::shared_ptr<Branch>>> Branch::ChildrenBetweenCommits(const base::Context& ctx,
                                                                                  std::string_view start,
                                                                                  std::string_view end) {
  git_oid start_oid, end_oid;
  if (!ParseOid(start, &start_oid)) return std::unexpected(base::Errorf("invalid start SHA {}", start));
  if (!ParseOid(end, &end_oid)) return std::unexpected(base::Errorf("invalid end SHA {}", end));
  ASSIGN_OR_RETURN(git_repository * repo, project_->GitRepo());
  base::Result<Project::BranchList> branches = project_->Branches(ctx);
  if (!branches) return std::unexpected(base::Wrap(branches.error(), "could not get all branches"));
  auto descends = [&](const git_oid& commit, const git_oid& ancestor) -> base::Result<bool> {
    int rc = git_graph_descendant_of(repo, &commit, &ancestor);
    if (rc < 0) {
      return std::unexpected(
          LastGitError(fmt::format("could not check if {} is descendant of {}", OidText(&commit), OidText(&ancestor))));
    }
    return rc == 1;
  };
  std::vector<std::shared_ptr<Branch>> children;
  for (const std::shared_ptr<Branch>& b : branches->branches) {
    if (b->ID == ID || b->ID == kMasterBranchID) continue;
    base::Result<std::string> sha = b->StartedAtSHA();
    if (!sha) return std::unexpected(base::Wrapf(sha.error(), "could not get branch {} start SHA", b->ID));
    git_oid oid;
    if (!ParseOid(*sha, &oid)) return std::unexpected(base::Errorf("invalid branch start SHA {}", *sha));
    // The ends are compared separately because libgit2 does not count a commit as its own
    // descendant. For commits base, c1, c2, c3 and the range base to c3, a branch at base matches
    // here, while one at c1 needs both ancestry checks below.
    bool between = git_oid_equal(&oid, &start_oid) || git_oid_equal(&oid, &end_oid);
    if (!between) {
      ASSIGN_OR_RETURN(bool after_start, descends(oid, start_oid));
      if (after_start) {
        ASSIGN_OR_RETURN(between, descends(end_oid, oid));
      }
    }
    if (between) children.push_back(b);
  }
  return children;
}

// Lists the commits that the branch is about to lose, then moves it to the remote head. The list
// is gathered first because SetHead replaces the head the walk starts from. The working tree is
// not touched.
base::Result<std::vector<std::string>> Branch::SetHeadToRemote() {
  base::Result<std::string> remote = RemoteHead();
  if (!remote) return std::unexpected(base::Wrap(remote.error(), "could not get remote's HEAD SHA"));
  base::Result<std::string> merge_base = project_->MergeBase(HeadSHA(), *remote);
  if (!merge_base) {
    return std::unexpected(
        base::Wrapf(merge_base.error(), "could not find merge base between {} and {}", HeadSHA(), *remote));
  }
  std::vector<std::string> removed;
  // Follows first parents from the head and stops at the merge base without adding it, so the list
  // runs from newest to oldest. If the head is the merge base, the list is empty and the branch
  // still moves.
  base::Error walked = project_->Walk(HeadSHA(), &kFirstParentWalk, [&](const store::storeapi::CommitPtr& c) {
    std::string sha = c->SHA();
    if (sha == *merge_base) return false;
    removed.push_back(std::move(sha));
    // A root commit is added as well, and then ends the walk.
    return !c->ParentSHAs().empty();
  });
  if (walked) return std::unexpected(base::Wrap(walked, "could not walk project"));
  if (base::Error err = SetHead(*remote, "Moving branch to match remote")) {
    return std::unexpected(base::Wrapf(err, "could not set branch head to {}", *remote));
  }
  return removed;
}

// Moves the reference only if it still points at the head this object loaded. If another writer
// got there first, the move is refused and the newer commit is kept. Both SHAs are parsed before
// anything changes.
base::Error Branch::SetHead(std::string_view sha, std::string_view reflog_message) {
  git_oid target, loaded;
  if (!ParseOid(sha, &target)) return base::Errorf("invalid oid {}", sha);
  const std::string what = fmt::format("could not set branch head to {}", sha);
  if (!ParseOid(head_sha_, &loaded)) return base::Wrap(store::storeapi::ErrInvalidSHA, what);
  ASSIGN_OR_RETURN(git_repository * repo, project_->GitRepo());
  RETURN_IF_ERROR(internal::MoveRefFrom(repo, LocalRefName(), target, loaded, std::string(reflog_message), what));
  // Updated only after the move succeeded, so the object goes on matching the reference and can be
  // moved again.
  head_sha_ = std::string(sha);
  return {};
}

// Records a new parent. For a merged branch, the branch it was merged into is replaced as well,
// but only if the old and the new parent have the same head and so the same history. The old
// parent is read before kMetaParent is overwritten.
base::Error Branch::UpdateParent(const Branch& parent) {
  if (Status() == BranchMetaStatusMerged) {
    base::Result<std::shared_ptr<Branch>> current = Parent();
    if (!current) return base::Wrap(current.error(), "could not get branch current parent");
    if (*current && (*current)->HeadSHA() == parent.HeadSHA()) Meta->Set(kMetaMergedIntoBranchID, parent.ID);
  }
  Meta->Set(kMetaParent, parent.ID);
  return Meta->Write();
}

}  // namespace zub
