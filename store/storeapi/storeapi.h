// The repository interfaces that everything above the git backends programs
// against: repositories, commits, trees and tree builders, references, the
// index and differences, with their option records and error values.
//
// Objects returned by a repository hold that repository and stay valid as long
// as they are held. Option records are passed by pointer; null means defaults.
// SHAs are 40 lowercase hexadecimal digits; tree paths are relative with "/"
// between parts, and "" and "." name the root.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace store::storeapi {

inline const base::Error ErrRepositoryNotFound = base::Error::New("repository not found");
inline const base::Error ErrObjectNotFound = base::Error::New("object not found");
inline const base::Error ErrBranchNotFound = base::Error::New("branch not found");
inline const base::Error ErrCommitNotFound = base::Error::New("commit not found");
inline const base::Error ErrTreeNotFound = base::Error::New("tree not found");
inline const base::Error ErrBlobNotFound = base::Error::New("blob not found");
inline const base::Error ErrRefNotFound = base::Error::New("ref not found");
inline const base::Error ErrRefAlreadyExists = base::Error::New("ref already exists");
// A reference update that found the reference moved since its old value was
// read (a commit's first parent is that old value); nothing was written to it.
inline const base::Error ErrRefChanged = base::Error::New("ref changed since it was read");
inline const base::Error ErrInvalidSHA = base::Error::New("invalid sha");
inline const base::Error ErrRemoteAlreadyExists = base::Error::New("remote already exists");
inline const base::Error ErrObjectMissing = base::Error::New("object missing");
inline const base::Error ErrBranchIsRemote = base::Error::New("branch is remote");
inline const base::Error ErrMetaNotFound = base::Error::New("meta not found");
inline const base::Error ErrMetaIsRemote = base::Error::New("meta is remote");
inline const base::Error ErrConfigKeyNotFound = base::Error::New("config key was not found");
// What an operation that a backend does not provide fails with.
inline const base::Error ErrNotImplemented = base::Error::New("not implemented");

// True when the innermost cause of `err` is one of the missing-object values
// (object, branch, commit, tree, blob, ref); metadata, repository and shallow
// gaps are not counted.
bool IsNotFound(const base::Error& err);

// Reference layout; the remote is always named "varnel".
inline constexpr std::string_view kLocalBranchPrefix = "refs/heads/";
inline constexpr std::string_view kRemoteBranchPrefix = "refs/remotes/varnel/";
inline constexpr std::string_view kLocalMetaPrefix = "refs/meta/";
inline constexpr std::string_view kRemoteMetaPrefix = "refs/meta-remote/";

// The prefixes above followed by a branch id.
std::string LocalBranchRefName(std::string_view id);
std::string RemoteBranchRefName(std::string_view id);
std::string LocalMetaRefName(std::string_view id);
std::string RemoteMetaRefName(std::string_view id);

bool IsRemoteRefName(std::string_view name);
bool IsBranchRefName(std::string_view name);
bool IsMetaRefName(std::string_view name);
// A branch's short name without one leading "varnel/" and then one "origin/".
std::string BranchNameFromShorthand(std::string_view shorthand);
// A metadata reference's branch id: the name without its meta prefix.
std::string MetaNameFromRefName(std::string_view name);

// The parts of a message: up to the first blank line, and what follows it.
std::string_view MessageTitle(std::string_view message);
std::string_view MessageDescription(std::string_view message);
// The part of an e-mail address before its first "@" (all of it without one).
std::string_view AuthorIDFromEmail(std::string_view email);

enum ObjectType : uint16_t { ObjectTree = 2, ObjectBlob = 3 };
enum BranchType : int { BranchLocal = 0, BranchRemote = 1, BranchAll = 2 };
enum MetaType : int { MetaLocal = 0, MetaRemote = 1, MetaAll = 2 };
enum RefType : int { RefLocal = 0, RefRemote = 1, RefAll = 2 };

// The status of one changed path, one bit per status.
using Delta = uint16_t;
inline constexpr Delta DeltaUnmodified = 1;
inline constexpr Delta DeltaAdded = 2;
inline constexpr Delta DeltaDeleted = 4;
inline constexpr Delta DeltaModified = 8;
inline constexpr Delta DeltaRenamed = 16;
inline constexpr Delta DeltaCopied = 32;
inline constexpr Delta DeltaIgnored = 64;
inline constexpr Delta DeltaUntracked = 128;
inline constexpr Delta DeltaTypeChange = 256;
inline constexpr Delta DeltaUnreadable = 512;
inline constexpr Delta DeltaConflicted = 1024;

