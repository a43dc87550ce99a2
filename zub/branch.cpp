/*
 * Carries out the reference, checkout and draft work of a branch, and builds branches from store
 * records. The public checkout methods all end in CheckoutPlainOrDraft, which chooses between
 * CheckoutDraft and a plain checkout by the repository and moves HEAD last. A draft lives under
 * its own reference, which HasDraft looks up on each call, so creating or removing one shows at
 * once. The head is different: it is a snapshot held by the object, and checkout therefore reloads
 * the branch before relying on it.
 */
#include "zub/branch.h"

#include <set>

#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "zub/branch_draft.h"
#include "zub/commit.h"
#include "zub/errors.h"
#include "zub/internal/git.h"
#include "zub/project.h"
#include "zub/refs.h"
#include "zub/store.h"

namespace zub {

namespace {

using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;
using foundation::tracing::StartSpan;
using internal::LastGitError;

// Reads the id through the project, so the branch must have one; a placeholder must not be passed.
void TagBranch(foundation::tracing::Span& span, const Branch& branch) {
  span.SetTag("project-id", branch.Project()->ID());
  span.SetTag("branch-id", branch.ID);
}

// Strictly later: equal times give false, and UpdatedAt then answers the record's time.
bool Later(const store::storeapi::Timestamp& a, const store::storeapi::Timestamp& b) { return a.When > b.When; }

}  // namespace

// Metadata, store branch and project are all null, so only the id and the reference names built
// from it can be used. HeadSHA answers an empty string.
std::shared_ptr<Branch> Branch::Placeholder(std::string id) {
  return std::make_shared<Branch>(std::move(id), nullptr, nullptr, nullptr);
}

std::string Branch::LocalRefName() const { return zub::LocalRefName(ID); }
std::string Branch::RemoteRefName() const { return zub::RemoteRefName(ID); }
// The short form "<remote>/<id>", without "refs/remotes/", which git_branch_lookup expects for a
// remote branch in RemoteHead.
std::string Branch::RemoteID() const { return std::string(kRemoteName) + "/" + ID; }
std::string Branch::DraftRefName() const { return BranchDraftRefName(ID); }

// Having no parent is a success holding a null pointer, so callers must test both the result and
// the pointer, as ChildBranchIDs does.
base::Result<std::shared_ptr<Branch>> Branch::Parent() {
  ASSIGN_OR_RETURN(std::shared_ptr<BranchMeta> parent, Meta->ComputedParentMeta());
  if (!parent) return nullptr;
  return project_->GetBranchWithContext(base::Context::Background(), parent->ID());
}

base::Result<std::shared_ptr<Branch>> Branch::MergedIntoBranch() {
  return project_->GetBranchWithContext(base::Context::Background(), MergedIntoBranchID());
}

store::storeapi::Timestamp Branch::UpdatedAt() {
  store::storeapi::Timestamp meta_time = Meta->UpdatedAt();
  base::Result<std::shared_ptr<Commit>> head = project_->GetCommit(HeadSHA());
  // An unreadable head commit does not fail the call; the record's time alone is the answer.
  if (!head) return meta_time;
  store::storeapi::Timestamp head_time = (*head)->Time();
  return Later(head_time, meta_time) ? head_time : meta_time;
}

base::Error Branch::Delete() {
  ASSIGN_OR_RETURN(git_repository * repo, project_->GitRepo());
  git_reference* ref = nullptr;
  if (git_branch_lookup(&ref, repo, ID.c_str(), GIT_BRANCH_LOCAL) < 0) return LastGitError("could not find branch");
  // Deleting the branch does not free the reference object, so it is owned here and released
  // whether or not the deletion succeeds.
  std::unique_ptr<git_reference, void (*)(git_reference*)> owned(ref, git_reference_free);
  if (git_branch_delete(ref) < 0) return LastGitError("could not delete branch");
  return {};
}

// Commits to the branch's local reference but leaves the head held by this object alone, so
// HeadSHA still answers the earlier commit until the branch is loaded again. An empty description
// still leaves the blank line after the title.
base::Result<std::shared_ptr<Commit>> Branch::WriteCommit(const std::map<std::string, std::string>& files,
                                                          std::string_view title, std::string_view description) {
  const std::string message = std::string(title) + "\n\n" + std::string(description);
  ASSIGN_OR_RETURN(store::storeapi::CommitPtr commit, project_->WriteCommit(LocalRefName(), files, message));
  return NewCommitFromStore(project_, commit);
}

base::Result<std::vector<std::string>> Branch::ChildBranchIDs(const base::Context& ctx) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.Branch.ChildBranchIDs");
  FinishOnExit finish(span);
  base::Result<Project::BranchList> branches = project_->Branches(span_ctx);
  if (!branches) return std::unexpected(base::Wrap(branches.error(), "could not get project branches"));
  std::vector<std::string> children;
  for (const std::shared_ptr<Branch>& b : branches->branches) {
    // Looks up a parent for each branch of the project. A branch whose parent cannot be loaded is
    // left out rather than failing the whole list.
    base::Result<std::shared_ptr<Branch>> parent = b->Parent();
    if (parent && *parent && (*parent)->ID == ID) children.push_back(b->ID);
  }
  return children;
}

