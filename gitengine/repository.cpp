/*
 * Creates, opens and operates git repositories on top of a pluggable storer, with an optional
 * worktree filesystem beside it. The path-based entry points first turn a directory into a storage
 * filesystem and, unless it is bare, a worktree, then hand both to Init or Open, which use the
 * HEAD reference as the test for whether a repository exists. From there the methods share the one
 * storer: remotes and branch settings are edited by loading the config, changing the local copy
 * and saving it whole, while references, tags and objects go to the storer directly. Log and
 * ResolveRevision build on these lookups to walk history and to turn a revision expression into a
 * commit hash. Failures travel as returned errors, and a storer's "not found" is often translated
 * into a more specific one.
 */
#include "gitengine/repository.h"

#include <array>

#include <fmt/format.h>

#include "base/file.h"
#include "base/io.h"
#include "base/text.h"
#include "gitengine/internal/revision/parser.h"
#include "gitengine/plumbing/cache/cache.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/memory_object.h"
#include "gitengine/plumbing/object/blob.h"
#include "gitengine/plumbing/object/commit.h"
#include "gitengine/plumbing/object/commit_walker.h"
#include "gitengine/plumbing/object/openpgp.h"
#include "gitengine/plumbing/object/tag.h"
#include "gitengine/plumbing/object/tree.h"
#include "gitengine/remote.h"
#include "gitengine/storage/filesystem/storage.h"
#include "gitengine/worktree.h"