struct DiffFlags {
  uint32_t bits = 0;
  // True when both share a set bit (so Has of the empty set is false).
  constexpr bool Has(DiffFlags flag) const { return (bits & flag.bits) != 0; }
  constexpr DiffFlags operator|(DiffFlags other) const { return {bits | other.bits}; }
};
inline constexpr DiffFlags DiffIgnoreCase{1};
inline constexpr DiffFlags DiffForceText{2};
inline constexpr DiffFlags DiffForceBinary{4};  // wins over DiffForceText
// Paths name files or folders as they stand (a folder takes in everything below
// it, a trailing slash matches folders only), not patterns; the walk of the
// working tree then skips every other folder.
inline constexpr DiffFlags DiffLiteralPaths{8};

struct WalkSort {
  uint8_t bits = 0;
  constexpr bool Has(WalkSort flag) const { return (bits & flag.bits) != 0; }
  constexpr WalkSort operator|(WalkSort other) const { return {static_cast<uint8_t>(bits | other.bits)}; }
};
inline constexpr WalkSort WalkSortTopological{1};
inline constexpr WalkSort WalkSortTime{2};
inline constexpr WalkSort WalkSortReverse{4};

// A point in time with the zone offset it was written in. The zero time
// (default) stands for "now" where a signature is made.
struct Timestamp {
  std::chrono::system_clock::time_point When{};
  int OffsetMinutes = 0;
  bool IsZero() const { return When == std::chrono::system_clock::time_point{}; }
};

struct TreeEntry {
  std::string Name;
  std::string SHA;  // empty where the tree has no object ids
  ObjectType Type = ObjectBlob;
};

struct CommitSignature {
  std::string Name;
  std::string Email;
  storeapi::Timestamp Timestamp;
};

struct WalkOpts {
  bool SimplifyParent = false;  // follow only the first parent of a merge
  WalkSort SortOpts;            // empty: topological and time order
};

struct DiffOpts {
  DiffFlags Flags;
  std::vector<std::string> Paths;  // path patterns; empty: all paths
  // The caller's context: the difference stops with its error once it ends.
  const base::Context* Ctx = nullptr;
  // The caller holds the project's lock (shared or not), so no writer is at
  // work: a difference with the working tree may write the stat data of the
  // files it found unchanged into the index, so that the next one need not
  // read them.
  bool RefreshIndex = false;
};

struct CheckoutOpts {
  bool Force = false;
  bool RecreateMissingFiles = false;
  std::string ToDirectory;  // empty: the repository's working directory
};

// Called from a task of the backend while the operation runs.
using FetchProgressCallback =
    std::function<void(float percentComplete, std::string_view source, uint64_t bytesReceived, uint64_t rate,
                       bool downloading)>;
using PushProgressCallback = std::function<void(double fraction)>;

// Whether the user's token is a credential of the remote's transport: http
// and https remotes take it (as the password of basic authentication);
// git://, ssh (its agent's keys), file:// and local paths take none, and
// neither backend gives it to them.
bool RemoteTakesToken(std::string_view remote_url);

struct CloneOpts {
  std::chrono::nanoseconds NetworkHangTimeout{0};  // 0: the backend's default
  FetchProgressCallback OnProgress;
  std::string Token;
  std::string BranchID;  // not empty: clone only that branch
  int Depth = 0;         // 0: all history
};

struct FetchOpts {
  std::chrono::nanoseconds NetworkHangTimeout{0};
  FetchProgressCallback OnProgress;
  std::string Token;
  std::vector<std::string> RefSpecs;
  std::string RemoteURL;
  std::vector<std::string> SHAs;
  int Depth = 0;
};

struct PushOpts {
  std::vector<std::string> RefSpecs;
  std::string RemoteURL;
  std::string Token;  // sent as the password of basic authentication, empty user name
  PushProgressCallback OnProgress;
};

class Repository;
class Commit;
class Tree;
class TreeBuilder;
class Branch;
class Meta;
class Ref;
class Remote;
class Config;
class Index;
class Diff;
class DiffEntry;
class DiffFile;

