// The repository record: creating and opening, references, branches,
// metadata references, remotes, configuration, commits and walks.
#include <git2.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/file.h"
#include "store/fs/tree.h"
#include "store/g2g/g2g.h"
#include "store/g2g/internal/records.h"
#include "store/internal/lock_wait.h"

namespace store::g2g {

using internal::GitError;
using internal::OidToSHA;
using internal::Own;
using internal::ParseSHA;
using store::internal::WaitForLock;

namespace {

// Shared by both Init functions. EnsureInit has to run before any other libgit2 call. The path is
// copied because libgit2 wants a terminated string, and the same copy then moves into the record.
// With bare set, the path itself becomes the git folder, with no .git inside it.
base::Result<storeapi::RepositoryPtr> Init(std::string_view path, bool bare) {
  internal::EnsureInit();
  git_repository* repo = nullptr;
  std::string p(path);
  if (int rc = git_repository_init(&repo, p.c_str(), bare ? 1 : 0); rc < 0) {
    return std::unexpected(GitError(rc));
  }
  return std::make_shared<internal::Repository>(std::move(p), Own(repo));
}

// Reads the id held in the loaded handle and does not go back to the disk, so a reference moved
// since its lookup still gives the earlier id.
std::string RefTargetSHA(git_reference* ref) {
  const git_oid* oid = git_reference_target(ref);
  return oid ? OidToSHA(oid) : std::string();  // a symbolic reference has no id
}

// A commit read from libgit2, paired with the repository record it came from, so the repository
// stays open for as long as a caller keeps the commit. WrapCommit makes these. ToGitCommit and
// GitCommit recognise them by type and take the handle back out.
class Commit : public storeapi::Commit {
 public:
  // The id's text is made once, as a listing asks each commit for it three
  // times or more; made here, it is never written while shared.
  Commit(internal::RepositoryRecord repo, internal::CommitHandle commit)
      : repo_(std::move(repo)), commit_(std::move(commit)), sha_(OidToSHA(git_commit_id(commit_.get()))) {}

  // The signature belongs to the commit, so the text is copied out before it is returned.
  std::string AuthorEmail() override { return git_commit_author(commit_.get())->email; }
  std::string AuthorID() override { return std::string(storeapi::AuthorIDFromEmail(AuthorEmail())); }
  std::string AuthorName() override { return git_commit_author(commit_.get())->name; }
  std::string Message() override { return git_commit_message(commit_.get()); }
  std::string Title() override { return std::string(storeapi::MessageTitle(git_commit_message(commit_.get()))); }
  std::string Description() override {
    return std::string(storeapi::MessageDescription(git_commit_message(commit_.get())));
  }
  // Filled on the first call and returned as a copy. An unset optional means not read yet, while
  // an empty list means a root commit. Parents keep the commit's order, so the first entry is the
  // one a first-parent walk follows.
  std::vector<std::string> ParentSHAs() override {
    if (!parents_) {
      parents_.emplace();
      unsigned n = git_commit_parentcount(commit_.get());
      for (unsigned i = 0; i < n; ++i) parents_->push_back(OidToSHA(git_commit_parent_id(commit_.get(), i)));
    }
    return *parents_;
  }
  storeapi::RepositoryPtr Repo() override { return repo_; }
  std::string SHA() override { return sha_; }
  // This is the committer's time, not the author's; CreateCommit writes one signature for both.
  // The offset is in minutes east of UTC, so +0200 reads as 120.
  storeapi::Timestamp Time() override {
    const git_signature* c = git_commit_committer(commit_.get());
    return {std::chrono::system_clock::time_point(std::chrono::seconds(c->when.time)), c->when.offset};
  }
  storeapi::TreePtr Tree() override { return TreeAt(""); }
  storeapi::TreePtr TreeAt(std::string_view path) override {
    return internal::Tree::OfCommit(repo_->GitHandle(), commit_, std::string(path));
  }

  const internal::CommitHandle& Git() const { return commit_; }

 private:
  // Declared before the commit handle so that it is destroyed after it: a libgit2 object must be
  // freed before its repository.
  internal::RepositoryRecord repo_;
  // Has to stay above sha_. Members are initialised in the order they are declared, and sha_ is
  // computed from this handle.
  internal::CommitHandle commit_;
  std::optional<std::vector<std::string>> parents_;
  const std::string sha_;
};

// Resolves a branch or metadata reference through its id text, so Head reports the same errors as
// GetCommit, such as ErrCommitNotFound when the reference points at a commit that is not stored.
base::Result<storeapi::CommitPtr> HeadOf(const internal::RepositoryRecord& repo, git_reference* ref) {
  return repo->GetCommit(RefTargetSHA(ref));
}

// A local or remote-tracking branch, seen as it was when looked up. Both kinds give the same Name,
// from which the local and remote reference names are built, so either one can name its twin.
class Branch : public storeapi::Branch {
 public:
  Branch(internal::RepositoryRecord repo, internal::RefHandle ref) : repo_(std::move(repo)), ref_(std::move(ref)) {}

