// Random access to the objects of one pack file on disk through its index:
// by id, by offset, sizes, and iteration by type. Objects up to 16 KiB come
// back in memory; larger ones as FSObjects that read the pack when their
// content is asked for. Deltas are patched from the nearest link of their
// chain kept in a delta base cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/file.h"
#include "base/mapped_file.h"
#include "gitengine/plumbing/cache/cache.h"
#include "gitengine/plumbing/format/idxfile/idxfile.h"
#include "gitengine/plumbing/format/packfile/delta_base_cache.h"
#include "gitengine/plumbing/format/packfile/scanner.h"
#include "gitengine/plumbing/object.h"
#include "gitengine/plumbing/storer/object.h"

namespace gitengine::plumbing::format::packfile {

// Objects whose content is at most this size are returned in memory.
inline constexpr int64_t kSmallObjectThreshold = 16 * 1024;

// A delta chain longer than this (or a cycle of reference deltas) is refused.
inline const base::Error ErrDeltaChainTooLong = base::Error::New("delta chain too long");

class ObjectIter;

class Packfile : public idxfile::Index {
 public:
  // `file` is the open pack, owned from now on. With a `path`, large objects
  // come back as FSObjects that reopen the pack at that path; without one,
  // every object is read into memory. Small whole objects go into `cache`
  // (may be shared between packs; none for no caching); resolved deltas and
  // the links of their chains into `bases`, or without one into a cache of
  // this pack's own.
  Packfile(std::shared_ptr<idxfile::Index> index, std::optional<std::filesystem::path> path, base::File file,
           std::shared_ptr<cache::Object> cache, DeltaBases bases = {});
  // The same over the pack mapped whole: reads cost no system call, and
  // nothing is left to close.
  Packfile(std::shared_ptr<idxfile::Index> index, std::optional<std::filesystem::path> path, base::MappedFile map,
           std::shared_ptr<cache::Object> cache, DeltaBases bases = {});
  ~Packfile() override;

  // plumbing::ErrObjectNotFound for an id the index lacks.
  [[nodiscard]] base::Result<std::shared_ptr<EncodedObject>> Get(const Hash& id);
  // ErrObjectNotFound for an offset that starts no object.
  [[nodiscard]] base::Result<std::shared_ptr<EncodedObject>> GetByOffset(int64_t offset);
  // The object `id` that the index places at `offset`, found there already.
  [[nodiscard]] base::Result<std::shared_ptr<EncodedObject>> GetAt(int64_t offset, const Hash& id) {
    return ObjectAtOffset(offset, id, 0);
  }
  // The content size of the object at `offset` (for a delta: of its result).
  [[nodiscard]] base::Result<int64_t> GetSizeByOffset(int64_t offset);
  // Objects of one type (commit, tree, blob, tag or Any) in pack order;
  // plumbing::ErrInvalidType for any other type.
  [[nodiscard]] base::Result<std::unique_ptr<ObjectIter>> GetByType(ObjectType t);
  [[nodiscard]] base::Result<std::unique_ptr<ObjectIter>> GetAll() { return GetByType(ObjectType::Any); }
  // The entry at `offset` as stored, with the CRC-32 the index gives for it
  // (not checked here); ErrObjectNotFound for an offset that starts no entry.
  base::Error ReadStoredEntry(int64_t offset, storer::StoredEntry& out);
  // What the headers of the entry at `offset` say of its object (all but
  // out.Pack): a delta's size from the first bytes of its data, its type
  // from the root of its chain; ErrObjectNotFound as for ReadStoredEntry.
  base::Error ReadStoredObjectInfo(int64_t offset, storer::StoredObjectInfo& out);
  // The pack's checksum, from its trailer.
  [[nodiscard]] base::Result<Hash> ID();
  // The scanner over the file, for reading raw delta data.
  packfile::Scanner& Scanner() { return scanner_; }
  base::Error Close();

  base::Result<bool> Contains(const Hash& h) override { return index_->Contains(h); }
  base::Result<int64_t> Count() override { return index_->Count(); }
  base::Result<std::unique_ptr<idxfile::EntryIter>> Entries() override { return index_->Entries(); }
  base::Result<std::unique_ptr<idxfile::EntryIter>> EntriesByOffset() override { return index_->EntriesByOffset(); }
  base::Result<uint32_t> FindCRC32(const Hash& h) override { return index_->FindCRC32(h); }
  base::Result<Hash> FindHash(int64_t offset) override { return index_->FindHash(offset); }
  base::Result<int64_t> FindOffset(const Hash& h) override { return index_->FindOffset(h); }
  base::Result<std::optional<int64_t>> NextOffset(int64_t offset) override { return index_->NextOffset(offset); }

