// The engine's repository: one repository storage and, unless bare, one
// worktree folder. Every operation reads the configuration and references
// from the storage afresh and stores every change at once; one task at a time
// uses a repository.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gitengine/config/config.h"
#include "gitengine/options.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/object_type.h"
#include "gitengine/plumbing/reference.h"
#include "gitengine/plumbing/storer/reference.h"
#include "gitengine/storage/storer.h"
#include "gitengine/utils/fs/fs.h"

namespace gitengine::plumbing::object {
class Object;
class Commit;
class Tree;
class Blob;
class Tag;
class CommitIter;
template <class T>
class DecodedObjectIter;
}  // namespace gitengine::plumbing::object

namespace gitengine {

class Remote;
class Worktree;

inline const base::Error ErrRepositoryDoesNotExist = base::Error::New("repository does not exist");
inline const base::Error ErrRepositoryAlreadyExists = base::Error::New("repository already exists");
inline const base::Error ErrRemoteNotFound = base::Error::New("remote not found");
inline const base::Error ErrRemoteExists = base::Error::New("remote already exists");
inline const base::Error ErrAnonymousRemoteName = base::Error::New("anonymous remote name must be 'anonymous'");
inline const base::Error ErrBranchConfigExists = base::Error::New("branch already exists");
inline const base::Error ErrBranchConfigNotFound = base::Error::New("branch not found");
inline const base::Error& ErrReferenceAlreadyExists = plumbing::storer::ErrReferenceExists;
inline const base::Error ErrWorktreeNotAvailable = base::Error::New("worktree not available in a bare repository");
inline const base::Error ErrTagAlreadyExists = base::Error::New("tag already exists");
inline const base::Error ErrTagNotFound = base::Error::New("tag not found");
inline const base::Error ErrUnableToResolveCommit = base::Error::New("unable to resolve commit");
// A tag name that would lead out of "refs/tags/".
inline const base::Error ErrInvalidTagName = base::Error::New("invalid tag name");
// A fetch for a clone that brought no pack.
inline const base::Error ErrUnableToFetchPackfile = base::Error::New("unable to fetch packfile");
// A revision that names no reference or id to start from.
inline const base::Error ErrLooseObjectsNotSupported = base::Error::New("Loose objects not supported");
inline const base::Error ErrPackedObjectsNotSupported = base::Error::New("Packed objects not supported");
inline const base::Error ErrRevisionWithoutReference = base::Error::New("revision names no reference to resolve");

inline constexpr std::string_view kAnonymousRemoteName = "anonymous";
// The object cache of every storage that PlainInit and PlainOpen make.
inline constexpr int64_t kDefaultObjectCacheSize = 96 << 20;

using ReferencePtr = std::shared_ptr<const plumbing::Reference>;

class Repository {
 public:
  Repository(std::shared_ptr<storage::Storer> s, std::optional<utils::fs::Filesystem> wt);

  // The repository storage; never null.
  const std::shared_ptr<storage::Storer>& Storer() const { return storer_; }

  base::Result<config::Config> Config();

  // Remotes and branch sections of the configuration.
  base::Result<std::shared_ptr<gitengine::Remote>> Remote(std::string_view name);
  base::Result<std::vector<std::shared_ptr<gitengine::Remote>>> Remotes();
  // The remote comes back also when only storing the configuration failed.
  std::pair<std::shared_ptr<gitengine::Remote>, base::Error> CreateRemote(config::RemoteConfig c);
  // A remote named "anonymous" that is stored nowhere.
  base::Result<std::shared_ptr<gitengine::Remote>> CreateRemoteAnonymous(config::RemoteConfig c);
  [[nodiscard]] base::Error DeleteRemote(std::string_view name);
  base::Result<config::Branch> Branch(std::string_view name);
  [[nodiscard]] base::Error CreateBranch(config::Branch b);
  [[nodiscard]] base::Error DeleteBranch(std::string_view name);

