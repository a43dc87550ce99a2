/*
 * Opens, creates, compares and rewrites the draft kept for a branch. The branch head, the draft
 * head and a map of entry SHAs for each are read on first use and then kept, so whatever moves a
 * head must also drop the map made from it. Writes run from WriteFile through SaveTree, which
 * commits on the draft head and calls ResetToBranchHead when nothing differs. NewBranchDraft
 * decides from the stored start SHA and the contents whether an existing draft stays, is reset or
 * goes through Reparent.
 */
#include "zub/branch_draft.h"

#include <chrono>

#include "files/registry/registry.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/meta.h"
#include "zub/project.h"
#include "zub/refs.h"

namespace zub {

namespace {

using foundation::tracing::FinishOnExit;
using foundation::tracing::StartSpan;
using store::storeapi::CommitPtr;

void TagBranch(foundation::tracing::Span& span, const Branch& branch) {
  span.SetTag("project-id", branch.Project()->ID());
  span.SetTag("branch-id", branch.ID);
}

}  // namespace

std::string BranchDraft::RefName() const { return BranchDraftRefName(branch_->ID); }

// Replaces branch_ but leaves branch_head_ alone, so that Valid can set the fresh head against the
// held one; callers that want the result kept store it themselves.
base::Result<CommitPtr> BranchDraft::LookupCurrentBranchHead() {
  base::Result<std::shared_ptr<zub::Branch>> fresh =
      branch_->Project()->GetBranchWithContext(base::Context::Background(), branch_->ID);
  if (!fresh) return std::unexpected(base::Wrap(fresh.error(), "error getting branch"));
  branch_ = *fresh;
  base::Result<CommitPtr> head = branch_->Project()->Repo()->GetCommit(branch_->HeadSHA());
  if (!head) return std::unexpected(base::Wrap(head.error(), "error getting branch head"));
  return head;
}

base::Result<CommitPtr> BranchDraft::BranchHead() {
  if (!branch_head_) {
    ASSIGN_OR_RETURN(branch_head_, LookupCurrentBranchHead());
  }
  return branch_head_;
}

// Until a draft commit is set, the branch head stands in; head_ then keeps it through later
// refreshes of branch_head_.
base::Result<CommitPtr> BranchDraft::Head() {
  if (!head_) {
    ASSIGN_OR_RETURN(head_, BranchHead());
  }
  return head_;
}

namespace {
base::Result<std::map<std::string, std::string, std::less<>>> RootSHAs(const CommitPtr& commit) {
  std::map<std::string, std::string, std::less<>> shas;
  RETURN_IF_ERROR(commit->Tree()->EachEntry("", [&](const store::storeapi::TreeEntry& e) { shas[e.Name] = e.SHA; }));
  return shas;
}
}  // namespace

// The pointer leads into the optional member, so it holds only until SaveTree or Reparent resets
// the map.
base::Result<const BranchDraft::PathSHAs*> BranchDraft::BranchHeadPathSHAs() {
  if (!branch_head_path_shas_) {
    ASSIGN_OR_RETURN(CommitPtr head, BranchHead());
    ASSIGN_OR_RETURN(branch_head_path_shas_, RootSHAs(head));
  }
  return &*branch_head_path_shas_;
}

base::Result<const BranchDraft::PathSHAs*> BranchDraft::HeadPathSHAs() {
  if (!head_path_shas_) {
    ASSIGN_OR_RETURN(CommitPtr head, Head());
    ASSIGN_OR_RETURN(head_path_shas_, RootSHAs(head));
  }
  return &*head_path_shas_;
}

base::Result<store::storeapi::TreePtr> BranchDraft::Tree() {
  ASSIGN_OR_RETURN(CommitPtr head, Head());
  return head->Tree();
}

base::Result<bool> BranchDraft::HasChanges(const base::Context& ctx) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.BranchDraft.HasChanges");
  FinishOnExit finish(span);
  TagBranch(*span, *branch_);
  ASSIGN_OR_RETURN(CommitPtr branch_head, BranchHead());
  ASSIGN_OR_RETURN(CommitPtr head, Head());
  if (branch_head->SHA() == head->SHA()) return false;
  ASSIGN_OR_RETURN(const PathSHAs* ours, BranchHeadPathSHAs());
  ASSIGN_OR_RETURN(const PathSHAs* draft, HeadPathSHAs());
  // One call finds names changed or missing on the other side, so both directions are needed: with
  // {a:1} on the branch and {a:1, b:2} in the draft, only the second finds b.
  auto differs = [](const PathSHAs& a, const PathSHAs& b) {
    for (const auto& [name, sha] : a) {
      // SaveTree rewrites this entry in its commits, so counting it would make an unedited draft
      // look changed.
      if (name == kCommitMetaEntry) continue;
      auto it = b.find(name);
      if (it == b.end() || it->second != sha) return true;
    }
    return false;
  };
  return differs(*ours, *draft) || differs(*draft, *ours);
}

