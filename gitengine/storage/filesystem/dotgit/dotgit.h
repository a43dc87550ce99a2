// One repository folder (the ".git" of a worktree, or a bare repository) as
// plain files in git's layout: loose and packed references, loose objects,
// packs and their indexes, alternates, and the config, index and shallow
// files handed out for the storage above to decode.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/reference.h"
#include "gitengine/storage/filesystem/dotgit/lock.h"
#include "gitengine/utils/fs/fs.h"

namespace gitengine::plumbing::progress {
class Collector;
}

namespace gitengine::storage::filesystem::dotgit {

class PackWriter;
class ObjectWriter;

inline const base::Error ErrPackfileNotFound = base::Error::New("packfile not found");
inline const base::Error ErrMalformedPackedRef = base::Error::New("malformed packed-ref");
inline const base::Error ErrLineTooLong = base::Error::New("line too long");
inline const base::Error ErrInvalidModuleName = base::Error::New("invalid submodule name");

// Lines of packed-refs, alternates and shallow files are at most this long.
inline constexpr size_t kMaxLineLength = 64 * 1024;
// Alternates of alternates are followed this deep (as git does).
inline constexpr int kMaxAlternateDepth = 5;

// Lines of a whole stream: a line feed ends a line, a carriage return before
// it is dropped, a last line needs no line feed. A line over kMaxLineLength
// fails with ErrLineTooLong.
[[nodiscard]] base::Result<std::vector<std::string>> ReadLines(base::Reader& r);

struct Options {
  // No other process changes the folder: lists of loose objects and packs
  // are read once and kept.
  bool ExclusiveAccess = false;
  // Pack files stay open once opened (ObjectPack hands out copies of the
  // kept descriptor).
  bool KeepDescriptors = false;
};

class DotGit {
 public:
  // Nothing is read or checked.
  explicit DotGit(utils::fs::Filesystem fs, Options options = {});
  ~DotGit();
  DotGit(const DotGit&) = delete;
  DotGit& operator=(const DotGit&) = delete;

  // Makes objects/info, objects/pack, refs/heads and refs/tags where missing.
  [[nodiscard]] base::Error Initialize();
  // Closes the kept pack descriptors; the first failure is returned.
  [[nodiscard]] base::Error Close();
  const utils::fs::Filesystem& Fs() const { return fs_; }
  // The objects folder in the operating system's form.
  std::filesystem::path ObjectsPath() const;

  // "config" and "index" for reading; a missing file is the file system's
  // not-exist failure (utils::fs::IsNotExist).
  [[nodiscard]] base::Result<base::File> Config() const;
  [[nodiscard]] base::Result<base::File> Index() const;
  // "shallow" for reading; none and no failure when it is missing.
  [[nodiscard]] base::Result<std::optional<base::File>> Shallow() const;
  // Locks for replacing "config", "index" and "shallow" (not retried when
  // held, as git does not).
  [[nodiscard]] base::Result<LockFile> ConfigWriter() const;
  [[nodiscard]] base::Result<LockFile> IndexWriter() const;
  [[nodiscard]] base::Result<LockFile> ShallowWriter() const;
  // The folder of a submodule's repository, modules/<name>; a name that
  // would lead out of "modules", holds a ".." element or is absolute fails
  // with ErrInvalidModuleName.
  [[nodiscard]] base::Result<utils::fs::Filesystem> Module(std::string_view name) const;

  // References. Names are checked with CheckReferenceName before a file is
  // named after them.
  //
  // The loose reference, else the packed one; plumbing::ErrReferenceNotFound.
  [[nodiscard]] base::Result<std::shared_ptr<const plumbing::Reference>> Ref(
      const plumbing::ReferenceName& name) const;
  // Loose references under refs (depth first, by name; lock files left
  // out), then packed ones not hidden by a loose one, then HEAD.
  [[nodiscard]] base::Result<std::vector<std::shared_ptr<const plumbing::Reference>>> Refs() const;
  [[nodiscard]] base::Result<int> CountLooseRefs() const;
  // Writes the loose reference under its lock. With `old`, the stored
  // value (loose, else packed; the zero id when there is none) must still
  // have old's id, else ErrReferenceHasChanged and nothing is written.
  [[nodiscard]] base::Error SetRef(const std::shared_ptr<const plumbing::Reference>& ref,
                                   const std::shared_ptr<const plumbing::Reference>& old) const;
  // Writes the loose reference when, under its lock, no reference of that
  // name is stored (loose or packed); else plumbing::storer::ErrReferenceExists.
  [[nodiscard]] base::Error CreateRef(const std::shared_ptr<const plumbing::Reference>& ref) const;
  // Drops the name from packed-refs, then removes the loose file; a name
  // stored nowhere is success.
  [[nodiscard]] base::Error RemoveRef(const plumbing::ReferenceName& name) const;
  // Moves the loose hash references under refs into packed-refs; symbolic
  // ones stay loose, as in git.
  [[nodiscard]] base::Error PackRefs() const;

