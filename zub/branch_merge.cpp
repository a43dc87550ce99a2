#include <git2.h>

#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/errors.h"
#include "zub/project.h"

namespace zub {

namespace {

base::Error LastGitError(std::string_view what) {
  const git_error* e = git_error_last();
  return base::Wrap(base::Error::New(e != nullptr ? e->message : "unknown libgit2 error"), what);
}

// Commits only `local` has and commits only `upstream` has.
base::Result<std::pair<size_t, size_t>> AheadBehind(git_repository* repo, std::string_view local,
                                                    std::string_view upstream, std::string_view what) {
  git_oid a, b;
  if (git_oid_fromstrn(&a, local.data(), local.size()) < 0 || git_oid_fromstrn(&b, upstream.data(), upstream.size()) < 0) {
    return std::unexpected(base::Wrap(store::storeapi::ErrInvalidSHA, what));
  }
  size_t ahead = 0, behind = 0;
  if (git_graph_ahead_behind(&ahead, &behind, repo, &a, &b) < 0) return std::unexpected(LastGitError(what));
  return std::pair{ahead, behind};
}

}  // namespace

base::Result<MergeState> Branch::MergeState() {
  base::Result<git_repository*> repo = project_->GitRepo();
  if (!repo) return std::unexpected(base::Wrap(repo.error(), "could not open project repo"));
  base::Result<std::string> remote = project_->Repo()->GetRefTarget(RemoteRefName());
  if (remote) {
    ASSIGN_OR_RETURN(auto counts, AheadBehind(*repo, HeadSHA(), *remote, "could not find diff with remote"));
    if (counts.first > 0 && counts.second > 0) return std::string(MergeStateNeedsRemoteUpdate);
  } else if (!store::storeapi::IsNotFound(remote.error())) {
    return std::unexpected(base::Wrap(remote.error(), "could not lookup remote branch"));
  }
  base::Result<std::shared_ptr<Branch>> parent = Parent();
  if (!parent) return std::unexpected(base::Wrap(parent.error(), "could not find parent branch"));
  if (*parent) {
    ASSIGN_OR_RETURN(auto counts, AheadBehind(*repo, HeadSHA(), (*parent)->HeadSHA(), "could not find diff with parents"));
    if (counts.second > 0) return std::string(MergeStateNeedsUpdate);
  }
  return std::string(MergeStateClean);
}

base::Result<std::shared_ptr<Commit>> Branch::MergeBase() {
  std::shared_ptr<Commit> compare_to;
  if (std::string merge_sha = MergeSHA(); !merge_sha.empty()) {
    ASSIGN_OR_RETURN(std::shared_ptr<Commit> merge, project_->GetCommit(merge_sha));
    std::vector<std::string> parents = merge->ParentSHAs();
    if (parents.empty()) return nullptr;  // a merge commit always has parents; nothing to compare to otherwise
    ASSIGN_OR_RETURN(compare_to, project_->GetCommit(parents.front()));
  } else {
    ASSIGN_OR_RETURN(std::shared_ptr<Branch> parent, Parent());
    if (!parent) return nullptr;
    ASSIGN_OR_RETURN(compare_to, project_->GetCommit(parent->HeadSHA()));
  }
  ASSIGN_OR_RETURN(std::shared_ptr<Commit> head, project_->GetCommit(HeadSHA()));
  ASSIGN_OR_RETURN(std::string base_sha, project_->MergeBase(head->SHA(), compare_to->SHA()));
  return project_->GetCommit(base_sha);
}

}  // namespace zub