  // Looks up the tracking twin of a local branch: b1 becomes varnel/b1, which libgit2 finds as
  // refs/remotes/varnel/b1. A branch that is already remote is refused first, as its Name has lost
  // the prefix and the lookup would just find the branch itself.
  base::Result<storeapi::BranchPtr> GetRemote() override {
    if (IsRemote()) return std::unexpected(storeapi::ErrBranchIsRemote);
    git_reference* remote = nullptr;
    std::string name = "varnel/" + Name();
    if (int rc = git_branch_lookup(&remote, repo_->Git(), name.c_str(), GIT_BRANCH_REMOTE); rc < 0) {
      if (rc == GIT_ENOTFOUND) return std::unexpected(storeapi::ErrBranchNotFound);
      return std::unexpected(GitError(rc));
    }
    return std::make_shared<Branch>(repo_, Own(remote));
  }
  base::Result<storeapi::CommitPtr> Head() override { return HeadOf(repo_, ref_.get()); }
  std::string HeadSHA() override { return RefTargetSHA(ref_.get()); }
  // True for anything under refs/remotes/, whatever the remote is called. Ref::IsRemote goes by
  // the name rules in storeapi instead, and the two differ for refs/remotes/origin/b1.
  bool IsRemote() override { return git_reference_is_remote(ref_.get()) == 1; }
  std::string LocalRefName() override { return LocalBranchRefName(Name()); }
  // The shorthand of a tracking branch still carries the remote, as in varnel/b1; the helper cuts
  // it down to b1.
  std::string Name() override { return storeapi::BranchNameFromShorthand(git_reference_shorthand(ref_.get())); }
  std::string RemoteRefName() override { return RemoteBranchRefName(Name()); }

 private:
  internal::RepositoryRecord repo_;
  internal::RefHandle ref_;
};

// A metadata reference, local under refs/meta/ or a remote copy under refs/meta-remote/. It
// mirrors Branch, but libgit2 does not count these names as branches, so lookups here use full
// reference names.
class Meta : public storeapi::Meta {
 public:
  Meta(internal::RepositoryRecord repo, internal::RefHandle ref) : repo_(std::move(repo)), ref_(std::move(ref)) {}

  // Swaps the prefix and looks again: refs/meta/b1 leads to refs/meta-remote/b1. A remote copy is
  // refused, as it would find itself.
  base::Result<storeapi::MetaPtr> GetRemote() override {
    if (IsRemote()) return std::unexpected(storeapi::ErrMetaIsRemote);
    git_reference* remote = nullptr;
    if (int rc = git_reference_lookup(&remote, repo_->Git(), RemoteRefName().c_str()); rc < 0) {
      if (rc == GIT_ENOTFOUND) return std::unexpected(storeapi::ErrMetaNotFound);
      return std::unexpected(GitError(rc));
    }
    return std::make_shared<Meta>(repo_, Own(remote));
  }
  base::Result<storeapi::CommitPtr> Head() override { return HeadOf(repo_, ref_.get()); }
  std::string HeadSHA() override { return RefTargetSHA(ref_.get()); }
  // Tested on the name because git_reference_is_remote knows just refs/remotes/ and would answer
  // no for refs/meta-remote/.
  bool IsRemote() override {
    return std::string_view(git_reference_name(ref_.get())).starts_with(storeapi::kRemoteMetaPrefix);
  }
  std::string LocalRefName() override { return LocalMetaRefName(Name()); }
  std::string Name() override { return storeapi::MetaNameFromRefName(git_reference_name(ref_.get())); }
  std::string RemoteRefName() override { return RemoteMetaRefName(Name()); }

 private:
  internal::RepositoryRecord repo_;
  internal::RefHandle ref_;
};

// A reference of any kind, as WalkRef hands it on. Its kind is worked out from the full name each
// time, and ToBranch and ToMeta turn it into the narrower type without another lookup.
class Ref : public storeapi::Ref {
 public:
  Ref(internal::RepositoryRecord repo, internal::RefHandle ref) : repo_(std::move(repo)), ref_(std::move(ref)) {}

