// The branches of a project as a whole: lookup and creation, listing, the
// branch the working tree is on, the index and merge bases.

#include "base/uuid.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/errors.h"
#include "zub/internal/git.h"
#include "zub/project.h"
#include "zub/refs.h"

namespace zub {

namespace {

using foundation::tracing::FinishOnExit;
using foundation::tracing::StartSpan;
using internal::LastGitError;
using internal::OidText;

}  // namespace

base::Result<std::shared_ptr<Branch>> Project::GetBranch(std::string_view id) {
  return GetBranchWithContext(base::Context::Background(), id);
}

base::Result<std::shared_ptr<Branch>> Project::GetBranchWithContext(const base::Context& ctx, std::string_view id) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.Project.GetBranchWithContext");
  FinishOnExit finish(span);
  base::Result<store::storeapi::BranchPtr> branch = repo_->GetBranch(id);
  if (!branch) {
    // Only this store error is translated, so callers can tell a missing branch from a repository
    // that failed to answer.
    if (base::Is(branch.error(), store::storeapi::ErrBranchNotFound)) return std::unexpected(ErrBranchNotFound);
    return std::unexpected(branch.error());
  }
  return NewBranchFromStore(shared_from_this(), *branch);
}

base::Result<std::shared_ptr<Branch>> Project::CreateBranch(Branch& parent, std::string_view name,
                                                            std::string_view description) {
  // Passing the parent's own head lets CreateBranchWithID skip the history walk. The temporary
  // strings behind these views live until the call returns.
  return CreateBranchWithID(parent, parent.HeadSHA(), base::NewUUID(), name, description);
}

base::Result<std::shared_ptr<Branch>> Project::CreateBranchFromSHA(Branch& parent, std::string_view sha,
                                                                   std::string_view name,
                                                                   std::string_view description) {
  return CreateBranchWithID(parent, sha, base::NewUUID(), name, description);
}

base::Result<std::shared_ptr<Branch>> Project::CreateBranchWithID(Branch& parent, std::string_view sha,
                                                                  std::string_view id, std::string_view name,
                                                                  std::string_view description) {
  // The head is read once, so the default start, the comparison and the walk all work from the
  // same commit.
  const std::string head = parent.HeadSHA();
  const std::string start = sha.empty() ? head : std::string(sha);
  if (start != head) {
    bool found = false;
    // Walks back from the parent's head until `start` turns up. With a first-parent line D, C, B,
    // A and `start` B, it visits D, C and B and stops. A commit that came in through a merge's
    // second parent is not on that line and is refused, after a walk to the line's end.
    base::Error walked = Walk(head, &kFirstParentWalk, [&](const store::storeapi::CommitPtr& c) {
      found = c->SHA() == start;
      return !found;
    });
    if (walked) return std::unexpected(base::Wrap(walked, "error walking parent branch's commit history"));
    if (!found) return std::unexpected(base::Error::New("must branch from sha in parent history"));
  }
  const MetaValues values = {
      {std::string(kMetaStatus), std::string(BranchMetaStatusWIP)},
      {std::string(kMetaName), std::string(name)},
      {std::string(kMetaDescription), std::string(description)},
      {std::string(kMetaParent), parent.ID},
      {std::string(kMetaStartedAtSHA), start},
  };
  return CreateBranchWithMeta(start, id, values);
}

base::Result<std::shared_ptr<Branch>> Project::CreateBranchWithMeta(std::string_view sha, std::string_view id,
                                                                    const std::map<std::string, std::string, std::less<>>& values) {
  // Looked up before anything is written, so an unknown SHA leaves no metadata behind.
  base::Result<store::storeapi::CommitPtr> start_commit = repo_->GetCommit(sha);
  if (!start_commit) return std::unexpected(base::Wrapf(start_commit.error(), "could not find commit {}", sha));
  // The metadata goes in before the branch reference. In the other order a listing could meet the
  // new branch without its metadata and report it as a placeholder.
  if (base::Error err = WriteBranchMeta(*this, BranchMetaRefName(id), {}, nullptr, values)) {
    return std::unexpected(base::Wrap(err, "could not write the meta"));
  }
  ASSIGN_OR_RETURN(store::storeapi::BranchPtr created, repo_->CreateBranch(id, *start_commit));
  return NewBranchFromStore(shared_from_this(), created);
}