using RepositoryPtr = std::shared_ptr<Repository>;
using CommitPtr = std::shared_ptr<Commit>;
using TreePtr = std::shared_ptr<Tree>;
using TreeBuilderPtr = std::shared_ptr<TreeBuilder>;
using BranchPtr = std::shared_ptr<Branch>;
using MetaPtr = std::shared_ptr<Meta>;
using RefPtr = std::shared_ptr<Ref>;
using RemotePtr = std::shared_ptr<Remote>;
using ConfigPtr = std::shared_ptr<Config>;
using IndexPtr = std::shared_ptr<Index>;
using DiffPtr = std::shared_ptr<Diff>;
using DiffEntryPtr = std::shared_ptr<DiffEntry>;

using EntryFunc = std::function<void(const TreeEntry&)>;

class Tree {
 public:
  virtual ~Tree() = default;
  // Calls fn for each entry directly inside the directory at path (a null fn
  // does nothing).
  virtual base::Error EachEntry(std::string_view path, const EntryFunc& fn) = 0;
  virtual base::Result<std::vector<std::string>> Entries(std::string_view path) = 0;
  virtual base::Result<TreeEntry> Entry(std::string_view path) = 0;
  virtual base::Result<std::string> EntryBytes(std::string_view path) = 0;
  // A missing entry is false without an error.
  virtual base::Result<bool> EntryExists(std::string_view path) = 0;
  // "" and "." give the tree's own SHA.
  virtual base::Result<std::string> EntrySHA(std::string_view path) = 0;
  // For a directory, the sum of the sizes of all blobs below it.
  virtual base::Result<int64_t> EntrySize(std::string_view path) = 0;
  virtual std::string SHA() = 0;
  // A view of the subtree; an error in finding it is reported by the view's
  // operations, never here.
  virtual TreePtr TreeAt(std::string_view path) = 0;
  // A builder that starts with this tree's content.
  virtual TreeBuilderPtr TreeBuilder() = 0;
};

class TreeWriter {
 public:
  virtual ~TreeWriter() = default;
  virtual base::Error Remove(std::string_view path) = 0;
  virtual base::Error WriteBlob(std::string_view path, std::string_view bytes) = 0;
  // Puts an existing object of this repository at path.
  virtual base::Error WriteEntry(std::string_view path, std::string_view sha, ObjectType type) = 0;
  // Puts the whole content of tree (any implementation) under path.
  virtual base::Error WriteTree(std::string_view path, const TreePtr& tree) = 0;
};

class TreeBuilder : public storeapi::Tree, public storeapi::TreeWriter {
 public:
  // Finishes the content; for a builder over a repository, the root tree's SHA.
  virtual base::Result<std::string> Write() = 0;
  // The finished content as a tree, written first where needed.
  virtual base::Result<TreePtr> Tree() = 0;
};

class Commit {
 public:
  virtual ~Commit() = default;
  virtual std::string AuthorEmail() = 0;
  virtual std::string AuthorID() = 0;
  virtual std::string AuthorName() = 0;
  virtual std::string Description() = 0;
  virtual std::string Message() = 0;
  virtual std::vector<std::string> ParentSHAs() = 0;
  virtual RepositoryPtr Repo() = 0;
  virtual std::string SHA() = 0;
  virtual Timestamp Time() = 0;  // the committer's time
  virtual std::string Title() = 0;
  virtual TreePtr Tree() = 0;
  virtual TreePtr TreeAt(std::string_view path) = 0;
};

// A branch and a metadata reference have the same operations.
class Branch {
 public:
  virtual ~Branch() = default;
  virtual base::Result<BranchPtr> GetRemote() = 0;
  virtual base::Result<CommitPtr> Head() = 0;
  virtual std::string HeadSHA() = 0;
  virtual bool IsRemote() = 0;
  virtual std::string LocalRefName() = 0;
  virtual std::string Name() = 0;
  virtual std::string RemoteRefName() = 0;
};

class Meta {
 public:
  virtual ~Meta() = default;
  virtual base::Result<MetaPtr> GetRemote() = 0;
  virtual base::Result<CommitPtr> Head() = 0;
  virtual std::string HeadSHA() = 0;
  virtual bool IsRemote() = 0;
  virtual std::string LocalRefName() = 0;
  virtual std::string Name() = 0;
  virtual std::string RemoteRefName() = 0;
};

