// The objects of a repository folder: loose objects and packs with their
// version-2 indexes, objects borrowed through alternates, and writers for
// incoming packs. One task at a time uses a storage.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gitengine/plumbing/cache/cache.h"
#include "gitengine/plumbing/storer/hold.h"
#include "gitengine/plumbing/storer/object.h"

namespace gitengine::plumbing::format::idxfile {
class MemoryIndex;
}
namespace gitengine::plumbing::format::packfile {
class DeltaBaseCache;
class Packfile;
struct DeltaBases;
}
namespace gitengine::storage::filesystem::dotgit {
class DotGit;
}

namespace gitengine::storage::filesystem {

// Off or zero by default, which is how the engine always builds storages.
struct Options {
  // No other process changes the folder: its lists of loose objects and
  // packs are read once.
  bool ExclusiveAccess = false;
  // Every pack opened stays open until Close.
  bool KeepDescriptors = false;
  // Without KeepDescriptors and above 0: at most this many packs stay
  // open, the oldest opened being closed first.
  int MaxOpenDescriptors = 0;
};

class ObjectStorage : public plumbing::storer::EncodedObjectStorer,
                      public plumbing::storer::DeltaObjectStorer,
                      public plumbing::storer::StoredEntryStorer,
                      public plumbing::storer::LooseObjectStorer,
                      public plumbing::storer::PackedObjectStorer,
                      public plumbing::storer::PackfileWriterStorer,
                      public plumbing::storer::QuarantineStorer,
                      public plumbing::storer::ReadHolder {
 public:
  // `cache` is shared with every pack opened and with the storages of the
  // alternates.
  ObjectStorage(std::shared_ptr<dotgit::DotGit> dir, std::shared_ptr<plumbing::cache::Object> cache,
                Options options = {});
  ~ObjectStorage() override;

  std::shared_ptr<plumbing::EncodedObject> NewEncodedObject() override;
  // Writes a loose object; delta types give ErrInvalidType.
  base::Result<plumbing::Hash> SetEncodedObject(std::shared_ptr<plumbing::EncodedObject> obj) override;
  // Loose objects and packs, then the alternates.
  base::Result<std::shared_ptr<plumbing::EncodedObject>> EncodedObject(plumbing::ObjectType t,
                                                                       const plumbing::Hash& h) override;
  // Loose objects in the folder's order, then each pack in offset order; an
  // object both loose and packed comes once, as the loose one.
  base::Result<std::unique_ptr<plumbing::storer::EncodedObjectIter>> IterEncodedObjects(
      plumbing::ObjectType t) override;
  // Loose file or packs, reading no content; no alternates.
  base::Error HasEncodedObject(const plumbing::Hash& h) override;
  base::Result<int64_t> EncodedObjectSize(const plumbing::Hash& h) override;

  // A packed delta in its stored form (a plumbing::DeltaObject); no alternates.
  base::Result<std::shared_ptr<plumbing::EncodedObject>> DeltaObject(plumbing::ObjectType t,
                                                                     const plumbing::Hash& h) override;
  // The entry of a packed object; no loose objects, no alternates.
  base::Error ReadStoredEntry(const plumbing::Hash& h, plumbing::storer::StoredEntry& out) override;
  // The same from the entry's headers; no loose objects, no alternates.
  base::Error ReadStoredObjectInfo(const plumbing::Hash& h, plumbing::storer::StoredObjectInfo& out) override;

  base::Error ForEachObjectHash(const std::function<base::Error(const plumbing::Hash&)>& fn) override;
  base::Result<std::chrono::system_clock::time_point> LooseObjectTime(const plumbing::Hash& h) override;
  base::Error DeleteLooseObject(const plumbing::Hash& h) override;

  base::Result<std::vector<plumbing::Hash>> ObjectPacks() override;
  base::Error DeleteOldObjectPackAndIndex(const plumbing::Hash& pack,
                                          std::chrono::system_clock::time_point t) override;

  // A sink for one whole pack; its objects are found as soon as it is
  // closed. The storage must outlive the sink.
  base::Result<std::unique_ptr<base::WriteCloser>> PackfileWriter() override;
  base::Result<std::unique_ptr<base::WriteCloser>> PackfileWriterWithProgress(
      std::shared_ptr<plumbing::progress::Collector> collector) override;

  // A folder of its own inside objects, read by nothing of this storage;
  // Commit moves its packs and loose objects in.
  base::Result<std::unique_ptr<plumbing::storer::ObjectQuarantine>> NewQuarantine() override;

  // Until the hold goes, each pack read is mapped once and kept.
  std::shared_ptr<void> HoldReads() override;

  // Forgets the loaded pack indexes; the next use reads them again.
  void Reindex();
  // Closes the packs held open.
  base::Error Close();

 private:
  struct Location {
    plumbing::Hash pack;
    int64_t offset = -1;
    int number = -1;  // of the pack, in the order of the loaded indexes
  };
  using PackPtr = std::shared_ptr<plumbing::format::packfile::Packfile>;

  friend class Quarantine;

  base::Error RequireIndex();
  base::Error LoadIdxFile(const plumbing::Hash& pack);
  Location FindObjectInPackfile(const plumbing::Hash& h);
  // Calls `read` with the pack that holds `h`; ErrObjectNotFound when none does.
  base::Error ReadInPack(const plumbing::Hash& h,
                         const std::function<base::Error(plumbing::format::packfile::Packfile&, const Location&)>& read);
  base::Result<PackPtr> Packfile(const plumbing::Hash& pack);
  base::Error StorePackfileInCache(const plumbing::Hash& pack, const PackPtr& p);
  // Where the pack keeps the bases of its delta chains.
  plumbing::format::packfile::DeltaBases BasesOf(const plumbing::Hash& pack);
  // Closes a pack that the options do not keep open.
  base::Error Release(const PackPtr& p);
  base::Result<std::shared_ptr<plumbing::EncodedObject>> GetFromUnpacked(const plumbing::Hash& h);
  base::Result<std::shared_ptr<plumbing::EncodedObject>> GetFromPackfile(const plumbing::Hash& h, bool as_delta);
  base::Result<std::shared_ptr<plumbing::EncodedObject>> DecodeDeltaObjectAt(plumbing::format::packfile::Packfile& p,
                                                                             const plumbing::Hash& pack, int64_t offset,
                                                                             const plumbing::Hash& h);
  base::Result<int64_t> EncodedObjectSizeFromUnpacked(const plumbing::Hash& h);
  base::Result<int64_t> EncodedObjectSizeFromPackfile(const plumbing::Hash& h);
  base::Result<std::shared_ptr<plumbing::EncodedObject>> FromAlternates(
      plumbing::ObjectType t, const plumbing::Hash& h, int depth, std::unordered_set<std::string>& seen);
  base::Result<std::shared_ptr<plumbing::EncodedObject>> EncodedObjectAt(plumbing::ObjectType t,
                                                                         const plumbing::Hash& h, int depth,
                                                                         std::unordered_set<std::string>& seen);
  base::Result<std::unique_ptr<base::WriteCloser>> NewPackfileWriter(
      std::shared_ptr<plumbing::progress::Collector> collector);

  Options options_;
  std::shared_ptr<plumbing::cache::Object> object_cache_;
  std::shared_ptr<dotgit::DotGit> dir_;
  // Absent until first needed; then one index per pack.
  std::unique_ptr<std::map<plumbing::Hash, std::shared_ptr<plumbing::format::idxfile::MemoryIndex>>> index_;
  // Under KeepDescriptors or MaxOpenDescriptors: the open packs, and the
  // ring of the MaxOpenDescriptors last opened (zero ids are empty slots).
  std::unique_ptr<std::map<plumbing::Hash, PackPtr>> packfiles_;
  // While HoldReads holds: the packs read, mapped.
  int holds_ = 0;
  std::unordered_map<plumbing::Hash, PackPtr> held_;
  std::unordered_map<plumbing::Hash, std::filesystem::path> pack_paths_;  // as ObjectPackPath gives them
  // The bases of every pack's delta chains, each pack under a key of its
  // own, so that they outlive the packs opened for single reads.
  std::shared_ptr<plumbing::format::packfile::DeltaBaseCache> bases_;
  std::unordered_map<plumbing::Hash, uint64_t> base_keys_;
  std::vector<plumbing::Hash> pack_list_;
  size_t pack_list_idx_ = 0;
  // The storages of the alternates, made at the first object not found here.
  struct Alternate {
    std::string key;  // the objects folder, canonical
    std::unique_ptr<ObjectStorage> storage;
  };
  std::unique_ptr<std::vector<Alternate>> alternates_;
};

}  // namespace gitengine::storage::filesystem