  bool IsBranch() override { return storeapi::IsBranchRefName(Name()); }
  bool IsMeta() override { return storeapi::IsMetaRefName(Name()); }
  bool IsRemote() override { return storeapi::IsRemoteRefName(Name()); }
  std::string Name() override { return git_reference_name(ref_.get()); }
  std::string ShortName() override { return git_reference_shorthand(ref_.get()); }
  std::string Target() override { return RefTargetSHA(ref_.get()); }
  base::Result<storeapi::BranchPtr> ToBranch() override {
    if (!IsBranch()) return std::unexpected(base::Errorf("ref '{}' not a branch", Name()));
    // The handle is copied and not moved, so this Ref stays usable after the conversion.
    return std::make_shared<Branch>(repo_, ref_);
  }
  base::Result<storeapi::MetaPtr> ToMeta() override {
    if (!IsMeta()) return std::unexpected(base::Errorf("ref '{}' not a meta", Name()));
    return std::make_shared<Meta>(repo_, ref_);
  }

 private:
  internal::RepositoryRecord repo_;
  internal::RefHandle ref_;
};

// Holds no repository record: the name and URL are strings kept in the remote handle itself.
class Remote : public storeapi::Remote {
 public:
  explicit Remote(internal::RemoteHandle remote) : remote_(std::move(remote)) {}
  std::string Name() override { return git_remote_name(remote_.get()); }
  std::string URL() override { return git_remote_url(remote_.get()); }

 private:
  internal::RemoteHandle remote_;
};

class Config : public storeapi::Config {
 public:
  explicit Config(internal::ConfigHandle config) : config_(std::move(config)) {}

  // An absent key has its own error, so a caller can tell "not set" from a failed read and choose
  // its own default.
  base::Result<bool> GetBool(std::string_view key) override {
    int value = 0;
    std::string k(key);
    if (int rc = git_config_get_bool(&value, config_.get(), k.c_str()); rc < 0) {
      if (rc == GIT_ENOTFOUND) return std::unexpected(storeapi::ErrConfigKeyNotFound);
      return std::unexpected(GitError(rc));
    }
    return value != 0;
  }
  base::Error SetBool(std::string_view key, bool value) override {
    std::string k(key);
    if (int rc = git_config_set_bool(config_.get(), k.c_str(), value ? 1 : 0); rc < 0) return GitError(rc);
    return {};
  }
  // An absent key is not forgiven here, unlike in DeleteRef: whatever code libgit2 gives comes
  // back as an error.
  base::Error Remove(std::string_view key) override {
    std::string k(key);
    if (int rc = git_config_delete_entry(config_.get(), k.c_str()); rc < 0) return GitError(rc);
    return {};
  }