class Ref {
 public:
  virtual ~Ref() = default;
  virtual bool IsBranch() = 0;
  virtual bool IsMeta() = 0;
  virtual bool IsRemote() = 0;
  virtual std::string Name() = 0;
  virtual std::string ShortName() = 0;
  virtual std::string Target() = 0;
  virtual base::Result<BranchPtr> ToBranch() = 0;
  virtual base::Result<MetaPtr> ToMeta() = 0;
};

class Remote {
 public:
  virtual ~Remote() = default;
  virtual std::string Name() = 0;
  virtual std::string URL() = 0;
};

// Keys are a section, a full stop and an option ("flags.drafts").
class Config {
 public:
  virtual ~Config() = default;
  virtual base::Result<bool> GetBool(std::string_view key) = 0;  // unset: ErrConfigKeyNotFound
  virtual base::Error Remove(std::string_view key) = 0;
  virtual base::Error SetBool(std::string_view key, bool value) = 0;
};

class Index {
 public:
  virtual ~Index() = default;
  virtual base::Error AddPath(std::string_view path) = 0;  // relative to the working directory
  // As AddPath of each path in turn, a failure told with its path: the first
  // stops it, the paths before it staged.
  virtual base::Error AddPaths(const std::vector<std::string>& paths);
  virtual std::string Path() = 0;                          // the index file
  virtual base::Error RemovePath(std::string_view path) = 0;
  virtual base::Error Write() = 0;
  // The tree of `base` with the files at `paths` as this index holds them:
  // each at its entry here, or gone where the index has none (with a
  // directory it leaves empty). Nothing else of the index is read, and the
  // directories of `base` that no path reaches keep their stored trees.
  virtual base::Result<TreePtr> TreeWithPaths(const TreePtr& base, const std::vector<std::string>& paths) = 0;
  // Drops what was staged and not written: the index as its file holds it.
  virtual base::Error Reread() = 0;

 protected:
  // AddPath, a failure told with the path.
  base::Error AddPathTold(std::string_view path);
};

class DiffFile {
 public:
  virtual ~DiffFile() = default;
  virtual uint16_t Mode() = 0;  // git's file mode; 0 for a side that does not exist
  virtual std::string Path() = 0;
  virtual std::string SHA() = 0;  // forty zeros for a side that does not exist
  virtual int64_t Size() = 0;
};

class DiffEntry {
 public:
  virtual ~DiffEntry() = default;
  virtual DiffFile& New() = 0;
  virtual DiffFile& Old() = 0;
  virtual Delta Status() = 0;
};

// Entries are keyed by their new path, a deleted one by its old path.
class Diff {
 public:
  virtual ~Diff() = default;
  virtual base::Result<std::unordered_map<std::string, Delta>> Deltas() = 0;
  virtual base::Error Each(const std::function<void(const DiffEntryPtr&)>& fn) = 0;
  virtual base::Result<std::unordered_map<std::string, DiffEntryPtr>> Entries() = 0;
  virtual base::Result<DiffEntryPtr> EntryByIndex(size_t i) = 0;
  virtual base::Result<size_t> NumDeltas() = 0;
};

using BranchFunc = std::function<base::Error(const BranchPtr&)>;
using MetaFunc = std::function<base::Error(const MetaPtr&)>;
using RefFunc = std::function<base::Error(const RefPtr&)>;
using CommitFunc = std::function<bool(const CommitPtr&)>;  // false stops the walk