  // References. CreateReference refuses a name that exists, also one made
  // by another process meanwhile.
  base::Result<ReferencePtr> CreateReference(const plumbing::ReferenceName& name, const plumbing::Hash& h);
  base::Result<ReferencePtr> Head();
  base::Result<ReferencePtr> Reference(const plumbing::ReferenceName& name, bool resolved);
  base::Result<std::unique_ptr<plumbing::storer::ReferenceIter>> References();
  base::Result<std::unique_ptr<plumbing::storer::ReferenceIter>> Branches();
  base::Result<std::unique_ptr<plumbing::storer::ReferenceIter>> Tags();
  base::Result<std::unique_ptr<plumbing::storer::ReferenceIter>> Notes();

  base::Result<std::unique_ptr<gitengine::Worktree>> Worktree();
  // The worktree folder; none for a bare repository.
  const std::optional<utils::fs::Filesystem>& WorktreeFilesystem() const { return wt_; }

  // Through the configured remote of the options' RemoteName.
  [[nodiscard]] base::Error Fetch(FetchOptions& o);
  [[nodiscard]] base::Error FetchContext(const base::Context& ctx, FetchOptions& o);
  [[nodiscard]] base::Error Push(PushOptions& o);
  [[nodiscard]] base::Error PushContext(const base::Context& ctx, PushOptions& o);

  // Tags. With options the reference points at a new tag object, else at
  // `target` itself.
  base::Result<ReferencePtr> CreateTag(std::string_view name, const plumbing::Hash& target,
                                       CreateTagOptions* opts = nullptr);
  base::Result<ReferencePtr> Tag(std::string_view name);
  [[nodiscard]] base::Error DeleteTag(std::string_view name);

  // Objects; "object not found" when absent or of another kind.
  base::Result<std::shared_ptr<plumbing::object::Commit>> CommitObject(const plumbing::Hash& h);
  base::Result<std::shared_ptr<plumbing::object::Tree>> TreeObject(const plumbing::Hash& h);
  base::Result<std::shared_ptr<plumbing::object::Blob>> BlobObject(const plumbing::Hash& h);
  base::Result<std::shared_ptr<plumbing::object::Tag>> TagObject(const plumbing::Hash& h);
  base::Result<std::shared_ptr<plumbing::object::Object>> Object(plumbing::ObjectType t, const plumbing::Hash& h);
  base::Result<std::unique_ptr<plumbing::object::CommitIter>> CommitObjects();
  base::Result<std::unique_ptr<plumbing::object::DecodedObjectIter<plumbing::object::Tree>>> TreeObjects();
  base::Result<std::unique_ptr<plumbing::object::DecodedObjectIter<plumbing::object::Blob>>> BlobObjects();
  base::Result<std::unique_ptr<plumbing::object::DecodedObjectIter<plumbing::object::Tag>>> TagObjects();
  base::Result<std::unique_ptr<plumbing::object::DecodedObjectIter<plumbing::object::Object>>> Objects();

  base::Result<std::unique_ptr<plumbing::object::CommitIter>> Log(const LogOptions& o);

  // Calls the options' handler for every loose object that no reference
  // reaches (and that is old enough). The walk ends at the commits of the
  // shallow list and passes over submodule entries, so partial and shallow
  // repositories can be pruned; a walk failure deletes nothing.
  [[nodiscard]] base::Error Prune(const PruneOptions& o);
  // Deletes one loose object.
  [[nodiscard]] base::Error DeleteObject(const plumbing::Hash& h);
  // Writes every reachable object into one new pack, then deletes their loose
  // copies and the older packs.
  [[nodiscard]] base::Error RepackObjects(const RepackConfig& cfg);
  // The commit a revision expression names.
  base::Result<plumbing::Hash> ResolveRevision(std::string_view revision);
  // The commit an id names, through any chain of tags.
  base::Result<plumbing::Hash> ResolveToCommitHash(const plumbing::Hash& h);