 private:
  internal::ConfigHandle config_;
};

// Calls fn for every reference; fn's error ends the walk unchanged.
base::Error EachReference(git_repository* repo, const std::function<base::Error(internal::RefHandle)>& fn) {
  git_reference_iterator* it = nullptr;
  if (int rc = git_reference_iterator_new(&it, repo); rc < 0) {
    return base::Wrap(GitError(rc), "could not get reference iterator");
  }
  // Frees the iterator on each way out of the loop, including an error returned by fn.
  std::unique_ptr<git_reference_iterator, void (*)(git_reference_iterator*)> owned(it, git_reference_iterator_free);
  for (;;) {
    git_reference* ref = nullptr;
    int rc = git_reference_next(&ref, it);
    // GIT_ITEROVER is itself a negative code, so the end of the walk must be recognised before the
    // general test for failure below.
    if (rc == GIT_ITEROVER) return {};
    if (rc < 0) return GitError(rc);
    // The reference is owned before fn sees it, so it is released even when fn fails, and fn may
    // keep it beyond the walk.
    RETURN_IF_ERROR(fn(Own(ref)));
  }
}

// Shared by WalkMeta and WalkRef, whose type values both arrive as plain integers: 1 keeps remote
// ones, 2 keeps all, and any other value keeps local ones. The constants behind MetaType and
// RefType must keep to these numbers.
bool KeepByRemote(int type, bool is_remote) {
  if (type == 1) return is_remote;
  if (type == 2) return true;
  return !is_remote;
}

}  // namespace

namespace internal {

// Names the lock file git puts beside a loose reference: refs/heads/main gives
// .git/refs/heads/main.lock. The suffix is added as text, since replacing an extension would
// damage a name with a dot in it.
std::string Repository::RefLockPath(std::string_view name) const {
  return (std::filesystem::path(git_repository_path(repo_.get())) / std::string(name)).string() + ".lock";
}

// shared_from_this needs the record to be held by a shared_ptr already, as Init and OpenRepository
// do; on a record made any other way it throws.
storeapi::CommitPtr Repository::WrapCommit(CommitHandle commit) {
  return std::make_shared<g2g::Commit>(shared_from_this(), std::move(commit));
}

// Waits for another writer's lock file first, so that a reference being rewritten is read after
// the change. The wait's outcome is not examined: the lookup goes ahead even if the lock is still
// there. A symbolic reference succeeds with empty text.
base::Result<std::string> Repository::GetRefTarget(std::string_view name) {
  WaitForLock(RefLockPath(name));
  git_reference* ref = nullptr;
  std::string n(name);
  if (int rc = git_reference_lookup(&ref, repo_.get(), n.c_str()); rc < 0) {
    if (rc == GIT_ENOTFOUND) return std::unexpected(storeapi::ErrRefNotFound);
    return std::unexpected(GitError(rc));
  }
  // Frees the reference on return, after the line below has copied its id into a string.
  RefHandle owned = Own(ref);
  return RefTargetSHA(ref);
}

// Creates a reference or, with force, points an existing one somewhere else without comparing its
// former target. Without force, a name in use gives ErrRefAlreadyExists and keeps its target. The
// lock is waited for just in the forced case, before the id is even parsed.
base::Error Repository::CreateRef(std::string_view name, std::string_view sha, bool force) {
  if (force) WaitForLock(RefLockPath(name));
  git_oid oid;
  if (!ParseSHA(sha, &oid)) return base::Wrap(storeapi::ErrInvalidSHA, sha);
  git_reference* ref = nullptr;
  std::string n(name);
  if (int rc = git_reference_create(&ref, repo_.get(), n.c_str(), &oid, force ? 1 : 0, nullptr); rc < 0) {
    if (rc == GIT_EEXISTS) return storeapi::ErrRefAlreadyExists;
    return GitError(rc);
  }
  // The new reference's handle is of no use here; the call was made for its effect on the
  // repository.
  git_reference_free(ref);
  return {};
}

base::Error Repository::SetRefTarget(std::string_view name, std::string_view sha) { return CreateRef(name, sha, true); }

// Deleting a reference that does not exist counts as done, so the call can be repeated.
base::Error Repository::DeleteRef(std::string_view name) {
  git_reference* ref = nullptr;
  std::string n(name);
  if (int rc = git_reference_lookup(&ref, repo_.get(), n.c_str()); rc < 0) {
    if (rc == GIT_ENOTFOUND) return {};
    return base::Wrap(GitError(rc), "error looking ref to delete");
  }
  RefHandle owned = Own(ref);
  // libgit2 compares the reference with what was looked up above, so one that moved in between
  // gives an error and is not deleted.
  if (int rc = git_reference_delete(ref); rc < 0) return GitError(rc);
  return {};
}

base::Result<storeapi::BranchPtr> Repository::GetBranch(std::string_view name) {
  git_reference* ref = nullptr;
  std::string n(name);
  // Restricted to local branches: a name that exists just as varnel/solo is not found as solo.
  if (int rc = git_branch_lookup(&ref, repo_.get(), n.c_str(), GIT_BRANCH_LOCAL); rc < 0) {
    if (rc == GIT_ENOTFOUND) return std::unexpected(storeapi::ErrBranchNotFound);
    return std::unexpected(GitError(rc));
  }
  return std::make_shared<g2g::Branch>(shared_from_this(), Own(ref));
}

// libgit2 follows HEAD to the branch it names, so the result carries that branch's name and id. A
// new repository whose branch has no commit yet gives an error.
base::Result<storeapi::BranchPtr> Repository::CurrentBranch() {
  git_reference* ref = nullptr;
  if (int rc = git_repository_head(&ref, repo_.get()); rc < 0) return std::unexpected(GitError(rc));
  return std::make_shared<g2g::Branch>(shared_from_this(), Own(ref));
}

// Takes the short name and points HEAD at the full one, main becoming refs/heads/main. The branch
// need not exist yet; HEAD then names a branch without commits. No files are checked out.
base::Error Repository::SetHead(std::string_view branch) {
  std::string name = LocalBranchRefName(branch);
  if (int rc = git_repository_set_head(repo_.get(), name.c_str()); rc < 0) return GitError(rc);
  return {};
}

base::Result<storeapi::BranchPtr> Repository::CreateBranch(std::string_view name, const storeapi::CommitPtr& commit) {
  ASSIGN_OR_RETURN(CommitHandle target, ToGitCommit(commit));
  git_reference* ref = nullptr;
  std::string n(name);
  // The zero means no force: a name in use is refused and the branch keeps its commit. That
  // refusal is passed on as libgit2's own error, not as ErrRefAlreadyExists.
  if (int rc = git_branch_create(&ref, repo_.get(), n.c_str(), target.get(), 0); rc < 0) {
    return std::unexpected(GitError(rc));
  }
  return std::make_shared<g2g::Branch>(shared_from_this(), Own(ref));
}

// Removes a local branch and then its tracking twin, if there is one. The local branch decides:
// without it the call succeeds at once and leaves refs/remotes/varnel/ alone. An error from the
// second half comes after the local branch has gone.
base::Error Repository::DeleteBranch(std::string_view name) {
  std::string local(name);
  git_reference* ref = nullptr;
  if (int rc = git_branch_lookup(&ref, repo_.get(), local.c_str(), GIT_BRANCH_LOCAL); rc < 0) {
    if (rc == GIT_ENOTFOUND) return {};
    return base::Wrap(GitError(rc), "could not find local branch");
  }
  RefHandle owned = Own(ref);
  if (int rc = git_branch_delete(ref); rc < 0) return base::Wrap(GitError(rc), "couldn't remove local branch");

  std::string remote = "varnel/" + local;
  git_reference* tracked = nullptr;
  if (int rc = git_branch_lookup(&tracked, repo_.get(), remote.c_str(), GIT_BRANCH_REMOTE); rc < 0) {
    if (rc == GIT_ENOTFOUND) return {};
    return base::Wrap(GitError(rc), "could not find remote branch");
  }
  RefHandle owned_tracked = Own(tracked);
  if (int rc = git_branch_delete(tracked); rc < 0) {
    return base::Wrap(GitError(rc), "couldn't remove tracked remote branch");
  }
  return {};
}

// Hands each branch of the chosen kind to fn; a type that is neither local nor remote means both.
// An error from fn stops the walk and is returned unchanged, so a caller can use one to stop early
// and recognise it.
base::Error Repository::WalkBranches(storeapi::BranchType type, const storeapi::BranchFunc& fn) {
  git_branch_t kind = type == storeapi::BranchLocal    ? GIT_BRANCH_LOCAL
                      : type == storeapi::BranchRemote ? GIT_BRANCH_REMOTE
                                                       : GIT_BRANCH_ALL;
  git_branch_iterator* it = nullptr;
  if (int rc = git_branch_iterator_new(&it, repo_.get(), kind); rc < 0) {
    return base::Wrap(GitError(rc), "could not get branch iterator");
  }
  std::unique_ptr<git_branch_iterator, void (*)(git_branch_iterator*)> owned(it, git_branch_iterator_free);
  for (;;) {
    git_reference* ref = nullptr;
    git_branch_t got;
    int rc = git_branch_next(&ref, &got, it);
    // Tested ahead of the failure check because the end code is negative too.
    if (rc == GIT_ITEROVER) return {};
    if (rc < 0) return GitError(rc);
    RETURN_IF_ERROR(fn(std::make_shared<g2g::Branch>(shared_from_this(), Own(ref))));
  }
}

base::Result<storeapi::MetaPtr> Repository::GetMeta(std::string_view id) {
  git_reference* ref = nullptr;
  std::string name = LocalMetaRefName(id);
  if (int rc = git_reference_lookup(&ref, repo_.get(), name.c_str()); rc < 0) {
    if (rc == GIT_ENOTFOUND) return std::unexpected(storeapi::ErrMetaNotFound);
    return std::unexpected(GitError(rc));
  }
  return std::make_shared<g2g::Meta>(shared_from_this(), Own(ref));
}

// Narrows the walk over all references in two steps: first by name, so that branches and tags cost
// no object, then by local or remote. Skipped references return no error, which lets the walk go
// on.
base::Error Repository::WalkMeta(storeapi::MetaType type, const storeapi::MetaFunc& fn) {
  return EachReference(repo_.get(), [&](RefHandle ref) -> base::Error {
    if (!storeapi::IsMetaRefName(git_reference_name(ref.get()))) return {};
    auto meta = std::make_shared<g2g::Meta>(shared_from_this(), std::move(ref));
    if (!KeepByRemote(type, meta->IsRemote())) return {};
    return fn(meta);
  });
}

// No name is left out here, tags included. What is not remote by the storeapi rules counts as
// local, so refs/remotes/origin/b1 is listed with the local ones.
base::Error Repository::WalkRef(storeapi::RefType type, const storeapi::RefFunc& fn) {
  return EachReference(repo_.get(), [&](RefHandle ref) -> base::Error {
    auto r = std::make_shared<g2g::Ref>(shared_from_this(), std::move(ref));
    if (!KeepByRemote(type, r->IsRemote())) return {};
    return fn(r);
  });
}

base::Result<storeapi::RemotePtr> Repository::CreateRemote(std::string_view name, std::string_view url) {
  git_remote* remote = nullptr;
  std::string n(name), u(url);
  if (int rc = git_remote_create(&remote, repo_.get(), n.c_str(), u.c_str()); rc < 0) {
    if (rc == GIT_EEXISTS) return std::unexpected(storeapi::ErrRemoteAlreadyExists);
    return std::unexpected(GitError(rc));
  }
  return std::make_shared<g2g::Remote>(Own(remote));
}

base::Result<storeapi::ConfigPtr> Repository::Config() {
  git_config* config = nullptr;
  if (int rc = git_repository_config(&config, repo_.get()); rc < 0) return std::unexpected(GitError(rc));
  return std::make_shared<g2g::Config>(Own(config));
}

// Keeps two failures apart: text that is no id gives ErrInvalidSHA, and a well-formed id with no
// commit gives ErrCommitNotFound. CreateCommit depends on the second to notice a commit that was
// not stored.
base::Result<storeapi::CommitPtr> Repository::GetCommit(std::string_view sha) {
  git_oid oid;
  if (!ParseSHA(sha, &oid)) return std::unexpected(storeapi::ErrInvalidSHA);
  git_commit* commit = nullptr;
  if (int rc = git_commit_lookup(&commit, repo_.get(), &oid); rc < 0) {
    if (rc == GIT_ENOTFOUND) return std::unexpected(storeapi::ErrCommitNotFound);
    return std::unexpected(GitError(rc));
  }
  return WrapCommit(Own(commit));
}

// Gets the libgit2 handle behind a commit. One of our own type gives it directly. Any other is
// read again by id through its own repository, which works if that repository yields our type;
// otherwise the result is ErrInvalidCommit.
base::Result<CommitHandle> Repository::ToGitCommit(const storeapi::CommitPtr& commit) {
  if (auto* own = dynamic_cast<g2g::Commit*>(commit.get())) return own->Git();
  auto again = commit->Repo()->GetCommit(commit->SHA());
  if (!again) return std::unexpected(again.error());
  auto* own = dynamic_cast<g2g::Commit*>(again->get());
  if (!own) return std::unexpected(ErrInvalidCommit);
  // Returned as a copy of the handle, so the commit outlives the temporary wrapper it was taken
  // from.
  return own->Git();
}

// Writes a commit and, if refName is given, moves that reference to it. Tree, signature and
// parents are all resolved first, so a bad one ends the call before the commit is written. The new
// commit is then read back, and that reading is both the result and the proof that it was stored.
base::Result<storeapi::CommitPtr> Repository::CreateCommit(std::string_view refName,
                                                           const storeapi::CommitSignature& signature,
                                                           std::string_view message, const storeapi::TreePtr& tree,
                                                           const std::vector<std::string>& parentSHAs) {
  ASSIGN_OR_RETURN(TreeHandle git_tree, ToGitTree(tree));

  auto when = signature.Timestamp.When;
  int offset = signature.Timestamp.OffsetMinutes;
  if (signature.Timestamp.IsZero()) {
    when = std::chrono::system_clock::now();
    time_t now = std::chrono::system_clock::to_time_t(when);
    struct tm local;
    localtime_r(&now, &local);
    // tm_gmtoff is in seconds east of UTC and libgit2 wants minutes: 7200 becomes 120, written as
    // +0200.
    offset = static_cast<int>(local.tm_gmtoff / 60);
  }
  git_signature* sig = nullptr;
  // Git stores whole seconds, so the fraction is dropped, and the time read back can be slightly
  // earlier than the one given.
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  if (int rc = git_signature_new(&sig, signature.Name.c_str(), signature.Email.c_str(), seconds, offset); rc < 0) {
    return std::unexpected(GitError(rc));
  }
  std::unique_ptr<git_signature, void (*)(git_signature*)> owned_sig(sig, git_signature_free);

  // Two lists in the same order: this one owns the parents, the other holds the bare pointers
  // libgit2 takes. This one must live until the commit is written, or those pointers would dangle.
  std::vector<CommitHandle> parents;
  std::vector<const git_commit*> raw_parents;
  for (const std::string& sha : parentSHAs) {
    git_oid oid;
    if (!ParseSHA(sha, &oid)) return std::unexpected(storeapi::ErrInvalidSHA);
    git_commit* parent = nullptr;
    if (int rc = git_commit_lookup(&parent, repo_.get(), &oid); rc < 0) {
      if (rc == GIT_ENOTFOUND) return std::unexpected(storeapi::ErrCommitNotFound);
      return std::unexpected(GitError(rc));
    }
    parents.push_back(Own(parent));
    raw_parents.push_back(parent);
  }

  git_oid id;
  std::string ref(refName), msg(message);
  // An empty name becomes null, which writes the commit and moves no reference. The signature is
  // passed twice, as author and as committer.
  int rc = git_commit_create(&id, repo_.get(), ref.empty() ? nullptr : ref.c_str(), sig, sig, nullptr, msg.c_str(),
                             git_tree.get(), raw_parents.size(), raw_parents.data());
  // libgit2 moves the reference only from the first parent, under its lock.
  if (rc == GIT_EMODIFIED) return std::unexpected(base::Wrap(storeapi::ErrRefChanged, GitError(rc).Message()));
  if (rc < 0) return std::unexpected(GitError(rc));
  const std::string sha = OidToSHA(&id);
  base::Result<storeapi::CommitPtr> written = GetCommit(sha);
  // Just "not found" points to a lost write. A commit that reads back, or any other error, is
  // returned as it is.
  if (written || !base::Is(written.error(), storeapi::ErrCommitNotFound)) return written;
  // libgit2 answers success for a commit object whose write found no room
  // (the failure of its streamed write is dropped, errno with it): the
  // failure is the disk's, not a missing commit's.
  const std::string objects = (std::filesystem::path(git_repository_path(repo_.get())) / "objects").string();
  struct statvfs room {};
  // Asked at this point and not before the write, since free space matters just when the commit is
  // absent. With no blocks left for ordinary users the error becomes ENOSPC, which callers can
  // report as a full disk.
  if (::statvfs(objects.c_str(), &room) == 0 && room.f_bavail == 0) {
    return std::unexpected(base::ErrnoError("write commit " + sha, ENOSPC));
  }
  // There is room, yet the commit is absent. It gets an error of its own, because
  // ErrCommitNotFound would read like a bad parent id.
  return std::unexpected(base::Errorf("write commit {}: libgit2 did not store it", sha));
}

// Hands on commits from sha towards the roots until fn returns false, which ends the walk with
// success. Without options it follows first parents. Options decide by SimplifyParent whether side
// branches are visited, and their sort replaces the default just when some bit is set, so an empty
// sort keeps topological and time order.
base::Error Repository::Walk(std::string_view sha, const storeapi::WalkOpts* opts, const storeapi::CommitFunc& fn) {
  git_oid start;
  if (!ParseSHA(sha, &start)) return storeapi::ErrInvalidSHA;
  unsigned sort = GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME;
  bool first_parent = true;
  if (opts) {
    first_parent = opts->SimplifyParent;
    if (opts->SortOpts.bits != 0) {
      sort = 0;
      if (opts->SortOpts.Has(storeapi::WalkSortTopological)) sort |= GIT_SORT_TOPOLOGICAL;
      if (opts->SortOpts.Has(storeapi::WalkSortTime)) sort |= GIT_SORT_TIME;
      if (opts->SortOpts.Has(storeapi::WalkSortReverse)) sort |= GIT_SORT_REVERSE;
    }
  }
  // From one commit along first parents there is one line, in the same
  // order whatever the sorting: it is followed commit by commit, each read
  // once (libgit2's walk reads each twice, once for itself and once for the
  // lookup of the commit handed on, and sorting would read the whole line
  // before the first commit).
  if (first_parent && (sort & GIT_SORT_REVERSE) == 0) return WalkFirstParents(start, fn);

  // The general walk, reached when side branches are wanted or the order is reversed.
  git_revwalk* walk = nullptr;
  if (int rc = git_revwalk_new(&walk, repo_.get()); rc < 0) return GitError(rc);
  std::unique_ptr<git_revwalk, void (*)(git_revwalk*)> owned(walk, git_revwalk_free);
  if (int rc = git_revwalk_push(walk, &start); rc < 0) return GitError(rc);
  // This and the sorting must be set before the first call of git_revwalk_next, which prepares the
  // walk from them.
  if (first_parent) git_revwalk_simplify_first_parent(walk);
  git_revwalk_sorting(walk, sort);

  for (;;) {
    git_oid id;
    int rc = git_revwalk_next(&id, walk);
    if (rc == GIT_ITEROVER) return {};
    if (rc < 0) return GitError(rc);
    git_commit* commit = nullptr;
    if (int lookup = git_commit_lookup(&commit, repo_.get(), &id); lookup < 0) return GitError(lookup);
    if (!fn(WrapCommit(Own(commit)))) return {};
  }
}

// A commit is handed on once its first parent has been read, as libgit2's
// walk does, so that a missing parent ends the walk at the same commit with
// the same failure.
base::Error Repository::WalkFirstParents(const git_oid& start, const storeapi::CommitFunc& fn) {
  git_commit* found = nullptr;
  // An absent start gives libgit2's own error, whose text names the id, and not ErrCommitNotFound
  // as GetCommit would.
  if (int rc = git_commit_lookup(&found, repo_.get(), &start); rc < 0) return GitError(rc);
  CommitHandle commit = Own(found);
  while (commit) {
    // Stays empty for a root commit, which is what ends the loop.
    CommitHandle parent;
    if (git_commit_parentcount(commit.get()) > 0) {
      git_commit* first = nullptr;
      if (int rc = git_commit_parent(&first, commit.get(), 0); rc < 0) return GitError(rc);
      parent = Own(first);
    }
    // The commit is moved into its wrapper, so the walk keeps no hold on it and memory stays level
    // however long the line is. The parent had to be read before this, as the handle is empty
    // afterwards.
    if (!fn(WrapCommit(std::move(commit)))) return {};
    commit = std::move(parent);
  }
  return {};
}

base::Result<bool> Repository::IsShallow() {
  // Three answers in one number: negative is a failure, 1 is shallow and 0 is not.
  int rc = git_repository_is_shallow(repo_.get());
  if (rc < 0) return std::unexpected(GitError(rc));
  return rc == 1;
}

base::Result<bool> Repository::IsSHAShallow(std::string_view) {
  return std::unexpected(base::Error::New("IsSHAShallow is not implemented for g2g"));
}

base::Result<std::string> Repository::GetShallowParent(std::string_view) {
  return std::unexpected(base::Error::New("GetShallowParent is not implemented for g2g"));
}

// Calls a repository partial when it has fewer local branches than local metadata references plus
// one. With master, b1 and metadata for b1 that is 2 < 2, so whole. With master alone and metadata
// for b1 and b2 it is 1 < 3, so partial. An empty one, 0 < 1, is partial too.
base::Result<bool> Repository::IsPartial(const base::Context& ctx) {
  int branches = 0, metas = 1;
  base::Error err = EachReference(repo_.get(), [&](RefHandle ref) -> base::Error {
    if (std::string_view(git_reference_name(ref.get())).starts_with(storeapi::kLocalMetaPrefix)) {
      ++metas;
    } else if (git_reference_is_branch(ref.get()) == 1) {
      ++branches;
    } else {
      // Tags, tracking branches and remote metadata copies count on neither side.
      return {};
    }
    return ctx.Err();
  });
  if (err) return std::unexpected(err);
  // Asked once more after the walk, because the callback looks at the context just for references
  // it counts; a repository with none would otherwise miss a cancellation.
  if (base::Error done = ctx.Err()) return std::unexpected(done);
  return branches < metas;
}

base::Error Repository::Fetch(const base::Context&, const storeapi::FetchOpts&) { return ErrFetchNotImplemented; }
base::Error Repository::Repack(const base::Context&, std::string_view, std::string_view, unsigned, bool) {
  return ErrNotImplemented;
}
base::Error Repository::PartialRepack(const base::Context&, unsigned, int) {
  return base::Error::New("repacking commits is not implemented for g2g");
}
base::Error Repository::GarbageCollection(const base::Context&) {
  return base::Error::New("garbage collection is not implemented for g2g");
}

// Built from the path the repository was opened with, so it looks at the files in the folder and
// not at any commit. Each call makes a new tree.
storeapi::TreePtr Repository::WorkingTree() { return std::make_shared<fs::Tree>(repo_path_); }

}  // namespace internal

base::Result<storeapi::RepositoryPtr> InitRepository(std::string_view path) { return Init(path, false); }
base::Result<storeapi::RepositoryPtr> InitBareRepository(std::string_view path) { return Init(path, true); }

// Opens exactly the path given, without searching the folders above it; a path that holds no
// repository is an error. The context is not consulted.
base::Result<storeapi::RepositoryPtr> OpenRepository(const base::Context&, std::string_view path) {
  internal::EnsureInit();
  git_repository* repo = nullptr;
  std::string p(path);
  if (int rc = git_repository_open(&repo, p.c_str()); rc < 0) return std::unexpected(GitError(rc));
  return std::make_shared<internal::Repository>(std::move(p), Own(repo));
}

// Lends the raw repository, or null if the record belongs to another implementation. The pointer
// is valid just as long as the record lives, and the caller must not free it.
git_repository* GitRepo(const storeapi::Repository& repo) {
  const auto* own = dynamic_cast<const internal::Repository*>(&repo);
  return own ? own->Git() : nullptr;
}

// Unlike GitRepo, this shares ownership, so the commit stays allocated after its wrapper has gone.
// A commit of another implementation gives null.
std::shared_ptr<git_commit> GitCommit(const storeapi::Commit& commit) {
  const auto* own = dynamic_cast<const Commit*>(&commit);
  return own ? own->Git() : nullptr;
}

}  // namespace store::g2g