// An absent entry counts as an empty SHA, so a path missing on both sides is unchanged.
base::Result<bool> BranchDraft::PathHasChanges(std::string_view path) {
  ASSIGN_OR_RETURN(const PathSHAs* ours, BranchHeadPathSHAs());
  ASSIGN_OR_RETURN(const PathSHAs* draft, HeadPathSHAs());
  auto sha = [path](const PathSHAs& m) {
    auto it = m.find(path);
    return it == m.end() ? std::string() : it->second;
  };
  return sha(*ours) != sha(*draft);
}

base::Result<bool> BranchDraft::FileHasChanges(const base::Context& ctx, std::string_view file_id) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.BranchDraft.FileHasChanges");
  FinishOnExit finish(span);
  TagBranch(*span, *branch_);
  span->SetTag("file-id", std::string(file_id));
  return PathHasChanges(std::string(file_id) + ".varnel");
}

// The held head is read first, since the lookup replaces branch_ and may leave it newer than
// branch_head_. An error in either step counts as not valid.
bool BranchDraft::Valid() {
  if (!branch_) return false;
  base::Result<CommitPtr> held = BranchHead();
  if (!held || !*held) return false;
  base::Result<CommitPtr> fresh = LookupCurrentBranchHead();
  return fresh && (*fresh)->SHA() == (*held)->SHA();
}

base::Error BranchDraft::ResetToBranchHead() {
  ASSIGN_OR_RETURN(CommitPtr branch_head, BranchHead());
  head_ = branch_head;
  head_path_shas_.reset();
  return branch_->Project()->Repo()->SetRefTarget(RefName(), branch_head->SHA());
}

base::Error BranchDraft::SaveTree(const base::Context& ctx, const store::storeapi::TreePtr& tree) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.BranchDraft.SaveTree");
  FinishOnExit finish(span);
  TagBranch(*span, *branch_);
  // Head() may replace branch_ when no head is held yet; noted keeps the object known on entry for
  // the start SHA below.
  const std::shared_ptr<zub::Branch> noted = branch_;
  branch_head_path_shas_.reset();
  head_path_shas_.reset();
  ASSIGN_OR_RETURN(CommitPtr head, Head());
  ASSIGN_OR_RETURN(std::shared_ptr<Commit> head_commit, branch_->Project()->GetCommit(head->SHA()));
  ASSIGN_OR_RETURN(zub::CommitMeta head_meta, head_commit->CommitMeta());
  zub::CommitMeta meta;
  meta.Type = CommitTypeDraft;
  // The start is handed along the chain: a first draft commit on A, whose metadata names no start,
  // records A, and the next copies A from it.
  meta.StartedAtSHA = head_meta.StartedAtSHA.empty() ? noted->HeadSHA() : head_meta.StartedAtSHA;
  store::storeapi::TreeBuilderPtr builder = tree->TreeBuilder();
  RETURN_IF_ERROR(meta.WriteToTree(*builder));
  ASSIGN_OR_RETURN(store::storeapi::TreePtr draft_tree, builder->Tree());
  store::storeapi::CommitSignature author{std::string(kDraftAuthorName), std::string(kDraftAuthorEmail),
                                          {std::chrono::system_clock::now(), 0}};
  ASSIGN_OR_RETURN(CommitPtr commit, branch_->Project()->Repo()->CreateCommit(RefName(), author, kDraftCommitMessage,
                                                                               draft_tree, {head->SHA()}));
  span->SetTag("commit-sha", commit->SHA());
  head_ = commit;
  // head_ must already be the new commit, since the comparison reads it. If the comparison itself
  // fails, the commit is kept and the save succeeds.
  base::Result<bool> changed = HasChanges(span_ctx);
  if (changed && !*changed) RETURN_IF_ERROR(ResetToBranchHead());
  return {};
}

// The draft moves only in SaveTree, so a failure while building either tree leaves the reference
// as it was.
base::Error BranchDraft::WriteFile(const base::Context& ctx, const std::shared_ptr<files::fileapi::File>& file) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.BranchDraft.WriteFile");
  FinishOnExit finish(span);
  TagBranch(*span, *branch_);
  span->SetTag("file-id", file->ID());
  ASSIGN_OR_RETURN(store::storeapi::TreePtr tree, Tree());
  base::Result<store::storeapi::TreePtr> file_tree =
      files::registry::WriteTree(span_ctx, file, branch_->Project()->Repo()->NewTreeBuilder());
  if (!file_tree) return base::Wrap(file_tree.error(), "error writing file");
  store::storeapi::TreeBuilderPtr builder = tree->TreeBuilder();
  if (base::Error err = builder->WriteTree(file->Filename(), *file_tree)) {
    return base::Wrap(err, "error writing to work tree");
  }
  base::Result<store::storeapi::TreePtr> written = builder->Tree();
  if (!written) return base::Wrap(written.error(), "error writing work tree");
  return SaveTree(span_ctx, *written);
}