 private:
  friend base::Result<std::shared_ptr<Repository>> Init(std::shared_ptr<storage::Storer>,
                                                        std::optional<utils::fs::Filesystem>);
  friend std::pair<std::shared_ptr<Repository>, base::Error> CloneContext(const base::Context&,
                                                                          std::shared_ptr<storage::Storer>,
                                                                          std::optional<utils::fs::Filesystem>,
                                                                          CloneOptions&);
  // The steps of a clone. `remote_head` is the branch the remote's HEAD
  // names, for a single-branch clone of "HEAD".
  [[nodiscard]] base::Error Clone(const base::Context& ctx, CloneOptions& o);
  std::vector<config::RefSpec> CloneRefSpec(const CloneOptions& o, const plumbing::ReferenceName& remote_head) const;
  base::Result<plumbing::ReferenceName> RemoteHeadBranch(const CloneOptions& o);
  base::Result<ReferencePtr> FetchAndUpdateReferences(const base::Context& ctx, FetchOptions& o,
                                                      const plumbing::ReferenceName& name);
  base::Result<bool> UpdateReferences(const std::vector<config::RefSpec>& specs, const ReferencePtr& resolved);
  std::vector<ReferencePtr> CalculateRemoteHeadReference(const std::vector<config::RefSpec>& specs,
                                                         const ReferencePtr& resolved);
  [[nodiscard]] base::Error UpdateRemoteConfigIfNeeded(const CloneOptions& o, config::RemoteConfig c,
                                                       const plumbing::ReferenceName& remote_head);
  [[nodiscard]] base::Error SetIsBare(bool bare);
  [[nodiscard]] base::Error SetWorktreeAndStoragePaths(const utils::fs::Filesystem& wt);
  base::Result<plumbing::Hash> CreateTagObject(std::string_view name, const plumbing::Hash& target,
                                               CreateTagOptions& opts);
  base::Result<plumbing::ReferenceName> TagReferenceName(std::string_view name) const;
  base::Result<plumbing::Hash> CreateNewObjectPack(const RepackConfig& cfg);

  std::shared_ptr<storage::Storer> storer_;
  // Made empty by every constructor; the remotes are read from the configuration.
  std::map<std::string, std::shared_ptr<gitengine::Remote>> r_;
  std::optional<utils::fs::Filesystem> wt_;
};

base::Result<std::shared_ptr<Repository>> Init(std::shared_ptr<storage::Storer> s,
                                               std::optional<utils::fs::Filesystem> worktree);
base::Result<std::shared_ptr<Repository>> Open(std::shared_ptr<storage::Storer> s,
                                               std::optional<utils::fs::Filesystem> worktree);
base::Result<std::shared_ptr<Repository>> PlainInit(const std::filesystem::path& path, bool is_bare);
base::Result<std::shared_ptr<Repository>> PlainOpen(const std::filesystem::path& path);

// A new repository in `s` (and `worktree`, unless bare) with the remote of
// the options fetched, its branch created and checked out. The repository
// comes back also when a step after the initialisation failed; nothing
// written is removed on failure.
std::pair<std::shared_ptr<Repository>, base::Error> CloneContext(const base::Context& ctx,
                                                                 std::shared_ptr<storage::Storer> s,
                                                                 std::optional<utils::fs::Filesystem> worktree,
                                                                 CloneOptions& o);
std::pair<std::shared_ptr<Repository>, base::Error> Clone(std::shared_ptr<storage::Storer> s,
                                                          std::optional<utils::fs::Filesystem> worktree,
                                                          CloneOptions& o);
// Into the folder `path` ("<path>/.git" unless bare).
std::pair<std::shared_ptr<Repository>, base::Error> PlainCloneContext(const base::Context& ctx,
                                                                      const std::filesystem::path& path, bool is_bare,
                                                                      CloneOptions& o);
std::pair<std::shared_ptr<Repository>, base::Error> PlainClone(const std::filesystem::path& path, bool is_bare,
                                                               CloneOptions& o);
base::Result<std::shared_ptr<Repository>> PlainOpenWithOptions(const std::filesystem::path& path,
                                                               const PlainOpenOptions& o);

// Stores `neu` unless the stored reference of its name already equals it;
// with `old`, only while the stored one still has old's id. Whether it
// changed the storage.
base::Result<bool> CheckAndUpdateReferenceStorerIfNeeded(plumbing::storer::ReferenceStorer& s,
                                                         const ReferencePtr& neu, const ReferencePtr& old);

}  // namespace gitengine