namespace gitengine {

namespace object = plumbing::object;
using plumbing::Hash;
using plumbing::ReferenceName;

namespace {

constexpr std::string_view kGitDirPrefix = "gitdir: ";
constexpr std::string_view kDotGit = ".git";

// The names a short reference name is tried as, in this order.
constexpr std::array<std::string_view, 6> kRefRevParseRules = {
    "{}", "refs/{}", "refs/tags/{}", "refs/heads/{}", "refs/remotes/{}", "refs/remotes/{}/HEAD",
};

std::shared_ptr<storage::filesystem::Storage> NewPlainStorage(utils::fs::Filesystem fs) {
  // The cache is created here per storage, so two repositories opened through the plain functions
  // do not share cached objects.
  std::shared_ptr<plumbing::cache::Object> cache = plumbing::cache::NewObjectLRU(kDefaultObjectCacheSize);
  return std::make_shared<storage::filesystem::Storage>(std::move(fs), std::move(cache));
}

// The relative path from `from` to `to`, or `to` itself when there is none.
std::string RelativeOrSelf(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Works on the path text alone and does not touch the disk. From /a/b to /a/b/.git it gives
  // ".git", and in the other direction "..", the two values SetWorktreeAndStoragePaths tests for.
  // The result is empty when, say, one path is absolute and the other is not.
  std::filesystem::path rel = to.lexically_relative(from);
  return rel.empty() ? to.string() : rel.string();
}

// Handles a .git that is a file holding a pointer to the real git directory. With path /src/wt and
// the content "gitdir: ../main/.git", the storage root becomes /src/wt/../main/.git. The target is
// not checked for existence here; PlainOpenWithOptions does that.
base::Result<utils::fs::Filesystem> DotGitFileToOSFilesystem(const std::filesystem::path& path,
                                                            const utils::fs::Filesystem& fs) {
  ASSIGN_OR_RETURN(base::File f, fs.Open(kDotGit));
  auto content = base::ReadAll(f);
  // Any read error is passed through CheckClose instead of being returned at once, so the file is
  // closed on both outcomes. Only after this check may *content be used.
  base::Error err = base::CheckClose(f, content ? base::Error() : content.error());
  if (err) return std::unexpected(err);
  std::string_view text = *content;
  if (!text.starts_with(kGitDirPrefix)) {
    return std::unexpected(base::Errorf(".git file has no {} prefix", kGitDirPrefix));
  }
  text.remove_prefix(kGitDirPrefix.size());
  // Only the first line counts. Without a newline, find returns npos and substr keeps the whole
  // text.
  text = text.substr(0, text.find('\n'));
  std::string_view dir = object::TrimSpace(text);
  // An absolute target stands on its own; a relative one is taken from the directory that holds
  // the .git file, not from the process's working directory.
  if (dir.starts_with('/')) return utils::fs::Filesystem(std::filesystem::path(dir));
  return utils::fs::Filesystem(path / dir);
}

// An empty worktree means that the storage directory itself is treated as the repository, which is
// the bare case.
struct OSFilesystems {
  utils::fs::Filesystem storage;
  std::optional<utils::fs::Filesystem> worktree;
};

base::Result<OSFilesystems> DotGitToOSFilesystems(const std::filesystem::path& given, bool detect) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(given, ec);
  if (ec) return std::unexpected(base::ErrnoError("absolute " + given.string(), ec.value()));
  path = path.lexically_normal();
  // lexically_normal keeps a trailing slash, and "/a/b/" has an empty filename. Dropping the slash
  // gives "/a/b", so that parent_path moves up a real level and the root has a usable last
  // component. The root directory "/" has no relative part and is left alone.
  if (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
  for (;;) {
    utils::fs::Filesystem fs(path);
    auto fi = fs.Stat(kDotGit);
    if (fi) {
      if (fi->IsDir()) {
        ASSIGN_OR_RETURN(auto storage, fs.Chroot(kDotGit));
        return OSFilesystems{std::move(storage), fs};
      }
      ASSIGN_OR_RETURN(auto storage, DotGitFileToOSFilesystem(path, fs));
      return OSFilesystems{std::move(storage), fs};
    }
    // Only a missing .git lets the search go on. Another failure, such as denied access, is
    // reported, because going on could pick an unrelated repository higher up.
    if (!utils::fs::IsNotExist(fi.error())) return std::unexpected(fi.error());
    // A path that is its own parent is the filesystem root, which ends the loop. With detect set,
    // the bare fallback is therefore that root and not the starting directory; without it, the
    // given directory itself is returned.
    if (!detect || path.parent_path() == path) return OSFilesystems{fs, std::nullopt};
    path = path.parent_path();
  }
}

}  // namespace

Repository::Repository(std::shared_ptr<storage::Storer> s, std::optional<utils::fs::Filesystem> wt)
    : storer_(std::move(s)), wt_(std::move(wt)) {}

// Creates a repository in s and fails if HEAD is already there. The steps are not undone on
// failure: an error from the config updates at the end leaves HEAD written.
base::Result<std::shared_ptr<Repository>> Init(std::shared_ptr<storage::Storer> s,
                                               std::optional<utils::fs::Filesystem> worktree) {
  // Initialisation is optional for a storer and has to come first, since the HEAD lookup below
  // already reads from the storage.
  if (auto* init = dynamic_cast<plumbing::storer::Initializer*>(s.get())) RETURN_IF_ERROR(init->Init());
  auto r = std::make_shared<Repository>(s, worktree);
  auto head = s->Reference(plumbing::HEAD);
  if (head) return std::unexpected(ErrRepositoryAlreadyExists);
  // Success is the failing case here: only "not found" proves that the storage is free. A
  // different error says nothing about that and must not lead to HEAD being overwritten.
  if (!base::Is(head.error(), plumbing::ErrReferenceNotFound)) return std::unexpected(head.error());
  // HEAD is symbolic and names a branch that is not created here, so resolving it fails with "not
  // found" until something writes refs/heads/master.
  RETURN_IF_ERROR(s->SetReference(plumbing::NewSymbolicReference(plumbing::HEAD, ReferenceName("refs/heads/master"))));
  if (worktree) {
    RETURN_IF_ERROR(r->SetWorktreeAndStoragePaths(*worktree));
  } else {
    RETURN_IF_ERROR(r->SetIsBare(true));
  }
  return r;
}

// The counterpart of Init: it writes nothing and requires HEAD to be present. HEAD is only read,
// not resolved, so a repository without commits still opens.
base::Result<std::shared_ptr<Repository>> Open(std::shared_ptr<storage::Storer> s,
                                               std::optional<utils::fs::Filesystem> worktree) {
  auto head = s->Reference(plumbing::HEAD);
  if (!head) {
    if (base::Is(head.error(), plumbing::ErrReferenceNotFound)) return std::unexpected(ErrRepositoryDoesNotExist);
    return std::unexpected(head.error());
  }
  return std::make_shared<Repository>(std::move(s), std::move(worktree));
}

base::Result<std::shared_ptr<Repository>> PlainInit(const std::filesystem::path& path, bool is_bare) {
  utils::fs::Filesystem root(path);
  if (is_bare) return Init(NewPlainStorage(root), std::nullopt);
  ASSIGN_OR_RETURN(auto dot, root.Chroot(kDotGit));
  return Init(NewPlainStorage(std::move(dot)), root);
}

base::Result<std::shared_ptr<Repository>> PlainOpen(const std::filesystem::path& path) {
  return PlainOpenWithOptions(path, PlainOpenOptions{});
}

base::Result<std::shared_ptr<Repository>> PlainOpenWithOptions(const std::filesystem::path& path,
                                                               const PlainOpenOptions& o) {
  ASSIGN_OR_RETURN(OSFilesystems fss, DotGitToOSFilesystems(path, o.DetectDotGit));
  // The storage directory is looked up by name from its parent, for example "r.git" within /srv.
  // This catches a .git file whose target is gone before a storage object is built on it.
  auto fi = utils::fs::Filesystem(fss.storage.Root().parent_path()).Stat(fss.storage.Root().filename().string());
  if (!fi) {
    if (utils::fs::IsNotExist(fi.error())) return std::unexpected(ErrRepositoryDoesNotExist);
    return std::unexpected(fi.error());
  }
  return Open(NewPlainStorage(std::move(fss.storage)), std::move(fss.worktree));
}

base::Error Repository::SetIsBare(bool bare) {
  ASSIGN_OR_RETURN(config::Config cfg, storer_->Config());
  cfg.Core.IsBare = bare;
  return storer_->SetConfig(cfg);
}

base::Error Repository::SetWorktreeAndStoragePaths(const utils::fs::Filesystem& wt) {
  auto* fs_based = dynamic_cast<storage::filesystem::Storage*>(storer_.get());
  // A storer that is not filesystem based has no directory to point to, so this counts as success.
  if (!fs_based) return {};
  const std::filesystem::path& storage_root = fs_based->Filesystem().Root();
  const std::string gitdir = RelativeOrSelf(wt.Root(), storage_root);
  if (gitdir != kDotGit) {
    ASSIGN_OR_RETURN(base::File f, wt.Create(kDotGit));
    base::Error err = base::WriteString(f, fmt::format("{}{}\n", kGitDirPrefix, gitdir));
    RETURN_IF_ERROR(base::CheckClose(f, err));
  }
  const std::string worktree = RelativeOrSelf(storage_root, wt.Root());
  // A worktree directly above the storage needs no setting, even if the storage has a name other
  // than .git; in that case only the .git file above was written.
  if (worktree == "..") return {};
  ASSIGN_OR_RETURN(config::Config cfg, storer_->Config());
  cfg.Core.Worktree = worktree;
  return storer_->SetConfig(cfg);
}

base::Result<config::Config> Repository::Config() { return storer_->Config(); }

base::Result<std::shared_ptr<Remote>> Repository::Remote(std::string_view name) {
  ASSIGN_OR_RETURN(config::Config cfg, storer_->Config());
  auto it = cfg.Remotes.find(std::string(name));
  if (it == cfg.Remotes.end()) return std::unexpected(ErrRemoteNotFound);
  return NewRemote(storer_, it->second);
}

base::Result<std::vector<std::shared_ptr<Remote>>> Repository::Remotes() {
  ASSIGN_OR_RETURN(config::Config cfg, storer_->Config());
  // The type is qualified because inside this class plain Remote finds the member function of that
  // name. The same holds for Worktree further down.
  std::vector<std::shared_ptr<gitengine::Remote>> out;
  out.reserve(cfg.Remotes.size());
  for (const auto& [name, c] : cfg.Remotes) out.push_back(NewRemote(storer_, c));
  return out;
}

// If saving the config fails, the pair holds both a remote and an error, so callers must test the
// error and not the pointer.
std::pair<std::shared_ptr<Remote>, base::Error> Repository::CreateRemote(config::RemoteConfig c) {
  if (base::Error err = c.Validate()) return {nullptr, err};
  auto remote = NewRemote(storer_, c);
  auto cfg = storer_->Config();
  if (!cfg) return {nullptr, cfg.error()};
  if (cfg->Remotes.contains(c.Name)) return {nullptr, ErrRemoteExists};
  // std::move is only a cast here, so c.Name is still intact when it is used as the key; the
  // contents move in the assignment itself. The remote was built from c before this point.
  cfg->Remotes[c.Name] = std::move(c);
  return {remote, storer_->SetConfig(*cfg)};
}

// Builds a remote that can be used without being recorded: the config is neither read nor saved.
// The fixed name is required, so a remote meant to be stored cannot slip through here.
base::Result<std::shared_ptr<Remote>> Repository::CreateRemoteAnonymous(config::RemoteConfig c) {
  RETURN_IF_ERROR(c.Validate());
  if (c.Name != kAnonymousRemoteName) return std::unexpected(ErrAnonymousRemoteName);
  return NewRemote(storer_, std::move(c));
}

base::Error Repository::DeleteRemote(std::string_view name) {
  ASSIGN_OR_RETURN(config::Config cfg, storer_->Config());
  if (cfg.Remotes.erase(std::string(name)) == 0) return ErrRemoteNotFound;
  return storer_->SetConfig(cfg);
}

base::Result<config::Branch> Repository::Branch(std::string_view name) {
  ASSIGN_OR_RETURN(config::Config cfg, storer_->Config());
  auto it = cfg.Branches.find(std::string(name));
  if (it == cfg.Branches.end()) return std::unexpected(ErrBranchConfigNotFound);
  return it->second;
}

base::Error Repository::CreateBranch(config::Branch b) {
  RETURN_IF_ERROR(b.Validate());
  ASSIGN_OR_RETURN(config::Config cfg, storer_->Config());
  if (cfg.Branches.contains(b.Name)) return ErrBranchConfigExists;
  // The key is copied out first, so that it does not depend on b once b has been moved from.
  std::string name = b.Name;
  cfg.Branches[name] = std::move(b);
  return storer_->SetConfig(cfg);
}

base::Error Repository::DeleteBranch(std::string_view name) {
  ASSIGN_OR_RETURN(config::Config cfg, storer_->Config());
  if (cfg.Branches.erase(std::string(name)) == 0) return ErrBranchConfigNotFound;
  return storer_->SetConfig(cfg);
}

base::Result<ReferencePtr> Repository::CreateReference(const ReferenceName& name, const Hash& h) {
  auto stored = storer_->Reference(name);
  if (stored) return std::unexpected(ErrReferenceAlreadyExists);
  if (!base::Is(stored.error(), plumbing::ErrReferenceNotFound)) return std::unexpected(stored.error());
  ReferencePtr ref = plumbing::NewHashReference(name, h);
  // A storer that offers its own create operation is given the final say on whether the name is
  // free. Others get a plain set, which relies on the lookup above.
  if (auto* creator = dynamic_cast<plumbing::storer::ReferenceCreator*>(storer_.get())) {
    RETURN_IF_ERROR(creator->CreateReference(ref));
  } else {
    RETURN_IF_ERROR(storer_->SetReference(ref));
  }
  return ref;
}

base::Result<ReferencePtr> Repository::Head() { return plumbing::storer::ResolveReference(*storer_, plumbing::HEAD); }

// With resolved set, symbolic references are followed to one that holds a hash; otherwise the
// stored reference is returned as it is, so HEAD may come back naming a branch.
base::Result<ReferencePtr> Repository::Reference(const ReferenceName& name, bool resolved) {
  if (resolved) return plumbing::storer::ResolveReference(*storer_, name);
  return storer_->Reference(name);
}

base::Result<std::unique_ptr<plumbing::storer::ReferenceIter>> Repository::References() {
  return storer_->IterReferences();
}

namespace {

// Wraps the storer's full iterator with a test on the reference name. The member pointer is
// captured by value because the filter runs after this function has returned.
base::Result<std::unique_ptr<plumbing::storer::ReferenceIter>> FilteredReferences(
    storage::Storer& s, bool (ReferenceName::*is)() const) {
  ASSIGN_OR_RETURN(auto iter, s.IterReferences());
  return plumbing::storer::NewReferenceFilteredIter(
      [is](const plumbing::Reference& r) { return (r.Name().*is)(); }, std::move(iter));
}

}  // namespace

base::Result<std::unique_ptr<plumbing::storer::ReferenceIter>> Repository::Branches() {
  return FilteredReferences(*storer_, &ReferenceName::IsBranch);
}

base::Result<std::unique_ptr<plumbing::storer::ReferenceIter>> Repository::Tags() {
  return FilteredReferences(*storer_, &ReferenceName::IsTag);
}

base::Result<std::unique_ptr<plumbing::storer::ReferenceIter>> Repository::Notes() {
  return FilteredReferences(*storer_, &ReferenceName::IsNote);
}

base::Result<std::unique_ptr<Worktree>> Repository::Worktree() {
  if (!wt_) return std::unexpected(ErrWorktreeNotAvailable);
  // The worktree receives a bare pointer to this repository, so the repository must stay alive
  // while the worktree is in use.
  return std::make_unique<gitengine::Worktree>(this, *wt_);
}

base::Error Repository::Fetch(FetchOptions& o) { return FetchContext(base::Context::Background(), o); }

base::Error Repository::FetchContext(const base::Context& ctx, FetchOptions& o) {
  // Validate receives the modifiable options and runs before RemoteName is read, so a name it
  // fills in is the one looked up. The options are passed by reference and the caller may see them
  // changed.
  RETURN_IF_ERROR(o.Validate());
  ASSIGN_OR_RETURN(auto remote, Remote(o.RemoteName));
  return remote->FetchContext(ctx, o);
}

base::Error Repository::Push(PushOptions& o) { return PushContext(base::Context::Background(), o); }

base::Error Repository::PushContext(const base::Context& ctx, PushOptions& o) {
  RETURN_IF_ERROR(o.Validate());
  ASSIGN_OR_RETURN(auto remote, Remote(o.RemoteName));
  return remote->PushContext(ctx, o);
}

// Normalising first means that "a/../b" is accepted as refs/tags/b, while "../heads/x" becomes
// refs/heads/x and is rejected. An absolute name replaces the prefix and fails too. An empty name
// or "." leaves just "refs/tags/", which the length test catches.
base::Result<ReferenceName> Repository::TagReferenceName(std::string_view name) const {
  // Resolved lexically, the name must stay below refs/tags/.
  std::filesystem::path p = (std::filesystem::path("refs/tags") / std::string(name)).lexically_normal();
  std::string s = p.generic_string();
  if (!s.starts_with("refs/tags/") || s.size() == std::string_view("refs/tags/").size()) {
    return std::unexpected(base::Wrapf(ErrInvalidTagName, "{}", base::Quote(name)));
  }
  return ReferenceName(std::move(s));
}

// Without opts the reference points straight at target, a lightweight tag. With opts a tag object
// is stored first and the reference points at that object instead.
base::Result<ReferencePtr> Repository::CreateTag(std::string_view name, const Hash& target, CreateTagOptions* opts) {
  ASSIGN_OR_RETURN(ReferenceName rname, TagReferenceName(name));
  // The name is checked before CreateTagObject runs, so a duplicate name does not leave an
  // unreferenced tag object in the storage.
  auto stored = storer_->Reference(rname);
  if (stored) return std::unexpected(ErrTagAlreadyExists);
  if (!base::Is(stored.error(), plumbing::ErrReferenceNotFound)) return std::unexpected(stored.error());
  Hash h = target;
  if (opts) {
    ASSIGN_OR_RETURN(h, CreateTagObject(name, target, *opts));
  }
  ReferencePtr ref = plumbing::NewHashReference(rname, h);
  RETURN_IF_ERROR(storer_->SetReference(ref));
  return ref;
}

base::Result<Hash> Repository::CreateTagObject(std::string_view name, const Hash& target, CreateTagOptions& opts) {
  RETURN_IF_ERROR(opts.Validate(*this, target));
  // Loads the target to learn its type, which the tag records beside the hash. A tag may point at
  // any kind of object, but a target that cannot be loaded stops the creation.
  ASSIGN_OR_RETURN(auto obj, storer_->EncodedObject(plumbing::ObjectType::Any, target));
  object::Tag tag;
  tag.Name = std::string(name);
  tag.Tagger = *opts.Tagger;
  tag.Message = opts.Message;
  tag.TargetType = obj->Type();
  tag.Target = target;
  // The signature covers the tag as encoded while PGPSignature is still empty. All other fields
  // must therefore be set before this block and left unchanged after it, or the signature will not
  // match the tag stored below.
  if (opts.SignKey) {
    plumbing::MemoryObject unsigned_tag;
    RETURN_IF_ERROR(tag.Encode(unsigned_tag));
    ASSIGN_OR_RETURN(auto r, unsigned_tag.Reader());
    ASSIGN_OR_RETURN(std::string data, base::ReadAll(*r));
    ASSIGN_OR_RETURN(tag.PGPSignature, object::SignArmoredDetached(opts.SignKey->ArmoredSecretKey,
                                                                    opts.SignKey->Passphrase, base::AsBytes(data)));
  }
  auto out = storer_->NewEncodedObject();
  RETURN_IF_ERROR(tag.Encode(*out));
  return storer_->SetEncodedObject(out);
}

base::Result<ReferencePtr> Repository::Tag(std::string_view name) {
  ASSIGN_OR_RETURN(ReferenceName rname, TagReferenceName(name));
  auto ref = storer_->Reference(rname);
  if (!ref && base::Is(ref.error(), plumbing::ErrReferenceNotFound)) return std::unexpected(ErrTagNotFound);
  return ref;
}

base::Error Repository::DeleteTag(std::string_view name) {
  ASSIGN_OR_RETURN(ReferencePtr ref, Tag(name));
  return storer_->RemoveReference(ref->Name());
}

// Peels annotated tags until a commit is reached: for tag A to tag B to commit C it returns C. A
// commit hash is returned unchanged, and a tree or blob at the end of the chain is an error.
base::Result<Hash> Repository::ResolveToCommitHash(const Hash& h) {
  Hash current = h;
  // A chain of tags ends in a commit or fails; a cycle of tags cannot be
  // built from content-addressed objects.
  for (;;) {
    ASSIGN_OR_RETURN(auto obj, storer_->EncodedObject(plumbing::ObjectType::Any, current));
    if (obj->Type() == plumbing::ObjectType::Commit) return current;
    if (obj->Type() != plumbing::ObjectType::Tag) return std::unexpected(ErrUnableToResolveCommit);
    ASSIGN_OR_RETURN(auto tag, object::DecodeTag(storer_.get(), obj));
    current = tag->Target;
  }
}

base::Result<std::shared_ptr<object::Commit>> Repository::CommitObject(const Hash& h) {
  // The helper gets a raw storer pointer and so no share in its ownership. The same goes for the
  // other object getters and iterators here, so keep the repository alive while their results are
  // in use.
  return object::GetCommit(storer_.get(), h);
}

base::Result<std::shared_ptr<object::Tree>> Repository::TreeObject(const Hash& h) {
  return object::GetTree(storer_.get(), h);
}

base::Result<std::shared_ptr<object::Blob>> Repository::BlobObject(const Hash& h) {
  return object::GetBlob(storer_.get(), h);
}

base::Result<std::shared_ptr<object::Tag>> Repository::TagObject(const Hash& h) {
  return object::GetTag(storer_.get(), h);
}

base::Result<std::shared_ptr<object::Object>> Repository::Object(plumbing::ObjectType t, const Hash& h) {
  ASSIGN_OR_RETURN(auto obj, storer_->EncodedObject(t, h));
  return object::DecodeObject(storer_.get(), obj);
}

base::Result<std::unique_ptr<object::CommitIter>> Repository::CommitObjects() {
  ASSIGN_OR_RETURN(auto iter, storer_->IterEncodedObjects(plumbing::ObjectType::Commit));
  return object::NewCommitIter(storer_.get(), std::move(iter));
}

base::Result<std::unique_ptr<object::TreeIter>> Repository::TreeObjects() {
  ASSIGN_OR_RETURN(auto iter, storer_->IterEncodedObjects(plumbing::ObjectType::Tree));
  return std::make_unique<object::TreeIter>(object::NewTreeIter(storer_.get(), std::move(iter)));
}

base::Result<std::unique_ptr<object::BlobIter>> Repository::BlobObjects() {
  ASSIGN_OR_RETURN(auto iter, storer_->IterEncodedObjects(plumbing::ObjectType::Blob));
  return std::make_unique<object::BlobIter>(object::NewBlobIter(storer_.get(), std::move(iter)));
}

base::Result<std::unique_ptr<object::TagIter>> Repository::TagObjects() {
  ASSIGN_OR_RETURN(auto iter, storer_->IterEncodedObjects(plumbing::ObjectType::Tag));
  return std::make_unique<object::TagIter>(object::NewTagIter(storer_.get(), std::move(iter)));
}

base::Result<std::unique_ptr<object::ObjectIter>> Repository::Objects() {
  ASSIGN_OR_RETURN(auto iter, storer_->IterEncodedObjects(plumbing::ObjectType::Any));
  return std::make_unique<object::ObjectIter>(object::NewObjectIter(storer_.get(), std::move(iter)));
}

// Chooses a walk order, then a starting point, and then stacks filters on the iterator. Each
// filter wraps the one before, so a commit has to pass all those that are set.
base::Result<std::unique_ptr<object::CommitIter>> Repository::Log(const LogOptions& o) {
  object::CommitIterFactory factory;
  switch (o.Order) {
    case LogDefault:
    case LogDepthFirst:
      factory = [](std::shared_ptr<object::Commit> c) { return object::NewCommitPreorderIter(std::move(c)); };
      break;
    case LogDepthFirstPost:
      factory = [](std::shared_ptr<object::Commit> c) { return object::NewCommitPostorderIter(std::move(c)); };
      break;
    case LogBreadthFirst:
      factory = [](std::shared_ptr<object::Commit> c) { return object::NewCommitIterBSF(std::move(c)); };
      break;
    case LogCommitterTime:
      factory = [](std::shared_ptr<object::Commit> c) { return object::NewCommitIterCTime(std::move(c)); };
      break;
    default:
      return std::unexpected(base::Errorf("invalid Order={}", static_cast<int>(o.Order)));
  }
  std::unique_ptr<object::CommitIter> it;
  // All takes its commits from the storer and ignores From. Otherwise a zero From means HEAD, and
  // with no commit on the current branch the error from Head is returned.
  if (o.All) {
    ASSIGN_OR_RETURN(it, object::NewCommitAllIter(*storer_, factory));
  } else {
    Hash from = o.From;
    if (from.IsZero()) {
      ASSIGN_OR_RETURN(ReferencePtr head, Head());
      from = head->Hash();
    }
    ASSIGN_OR_RETURN(auto commit, CommitObject(from));
    it = factory(std::move(commit));
  }
  if (o.FileName) {
    // The name is copied into the filter because the iterator can outlive the options. It must
    // equal the whole path: "a.c" does not match "src/a.c".
    std::string file = *o.FileName;
    it = object::NewCommitPathIterFromIter([file](std::string_view path) { return path == file; }, std::move(it),
                                           o.All);
  }
  if (o.PathFilter) it = object::NewCommitPathIterFromIter(o.PathFilter, std::move(it), o.All);
  if (o.Since || o.Until) it = object::NewCommitLimitIterFromIter(std::move(it), {o.Since, o.Until});
  return it;
}

// Applies the parsed parts from left to right, with commit holding the result so far. For
// "HEAD~2^2" it loads the commit of HEAD, takes the first parent twice, and then the second parent
// of that commit.
base::Result<Hash> Repository::ResolveRevision(std::string_view revision) {
  namespace rev = internal::revision;
  auto items = rev::NewParserFromString(revision).Parse();
  if (!items) return std::unexpected(items.error());
  std::shared_ptr<object::Commit> commit;
  for (const rev::Revisioner& item : *items) {
    if (const auto* ref = std::get_if<rev::Ref>(&item)) {
      std::vector<Hash> candidates;
      // A prefix of an id reads as the bytes it spells, zero-filled.
      Hash partial = plumbing::NewHash(ref->Name);
      // The name read as an id goes first, so a full id of an existing object wins over a
      // reference spelled the same way. A zero hash is no candidate.
      if (!partial.IsZero()) candidates.push_back(partial);
      for (std::string_view rule : kRefRevParseRules) {
        // The first rule that resolves ends the search. For "v1" this tries v1, refs/v1,
        // refs/tags/v1 and then refs/heads/v1, so a tag is preferred to a branch of the same name.
        auto resolved = plumbing::storer::ResolveReference(
            *storer_, ReferenceName(fmt::format(fmt::runtime(rule), ref->Name)));
        if (resolved && *resolved) {
          candidates.push_back((*resolved)->Hash());
          break;
        }
      }
      for (const Hash& c : candidates) {
        auto obj = storer_->EncodedObject(plumbing::ObjectType::Any, c);
        // A candidate that cannot be loaded is no failure yet, since the name may still match as a
        // reference. Trees and blobs are passed over in the same way, and the check after the loop
        // reports when nothing was left.
        if (!obj) continue;
        if ((*obj)->Type() == plumbing::ObjectType::Commit) {
          ASSIGN_OR_RETURN(commit, object::DecodeCommit(storer_.get(), *obj));
          break;
        }
        if ((*obj)->Type() == plumbing::ObjectType::Tag) {
          // Through tags of tags too, as git does.
          ASSIGN_OR_RETURN(Hash target, ResolveToCommitHash(c));
          ASSIGN_OR_RETURN(commit, CommitObject(target));
          break;
        }
      }
      if (!commit) return std::unexpected(plumbing::ErrReferenceNotFound);
    } else if (const auto* caret = std::get_if<rev::CaretPath>(&item)) {
      // "^0" stands for the commit itself. Higher numbers count parents from one while Parent
      // counts from zero, so "^2" asks for Parent(1).
      if (caret->Depth == 0) continue;
      ASSIGN_OR_RETURN(commit, commit->Parent(static_cast<int>(caret->Depth - 1)));
    } else if (const auto* tilde = std::get_if<rev::TildePath>(&item)) {
      // "~n" follows the first parent n times, unlike "^n", which picks one among the parents of a
      // single commit. A depth of zero leaves the commit as it is.
      for (int64_t i = 0; i < tilde->Depth; i++) {
        ASSIGN_OR_RETURN(commit, commit->Parent(0));
      }
    } else if (const auto* reg = std::get_if<rev::CaretReg>(&item)) {
      std::shared_ptr<object::Commit> found;
      auto walk = object::NewCommitPreorderIter(commit);
      RETURN_IF_ERROR(walk->ForEach([&](std::shared_ptr<object::Commit> c) -> base::Error {
        // Comparing the match with Negate covers both forms: a plain pattern stops at the first
        // message that matches, a negated one at the first that does not. The walk starts at the
        // current commit, so that commit can be the answer itself.
        if (rev::MatchRegexp(*reg->Regexp, c->Message) != reg->Negate) {
          found = std::move(c);
          return base::ErrStopIter;
        }
        return {};
      }));
      if (!found) {
        return std::unexpected(
            base::Errorf("No commit message match regexp : \"{}\"", rev::RegexpText(*reg->Regexp)));
      }
      commit = std::move(found);
    }
    // The forms with "@" or ":" name no commit here and are passed over.
  }
  // Reached without a commit when no part of the expression named one, for example when it held
  // only forms that are passed over.
  if (!commit) return std::unexpected(ErrRevisionWithoutReference);
  return commit->Hash;
}

// Returns true if the reference was written and false if the stored one already equals neu. In the
// equal case old is not compared at all; otherwise the storer checks it as part of the update. A
// missing reference is not an error here and goes on to the update.
base::Result<bool> CheckAndUpdateReferenceStorerIfNeeded(plumbing::storer::ReferenceStorer& s,
                                                         const ReferencePtr& neu, const ReferencePtr& old) {
  auto stored = s.Reference(neu->Name());
  if (!stored && !base::Is(stored.error(), plumbing::ErrReferenceNotFound)) return std::unexpected(stored.error());
  if (stored && *stored && (*stored)->String() == neu->String()) return false;
  RETURN_IF_ERROR(s.CheckAndSetReference(neu, old));
  return true;
}

}  // namespace gitengine