// Puts the draft's work on the branch's current head as one commit. The tree is carried over
// whole, with no merging of what the new head changed.
base::Error BranchDraft::Reparent(const base::Context& ctx) {
  branch_head_path_shas_.reset();
  branch_head_.reset();
  ASSIGN_OR_RETURN(bool changed, HasChanges(ctx));
  if (!changed) return ResetToBranchHead();
  // Tree and head are taken before the reset, which points head_ at the branch head so that
  // SaveTree commits on top of it.
  ASSIGN_OR_RETURN(store::storeapi::TreePtr draft_tree, Tree());
  const CommitPtr previous = head_;
  RETURN_IF_ERROR(ResetToBranchHead());
  if (base::Error err = SaveTree(ctx, draft_tree)) {
    // The saved work stays named: the reference goes back to the old chain.
    head_ = previous;
    head_path_shas_.reset();
    // A second failure is only logged; the caller gets the error of the save.
    if (base::Error back = branch_->Project()->Repo()->SetRefTarget(RefName(), previous->SHA())) {
      foundation::logger::Default()->Errorf("could not put the draft of {} back: {}", branch_->ID, back.Message());
    }
    return err;
  }
  return {};
}

base::Result<std::shared_ptr<BranchDraft>> NewBranchDraft(const base::Context& ctx,
                                                          const std::shared_ptr<Branch>& branch) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.newBranchDraft");
  FinishOnExit finish(span);
  TagBranch(*span, *branch);
  auto draft = std::make_shared<BranchDraft>(branch);
  base::Result<CommitPtr> branch_head = draft->LookupCurrentBranchHead();
  if (!branch_head) return std::unexpected(base::Wrap(branch_head.error(), "error getting branch"));
  draft->branch_head_ = *branch_head;
  const std::shared_ptr<Project>& project = branch->Project();
  base::Result<std::string> sha = project->Repo()->GetRefTarget(draft->RefName());
  if (!sha) return std::unexpected(base::Wrap(sha.error(), "error getting branch state ref"));
  base::Result<std::shared_ptr<Commit>> head = project->GetCommitWithContext(span_ctx, *sha);
  if (!head) return std::unexpected(base::Wrap(head.error(), "error getting branch state work tree"));
  draft->head_ = (*head)->StoreCommit();
  ASSIGN_OR_RETURN(zub::CommitMeta meta, (*head)->CommitMeta());
  // The reference names an ordinary commit, so no saved work hangs on it, and it moves to the
  // present branch head.
  if (meta.Type != CommitTypeDraft) {
    RETURN_IF_ERROR(draft->ResetToBranchHead());
    return draft;
  }
  if ((*branch_head)->SHA() == meta.StartedAtSHA) return draft;
  ASSIGN_OR_RETURN(bool changed, draft->HasChanges(span_ctx));
  if (!changed) {
    RETURN_IF_ERROR(draft->ResetToBranchHead());
    return draft;
  }
  const std::vector<std::string> parents = (*branch_head)->ParentSHAs();
  // Only a single step forward is followed. With start S and history S, A, the first parent of
  // head A is S and the draft moves onto A; with S, A, B the first parent of B is A, so the draft
  // is returned on its old chain.
  if (!parents.empty() && parents[0] == meta.StartedAtSHA) RETURN_IF_ERROR(draft->Reparent(span_ctx));
  return draft;
}

base::Result<std::shared_ptr<BranchDraft>> CreateBranchDraft(const base::Context& ctx,
                                                             const std::shared_ptr<Branch>& branch) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.createBranchDraft");
  FinishOnExit finish(span);
  TagBranch(*span, *branch);
  auto draft = std::make_shared<BranchDraft>(branch);
  ASSIGN_OR_RETURN(CommitPtr head, draft->LookupCurrentBranchHead());
  base::Error err = branch->Project()->Repo()->CreateRef(draft->RefName(), head->SHA(), false);
  // Both heads are still unset in the new draft; its first use looks them up.
  if (!err) return draft;
  if (base::Is(err, store::storeapi::ErrRefAlreadyExists)) {
    // The reference exists, so its draft is opened instead; if that fails, its error is the one
    // returned, not the one from CreateRef.
    base::Result<std::shared_ptr<BranchDraft>> existing = draft->Branch()->Draft(span_ctx);
    if (existing) return existing;
    foundation::logger::Default()->Errorf("failed to get expected branch draft {}", existing.error().Message());
    err = existing.error();
  }
  return std::unexpected(base::Wrapf(err, "could not create ref {}", draft->RefName()));
}

}  // namespace zub