base::Result<std::vector<std::string>> Project::BranchIDs() {
  ASSIGN_OR_RETURN(git_repository * repo, GitRepo());
  git_branch_iterator* raw = nullptr;
  if (git_branch_iterator_new(&raw, repo, GIT_BRANCH_LOCAL) < 0) return std::unexpected(LastGitError("branch iterator"));
  // Frees the iterator on each return below, including the error one.
  std::unique_ptr<git_branch_iterator, void (*)(git_branch_iterator*)> it(raw, git_branch_iterator_free);
  std::vector<std::string> ids;
  git_reference* ref = nullptr;
  git_branch_t type;
  int rc;
  while ((rc = git_branch_next(&ref, &type, it.get())) == 0) {
    const char* name = nullptr;
    // The name points into `ref`, so it is copied into `ids` before the reference is freed. A
    // branch whose name cannot be read is left out of the list.
    if (git_branch_name(&name, ref) == 0) ids.emplace_back(name);
    git_reference_free(ref);
  }
  // GIT_ITEROVER is the normal end of the iteration. Any other code is a failure, and the names
  // gathered so far are dropped rather than returned as a complete list.
  if (rc != GIT_ITEROVER) return std::unexpected(LastGitError("branch iterator"));
  return ids;
}

base::Result<std::vector<std::shared_ptr<Branch>>> Project::WalkLocalBranches(
    const base::Context& ctx, const std::function<base::Error(const std::shared_ptr<Branch>&)>& visit) {
  std::vector<std::shared_ptr<Branch>> placeholders;
  base::Error err = repo_->WalkBranches(store::storeapi::BranchLocal, [&](const store::storeapi::BranchPtr& b) -> base::Error {
    // Checked before each branch, so a cancelled context ends the walk between two visits and
    // comes back as the error.
    RETURN_IF_ERROR(ctx.Err());
    base::Result<std::shared_ptr<Branch>> branch = NewBranchFromStore(shared_from_this(), b);
    if (!branch) {
      // A branch that cannot be loaded for this reason must not hide the others, so the empty
      // error returned here lets the walk go on. For branches a, b and c with b lacking metadata,
      // `visit` sees a and c and the result holds a placeholder for b.
      if (base::Is(branch.error(), store::storeapi::ErrRefNotFound)) {
        foundation::logger::Default()->Errorf("could not find branch {} (or it's meta) -- skipping", b->Name());
        placeholders.push_back(Branch::Placeholder(b->Name()));
        return base::Error();
      }
      return base::Wrapf(branch.error(), "could not create zub branch for {}", b->Name());
    }
    return visit(*branch);
  });
  // After ErrStopWalk the result holds only the placeholders met before the stop. Other errors
  // discard them.
  if (err && !base::Is(err, ErrStopWalk)) return std::unexpected(err);
  return placeholders;
}

base::Result<Project::BranchList> Project::Branches(const base::Context& ctx) {
  BranchList list;
  base::Result<std::vector<std::shared_ptr<Branch>>> placeholders =
      WalkLocalBranches(ctx, [&](const std::shared_ptr<Branch>& b) {
        // This visitor never asks to stop, so a successful result covers the whole walk.
        list.branches.push_back(b);
        return base::Error();
      });
  if (!placeholders) return std::unexpected(base::Wrap(placeholders.error(), "could not walk local branches"));
  list.placeholders = std::move(*placeholders);
  return list;
}

Project::PullResult Project::Pull(const base::Context& ctx) {
  PullResult result;
  // The list is complete before the first merge, so references are not moved while the store is
  // still walking them. Placeholders are not merged.
  base::Result<BranchList> list = Branches(ctx);
  if (!list) {
    result.Err = base::Wrap(list.error(), "could not get branches in project");
    return result;
  }
  for (const std::shared_ptr<Branch>& b : list->branches) {
    base::Result<bool> changed = b->MergeRemote(ctx);
    if (!changed) {
      // Earlier results stay in `result`. If a was updated and b fails, Updated holds a, Err names
      // b, and the branches after b are not tried.
      result.Err = base::Wrapf(changed.error(), "failed to merge remote branch of branch {}", b->ID);
      return result;
    }
    if (!*changed) continue;
    // `b` was loaded before the merge, so a changed branch is fetched again to show its new state.
    base::Result<std::shared_ptr<Branch>> reloaded = GetBranchWithContext(base::Context::Background(), b->ID);
    if (!reloaded) {
      result.Err = base::Wrap(reloaded.error(), "could not get updated branch");
      return result;
    }
    result.Updated.push_back(std::move(*reloaded));
  }
  return result;
}

