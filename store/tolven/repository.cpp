// The repository record: creating and opening, references, branches,
// metadata references, remotes, configuration switches, commits, walks and
// the shallow and partial queries.
#include <algorithm>
#include <cctype>
#include <deque>
#include <filesystem>
#include <optional>
#include <unordered_set>

#include "base/iter.h"
#include "base/text.h"
#include "foundation/tracing/tracing.h"
#include "gitengine/config/config.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/object/commit.h"
#include "gitengine/plumbing/object/tree.h"
#include "gitengine/plumbing/storer/reference.h"
#include "gitengine/remote.h"
#include "gitengine/repository.h"
#include "gitengine/storage/filesystem/storage.h"
#include "store/fs/tree.h"
#include "store/internal/lock_wait.h"
#include "store/tolven/internal/repository.h"
#include "store/tolven/tolven.h"

namespace store::tolven {

namespace object = gitengine::plumbing::object;
using gitengine::plumbing::Hash;
using gitengine::plumbing::NewHash;
using gitengine::plumbing::ReferenceName;
using EngineRef = std::shared_ptr<const gitengine::plumbing::Reference>;

namespace internal {

// Gives the rest of the file one test for absence, whether the engine missed an object or a
// reference. Callers turn a true result into their own not-found error and pass other errors on
// unchanged, so a read failure is not mistaken for something that does not exist.
bool IsMissing(const base::Error& err) {
  return base::Is(err, gitengine::plumbing::ErrObjectNotFound) ||
         base::Is(err, gitengine::plumbing::ErrReferenceNotFound);
}

namespace {

// Checks the form only: the full length and nothing but hex digits, upper or lower case. A
// shortened id fails on its length, and an id that passes may still name no object.
bool IsValidSHA(std::string_view sha) {
  if (sha.size() != Hash::kHexSize) return false;
  for (char c : sha) {
    // isxdigit is undefined for negative values other than EOF, and a plain char holding a byte
    // above 127 can be negative, hence the cast.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The stored reference `name` with symbolic references followed; a missing
// one (or a missing target) is ErrRefNotFound.
base::Result<EngineRef> Lookup(const EngineRepo& repo, std::string_view name) {
  auto ref = repo->Reference(ReferenceName(name), true);
  if (!ref) {
    if (IsMissing(ref.error())) return std::unexpected(storeapi::ErrRefNotFound);
    return std::unexpected(ref.error());
  }
  // A success that carries a null pointer counts as missing too, so callers can dereference the
  // result without a check of their own.
  if (!*ref) return std::unexpected(storeapi::ErrRefNotFound);
  return *ref;
}

// Calls fn for every stored reference, in the storage's order; fn's error
// ends the walk, ErrStopIter without failure.
base::Error EachReference(const EngineRepo& repo, const std::function<base::Error(const EngineRef&)>& fn) {
  // References arrive as the storage holds them. Nothing here follows symbolic ones the way Lookup
  // does.
  ASSIGN_OR_RETURN(auto iter, repo->Storer()->IterReferences());
  return iter->ForEach(fn);
}

// The type filter of the reference walks: 1 remote only, 2 all, anything
// else local only.
bool KeepByRemote(int type, bool is_remote) {
  // With type 1, a remote reference is kept and a local one dropped; with type 2 both are kept;
  // with 0 only the local one is. The public branch, meta and ref types are passed in as plain
  // integers, so their values must stay in line with these numbers.
  if (type == 1) return is_remote;
  if (type == 2) return true;
  return !is_remote;
}

// A read-only view of one engine commit. It holds the repository record by shared pointer, so the
// record lives at least as long as the commits handed out from it.
class Commit : public storeapi::Commit {
 public:
  // Members are initialised in the order they are declared, so repo_ must stay declared before
  // git_repo_. The initialiser reads repo_ rather than the parameter, which has been moved from by
  // then.
  Commit(std::shared_ptr<Repository> repo, std::shared_ptr<object::Commit> commit)
      : repo_(std::move(repo)), git_repo_(repo_->Git()), commit_(std::move(commit)) {}

  std::string AuthorEmail() override { return commit_->Author.Email; }
  std::string AuthorID() override { return std::string(storeapi::AuthorIDFromEmail(commit_->Author.Email)); }
  std::string AuthorName() override { return commit_->Author.Name; }
  std::string Description() override { return std::string(storeapi::MessageDescription(commit_->Message)); }
  std::string Message() override { return commit_->Message; }
  // The hex ids are built on the first call and kept. The optional tells "not built yet" from a
  // root commit, whose list is built but empty. The caller gets a copy.
  std::vector<std::string> ParentSHAs() override {
    if (!parents_) {
      parents_.emplace();
      for (const Hash& h : commit_->ParentHashes) parents_->push_back(h.String());
    }
    return *parents_;
  }
  storeapi::RepositoryPtr Repo() override { return repo_; }
  std::string SHA() override { return commit_->Hash.String(); }
  // The time is the committer's, while the name, email and id above are the author's; the two
  // differ after a rebase or an amend. The zone offset is divided by 60, so 7200 becomes 120.
  storeapi::Timestamp Time() override {
    const object::When& when = commit_->Committer.When;
    return {std::chrono::system_clock::time_point(std::chrono::seconds(when.Unix)), when.Offset / 60};
  }
  std::string Title() override { return std::string(storeapi::MessageTitle(commit_->Message)); }
  // An empty path stands for the root of the commit's tree; TreeAt passes a path below it. The
  // return type leaves no room for an error, so a failure to read the tree cannot be reported from
  // here.
  storeapi::TreePtr Tree() override { return NewCommitTree(git_repo_, commit_, ""); }
  storeapi::TreePtr TreeAt(std::string_view path) override {
    return NewCommitTree(git_repo_, commit_, std::string(path));
  }

 private:
  std::shared_ptr<Repository> repo_;
  EngineRepo git_repo_;  // the one the commit was read through
  std::shared_ptr<object::Commit> commit_;
  std::optional<std::vector<std::string>> parents_;
};

// A branch or a metadata reference: the two differ in their prefixes and
// their errors only.
struct RefKind {
  // The two prefixes build full names, while remote_match only tests them. The errors are held as
  // pointers because the address of a global can go into a constexpr value even where the error
  // object itself cannot.
  std::string_view local_prefix;
  std::string_view remote_prefix;
  std::string_view remote_match;  // what makes a name remote
  const base::Error* not_found;
  const base::Error* is_remote;
  bool branch_names;  // named by the short form, else by the id after the prefix
};
// For branches the test is the whole of refs/remotes/, whatever the remote, while built names use
// the remote branch prefix. Metadata references use one prefix for both purposes.
constexpr RefKind kBranchKind{storeapi::kLocalBranchPrefix, storeapi::kRemoteBranchPrefix, "refs/remotes/",
                              &storeapi::ErrBranchNotFound, &storeapi::ErrBranchIsRemote, true};
constexpr RefKind kMetaKind{storeapi::kLocalMetaPrefix, storeapi::kRemoteMetaPrefix, storeapi::kRemoteMetaPrefix,
                            &storeapi::ErrMetaNotFound, &storeapi::ErrMetaIsRemote, false};

// One record for both kinds, with the differences read from Kind at compile time. Kind is a
// reference parameter, so it must name an object with static storage, as the two constants above
// do. Records should be made through Make or Find, since the constructor does not check the name.
template <class Interface, const RefKind& Kind>
class NamedRef : public Interface, public std::enable_shared_from_this<NamedRef<Interface, Kind>> {
 public:
  using Ptr = std::shared_ptr<Interface>;

  // Refused, with Kind's not-found error, for a name outside Kind's prefixes.
  static base::Result<Ptr> Make(std::shared_ptr<Repository> repo, EngineRef ref) {
    std::string_view name = ref->Name().String();
    // This check is what turns a detached HEAD into the not-found error: there the resolved
    // reference is still called HEAD, which has neither prefix.
    if (!name.starts_with(Kind.local_prefix) && !name.starts_with(Kind.remote_match)) {
      return std::unexpected(*Kind.not_found);
    }
    return std::make_shared<NamedRef>(std::move(repo), std::move(ref));
  }
  // The reference `name` of `repo` as a record, Kind's not-found error when missing.
  static base::Result<Ptr> Find(const std::shared_ptr<Repository>& repo, std::string_view name) {
    // Lookup follows symbolic references, so Make checks, and the record carries, the name of the
    // reference reached in the end, which can differ from the one asked for.
    auto ref = Lookup(repo->Git(), name);
    if (!ref) {
      // Only the plain not-found error is replaced by Kind's own; other failures, such as an
      // unreadable reference, reach the caller as they are.
      if (ref.error() == storeapi::ErrRefNotFound) return std::unexpected(*Kind.not_found);
      return std::unexpected(ref.error());
    }
    return Make(repo, *ref);
  }

  NamedRef(std::shared_ptr<Repository> repo, EngineRef ref) : repo_(std::move(repo)), ref_(std::move(ref)) {}

  // Goes from a local record to its remote counterpart by name alone: the remote prefix plus the
  // short name is looked up afresh. Configured upstreams play no part, and a record that is
  // already remote is refused.
  base::Result<Ptr> GetRemote() override {
    if (IsRemote()) return std::unexpected(*Kind.is_remote);
    return Find(repo_, RemoteRefName());
  }
  // The record keeps the reference it was made from. If the branch moves later, Head and HeadSHA
  // still give the old commit; fetch the branch again to see the new one.
  base::Result<storeapi::CommitPtr> Head() override { return repo_->GetCommit(HeadSHA()); }
  std::string HeadSHA() override { return ref_->Hash().String(); }
  bool IsRemote() override { return ref_->Name().String().starts_with(Kind.remote_match); }
  std::string LocalRefName() override { return std::string(Kind.local_prefix) + Name(); }
  // The local and remote names are both built from this one, so it has to come out without its
  // prefix for either kind of record.
  std::string Name() override {
    if (Kind.branch_names) return storeapi::BranchNameFromShorthand(ref_->Name().Short());
    return storeapi::MetaNameFromRefName(ref_->Name().String());
  }
  std::string RemoteRefName() override { return std::string(Kind.remote_prefix) + Name(); }

 private:
  std::shared_ptr<Repository> repo_;
  EngineRef ref_;
};

using Branch = NamedRef<storeapi::Branch, kBranchKind>;
using Meta = NamedRef<storeapi::Meta, kMetaKind>;

class Ref : public storeapi::Ref {
 public:
  Ref(std::shared_ptr<Repository> repo, EngineRef ref) : repo_(std::move(repo)), ref_(std::move(ref)) {}

  bool IsBranch() override { return storeapi::IsBranchRefName(Name()); }
  bool IsMeta() override { return storeapi::IsMetaRefName(Name()); }
  bool IsRemote() override { return storeapi::IsRemoteRefName(Name()); }
  std::string Name() override { return ref_->Name().String(); }
  std::string ShortName() override { return ref_->Name().Short(); }
  std::string Target() override { return ref_->Hash().String(); }
  // The conversion reuses the reference already held and does not read storage again, so the
  // branch shows the same target as this record even if the stored one has moved since.
  base::Result<storeapi::BranchPtr> ToBranch() override {
    if (!IsBranch()) return std::unexpected(base::Errorf("ref '{}' not a branch", Name()));
    return Branch::Make(repo_, ref_);
  }
  base::Result<storeapi::MetaPtr> ToMeta() override {
    if (!IsMeta()) return std::unexpected(base::Errorf("ref '{}' not a meta", Name()));
    return Meta::Make(repo_, ref_);
  }

 private:
  std::shared_ptr<Repository> repo_;
  EngineRef ref_;
};

class Remote : public storeapi::Remote {
 public:
  explicit Remote(std::shared_ptr<gitengine::Remote> remote) : remote_(std::move(remote)) {}
  std::string Name() override { return remote_->Config().Name; }
  // Only the first URL is reported when a remote has several; a remote without one gives an empty
  // string, not an error.
  std::string URL() override {
    const auto& urls = remote_->Config().URLs;
    return urls.empty() ? std::string() : urls.front();
  }

 private:
  std::shared_ptr<gitengine::Remote> remote_;
};

// Switches of the repository configuration, keyed "section.option".
class Config : public storeapi::Config {
 public:
  explicit Config(EngineRepo repo) : repo_(std::move(repo)) {}

  // An absent option and one set to nothing are both reported as key not found. Otherwise the
  // value must match one of the listed spellings exactly, so "yes" or "on", which git itself
  // accepts as true, is a syntax error here.
  base::Result<bool> GetBool(std::string_view key) override {
    ASSIGN_OR_RETURN(auto parts, Split(key));
    ASSIGN_OR_RETURN(gitengine::config::Config cfg, Read());
    std::string value = cfg.Raw.Section(parts.first).Option(parts.second);
    if (value.empty()) return std::unexpected(storeapi::ErrConfigKeyNotFound);
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (value == t) return true;
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (value == f) return false;
    }
    return std::unexpected(base::Errorf("parsing {}: invalid syntax", base::Quote(value)));
  }
  // Reads the whole configuration, changes one option and stores the whole again. The middle
  // argument is an empty subsection, matching the two-part keys that Split accepts.
  base::Error SetBool(std::string_view key, bool value) override {
    ASSIGN_OR_RETURN(auto parts, Split(key));
    ASSIGN_OR_RETURN(gitengine::config::Config cfg, Read());
    cfg.Raw.SetOption(parts.first, "", parts.second, value ? "true" : "false");
    return base::Wrap(repo_->Storer()->SetConfig(cfg), "could not persist the changes");
  }
  base::Error Remove(std::string_view key) override {
    ASSIGN_OR_RETURN(auto parts, Split(key));
    ASSIGN_OR_RETURN(gitengine::config::Config cfg, Read());
    cfg.Raw.Section(parts.first).RemoveOption(parts.second);
    return base::Wrap(repo_->Storer()->SetConfig(cfg), "could not persist the changes");
  }

 private:
  // Exactly one dot is allowed: "pack.window" gives "pack" and "window", while "core" and
  // "branch.main.remote" are refused. Options inside a subsection therefore cannot be reached
  // through this class.
  static base::Result<std::pair<std::string, std::string>> Split(std::string_view key) {
    size_t dot = key.find('.');
    if (dot == std::string_view::npos || key.find('.', dot + 1) != std::string_view::npos) {
      return std::unexpected(base::Errorf("format {} not supported", key));
    }
    return std::pair<std::string, std::string>(key.substr(0, dot), key.substr(dot + 1));
  }
  base::Result<gitengine::config::Config> Read() {
    auto cfg = repo_->Storer()->Config();
    if (!cfg) return std::unexpected(base::Wrap(cfg.error(), "could not get the config"));
    return std::move(*cfg);
  }

  EngineRepo repo_;
};

}  // namespace

// Follows git's convention of locking a reference through a file beside it: refs/heads/main is
// locked by refs/heads/main.lock under the git folder. The storage's own root is preferred because
// a bare repository has no .git folder inside its path; the joined path is the fallback for other
// kinds of storage.
std::string Repository::RefLockPath(std::string_view name) const {
  std::filesystem::path git_dir = std::filesystem::path(repo_path_) / ".git";
  if (auto* fs = dynamic_cast<gitengine::storage::filesystem::Storage*>(git_repo_->Storer().get())) {
    git_dir = fs->Filesystem().Root();
  }
  return (git_dir / std::string(name)).string() + ".lock";
}

// shared_from_this works only while a shared_ptr owns the record, which is why the functions that
// open and create repositories build it with make_shared.
storeapi::CommitPtr Repository::WrapCommit(std::shared_ptr<object::Commit> commit) {
  return std::make_shared<internal::Commit>(shared_from_this(), std::move(commit));
}

// The qualifier is needed: inside this member function, plain Config would name the method itself.
base::Result<storeapi::ConfigPtr> Repository::Config() { return std::make_shared<internal::Config>(git_repo_); }

// The commit must not be null, as its id is read straight away. Errors from the engine pass
// through unmapped, including the one for an existing branch, which CreateRef would report as
// ErrRefAlreadyExists.
base::Result<storeapi::BranchPtr> Repository::CreateBranch(std::string_view name, const storeapi::CommitPtr& commit) {
  ASSIGN_OR_RETURN(EngineRef ref,
                   git_repo_->CreateReference(ReferenceName(LocalBranchRefName(name)), NewHash(commit->SHA())));
  return Branch::Make(shared_from_this(), std::move(ref));
}

// Without force an existing reference is kept and reported as ErrRefAlreadyExists; with force it
// is overwritten. Only the form of the id is checked, not whether the object is there.
base::Error Repository::CreateRef(std::string_view name, std::string_view sha, bool force) {
  // A reference to a half-read id would name no object; refuse it before
  // anything is written.
  if (!IsValidSHA(sha)) return base::Wrap(storeapi::ErrInvalidSHA, sha);
  if (force) {
    // Another git process may hold the reference's lock file for a moment, so the forced write
    // waits for it first.
    store::internal::WaitForLock(RefLockPath(name));
    return git_repo_->Storer()->SetReference(
        gitengine::plumbing::NewHashReference(ReferenceName(name), NewHash(sha)));
  }
  auto created = git_repo_->CreateReference(ReferenceName(name), NewHash(sha));
  if (!created) {
    if (base::Is(created.error(), gitengine::ErrReferenceAlreadyExists)) return storeapi::ErrRefAlreadyExists;
    return created.error();
  }
  return {};
}

base::Error Repository::SetRefTarget(std::string_view name, std::string_view sha) { return CreateRef(name, sha, true); }

base::Error Repository::DeleteRef(std::string_view name) {
  return git_repo_->Storer()->RemoveReference(ReferenceName(name));
}

// Waits on the same lock file as the forced write, so an update in progress has a chance to finish
// before the value is read. Symbolic references are followed, so the id is that of the final
// target.
base::Result<std::string> Repository::GetRefTarget(std::string_view name) {
  store::internal::WaitForLock(RefLockPath(name));
  ASSIGN_OR_RETURN(EngineRef ref, Lookup(git_repo_, name));
  return ref->Hash().String();
}

base::Result<storeapi::BranchPtr> Repository::GetBranch(std::string_view name) {
  return Branch::Find(shared_from_this(), LocalBranchRefName(name));
}

base::Result<storeapi::MetaPtr> Repository::GetMeta(std::string_view id) {
  return Meta::Find(shared_from_this(), LocalMetaRefName(id));
}

// Follows HEAD to the reference it names. In a new repository HEAD points to a branch with no
// commit yet, so the target is missing and the answer is ErrBranchNotFound; a detached HEAD gets
// the same error from Make.
base::Result<storeapi::BranchPtr> Repository::CurrentBranch() {
  auto head = gitengine::plumbing::storer::ResolveReference(*git_repo_->Storer(), gitengine::plumbing::HEAD);
  if (!head) {
    if (IsMissing(head.error())) return std::unexpected(storeapi::ErrBranchNotFound);
    return std::unexpected(head.error());
  }
  if (!*head) return std::unexpected(storeapi::ErrBranchNotFound);
  return Branch::Make(shared_from_this(), *head);
}

// The branch is looked up first so that HEAD is not pointed at a name that does not exist. Only
// the reference changes; files in the working folder are left as they are.
base::Error Repository::SetHead(std::string_view branch) {
  ReferenceName name(LocalBranchRefName(branch));
  if (auto found = git_repo_->Storer()->Reference(name); !found) {
    if (IsMissing(found.error())) return storeapi::ErrRefNotFound;
    return found.error();
  }
  return git_repo_->Storer()->SetReference(gitengine::plumbing::NewSymbolicReference(gitengine::plumbing::HEAD, name));
}

// The order matters on failure: if the local branch cannot be removed, the remote one is not
// touched, but if the second removal fails the local branch is already gone.
base::Error Repository::DeleteBranch(std::string_view name) {
  auto& storer = *git_repo_->Storer();
  RETURN_IF_ERROR(
      base::Wrap(storer.RemoveReference(ReferenceName(LocalBranchRefName(name))), "couldn't remove local branch"));
  return base::Wrap(storer.RemoveReference(ReferenceName(RemoteBranchRefName(name))),
                    "couldn't remove tracked remote branch");
}

base::Result<storeapi::RemotePtr> Repository::CreateRemote(std::string_view name, std::string_view url) {
  gitengine::config::RemoteConfig c;
  c.Name = std::string(name);
  c.URLs = {std::string(url)};
  auto [remote, err] = git_repo_->CreateRemote(std::move(c));
  if (err) {
    if (base::Is(err, gitengine::ErrRemoteExists)) return std::unexpected(storeapi::ErrRemoteAlreadyExists);
    return std::unexpected(err);
  }
  return std::make_shared<internal::Remote>(std::move(remote));
}

// An id that reads as zero is refused as invalid before storage is asked, which keeps a malformed
// id apart from a well-formed one whose commit is absent.
base::Result<storeapi::CommitPtr> Repository::GetCommit(std::string_view sha) {
  Hash id = NewHash(sha);
  if (id.IsZero()) return std::unexpected(storeapi::ErrInvalidSHA);
  auto commit = object::GetCommit(git_repo_->Storer().get(), id);
  if (!commit) {
    if (IsMissing(commit.error())) return std::unexpected(storeapi::ErrCommitNotFound);
    return std::unexpected(commit.error());
  }
  return WrapCommit(std::move(*commit));
}

base::Result<storeapi::TreePtr> Repository::GetTree(std::string_view sha) {
  Hash id = NewHash(sha);
  if (id.IsZero()) return std::unexpected(storeapi::ErrInvalidSHA);
  auto tree = object::GetTree(git_repo_->Storer().get(), id);
  if (!tree) {
    if (IsMissing(tree.error())) return std::unexpected(storeapi::ErrTreeNotFound);
    return std::unexpected(tree.error());
  }
  return NewTree(git_repo_, std::move(*tree));
}

storeapi::TreePtr Repository::WorkingTree() { return std::make_shared<fs::Tree>(repo_path_); }

storeapi::TreeBuilderPtr Repository::NewTreeBuilder() { return NewRefusedTreeBuilder(); }

base::Result<std::vector<Hash>> Repository::Shallow() const { return git_repo_->Storer()->Shallow(); }

// Breadth first: a commit is handed out after the commits queued before it,
// and only once all its parents have been read and queued. A parent that
// cannot be found is judged by the commit that names it: below a shallow
// commit the history ends there (ErrObjectMissing), anywhere else the
// repository lacks an object it should have (ErrObjectNotFound).
base::Error Repository::Walk(std::string_view sha, const storeapi::WalkOpts*, const storeapi::CommitFunc& fn) {
  // Whatever goes wrong with the starting commit, be it malformed, absent or unreadable, is
  // reported as ErrInvalidSHA. The walk options are not used.
  auto start = object::GetCommit(git_repo_->Storer().get(), NewHash(sha));
  if (!start) return storeapi::ErrInvalidSHA;

  std::deque<std::shared_ptr<object::Commit>> queue{*start};
  // Ids are marked when queued, not when handed out. If D has parents B and C, which both have
  // parent A, the second sight of A is skipped and the order is D, B, C, A.
  std::unordered_set<Hash> visited{(*start)->Hash};
  while (!queue.empty()) {
    std::shared_ptr<object::Commit> commit = std::move(queue.front());
    queue.pop_front();
    for (const Hash& parent_id : commit->ParentHashes) {
      if (!visited.insert(parent_id).second) continue;
      auto parent = object::GetCommit(git_repo_->Storer().get(), parent_id);
      if (parent) {
        queue.push_back(std::move(*parent));
        continue;
      }
      if (!IsMissing(parent.error())) return parent.error();
      // The shallow list is read only once a parent turns out to be missing, so a walk over a
      // complete history never needs it.
      auto shallow = Shallow();
      if (!shallow) {
        return base::Wrapf(parent.error(), "could not check if {} is shallow", commit->Hash.String());
      }
      bool is_shallow = std::find(shallow->begin(), shallow->end(), commit->Hash) != shallow->end();
      // This returns before fn sees the commit whose parent is missing, so in a clone of depth 1
      // fn is not called at all. The two errors let a caller treat the end of a shallow history
      // differently from a damaged repository.
      return base::Wrap(is_shallow ? storeapi::ErrObjectMissing : storeapi::ErrObjectNotFound,
                        fmt::format("parent {} of {}", parent_id.String(), commit->Hash.String()));
    }
    // A false return from fn ends the walk as a success, so the caller cannot tell from the result
    // whether the history was exhausted.
    if (!fn(WrapCommit(commit))) return {};
  }
  return {};
}

base::Error Repository::WalkBranches(storeapi::BranchType type, const storeapi::BranchFunc& fn) {
  return EachReference(git_repo_, [&](const EngineRef& ref) -> base::Error {
    std::string_view name = ref->Name().String();
    bool local = name.starts_with(storeapi::kLocalBranchPrefix);
    bool remote = name.starts_with(storeapi::kRemoteBranchPrefix);
    // References outside both prefixes, tags for instance, are skipped before Make is called; its
    // not-found error would otherwise end the whole walk.
    if ((!local && !remote) || !KeepByRemote(type, remote)) return {};
    ASSIGN_OR_RETURN(storeapi::BranchPtr branch, Branch::Make(shared_from_this(), ref));
    return fn(branch);
  });
}

base::Error Repository::WalkMeta(storeapi::MetaType type, const storeapi::MetaFunc& fn) {
  return EachReference(git_repo_, [&](const EngineRef& ref) -> base::Error {
    std::string_view name = ref->Name().String();
    bool local = name.starts_with(storeapi::kLocalMetaPrefix);
    bool remote = name.starts_with(storeapi::kRemoteMetaPrefix);
    if ((!local && !remote) || !KeepByRemote(type, remote)) return {};
    ASSIGN_OR_RETURN(storeapi::MetaPtr meta, Meta::Make(shared_from_this(), ref));
    return fn(meta);
  });
}

// Unlike the two walks above there is no prefix filter, so tags and other references reach fn as
// well. Whatever is not remote counts as local.
base::Error Repository::WalkRef(storeapi::RefType type, const storeapi::RefFunc& fn) {
  return EachReference(git_repo_, [&](const EngineRef& ref) -> base::Error {
    if (!KeepByRemote(type, storeapi::IsRemoteRefName(ref->Name().String()))) return {};
    return fn(std::make_shared<internal::Ref>(shared_from_this(), ref));
  });
}

base::Result<bool> Repository::IsPartial(const base::Context& ctx) {
  int branches = 0, metas = 1;
  RETURN_IF_ERROR(EachReference(git_repo_, [&](const EngineRef& ref) -> base::Error {
    std::string_view name = ref->Name().String();
    bool branch = name.starts_with(storeapi::kLocalBranchPrefix);
    if (!branch && !name.starts_with(storeapi::kLocalMetaPrefix)) return {};
    // The context is checked at each counted reference, so a long listing can be cancelled, and
    // once more after the walk for the case where none was counted.
    RETURN_IF_ERROR(ctx.Err());
    ++(branch ? branches : metas);
    return {};
  }));
  RETURN_IF_ERROR(ctx.Err());
  return branches < metas;
}

base::Result<bool> Repository::IsShallow() {
  ASSIGN_OR_RETURN(auto shallow, Shallow());
  return !shallow.empty();
}

// The id is compared in its parsed form, whereas GetShallowParent compares text and so needs the
// full id spelled just as the engine prints it.
base::Result<bool> Repository::IsSHAShallow(std::string_view sha) {
  ASSIGN_OR_RETURN(auto shallow, Shallow());
  return std::find(shallow.begin(), shallow.end(), NewHash(sha)) != shallow.end();
}

// A shallow commit still records its parents' ids although those commits were not fetched, so the
// search reads each shallow commit and looks through its parent list. The first shallow commit
// that cannot be read ends the search with that error.
base::Result<std::string> Repository::GetShallowParent(std::string_view sha) {
  ASSIGN_OR_RETURN(auto shallow, Shallow());
  for (const Hash& id : shallow) {
    auto commit = object::GetCommit(git_repo_->Storer().get(), id);
    if (!commit) return std::unexpected(commit.error());
    for (const Hash& parent : (*commit)->ParentHashes) {
      if (parent.String() == sha) return std::string(sha);
    }
  }
  return std::unexpected(base::Errorf("could not locate shallow parent commit of {}", sha));
}

// What this backend leaves to the libgit2 backend.
base::Error Repository::Checkout(std::string_view) { return storeapi::ErrNotImplemented; }
base::Error Repository::CheckoutPaths(std::string_view, const std::vector<std::string>&) {
  return storeapi::ErrNotImplemented;
}
base::Error Repository::CheckoutPathsFrom(std::string_view, const storeapi::TreePtr&,
                                          const std::vector<std::string>&) {
  return storeapi::ErrNotImplemented;
}
base::Error Repository::CheckoutTreeWithOpts(const storeapi::TreePtr&, const storeapi::CheckoutOpts*) {
  return storeapi::ErrNotImplemented;
}
base::Result<storeapi::CommitPtr> Repository::CreateCommit(std::string_view, const storeapi::CommitSignature&,
                                                           std::string_view, const storeapi::TreePtr&,
                                                           const std::vector<std::string>&) {
  return std::unexpected(storeapi::ErrNotImplemented);
}
base::Result<storeapi::DiffPtr> Repository::DiffBranchToWorkingTree(const storeapi::BranchPtr&,
                                                                    const storeapi::DiffOpts*) {
  return std::unexpected(storeapi::ErrNotImplemented);
}
base::Result<storeapi::DiffPtr> Repository::DiffCommitToCommit(const storeapi::CommitPtr&, const storeapi::CommitPtr&,
                                                               const storeapi::DiffOpts*) {
  return std::unexpected(storeapi::ErrNotImplemented);
}
base::Result<storeapi::DiffPtr> Repository::DiffCommitToWorkingTree(const storeapi::CommitPtr&,
                                                                    const storeapi::DiffOpts*) {
  return std::unexpected(storeapi::ErrNotImplemented);
}
base::Result<storeapi::DiffPtr> Repository::DiffIndexToWorkingTree(const storeapi::IndexPtr&,
                                                                   const storeapi::DiffOpts*) {
  return std::unexpected(storeapi::ErrNotImplemented);
}
base::Result<storeapi::DiffPtr> Repository::DiffRepoIndexToWorkingTree(const storeapi::DiffOpts*) {
  return std::unexpected(storeapi::ErrNotImplemented);
}
base::Result<storeapi::DiffPtr> Repository::DiffTreeToTree(const storeapi::TreePtr&, const storeapi::TreePtr&,
                                                           const storeapi::DiffOpts*) {
  return std::unexpected(storeapi::ErrNotImplemented);
}
base::Result<storeapi::IndexPtr> Repository::Index() { return std::unexpected(storeapi::ErrNotImplemented); }
base::Result<storeapi::IndexPtr> Repository::IndexAt(const std::vector<std::string>&) {
  return std::unexpected(storeapi::ErrNotImplemented);
}
base::Result<storeapi::IndexPtr> Repository::ReadIndex(std::string_view) {
  return std::unexpected(storeapi::ErrNotImplemented);
}
base::Result<storeapi::IndexPtr> Repository::ResetBranchIndex(std::string_view) {
  return std::unexpected(storeapi::ErrNotImplemented);
}

}  // namespace internal

namespace {

// The path goes into the record as given, so a relative one keeps depending on the process's
// current folder.
base::Result<storeapi::RepositoryPtr> Init(std::string_view path, bool bare, const Settings& settings) {
  ASSIGN_OR_RETURN(internal::EngineRepo repo, gitengine::PlainInit(std::filesystem::path(path), bare));
  return std::make_shared<internal::Repository>(std::string(path), std::move(repo), settings);
}

}  // namespace

base::Result<storeapi::RepositoryPtr> InitRepository(std::string_view path, const Settings& settings) {
  return Init(path, false, settings);
}

base::Result<storeapi::RepositoryPtr> InitBareRepository(std::string_view path, const Settings& settings) {
  return Init(path, true, settings);
}

// The context serves the tracing span only and does not bound the opening itself. The span is
// closed on the early error return as well, through the guard object.
base::Result<storeapi::RepositoryPtr> OpenRepository(const base::Context& ctx, std::string_view path,
                                                     const Settings& settings) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "store.tolven.OpenRepository");
  foundation::tracing::FinishOnExit finish(span);
  ASSIGN_OR_RETURN(internal::EngineRepo repo,
                   gitengine::PlainOpenWithOptions(std::filesystem::path(path), {.DetectDotGit = false}));
  return std::make_shared<internal::Repository>(std::string(path), std::move(repo), settings);
}

}  // namespace store::tolven