// Reads the remote-tracking reference in the local repository; nothing is fetched, so the answer
// is as old as the last update of that reference.
base::Result<std::string> Branch::RemoteHead() {
  ASSIGN_OR_RETURN(git_repository * repo, project_->GitRepo());
  git_reference* ref = nullptr;
  const std::string name = RemoteID();
  if (git_branch_lookup(&ref, repo, name.c_str(), GIT_BRANCH_REMOTE) < 0) {
    return std::unexpected(LastGitError("could not lookup remote branch"));
  }
  std::unique_ptr<git_reference, void (*)(git_reference*)> owned(ref, git_reference_free);
  // One byte more than the hex digits, for the terminating NUL that git_oid_tostr writes.
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof(text), git_reference_target(ref));
  return std::string(text);
}

base::Error Branch::Checkout(const base::Context& ctx) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "zub.Branch.Checkout");
  FinishOnExit finish(span);
  TagBranch(*span, *this);
  // Null options mean no paths, which stands for the whole branch.
  return CheckoutWithOpts(span_ctx, nullptr);
}

base::Error Branch::CheckoutPaths(const base::Context& ctx, const std::vector<std::string>& paths) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "zub.Branch.CheckoutPaths");
  FinishOnExit finish(span);
  TagBranch(*span, *this);
  std::vector<char*> strings;
  strings.reserve(paths.size());
  // libgit2's string array wants non-const pointers. They borrow from `paths`, which outlives the
  // call, and CheckoutWithOpts copies the strings without changing them.
  for (const std::string& path : paths) strings.push_back(const_cast<char*>(path.c_str()));
  git_checkout_options opts;
  git_checkout_options_init(&opts, GIT_CHECKOUT_OPTIONS_VERSION);
  opts.paths = {strings.data(), strings.size()};
  return CheckoutWithOpts(span_ctx, &opts);
}

base::Error Branch::CheckoutWithOpts(const base::Context& ctx, const git_checkout_options* opts) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "zub.Branch.CheckoutWithOpts");
  FinishOnExit finish(span);
  TagBranch(*span, *this);
  std::vector<std::string> paths;
  // A path count of 0 leaves the list empty and so acts like null options: the whole branch is
  // checked out.
  if (opts != nullptr) paths.assign(opts->paths.strings, opts->paths.strings + opts->paths.count);
  return CheckoutPlainOrDraft(span_ctx, paths, {});
}

base::Error Branch::CheckoutPathsFrom(const base::Context& ctx, std::string_view from,
                                      const std::vector<std::string>& paths) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "zub.Branch.CheckoutPathsFrom");
  FinishOnExit finish(span);
  TagBranch(*span, *this);
  span->SetTag("from", std::string(from));
  return CheckoutPlainOrDraft(span_ctx, paths, from);
}

// Decides on the current branch's draft but acts on the target's. CheckoutPaths, CheckoutWithOpts
// and CheckoutPathsFrom differ only in the paths and `from` they bring here.
base::Error Branch::CheckoutPlainOrDraft(const base::Context& span_ctx, const std::vector<std::string>& paths,
                                         std::string_view from) {
  // Loaded afresh because this object's head may be out of date, and CheckoutDraft compares
  // against the head of the branch it is called on.
  ASSIGN_OR_RETURN(std::shared_ptr<Branch> target, project_->GetBranchWithContext(base::Context::Background(), ID));
  ASSIGN_OR_RETURN(std::string current_id, project_->CurrentBranchID());
  std::shared_ptr<Branch> current = target;
  if (current_id != ID) {
    ASSIGN_OR_RETURN(current, project_->GetBranchWithContext(base::Context::Background(), current_id));
  }
  const bool enabled = project_->IsBranchDraftsEnabled(span_ctx);
  const bool current_has_draft = current->HasDraft();
  // With drafts enabled, a plain checkout happens only when paths are given and the current branch
  // has no draft. With drafts disabled, the draft is used only when paths are given and the
  // current branch has one. Checking out a whole branch thus goes through the draft exactly when
  // drafts are enabled.
  const bool draft = enabled ? (current_has_draft || paths.empty()) : (current_has_draft && !paths.empty());
  if (draft) {
    RETURN_IF_ERROR(target->CheckoutDraft(span_ctx, paths));
  } else {
    bool keep = false;
    if (enabled) {
      // The choice above looks at the current branch's draft; the target's
      // own saved work is never dropped by a plain checkout.
      keep = target->DraftHoldsWork(span_ctx);
      if (keep) foundation::logger::Default()->Infof("keeping the draft of branch {}, which holds changes", ID);
    }
    if (!keep) {
      // A draft that cannot be removed is only logged; the checkout goes on.
      if (base::Error err = target->RemoveBranchDraft(span_ctx)) {
        foundation::logger::Default()->Error(base::Wrap(err, "error removing branch draft").Message());
      }
    }
    // The index holds `from` only while this branch is the current one.
    if (from.empty() || current_id != ID) {
      RETURN_IF_ERROR(project_->Repo()->CheckoutPaths(ID, paths));
    } else {
      // The commit is resolved to its tree before the checkout starts, so an unknown `from` fails
      // with the index untouched by this step.
      ASSIGN_OR_RETURN(store::storeapi::CommitPtr moved_from, project_->Repo()->GetCommit(from));
      RETURN_IF_ERROR(project_->Repo()->CheckoutPathsFrom(ID, moved_from->Tree(), paths));
    }
  }
  // HEAD moves last. If a step above returns an error, HEAD still names the branch it named
  // before.
  if (base::Error err = project_->Repo()->SetHead(ID)) return base::Wrapf(err, "could not set head for branch {}", ID);
  return {};
}

