/*
 * Makes commits from a branch's draft or from working-tree files, and moves the branch and the
 * index to them. CommitPaths gathers a tree, from the draft or through StageInIndex, and passes it
 * to CreateCommit; FinalizeCommit goes through CreateCommit again, this time moving the reference.
 * FinalizeAndCheckoutCommit surrounds that move with a note of the pending checkout, then lets the
 * index follow. The steps depend on the head the caller's branch object holds, so that object has
 * to be the one the tree was built on. Staging changes an index object that its caller must then
 * write, check out or reread.
 */
#include "zubapi/service.h"

#include <algorithm>
#include <iterator>

#include "base/json/record.h"
#include "foundation/tracing/tracing.h"
#include "zub/branch_draft.h"
#include "zub/errors.h"
#include "zub/leftovers.h"
#include "zub/project_lock.h"
#include "zub/store.h"
#include "zubapi/errors.h"
#include "zubapi/internal/service_impl.h"

namespace zubapi {

namespace {

using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;
using foundation::tracing::StartSpan;
namespace storeapi = store::storeapi;

}  // namespace

std::shared_ptr<Service> NewService() { return NewService(foundation::logger::Default()->NewTaggedLogger("[zubapi]")); }

std::shared_ptr<Service> NewService(std::shared_ptr<foundation::logger::Manager> logger) {
  return std::make_shared<internal::ServiceImpl>(std::move(logger));
}

namespace internal {

// `opts` serves as an optional argument: its first element is used, further ones are ignored, and
// an empty vector means the defaults. A null tree is refused before the branch is looked at.
base::Result<CommitPtr> ServiceImpl::CreateCommit(const base::Context& ctx, const BranchPtr& branch,
                                                  const storeapi::TreePtr& tree,
                                                  const std::vector<CreateCommitOpts>& opts) {
  auto [span, span_ctx] = StartSpan(ctx, "zubapi.CreateCommit");
  // Ends the span on every way out, including the returns hidden in the ASSIGN_OR_RETURN macros.
  FinishOnExit finish(span);
  if (!tree) return std::unexpected(base::Error::New("no tree to commit"));
  const CreateCommitOpts options = opts.empty() ? CreateCommitOpts{} : opts.front();
  const ProjectPtr& project = branch->Project();
  span->SetTag("project-id", project->ID());
  span->SetTag("branch-id", branch->ID);
  // Looked up even when no reference will move, so a branch that cannot be found fails the call
  // before anything is written. The background context keeps a cancelled caller from interrupting
  // the lookup. Only the reference name comes from `current`; the parent still comes from the
  // caller's `branch`.
  ASSIGN_OR_RETURN(BranchPtr current, project->GetBranchWithContext(base::Context::Background(), branch->ID));
  const std::string ref_name = options.UpdateHead ? current->LocalRefName() : std::string();
  // The head the caller built the tree on, never a newer one: the reference
  // then moves only from it.
  std::vector<std::string> parents = options.ParentSHAs;
  if (parents.empty()) parents.push_back(branch->HeadSHA());
  ASSIGN_OR_RETURN(const storeapi::CommitSignature signature, project->Store()->Signer());
  base::Result<storeapi::CommitPtr> commit =
      project->Repo()->CreateCommit(ref_name, signature, options.Message, tree, parents);
  // The lost race: the caller loaded the branch at commit A, another writer moved it to B, and the
  // parent here is still A. The move is refused, and the caller gets a project-busy error instead
  // of a branch that silently loses B.
  if (!commit && base::Is(commit.error(), storeapi::ErrRefChanged)) {
    // Failing to work out the lock path must not hide the busy error, so the path is then left
    // empty.
    return std::unexpected(zub::NewProjectBusyError(
        project->ID(), zub::ProjectLockPath(*project->Store(), project->ID()).value_or(""),
        base::Wrapf(commit.error(), "branch {} moved while the commit was made", branch->ID)));
  }
  if (!commit) return std::unexpected(commit.error());
  return zub::NewCommitFromStore(project, *commit);
}

// Replaces the content commit instead of stacking on it: content commit C with parent P gives F,
// also with parent P, and the branch goes from P straight to F. C does not become part of the
// branch's history.
base::Result<CommitPtr> ServiceImpl::FinalizeCommit(const base::Context& ctx, const BranchPtr& branch,
                                                    const CommitPtr& commit, const zub::CommitMeta* meta) {
  auto [span, span_ctx] = StartSpan(ctx, "zubapi.FinalizeCommit");
  FinishOnExit finish(span);
  span->SetTag("project-id", branch->Project()->ID());
  span->SetTag("branch-id", branch->ID);
  // The last look at cancellation: after this the context serves only to open a span, here and in
  // CreateCommit, so a finalisation that gets past this line is not stopped halfway by its caller.
  RETURN_IF_ERROR(ctx.Err());
  // Stays empty when `meta` is null. The entry is written all the same, so a finished commit has
  // it in its tree either way.
  std::string content;
  if (meta != nullptr) {
    base::Result<std::string> bytes = base::json::EncodeRecord(*meta);
    if (!bytes) return std::unexpected(base::Wrap(bytes.error(), "could not encode the meta to json"));
    content = std::move(*bytes);
  }
  storeapi::TreeBuilderPtr builder = commit->TreeBuilder();
  RETURN_IF_ERROR(builder->WriteBlob(zub::kCommitMetaEntry, content));
  ASSIGN_OR_RETURN(storeapi::TreePtr tree, builder->Tree());
  // The parents are passed explicitly so that the reference moves from the commit the content was
  // built on, whatever head `branch` holds by now. An empty list would make CreateCommit use the
  // branch's head.
  CreateCommitOpts options{.Message = commit->Message(), .UpdateHead = true, .ParentSHAs = commit->ParentSHAs()};
  return CreateCommit(span_ctx, branch, tree, {options});
}

// The index and files follow only when `branch` is the project's current one; for another branch
// this amounts to FinalizeCommit alone.
base::Result<CommitPtr> ServiceImpl::FinalizeAndCheckoutCommit(const base::Context& ctx, const BranchPtr& branch,
                                                               const CommitPtr& commit, const zub::CommitMeta* meta) {
  const ProjectPtr& project = branch->Project();
  // Read before anything moves, so a failure here leaves the branch where it was.
  base::Result<std::string> current = project->CurrentBranchID();
  if (!current) return std::unexpected(base::Wrap(current.error(), "could not get the current branch id"));
  const bool checked_out = *current == branch->ID;
  const std::vector<std::string> from = commit->ParentSHAs();
  // The reference moves before the index follows: a command killed between
  // the two leaves the note, and the next write finishes the checkout. A
  // caller that checks out more after this noted it already, and clears it.
  const bool noting = checked_out && !from.empty() && !zub::CheckoutPendingNoted(*project);
  // Written ahead of FinalizeCommit, so if the note cannot be saved the call ends with the branch
  // unmoved.
  if (noting) {
    RETURN_IF_ERROR(base::Wrap(zub::NoteCheckoutPending(*project, branch->ID, from.front()),
                               "could not note the checkout to come"));
  }
  base::Result<CommitPtr> finalized = FinalizeCommit(ctx, branch, commit, meta);
  if (!finalized) {
    // The reference did not move: nothing is left to finish.
    if (noting) zub::ClearCheckoutPending(*project);
    return std::unexpected(finalized.error());
  }
  const CommitPtr& final_commit = *finalized;
  if (checked_out) {
    // Looked up again after the move, so the checkout works from the branch as it now stands.
    // Cancellation cannot stop this lookup, though it can still reach the checkout below.
    ASSIGN_OR_RETURN(BranchPtr fresh, project->GetBranchWithContext(base::Context::Background(), branch->ID));
    // The branch moved only from the first parent (the finished commit has
    // the content commit's parents), which the index holds: only what the
    // commit changed is set in it.
    const std::vector<std::string> paths = {std::string(zub::kCommitMetaEntry)};
    base::Error err =
        from.empty() ? fresh->CheckoutPaths(ctx, paths) : fresh->CheckoutPathsFrom(ctx, from.front(), paths);
    // The branch has already moved by now, so this error does not mean the commit was undone. A
    // note made above is deliberately left in place.
    if (err) return std::unexpected(base::Wrap(err, "could not checkout the commit files"));
    if (noting) zub::ClearCheckoutPending(*project);
  }
  return final_commit;
}

// The meaning of `paths` depends on the source. With a draft, an empty list commits the whole
// draft tree, and "*" is looked up like any other entry name. Without a draft, an empty list is an
// error and a lone "*" stands for the whole project.
base::Result<CommitPtr> ServiceImpl::CommitPaths(const base::Context& ctx, const BranchPtr& branch,
                                                 const std::vector<std::string>& paths,
                                                 const std::vector<CreateCommitOpts>& opts) {
  auto [span, span_ctx] = StartSpan(ctx, "zubapi.CommitPaths");
  FinishOnExit finish(span);
  const ProjectPtr& project = branch->Project();
  span->SetTag("project-id", project->ID());
  span->SetTag("branch-id", branch->ID);
  storeapi::TreePtr tree;
  if (branch->HasDraft()) {
    base::Result<std::shared_ptr<zub::BranchDraft>> draft = branch->Draft(span_ctx);
    if (!draft) return std::unexpected(base::Wrap(draft.error(), "could not lookup working tree"));
    base::Result<storeapi::TreePtr> draft_tree = (*draft)->Tree();
    if (!draft_tree) return std::unexpected(base::Wrap(draft_tree.error(), "error getting working tree"));
    if (paths.empty()) {
      tree = *draft_tree;
    } else {
      // The chosen entries are laid over the head's tree, so other draft changes stay out: with
      // `a` and `b` changed in the draft and `paths` holding only `a`, the commit has the draft's
      // `a` and the head's `b`.
      base::Result<storeapi::CommitPtr> head = project->Repo()->GetCommit(branch->HeadSHA());
      if (!head) return std::unexpected(base::Wrap(head.error(), "error getting branch head tree"));
      storeapi::TreeBuilderPtr builder = (*head)->Tree()->TreeBuilder();
      for (const std::string& path : paths) {
        // A path absent from the draft tree fails the whole call, before any commit is made.
        base::Result<storeapi::TreeEntry> entry = (*draft_tree)->Entry(path);
        if (!entry) return std::unexpected(base::Wrap(entry.error(), "error looking up entry in working tree"));
        if (base::Error err = builder->WriteEntry(path, entry->SHA, entry->Type)) {
          return std::unexpected(base::Wrap(err, "error writing working tree entry"));
        }
      }
      base::Result<storeapi::TreePtr> built = builder->Tree();
      if (!built) return std::unexpected(base::Wrap(built.error(), "error writing working tree"));
      tree = *built;
    }
  } else {
    if (paths.empty()) return std::unexpected(base::Error::New("no paths to commit"));
    // The index and the working tree hold the current branch's files;
    // committing them onto another branch would put those files there.
    base::Result<std::string> current = project->CurrentBranchID();
    if (!current) return std::unexpected(base::Wrap(current.error(), "could not get current branch ID"));
    if (*current != branch->ID) {
      return std::unexpected(
          base::Wrapf(ErrNotCurrentBranch, "cannot commit the working tree of branch {} onto branch {}", *current,
                      branch->ID));
    }
    // The index at the committed paths and at the commit's meta, which its
    // finishing changes: the rest of the project's index is not read.
    std::vector<std::string> reached = paths;
    reached.emplace_back(zub::kCommitMetaEntry);
    ASSIGN_OR_RETURN(storeapi::IndexPtr index, project->Repo()->IndexAt(reached));
    // A lambda, so that each failure inside it comes out at one place, where the index is put
    // back.
    auto commit = [&]() -> base::Result<CommitPtr> {
      // Changes only the index object in memory. The list can be shorter than `paths`, or empty
      // when nothing differs, and an empty one is not refused here.
      base::Result<std::vector<std::string>> staged = StageInIndex(span_ctx, project, paths, *index);
      if (!staged) return std::unexpected(base::Wrap(staged.error(), "could not stage files paths"));
      base::Result<storeapi::CommitPtr> head = project->Repo()->GetCommit(branch->HeadSHA());
      if (!head) return std::unexpected(base::Wrap(head.error(), "error getting branch head tree"));
      // The head's tree with the staged files: nothing else of the index is
      // read, and the directories no staged file reaches keep their trees.
      base::Result<storeapi::TreePtr> built = index->TreeWithPaths((*head)->Tree(), *staged);
      if (!built) return std::unexpected(base::Wrap(built.error(), "could not write the new index tree"));
      return CreateCommit(span_ctx, branch, *built, opts);
    };
    base::Result<CommitPtr> made = commit();
    // The index file is written only by the checkout of the finished commit:
    // what was staged for a failed one is dropped.
    if (base::Error err = made ? base::Error() : index->Reread()) {
      // Only logged, because `made` already holds the failure the caller needs to see.
      Logger->Error(base::Wrap(err, "could not read the index again").Message());
    }
    return made;
  }
  return CreateCommit(span_ctx, branch, tree, opts);
}

// The old side is the head read afresh from the repository, not the one `branch` holds; the new
// side is the draft if there is one, else the working tree. A file missing from the head therefore
// shows as added.
base::Result<storeapi::DiffPtr> ServiceImpl::DiffBranchToWorkingTree(const base::Context& ctx,
                                                                     const BranchPtr& branch,
                                                                     const storeapi::DiffOpts* opts) {
  const storeapi::RepositoryPtr& repo = branch->Project()->Repo();
  base::Result<storeapi::BranchPtr> store_branch = repo->GetBranch(branch->ID);
  if (!store_branch) return std::unexpected(base::Wrap(store_branch.error(), "could not get current branch"));
  base::Result<storeapi::CommitPtr> head = (*store_branch)->Head();
  if (!head) return std::unexpected(base::Wrap(head.error(), "could not get current branch"));
  if (branch->HasDraft()) {
    ASSIGN_OR_RETURN(storeapi::TreePtr draft_tree, branch->DraftTree(ctx));
    return repo->DiffTreeToTree((*head)->Tree(), draft_tree, opts);
  }
  return repo->DiffCommitToWorkingTree(*head, opts);
}

// Unlike CommitPaths, this loads the project's index and writes it back. A staging failure returns
// before the write, so a half-done staging is not saved.
base::Error ServiceImpl::StagePaths(const base::Context& ctx, const ProjectPtr& project,
                                    const std::vector<std::string>& paths) {
  base::Result<storeapi::IndexPtr> index = project->Repo()->Index();
  if (!index) return base::Wrap(index.error(), "could not get repo index");
  base::Result<std::vector<std::string>> staged = StageInIndex(ctx, project, paths, **index);
  if (!staged) return staged.error();
  if (base::Error err = (*index)->Write()) return base::Wrap(err, "could not write the new index content");
  return {};
}

// Diffs the current branch against the working tree, applies the differences to `index` and
// returns the paths changed: removals first, then additions and edits, sorted. With `dir/a` edited
// and `dir/b` deleted, asking for `dir` returns `dir/b`, `dir/a`. The index is not written, and
// after a failure it may hold part of the changes, so the caller must not save it then.
base::Result<std::vector<std::string>> ServiceImpl::StageInIndex(const base::Context& ctx, const ProjectPtr& project,
                                                                 const std::vector<std::string>& paths,
                                                                 storeapi::Index& index) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "zubapi.StageFilePaths");
  FinishOnExit finish(span);
  span->SetTag("project-id", project->ID());
  // Only the selected files and folders are compared: walking the whole
  // working tree made a one-file commit cost as much as the project's size.
  storeapi::DiffOpts selected{.Flags = storeapi::DiffLiteralPaths, .Paths = {}};
  // A lone "*" skips the loop and leaves the selection empty, which compares the whole project; an
  // empty `paths` ends up the same. Next to other paths, "*" is kept as a path of its own.
  if (paths.size() != 1 || paths.front() != "*") {
    const std::string repo_path = project->Repo()->Path();
    for (std::string_view path : paths) {
      // Makes absolute paths relative to the repository: with the repository at `/p/x`,
      // `/p/x/a/b.txt` becomes `/a/b.txt` and then `a/b.txt`, while `a/b.txt` passes unchanged.
      // `/p/x` itself becomes empty. Trimming a view leaves the caller's strings alone.
      if (!repo_path.empty() && path.starts_with(repo_path)) path.remove_prefix(repo_path.size());
      if (path.starts_with('/')) path.remove_prefix(1);
      if (path.empty()) {  // the whole project
        // One path naming the whole project outweighs those already gathered, and later ones could
        // not widen the selection further.
        selected.Paths.clear();
        break;
      }
      selected.Paths.emplace_back(path);
    }
  }
  // The comparison is made with the project's current branch, as no branch is passed in.
  // CommitPaths checks that its own branch is the current one before coming here.
  base::Result<std::string> current_id = project->CurrentBranchID();
  if (!current_id) return std::unexpected(base::Wrap(current_id.error(), "could not get current branch ID"));
  base::Result<BranchPtr> current = project->GetBranchWithContext(base::Context::Background(), *current_id);
  if (!current) return std::unexpected(base::Wrap(current.error(), "could not get current branch"));
  span->SetTag("branch-id", *current_id);
  ASSIGN_OR_RETURN(storeapi::DiffPtr diff, DiffBranchToWorkingTree(span_ctx, *current, &selected));
  ASSIGN_OR_RETURN(auto deltas, diff->Deltas());
  // The files to add are staged together, after the removals and in the
  // index's order: a document imported or saved anew is thousands of them.
  std::vector<std::string> staged, added;
  for (const auto& [path, delta] : deltas) {
    // A delta with a status other than deleted, added or edited stages nothing and is left out of
    // the result.
    const ChangeStatus status = StatusFromDelta(delta);
    if (status == ChangeStatusDeleted) {
      if (base::Error err = index.RemovePath(path)) {
        return std::unexpected(base::Wrapf(err, "could not remove {} from the index", path));
      }
      staged.push_back(path);
    } else if (status == ChangeStatusAdded || status == ChangeStatusEdited) {
      added.push_back(path);
    }
  }
  std::sort(added.begin(), added.end());
  if (base::Error err = index.AddPaths(added)) return std::unexpected(err);
  // The strings are moved out only after AddPaths has read them; `added` must not be used past
  // this line.
  staged.insert(staged.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  return staged;
}

}  // namespace internal

}  // namespace zubapi
