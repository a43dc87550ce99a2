/*
 * Gives one project its commit access over two handles to the same repository folder: the store
 * repository, used for walks, commits, references and settings, and a second one from which the
 * libgit2 handle is taken. NewProject checks the id, picks the second handle and builds the
 * object. Both first-parent walks pass their commits through HandFirstParent, which remembers a
 * parentless commit together with the head the walk began at, and KnownFirstCommit answers from
 * that pair. The pair and the lazily opened handle change without a lock, so calls on one project
 * must not overlap.
 */
#include "zub/project.h"

#include "foundation/logger/logger.h"
#include "foundation/ravenclient/ravenclient.h"
#include "foundation/tracing/tracing.h"
#include "store/g2g/g2g.h"
#include "zub/commit.h"
#include "zub/commit_facts.h"
#include "zub/errors.h"
#include "zub/store.h"

namespace zub {

namespace {

using foundation::tracing::FinishOnExit;
using foundation::tracing::StartSpan;

constexpr std::string_view kDraftsKey = "flags.drafts";

}  // namespace

base::Result<git_repository*> Project::GitRepo() {
  if (!git_holder_) {
    // A failed open leaves git_holder_ empty, so the next call tries again. The pointer returned
    // below is borrowed from git_holder_ and must not be freed by the caller.
    base::Result<store::storeapi::RepositoryPtr> opened =
        store::g2g::OpenRepository(base::Context::Background(), RepoDir());
    if (!opened) return std::unexpected(opened.error());
    git_holder_ = *opened;
  }
  return store::g2g::GitRepo(*git_holder_);
}

// The argument of value_or is evaluated even when the store knows a directory, so repo_ must be
// set in either case.
std::string Project::RepoDir() const { return store_->RepoDir(id_).value_or(repo_->Path()); }
std::string Project::TmpDir() const { return store_->TmpPath(); }

base::Error Project::Walk(std::string_view sha, const store::storeapi::WalkOpts* opts,
                          const store::storeapi::CommitFunc& fn) {
  // Without the first-parent limit a walk can meet several parentless commits, and one of them
  // need not end the line from `sha`. Such walks, and reversed ones, go straight to the store and
  // leave the remembered pair alone.
  if (opts == nullptr || !opts->SimplifyParent || opts->SortOpts.Has(store::storeapi::WalkSortReverse)) {
    return repo_->Walk(sha, opts, fn);
  }
  // A commit without parents on the first-parent line from `sha` is its
  // first commit, for good: objects do not change.
  return repo_->Walk(sha, opts, [&](const store::storeapi::CommitPtr& c) { return HandFirstParent(sha, c, fn); });
}

bool Project::HandFirstParent(std::string_view head, const store::storeapi::CommitPtr& c,
                              const store::storeapi::CommitFunc& fn) {
  // Head and commit are set together and before fn runs, so the pair stays consistent and is kept
  // even if fn then stops the walk. A walk that ends earlier leaves the previous pair in place.
  if (c->ParentSHAs().empty()) {
    first_commit_head_ = head;
    first_commit_ = c;
  }
  return fn(c);
}

// Alternates between reading from the store and replaying kept facts. Take a line D, C, B, A,
// newest first, with only B kept: the store walk hands over D and C and stops because B is known,
// the inner loop hands over B, finds A missing and sets `from` to A, and a second store walk reads
// A and ends.
base::Error Project::WalkFirstParentsKept(std::string_view sha, const store::storeapi::CommitFunc& fn) {
  using store::storeapi::CommitPtr;
  CommitFacts& kept = CommitObjectFacts(*this);
  auto kept_commit = [&](std::string_view id) -> CommitPtr {
    std::optional<std::string_view> bytes = kept.Find(id);
    // Null means "not kept" to both users of this lambda, which then fall back to the store.
    return bytes ? DecodeCommitObject(id, *bytes, repo_) : nullptr;
  };
  std::string from(sha);
  bool going = true;
  while (going) {
    // The store's walk from a commit not kept, up to one whose first parent
    // is: its failures are the walk's own, as without kept facts.
    CommitPtr known;
    RETURN_IF_ERROR(repo_->Walk(from, &kFirstParentWalk, [&](const CommitPtr& c) {
      // Remembered before fn is called, so the facts are kept even when fn ends the walk at this
      // commit.
      kept.Remember(c->SHA(), EncodeCommitObject(*c));
      going = HandFirstParent(sha, c, fn);
      const std::vector<std::string> parents = c->ParentSHAs();
      if (going && !parents.empty()) known = kept_commit(parents.front());
      return going && !known;
    }));
    // The store walk ends because fn refused, the line ran out or the next parent is kept. Only
    // the last sets `known`, so the other two also end the outer loop.
    going = known != nullptr;
    while (going) {
      going = HandFirstParent(sha, known, fn);
      const std::vector<std::string> parents = known->ParentSHAs();
      if (!going || parents.empty()) {
        going = false;
        break;
      }
      // `parents` is a copy of its own, so its strings stay valid when `known` drops the commit
      // they came from.
      known = kept_commit(parents.front());
      if (!known) {
        // `going` is still true here, which sends the outer loop into another store walk from this
        // parent.
        from = parents.front();
        break;
      }
    }
  }
  return {};
}

store::storeapi::CommitPtr Project::KnownFirstCommit(std::string_view head) const {
  // Heads are compared as text, so `head` must be spelled just as it was passed to the walk.
  return first_commit_ && first_commit_head_ == head ? first_commit_ : nullptr;
}

base::Result<store::storeapi::CommitPtr> Project::WriteCommit(std::string_view ref_name,
                                                              const std::map<std::string, std::string>& files,
                                                              std::string_view message) {
  using store::storeapi::CommitPtr;
  const store::storeapi::RepositoryPtr& repo = repo_;
  std::vector<std::string> parents;
  store::storeapi::TreeBuilderPtr builder;
  if (base::Result<std::string> target = repo->GetRefTarget(ref_name); target) {
    base::Result<CommitPtr> head = repo->GetCommit(*target);
    // A reference that names an unreadable commit is an error. Starting without a parent here
    // would cut the branch off from its history.
    if (!head) return std::unexpected(head.error());
    parents.push_back((*head)->SHA());
    builder = (*head)->Tree()->TreeBuilder();
  } else {
    builder = repo->NewTreeBuilder();
  }
  for (const auto& [name, bytes] : files) {
    if (base::Error err = builder->WriteBlob(name, bytes)) {
      return std::unexpected(base::Wrapf(err, "couldn't write blob for \"{}\"", name));
    }
  }
  base::Result<std::string> sha = builder->Write();
  if (!sha) return std::unexpected(base::Wrap(sha.error(), "couldn't write tree"));
  base::Result<store::storeapi::TreePtr> tree = repo->GetTree(*sha);
  if (!tree) return std::unexpected(base::Wrap(tree.error(), "couldn't get newly created tree"));
  ASSIGN_OR_RETURN(const store::storeapi::CommitSignature signature, store_->Signer());
  // The only step that is given the reference, and the last one, so a failure in an earlier step
  // returns before the reference is moved.
  base::Result<CommitPtr> commit = repo->CreateCommit(ref_name, signature, message, *tree, parents);
  if (!commit) return std::unexpected(base::Wrap(commit.error(), "couldn't create new commit"));
  return commit;
}

base::Result<std::shared_ptr<Commit>> Project::GetCommit(std::string_view sha) {
  base::Result<store::storeapi::CommitPtr> commit = repo_->GetCommit(sha);
  if (!commit) {
    if (base::Is(commit.error(), store::storeapi::ErrCommitNotFound) ||
        base::Is(commit.error(), store::storeapi::ErrInvalidSHA)) {
      return std::unexpected(ErrCommitNotFound);
    }
    return std::unexpected(commit.error());
  }
  // shared_from_this needs the project to be owned by a shared_ptr, as NewProject makes it.
  return NewCommitFromStore(shared_from_this(), *commit);
}

base::Result<std::shared_ptr<Commit>> Project::GetCommitWithContext(const base::Context& ctx, std::string_view sha) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.Project.GetCommit");
  FinishOnExit finish(span);
  span->SetTag("sha", std::string(sha));
  return GetCommit(sha);
}