// Without paths, readies the branch's draft for use; with paths, puts just those back to their
// state in the head commit. It changes the saved draft only and leaves HEAD to the caller.
base::Error Branch::CheckoutDraft(const base::Context& ctx, const std::vector<std::string>& paths) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "zub.Branch.checkoutDraft");
  FinishOnExit finish(span);
  TagBranch(*span, *this);
  if (!HasDraft()) {
    base::Result<std::shared_ptr<BranchDraft>> enabled = EnableBranchDraft(span_ctx);
    if (!enabled) return base::Wrap(enabled.error(), "could not enable branch draft");
    // A draft created just now needs no reset, so a whole checkout is done here. With paths the
    // work continues on the new draft.
    if (paths.empty()) return {};
  }
  ASSIGN_OR_RETURN(std::shared_ptr<Commit> head, project_->GetCommit(HeadSHA()));
  store::storeapi::TreePtr head_tree = head->Tree();
  ASSIGN_OR_RETURN(std::shared_ptr<BranchDraft> draft, Draft(span_ctx));
  ASSIGN_OR_RETURN(bool changed, draft->HasChanges(span_ctx));
  if (paths.empty()) {
    // The draft is the branch's saved work, which switching back to the
    // branch must find again; only a draft without changes returns to the head.
    if (changed) return {};
    ASSIGN_OR_RETURN(std::shared_ptr<BranchDraft> saved, SaveDraftTree(span_ctx, head_tree));
    return {};
  }
  // A draft without changes already matches the head, so there is nothing to put back for any
  // path.
  if (!changed) return {};
  ASSIGN_OR_RETURN(store::storeapi::TreePtr draft_tree, draft->Tree());
  store::storeapi::TreeBuilderPtr builder = draft_tree->TreeBuilder();
  // If the draft edits "a" and "c" and adds "b", the paths "a" and "b" give "a" its head entry and
  // remove "b", which the head lacks; the edit to "c" stays.
  for (const std::string& path : paths) {
    ASSIGN_OR_RETURN(bool exists, head_tree->EntryExists(path));
    if (exists) {
      ASSIGN_OR_RETURN(store::storeapi::TreeEntry entry, head_tree->Entry(path));
      RETURN_IF_ERROR(builder->WriteEntry(path, entry.SHA, entry.Type));
    } else {
      RETURN_IF_ERROR(builder->Remove(path));
    }
  }
  ASSIGN_OR_RETURN(store::storeapi::TreePtr tree, builder->Tree());
  // Saved once, after all paths are handled, so an error on one of them leaves the stored draft as
  // it was.
  ASSIGN_OR_RETURN(std::shared_ptr<BranchDraft> saved, SaveDraftTree(span_ctx, tree));
  return {};
}

// shared_from_this requires the branch to be owned by a shared_ptr; a Branch on the stack cannot
// be used here. SaveDraftTree and EnableBranchDraft share this condition.
base::Result<std::shared_ptr<BranchDraft>> Branch::Draft(const base::Context& ctx) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.Branch.Draft");
  FinishOnExit finish(span);
  TagBranch(*span, *this);
  return NewBranchDraft(span_ctx, shared_from_this());
}

base::Result<store::storeapi::TreePtr> Branch::DraftTree(const base::Context& ctx) {
  // The span is named WorkingTree, not DraftTree, which matters when searching traces for this
  // call.
  auto [span, span_ctx] = StartSpan(ctx, "zub.Branch.WorkingTree");
  FinishOnExit finish(span);
  TagBranch(*span, *this);
  ASSIGN_OR_RETURN(std::shared_ptr<BranchDraft> draft, Draft(span_ctx));
  return draft->Tree();
}