// Each backend provides part of these; the others fail with an error that
// says they are not implemented.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual base::Error Checkout(std::string_view branch) = 0;
  virtual base::Error CheckoutPaths(std::string_view branch, const std::vector<std::string>& paths) = 0;
  // CheckoutPaths for an index that holds the tree `from`, the head the
  // branch moved from (apart from what is staged in it): only the entries
  // where `from` and the branch's head differ, and those at `paths`, are set
  // from the head; every other entry, staged or not, stays as it was, and so
  // do the index's cached trees of the directories no change reaches.
  virtual base::Error CheckoutPathsFrom(std::string_view branch, const TreePtr& from,
                                        const std::vector<std::string>& paths) = 0;
  virtual base::Error CheckoutTreeWithOpts(const TreePtr& tree, const CheckoutOpts* opts) = 0;
  virtual base::Result<ConfigPtr> Config() = 0;
  virtual base::Result<BranchPtr> CreateBranch(std::string_view name, const CommitPtr& commit) = 0;
  virtual base::Result<CommitPtr> CreateCommit(std::string_view refName, const CommitSignature& signature,
                                               std::string_view message, const TreePtr& tree,
                                               const std::vector<std::string>& parentSHAs) = 0;
  virtual base::Error CreateRef(std::string_view name, std::string_view sha, bool force) = 0;
  virtual base::Result<RemotePtr> CreateRemote(std::string_view name, std::string_view url) = 0;
  virtual base::Result<BranchPtr> CurrentBranch() = 0;
  virtual base::Error DeleteBranch(std::string_view name) = 0;
  virtual base::Error DeleteRef(std::string_view name) = 0;
  virtual base::Result<DiffPtr> DiffBranchToWorkingTree(const BranchPtr& branch, const DiffOpts* opts) = 0;
  virtual base::Result<DiffPtr> DiffCommitToCommit(const CommitPtr& oldCommit, const CommitPtr& newCommit,
                                                   const DiffOpts* opts) = 0;
  virtual base::Result<DiffPtr> DiffCommitToWorkingTree(const CommitPtr& commit, const DiffOpts* opts) = 0;
  virtual base::Result<DiffPtr> DiffIndexToWorkingTree(const IndexPtr& index, const DiffOpts* opts) = 0;
  virtual base::Result<DiffPtr> DiffRepoIndexToWorkingTree(const DiffOpts* opts) = 0;
  virtual base::Result<DiffPtr> DiffTreeToTree(const TreePtr& oldTree, const TreePtr& newTree,
                                               const DiffOpts* opts) = 0;
  virtual base::Error Fetch(const base::Context& ctx, const FetchOpts& opts) = 0;
  virtual base::Error GarbageCollection(const base::Context& ctx) = 0;
  virtual base::Result<BranchPtr> GetBranch(std::string_view name) = 0;
  virtual base::Result<CommitPtr> GetCommit(std::string_view sha) = 0;
  virtual base::Result<MetaPtr> GetMeta(std::string_view id) = 0;
  virtual base::Result<std::string> GetRefTarget(std::string_view name) = 0;
  virtual base::Result<std::string> GetShallowParent(std::string_view sha) = 0;
  virtual base::Result<TreePtr> GetTree(std::string_view sha) = 0;
  virtual base::Result<IndexPtr> Index() = 0;
  // The index as far as the paths reach (each a file, or a folder with all
  // below it), for staging and committing there: what lies elsewhere is not
  // read, and a write keeps it as the file holds it. The checkout of a
  // commit made from it (CheckoutPathsFrom) writes what was staged in it.
  // Paths of the whole working tree ("", "*") or none give the whole index.
  virtual base::Result<IndexPtr> IndexAt(const std::vector<std::string>& paths) = 0;
  virtual base::Result<bool> IsPartial(const base::Context& ctx) = 0;
  virtual base::Result<bool> IsSHAShallow(std::string_view sha) = 0;
  virtual base::Result<bool> IsShallow() = 0;
  virtual TreeBuilderPtr NewTreeBuilder() = 0;
  virtual base::Error PartialRepack(const base::Context& ctx, unsigned deltaWindow, int fileCount) = 0;
  virtual std::string Path() = 0;
  virtual base::Error Push(const base::Context& ctx, const PushOpts& opts) = 0;
  virtual base::Result<IndexPtr> ReadIndex(std::string_view path) = 0;
  virtual base::Error Repack(const base::Context& ctx, std::string_view projectID, std::string_view tmpPath,
                             unsigned deltaWindow, bool backup) = 0;
  virtual base::Result<IndexPtr> ResetBranchIndex(std::string_view branch) = 0;
  virtual base::Error SetHead(std::string_view branch) = 0;
  virtual base::Error SetRefTarget(std::string_view name, std::string_view sha) = 0;
  virtual base::Error Walk(std::string_view sha, const WalkOpts* opts, const CommitFunc& fn) = 0;
  virtual base::Error WalkBranches(BranchType type, const BranchFunc& fn) = 0;
  virtual base::Error WalkMeta(MetaType type, const MetaFunc& fn) = 0;
  virtual base::Error WalkRef(RefType type, const RefFunc& fn) = 0;
  virtual TreePtr WorkingTree() = 0;
};

}  // namespace store::storeapi