bool Project::IsBranchDraftsEnabled(const base::Context& ctx) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.Project.IsBranchDraftsEnabled");
  FinishOnExit finish(span);
  base::Result<store::storeapi::ConfigPtr> config = repo_->Config();
  if (!config) {
    foundation::logger::Default()->Error(base::Wrap(config.error(), "could not get repo config").Message());
    return false;
  }
  base::Result<bool> enabled = (*config)->GetBool(kDraftsKey);
  // A missing or unreadable value counts as off, just like a stored false, and is not logged. Only
  // a configuration that cannot be opened is.
  return enabled && *enabled;
}

base::Error Project::EnableBranchDrafts(const base::Context& ctx) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.Project.EnableBranchDrafts");
  FinishOnExit finish(span);
  span->SetTag("project-id", id_);
  base::Result<store::storeapi::ConfigPtr> config = repo_->Config();
  if (!config) {
    base::Error err = base::Wrap(config.error(), "could not get repo config");
    foundation::logger::Default()->Error(err.Message());
    return err;
  }
  if (base::Error err = (*config)->SetBool(kDraftsKey, true)) {
    err = base::Wrapf(err, "could not set option {} in repo config", kDraftsKey);
    foundation::logger::Default()->Error(err.Message());
    return err;
  }
  return {};
}

void Project::DisableBranchDrafts(const base::Context& ctx) {
  // Traces show this call under the span name "zub.Project.RemoveBranchDraft".
  auto [span, span_ctx] = StartSpan(ctx, "zub.Project.RemoveBranchDraft");
  FinishOnExit finish(span);
  span->SetTag("project-id", id_);
  base::Result<store::storeapi::ConfigPtr> config = repo_->Config();
  if (!config) {
    foundation::logger::Default()->Error(base::Wrap(config.error(), "could not get repo config").Message());
    return;
  }
  (void)(*config)->Remove(kDraftsKey);  // an absent key is what we want anyway
}

void Project::ReportToSentry(const base::Error& err, const base::json::Map& extras) {
  base::json::Map with_project = extras.Clone();
  with_project.Set("project_id", id_);
  foundation::ravenclient::Report(err, with_project, true);
}

base::Result<std::shared_ptr<Project>> NewProject(const base::Context& ctx, const std::shared_ptr<Store>& store,
                                                  std::string_view id, store::storeapi::RepositoryPtr repo) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.NewProject");
  FinishOnExit finish(span);
  if (!store->ProjectExists(id)) return std::unexpected(ErrProjectNotFound);
  store::storeapi::RepositoryPtr git_holder;
  // A null handle means the backend is not libgit2's, so the folder is opened a second time.
  // Otherwise both members share one repository object.
  if (store::g2g::GitRepo(*repo) != nullptr) {
    git_holder = repo;
  } else {
    base::Result<store::storeapi::RepositoryPtr> opened = store::g2g::OpenRepository(span_ctx, repo->Path());
    if (!opened) return std::unexpected(opened.error());
    git_holder = *opened;
  }
  // `repo` is moved only here, after its path and handle have been read and git_holder has taken
  // its copy.
  return std::make_shared<Project>(store, std::string(id), std::move(repo), std::move(git_holder));
}

}  // namespace zub