base::Result<std::shared_ptr<BranchDraft>> Branch::SaveDraftTree(const base::Context& ctx,
                                                                 const store::storeapi::TreePtr& tree) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.Branch.SaveDraftTree");
  FinishOnExit finish(span);
  TagBranch(*span, *this);
  ASSIGN_OR_RETURN(std::shared_ptr<BranchDraft> draft, NewBranchDraft(span_ctx, shared_from_this()));
  RETURN_IF_ERROR(draft->SaveTree(span_ctx, tree));
  return draft;
}

base::Result<std::shared_ptr<BranchDraft>> Branch::EnableBranchDraft(const base::Context& ctx) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.Branch.EnableBranchDraft");
  FinishOnExit finish(span);
  TagBranch(*span, *this);
  // Drafts are turned on for the whole project first, even if this branch already has one. Calling
  // again is harmless to saved work, as an existing draft is returned rather than created anew.
  RETURN_IF_ERROR(project_->EnableBranchDrafts(span_ctx));
  if (HasDraft()) {
    base::Result<std::shared_ptr<BranchDraft>> draft = Draft(span_ctx);
    if (!draft) return std::unexpected(base::Wrap(draft.error(), "could not get branch draft"));
    return draft;
  }
  base::Result<std::shared_ptr<BranchDraft>> created = CreateBranchDraft(span_ctx, shared_from_this());
  if (!created) return std::unexpected(base::Wrap(created.error(), "could not create branch draft"));
  return created;
}

base::Error Branch::RemoveBranchDraft(const base::Context& ctx) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.Branch.RemoveBranchDraft");
  FinishOnExit finish(span);
  TagBranch(*span, *this);
  // Having no draft counts as success, so callers need not check first.
  if (!HasDraft()) return {};
  return project_->Repo()->DeleteRef(DraftRefName());
}

// A failed lookup and an empty target both read as no draft; the error itself is not reported.
bool Branch::HasDraft() {
  base::Result<std::string> sha = project_->Repo()->GetRefTarget(DraftRefName());
  return sha && !sha->empty();
}

bool Branch::DraftHoldsWork(const base::Context& ctx) {
  if (!HasDraft()) return false;
  base::Result<std::shared_ptr<BranchDraft>> draft = Draft(ctx);
  // Doubt counts as work: a draft that fails to load is taken as changed, and a failing HasChanges
  // also gives true below. Answering false would let the checkout remove a draft nobody could
  // inspect.
  base::Result<bool> changed = draft ? (*draft)->HasChanges(ctx) : base::Result<bool>(true);
  return !changed || *changed;
}

// The metadata is loaded under the branch's name, and without it no branch is made. The store
// branch supplies the head that the new object keeps.
base::Result<std::shared_ptr<Branch>> NewBranchFromStore(const std::shared_ptr<Project>& project,
                                                         const store::storeapi::BranchPtr& branch) {
  const std::string id = branch->Name();
  base::Result<std::shared_ptr<BranchMeta>> meta = NewBranchMeta(id, project);
  if (!meta) return std::unexpected(base::Wrap(meta.error(), "couldn't create branch meta"));
  return std::make_shared<Branch>(id, *meta, branch, project);
}

base::Result<int> TotalAncestorsForBranch(const std::shared_ptr<Project>& project, std::string_view id) {
  if (id == kMasterBranchID) return 0;
  base::Result<std::shared_ptr<BranchMeta>> meta = NewBranchMeta(id, project);
  if (!meta) return std::unexpected(base::Wrapf(meta.error(), "could not get meta of branch {}", id));
  // Starts with the branch itself, so a chain leading back to it is recognised as a loop.
  std::set<std::string, std::less<>> met = {std::string(id)};
  int count = 0;
  // Follows the recorded parent ids, not the computed parents that Branch::Parent uses. For x
  // under y under master, y makes 1 and master makes 2, and master's empty parent id ends the
  // walk.
  for (std::string parent = (*meta)->ParentID(); !parent.empty();) {
    // If x and y name each other as parent, y is counted, then x is met again, and the result is 1
    // with a logged error instead of an endless walk.
    if (!met.insert(parent).second) {
      foundation::logger::Default()->Errorf("the parents of branch {} loop at {}", id, parent);
      break;
    }
    ++count;
    base::Result<std::shared_ptr<BranchMeta>> next = NewBranchMeta(parent, project);
    // One unreadable ancestor fails the whole count. The message names the branch asked about, not
    // the ancestor.
    if (!next) return std::unexpected(base::Wrapf(next.error(), "could not get meta of branch {}", id));
    parent = (*next)->ParentID();
  }
  return count;
}

}  // namespace zub