  // Packs and loose objects.
  //
  // The ids of the objects/pack/pack-<id>.pack files, by name.
  [[nodiscard]] base::Result<std::vector<plumbing::Hash>> ObjectPacks();
  // The pack or its index for reading; ErrPackfileNotFound when missing.
  [[nodiscard]] base::Result<base::File> ObjectPack(const plumbing::Hash& pack);
  // The same, for a caller that opens the pack often and keeps `path`, its
  // ObjectPackPath, instead of resolving it each time.
  [[nodiscard]] base::Result<base::File> ObjectPackAt(const plumbing::Hash& pack, const std::filesystem::path& path);
  [[nodiscard]] base::Result<base::File> ObjectPackIdx(const plumbing::Hash& pack);
  // The path of a pack file in the operating system's form.
  std::filesystem::path ObjectPackPath(const plumbing::Hash& pack) const;
  // Removes the pack, then its index; with a time point other than the zero
  // one only when the pack was last modified before it.
  [[nodiscard]] base::Error DeleteOldObjectPackAndIndex(const plumbing::Hash& pack,
                                                        std::chrono::system_clock::time_point t);
  // Starts receiving a pack; `collector` may be empty.
  [[nodiscard]] base::Result<std::unique_ptr<PackWriter>> NewObjectPack(
      std::shared_ptr<plumbing::progress::Collector> collector);
  // A new folder objects/tmp_objdir-fetch-<unique>, laid out as an objects
  // folder, for objects kept apart from this one's until AdoptQuarantine.
  // Unlike git's incoming-* folder (see Object), no read of this folder
  // looks into it; one left behind by a killed process is a folder git's
  // prune removes.
  [[nodiscard]] base::Result<std::unique_ptr<DotGit>> NewQuarantine();
  // Moves the packs of a quarantine of this folder (each index before its
  // pack, as a pack writer puts them in place) and its loose objects in, then
  // removes the quarantine folder; gives the packs moved.
  [[nodiscard]] base::Result<std::vector<plumbing::Hash>> AdoptQuarantine(DotGit& quarantine);
  // Removes a quarantine of this folder with everything in it.
  [[nodiscard]] base::Error RemoveQuarantine(const DotGit& quarantine);
  // Starts writing a loose object.
  [[nodiscard]] base::Result<std::unique_ptr<ObjectWriter>> NewObject();
  [[nodiscard]] base::Result<std::vector<plumbing::Hash>> Objects();
  // Stops at the first failure of `fn`, which is returned.
  [[nodiscard]] base::Error ForEachObjectHash(const std::function<base::Error(const plumbing::Hash&)>& fn);
  // A loose object, also from the quarantine folder of incoming objects.
  [[nodiscard]] base::Result<base::File> Object(const plumbing::Hash& h);
  [[nodiscard]] base::Result<utils::fs::FileInfo> ObjectStat(const plumbing::Hash& h);
  [[nodiscard]] base::Error ObjectDelete(const plumbing::Hash& h);
  // The repositories named by objects/info/alternates, in file order. A
  // relative line is relative to the objects folder. A missing file is the
  // file system's not-exist failure.
  [[nodiscard]] base::Result<std::vector<std::unique_ptr<DotGit>>> Alternates() const;

 private:
  DotGit(utils::fs::Filesystem fs, std::string objects, Options options);

  base::Result<std::shared_ptr<const plumbing::Reference>> ReadLooseRef(std::string_view name) const;
  // Loose references under "refs", in walk order.
  base::Result<std::vector<std::shared_ptr<const plumbing::Reference>>> LooseRefs() const;
  base::Error WalkRefs(const std::string& dir, std::vector<std::shared_ptr<const plumbing::Reference>>& out) const;
  // The references of packed-refs in file order; none when it is missing.
  base::Result<std::vector<std::shared_ptr<const plumbing::Reference>>> PackedRefs() const;
  // The stored value that a compare sees: loose, else packed, else none.
  base::Result<std::shared_ptr<const plumbing::Reference>> StoredRef(const plumbing::ReferenceName& name) const;
  // Writes the loose reference under its lock, after `check` (when given)
  // accepted the stored one (empty when there is none).
  base::Error WriteRef(const std::shared_ptr<const plumbing::Reference>& ref,
                       const std::function<base::Error(const std::shared_ptr<const plumbing::Reference>&)>& check) const;
  base::Error RemovePackedRef(const plumbing::ReferenceName& name) const;

  std::string ObjectsDir(std::string_view rest = {}) const;
  std::string PackDir() const { return ObjectsDir("pack"); }
  std::string PackName(const plumbing::Hash& pack, std::string_view ext) const;
  std::string LoosePath(std::string_view dir, const plumbing::Hash& h) const;
  base::Result<std::vector<plumbing::Hash>> ListPacks() const;
  base::Error CheckPack(const plumbing::Hash& pack);
  base::Error CheckLoose(const plumbing::Hash& h);
  base::Error WalkLoose(const std::function<base::Error(const plumbing::Hash&)>& fn) const;
  base::Error BuildLooseCache();
  const std::string* IncomingDir();
  // Whether `q` is a quarantine folder inside this one's objects folder.
  bool OwnsQuarantine(const DotGit& q) const;
  // `fn` on the loose path of `h`, then, for a missing file, on its path in
  // the quarantine folder.
  template <class Fn>
  auto LooseOrIncoming(const plumbing::Hash& h, Fn&& fn) -> decltype(fn(std::string()));
  // `resolved` is the file's path when the caller has it.
  base::Result<base::File> OpenPackFile(const plumbing::Hash& pack, std::string_view ext,
                                        const std::filesystem::path* resolved = nullptr);

  utils::fs::Filesystem fs_;
  std::string objects_;  // the objects folder's name in fs_
  Options options_;

  bool incoming_checked_ = false;
  std::optional<std::string> incoming_dir_;
  std::optional<std::vector<plumbing::Hash>> object_list_;
  std::unordered_set<plumbing::Hash> object_map_;
  std::optional<std::vector<plumbing::Hash>> pack_list_;
  std::unordered_set<plumbing::Hash> pack_map_;
  std::map<plumbing::Hash, base::File> files_;  // kept pack descriptors
};

}  // namespace gitengine::storage::filesystem::dotgit