 private:
  friend class ObjectIter;
  friend class FSObject;
  base::Result<ObjectHeader> HeaderAt(int64_t offset);
  // The content of the object at `offset` into `out`; the object does not
  // enter a cache, the links of its delta chain do.
  base::Error ContentAt(int64_t offset, const Hash& id, std::vector<std::byte>& out);
  // The data of the object whose header was read last.
  base::Error ReadData(std::vector<std::byte>& out);
  base::Result<std::shared_ptr<EncodedObject>> ObjectAtOffset(int64_t offset, const Hash& id, int depth);
  base::Result<std::shared_ptr<EncodedObject>> NextObject(const ObjectHeader& h, const Hash& id, int depth);
  base::Result<std::shared_ptr<EncodedObject>> MemoryObjectFrom(const ObjectHeader& h, const Hash& id, int depth);
  // The delta's result; with `cache`, also kept among the bases.
  base::Result<std::shared_ptr<EncodedObject>> ApplyTo(const ObjectHeader& h, const Hash& id,
                                                       std::span<const std::byte> delta, int depth,
                                                       bool cache = true);
  // What the delta at `h`, whose data `delta` was read, makes: its chain is
  // followed down to the nearest kept link or to its root, then patched up,
  // each link patched kept among the bases. No link is looked up by id.
  base::Result<std::shared_ptr<MemoryObject>> Resolve(const ObjectHeader& h, std::span<const std::byte> delta,
                                                      int depth);
  // `base` patched with `delta`, kept among the bases at `offset` when `keep`.
  base::Result<std::shared_ptr<MemoryObject>> Patch(const EncodedObject& base, std::span<const std::byte> delta,
                                                    int64_t offset, bool keep);
  std::shared_ptr<MemoryObject> BaseGet(int64_t offset) const {
    return bases_.cache ? bases_.cache->Get(bases_.pack, offset) : nullptr;
  }
  void BasePut(int64_t offset, std::shared_ptr<MemoryObject> obj);
  base::Result<int64_t> ObjectSize(const ObjectHeader& h);
  // The result size of the delta whose data starts at `data`, inflating
  // only the bytes that give it.
  base::Result<int64_t> DeltaResultSize(int64_t data);
  std::shared_ptr<EncodedObject> CacheGet(const Hash& id) const { return cache_ ? cache_->Get(id) : nullptr; }
  void CachePut(std::shared_ptr<EncodedObject> obj) const {
    if (cache_) cache_->Put(std::move(obj));
  }
  base::Result<ObjectType> ResolveType(const ObjectHeader& h, int depth);

  std::shared_ptr<idxfile::Index> index_;
  std::optional<std::filesystem::path> path_;
  base::File file_;
  base::MappedFile map_;
  std::unique_ptr<ReadSeeker> source_;  // over file_ or map_
  packfile::Scanner scanner_;
  std::shared_ptr<cache::Object> cache_;
  DeltaBases bases_;  // made on the first base kept when none was given
  std::unordered_map<int64_t, ObjectType> offset_to_type_;
  std::vector<ObjectHeader> chain_;  // reused by Resolve
  bool mapped_ = false;
};

// A Packfile with a new object cache of the default size.
std::unique_ptr<Packfile> NewPackfile(std::shared_ptr<idxfile::Index> index, std::optional<std::filesystem::path> path,
                                      base::File file);

// Objects of a pack of one type; Next fails with base::ErrEOF at the end.
class ObjectIter {
 public:
  ObjectIter(Packfile* p, ObjectType t, std::unique_ptr<idxfile::EntryIter> entries)
      : p_(p), typ_(t), iter_(std::move(entries)) {}
  [[nodiscard]] base::Result<std::shared_ptr<EncodedObject>> Next();
  // Calls `fn` per object; the first error it returns ends the walk and is
  // returned as it is.
  template <class Fn>
  base::Error ForEach(Fn&& fn) {
    for (;;) {
      auto obj = Next();
      if (!obj) {
        RETURN_IF_ERROR(Close());
        return base::Is(obj.error(), base::ErrEOF) ? base::Error() : obj.error();
      }
      if (base::Error err = fn(*obj); err) {
        return base::First(std::move(err), Close());
      }
    }
  }
  base::Error Close() { return iter_->Close(); }

 private:
  Packfile* p_;
  ObjectType typ_;
  std::unique_ptr<idxfile::EntryIter> iter_;
};

// A large object of a pack: knows its id, type and size, and reads its
// content from the pack only when asked.
class FSObject : public EncodedObject {
 public:
  FSObject(const plumbing::Hash& id, ObjectType t, int64_t offset, int64_t size, std::shared_ptr<idxfile::Index> index,
           std::filesystem::path path, std::shared_ptr<cache::Object> cache, DeltaBases bases)
      : hash_(id),
        offset_(offset),
        size_(size),
        typ_(t),
        index_(std::move(index)),
        path_(std::move(path)),
        cache_(std::move(cache)),
        bases_(std::move(bases)) {}

  plumbing::Hash Hash() const override { return hash_; }
  ObjectType Type() const override { return typ_; }
  int64_t Size() const override { return size_; }
  // Opens the pack, reads the whole object and closes the pack again.
  base::Result<std::unique_ptr<base::ReadCloser>> Reader() const override;
  // The same into `out`, the object not entering the cache: for a reader
  // that uses the content once, such as a pack being written, where a
  // pack's worth of large objects would push everything else out.
  base::Error ReadContent(std::vector<std::byte>& out) const;
  // Not writable: no writer and no error.
  base::Result<std::unique_ptr<base::WriteCloser>> Writer() override { return nullptr; }
  void SetSize(int64_t) override {}
  void SetType(ObjectType) override {}

 private:
  plumbing::Hash hash_;
  int64_t offset_;
  int64_t size_;
  ObjectType typ_;
  std::shared_ptr<idxfile::Index> index_;
  std::filesystem::path path_;
  std::shared_ptr<cache::Object> cache_;
  DeltaBases bases_;
};

// The content of `obj`: a view when it is held in memory, else read into
// `buf`, a large object of a pack without entering the object cache.
base::Result<std::span<const std::byte>> UncachedContentOf(const EncodedObject& obj, std::vector<std::byte>& buf);

}  // namespace gitengine::plumbing::format::packfile