base::Error Project::MergeRemoteBranchMetadata(const base::Context& ctx) {
  base::Result<BranchList> list = Branches(ctx);
  if (!list) return base::Wrap(list.error(), "could not get branches in project");
  for (const std::shared_ptr<Branch>& b : list->branches) {
    if (b->ID == kMasterBranchID) continue;
    // Whether anything changed does not matter here, only failure does. The first failure ends the
    // loop, and metadata merged before it stays merged.
    if (base::Result<bool> merged = b->Meta->MergeRemote(); !merged) {
      return base::Wrapf(merged.error(), "could not merge remote branch metadata of branch {}", b->ID);
    }
  }
  return {};
}

base::Result<std::string> Project::CurrentBranchID() {
  ASSIGN_OR_RETURN(git_repository * repo, GitRepo());
  git_reference* head = nullptr;
  if (git_repository_head(&head, repo) < 0) {
    base::Error err = LastGitError("could not read HEAD");
    // An unborn HEAD is recognised by the words "not found" in the message, so this depends on
    // LastGitError passing on libgit2's text.
    if (err.Message().find("not found") != std::string::npos) return std::unexpected(ErrBranchNotFound);
    return std::unexpected(err);
  }
  std::unique_ptr<git_reference, void (*)(git_reference*)> owned(head, git_reference_free);
  // Copied into a string before `owned` frees the reference. On a detached HEAD the shorthand is
  // "HEAD" and not a branch name.
  return std::string(git_reference_shorthand(head));
}

bool Project::HasCurrentBranch() {
  base::Result<std::string> id = CurrentBranchID();
  if (id) return true;
  const std::string& text = id.error().Message();
  // Any failure whose message does not end in "not found" also gives true, so a true result does
  // not promise that CurrentBranchID succeeds.
  return !(text.size() > 8 && text.ends_with("not found"));
}

base::Error Project::ResetIndex(std::string_view branch_id) {
  base::Result<std::shared_ptr<Branch>> branch = GetBranchWithContext(base::Context::Background(), branch_id);
  if (!branch) return base::Wrap(branch.error(), "could not get branch");
  // The branch, commit and tree are all loaded before the index is touched, so a failure in
  // finding them leaves it as it was.
  base::Result<std::shared_ptr<Commit>> head = GetCommit((*branch)->HeadSHA());
  if (!head) return base::Wrap(head.error(), "could not get commit");
  if (!(*head)->GitCommit()) return base::Wrap(base::Error::New("no libgit2 commit"), "could not get tree");
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, (*head)->GitCommit().get()) < 0) return LastGitError("could not get tree");
  std::unique_ptr<git_tree, void (*)(git_tree*)> owned_tree(tree, git_tree_free);
  ASSIGN_OR_RETURN(git_repository * repo, GitRepo());
  git_index* index = nullptr;
  if (git_repository_index(&index, repo) < 0) return LastGitError("could not get repo index");
  std::unique_ptr<git_index, void (*)(git_index*)> owned_index(index, git_index_free);
  // Clearing and filling change only the index in memory. The file on disk is replaced by
  // git_index_write, so an error before that call leaves the old index file in place.
  if (git_index_clear(index) < 0) return LastGitError("could not clear the index");
  if (git_index_read_tree(index, tree) < 0) return LastGitError("could not read the tree");
  if (git_index_write(index) < 0) return LastGitError("could not write the index");
  return {};
}

base::Result<std::string> Project::MergeBase(std::string_view a, std::string_view b) {
  git_oid one, two;
  // Owned copies, because libgit2 wants a terminated string and a string_view need not be one.
  const std::string sa(a), sb(b);
  // git_oid_fromstr reads just the first 40 digits, so the length is tested first. That refuses a
  // 7-digit short SHA, and also a longer text that merely starts with a valid one.
  if (sa.size() != GIT_OID_HEXSZ || git_oid_fromstr(&one, sa.c_str()) < 0) {
    return std::unexpected(base::Errorf("invalid SHA {}", a));
  }
  if (sb.size() != GIT_OID_HEXSZ || git_oid_fromstr(&two, sb.c_str()) < 0) {
    return std::unexpected(base::Errorf("invalid SHA {}", b));
  }
  ASSIGN_OR_RETURN(git_repository * repo, GitRepo());
  git_oid base_oid;
  // Commits with no common ancestor also end here, since libgit2 reports that case with a negative
  // code.
  if (git_merge_base(&base_oid, repo, &one, &two) < 0) return std::unexpected(LastGitError("could not find merge base"));
  return OidText(&base_oid);
}

}  // namespace zub
