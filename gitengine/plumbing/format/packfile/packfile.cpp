/*
 * Reads objects out of one pack, mapped into memory or read through an open file, and turns deltas
 * into whole objects. A lookup goes through the index to the entry's header, then inflates the
 * data, applies a delta chain, or returns an FSObject that opens the pack again when its content
 * is wanted. The methods share one scanner, the scratch list chain_ and the map offset_to_type_,
 * so even lookups change state, and an entry's data has to be read before the scanner is sent
 * elsewhere. Inflated whole objects are cached by id, delta results and chain roots by offset in
 * bases_.
 */
#include "gitengine/plumbing/format/packfile/packfile.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "base/text.h"
#include "base/zlib.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/format/packfile/error.h"
#include "gitengine/plumbing/format/packfile/patch_delta.h"
#include "gitengine/plumbing/format/packfile/pool.h"
#include "gitengine/plumbing/memory_object.h"

namespace gitengine::plumbing::format::packfile {

namespace {

// Bounds both Resolve and ResolveType, which also ends a chain of reference deltas that leads back
// to itself in a damaged pack.
constexpr int kMaxDeltaDepth = 10000;

base::Error InvalidType(ObjectType t) {
  return AddDetails(ErrInvalidObject, fmt::format("type {}", base::Quote(String(t))));
}

// Relies on the whole-object types forming one unbroken range of the enum, from Commit to Tag; a
// delta type placed between them would pass as whole.
bool IsRegular(ObjectType t) { return t >= ObjectType::Commit && t <= ObjectType::Tag; }

// A reader that keeps the object it reads alive.
class OwningReader : public base::ReadCloser {
 public:
  OwningReader(std::shared_ptr<EncodedObject> obj, std::unique_ptr<base::ReadCloser> r)
      : obj_(std::move(obj)), r_(std::move(r)) {}
  base::Result<size_t> Read(std::span<std::byte> dst) override { return r_->Read(dst); }
  base::Error Close() override { return r_->Close(); }

 private:
  // Declared before r_ and therefore destroyed after it, as the reader may still point into the
  // object's bytes.
  std::shared_ptr<EncodedObject> obj_;
  std::unique_ptr<base::ReadCloser> r_;
};

// The bytes of a file from an offset on, read with ReadAt.
class FileTailReader : public base::Reader {
 public:
  FileTailReader(base::File& file, int64_t offset) : file_(file), offset_(offset) {}
  // Advances its own offset_ by the bytes received, so successive reads continue without seeking
  // the file that the scanner also uses.
  base::Result<size_t> Read(std::span<std::byte> dst) override {
    ASSIGN_OR_RETURN(size_t n, file_.ReadAt(dst, offset_));
    offset_ += static_cast<int64_t>(n);
    return n;
  }

 private:
  base::File& file_;
  int64_t offset_;
};

}  // namespace

// source_ holds the address of file_ and scanner_ that of source_, so a Packfile has to stay where
// it was built.
Packfile::Packfile(std::shared_ptr<idxfile::Index> index, std::optional<std::filesystem::path> path, base::File file,
                   std::shared_ptr<cache::Object> cache, DeltaBases bases)
    : index_(std::move(index)),
      path_(std::move(path)),
      file_(std::move(file)),
      source_(std::make_unique<FileReadSeeker>(&file_)),
      scanner_(source_.get()),
      cache_(std::move(cache)),
      bases_(std::move(bases)) {
  // The one CRC handed out here, in ReadStoredEntry, comes from the index, so the scanner need not
  // compute any.
  scanner_.OmitCRC();
}

Packfile::Packfile(std::shared_ptr<idxfile::Index> index, std::optional<std::filesystem::path> path,
                   base::MappedFile map, std::shared_ptr<cache::Object> cache, DeltaBases bases)
    : index_(std::move(index)),
      path_(std::move(path)),
      map_(std::move(map)),
      source_(std::make_unique<BytesReadSeeker>(map_.Bytes())),
      scanner_(source_.get()),
      cache_(std::move(cache)),
      bases_(std::move(bases)),
      mapped_(true) {
  scanner_.OmitCRC();
}

std::unique_ptr<Packfile> NewPackfile(std::shared_ptr<idxfile::Index> index, std::optional<std::filesystem::path> path,
                                      base::File file) {
  return std::make_unique<Packfile>(std::move(index), std::move(path), std::move(file),
                                    cache::NewObjectLRUDefault());
}

Packfile::~Packfile() = default;

base::Error Packfile::Close() {
  // A mapped pack was built without a file; its mapping lasts as long as map_.
  if (mapped_) return {};
  return file_.Close();
}

base::Result<ObjectHeader> Packfile::HeaderAt(int64_t offset) {
  auto h = scanner_.SeekObjectHeader(offset);
  if (!h) {
    // These errors arise when an offset lies outside the pack's data or cannot be sought to.
    // Callers then see a missing object instead of an I/O failure; other errors pass through
    // unchanged.
    if (base::Is(h.error(), base::ErrEOF) || base::Is(h.error(), base::ErrUnexpectedEOF) ||
        base::ErrnoOf(h.error()) == EINVAL) {
      return std::unexpected(ErrObjectNotFound);
    }
    return std::unexpected(h.error());
  }
  return h;
}

// Inflates the entry whose header the scanner read last, so it must follow HeaderAt with no other
// seek in between.
base::Error Packfile::ReadData(std::vector<std::byte>& out) {
  auto data = scanner_.NextObjectInto(out);
  return data ? base::Error() : data.error();
}

base::Result<std::shared_ptr<EncodedObject>> Packfile::Get(const Hash& id) {
  ASSIGN_OR_RETURN(int64_t offset, index_->FindOffset(id));
  return ObjectAtOffset(offset, id, 0);
}

base::Result<std::shared_ptr<EncodedObject>> Packfile::GetByOffset(int64_t offset) {
  ASSIGN_OR_RETURN(Hash id, index_->FindHash(offset));
  return ObjectAtOffset(offset, id, 0);
}

// Tries the cheapest source first: the cache by id, then the delta bases by offset, and only then
// the pack itself.
base::Result<std::shared_ptr<EncodedObject>> Packfile::ObjectAtOffset(int64_t offset, const Hash& id, int depth) {
  if (depth > kMaxDeltaDepth) return std::unexpected(ErrDeltaChainTooLong);
  if (auto cached = CacheGet(id)) return cached;
  if (auto base = BaseGet(offset)) {
    // Kept as a link of a chain, where its id was not needed.
    base->SetKnownHash(id);
    return std::shared_ptr<EncodedObject>(std::move(base));
  }
  ASSIGN_OR_RETURN(ObjectHeader h, HeaderAt(offset));
  return NextObject(h, id, depth);
}

base::Result<std::shared_ptr<EncodedObject>> Packfile::NextObject(const ObjectHeader& h, const Hash& id, int depth) {
  // Without a path no FSObject can be made, so everything is read into memory. FSObject::Reader
  // depends on this: it opens its Packfile without a path and so gets content, not another
  // FSObject that would open the pack again.
  if (!path_ || (h.Length <= kSmallObjectThreshold && !IsDelta(h.Type))) return MemoryObjectFrom(h, id, depth);
  int64_t size = h.Length;
  if (IsDelta(h.Type)) {
    // The content size of a delta is its target size, at the start of its data.
    auto delta = GetByteBuffer();
    RETURN_IF_ERROR(ReadData(*delta));
    ASSIGN_OR_RETURN(DeltaSizes sizes, DecodeDeltaSizes(*delta));
    // The delta is already inflated here, so a small result is built at once from the same buffer.
    if (sizes.target <= static_cast<uint64_t>(kSmallObjectThreshold)) return ApplyTo(h, id, *delta, depth);
    size = static_cast<int64_t>(sizes.target);
  }
  ASSIGN_OR_RETURN(ObjectType t, ResolveType(h, depth));
  // Only the type and size are settled now; the content is left to FSObject, which finds the entry
  // again by its offset.
  return std::shared_ptr<EncodedObject>(
      std::make_shared<FSObject>(id, t, h.Offset, size, index_, *path_, cache_, bases_));
}

base::Result<std::shared_ptr<EncodedObject>> Packfile::MemoryObjectFrom(const ObjectHeader& h, const Hash& id,
                                                                        int depth) {
  if (IsDelta(h.Type)) {
    auto delta = GetByteBuffer();
    RETURN_IF_ERROR(ReadData(*delta));
    return ApplyTo(h, id, *delta, depth);
  }
  if (!IsRegular(h.Type)) return std::unexpected(InvalidType(h.Type));
  std::vector<std::byte> content;
  RETURN_IF_ERROR(ReadData(content));
  auto obj = std::make_shared<MemoryObject>();
  obj->SetType(h.Type);
  obj->SetContent(std::move(content));
  obj->SetKnownHash(id);
  // Remembered so that later deltas on this entry, and iteration by type, need not read its header
  // again.
  offset_to_type_[h.Offset] = h.Type;
  CachePut(obj);
  return std::shared_ptr<EncodedObject>(std::move(obj));
}

// Gives the content without caching the object itself. For a delta, the root and the links below
// it are still kept in bases_, because Resolve stores them regardless of the flag passed to
// ApplyTo.
base::Error Packfile::ContentAt(int64_t offset, const Hash& id, std::vector<std::byte>& out) {
  ASSIGN_OR_RETURN(ObjectHeader h, HeaderAt(offset));
  if (IsRegular(h.Type)) return ReadData(out);
  if (!IsDelta(h.Type)) return InvalidType(h.Type);
  auto delta = GetByteBuffer();
  RETURN_IF_ERROR(ReadData(*delta));
  ASSIGN_OR_RETURN(auto obj, ApplyTo(h, id, *delta, 0, false));
  // The cast holds because ApplyTo returns what Resolve made, and that is a MemoryObject.
  const auto content = static_cast<const MemoryObject&>(*obj).Content();
  out.assign(content.begin(), content.end());
  return {};
}

base::Result<std::shared_ptr<EncodedObject>> Packfile::ApplyTo(const ObjectHeader& h, const Hash& id,
                                                               std::span<const std::byte> delta, int depth,
                                                               bool cache) {
  // Resolve moves the scanner to other entries, so the caller must have inflated this entry's
  // delta beforehand.
  ASSIGN_OR_RETURN(auto obj, Resolve(h, delta, depth));
  obj->SetKnownHash(id);
  offset_to_type_[h.Offset] = obj->Type();
  if (cache) BasePut(h.Offset, obj);
  return std::shared_ptr<EncodedObject>(std::move(obj));
}

// Works in two passes over the chain. For a delta at 300 based on a delta at 200, itself based on
// a whole object at 100, the way down puts 200 into chain_ and the object at 100 into bases_. The
// way up patches 200 from 100 and keeps it, then the last Patch applies the caller's delta to that
// result. Neither pass recurses, so a long chain does not use up the stack.
base::Result<std::shared_ptr<MemoryObject>> Packfile::Resolve(const ObjectHeader& h, std::span<const std::byte> delta,
                                                              int depth) {
  // Down the chain to a base at hand: kept, cached whole by id (a reference
  // delta's base), or the whole object at the chain's root.
  chain_.clear();
  std::shared_ptr<EncodedObject> base;
  for (const ObjectHeader* link = &h;;) {
    // Counts the links found so far on top of the caller's depth, so a cycle fails here instead of
    // growing chain_ without end.
    if (depth + static_cast<int>(chain_.size()) >= kMaxDeltaDepth) return std::unexpected(ErrDeltaChainTooLong);
    int64_t base_offset = link->OffsetReference;
    if (link->Type == ObjectType::REFDelta) {
      if ((base = CacheGet(link->Reference))) break;
      // A reference delta names its base by id; when the cache lacks it, the base has to be listed
      // in this pack's index.
      ASSIGN_OR_RETURN(base_offset, index_->FindOffset(link->Reference));
    }
    if ((base = BaseGet(base_offset))) break;
    ASSIGN_OR_RETURN(ObjectHeader next, HeaderAt(base_offset));
    if (IsRegular(next.Type)) {
      auto root = std::make_shared<MemoryObject>();
      std::vector<std::byte> content;
      RETURN_IF_ERROR(ReadData(content));
      root->SetType(next.Type);
      root->SetContent(std::move(content));
      BasePut(base_offset, root);
      base = std::move(root);
      break;
    }
    if (!IsDelta(next.Type)) return std::unexpected(InvalidType(next.Type));
    scanner_.ClearPending();
    chain_.push_back(next);
    // Taken anew after each push_back, which may move the elements and leave an older pointer
    // dangling.
    link = &chain_.back();
  }
  // Then up again, each delta read as it is applied.
  auto data = GetByteBuffer();
  for (size_t k = chain_.size(); k-- > 0;) {
    const int64_t offset = chain_[k].Offset;
    // The way down read headers only, so the scanner must return to each link for its data. This
    // way one intermediate delta is held at a time, not the whole chain's.
    if (auto again = HeaderAt(offset); !again) return std::unexpected(again.error());
    RETURN_IF_ERROR(ReadData(*data));
    ASSIGN_OR_RETURN(auto patched, Patch(*base, *data, offset, true));
    base = std::move(patched);
  }
  // Not kept here: whether the final object enters bases_ is for ApplyTo to decide.
  return Patch(*base, delta, h.Offset, false);
}

// A delta carries no type of its own, so the result takes the base's. The base is only read, as it
// may be shared through bases_, and the patched bytes go into a new vector.
base::Result<std::shared_ptr<MemoryObject>> Packfile::Patch(const EncodedObject& base, std::span<const std::byte> delta,
                                                            int64_t offset, bool keep) {
  std::vector<std::byte> buf;
  ASSIGN_OR_RETURN(auto source, ContentOf(base, buf));
  std::vector<std::byte> content;
  RETURN_IF_ERROR(PatchDeltaInto(content, source, delta));
  auto obj = std::make_shared<MemoryObject>();
  obj->SetType(base.Type());
  obj->SetContent(std::move(content));
  if (keep) BasePut(offset, obj);
  return obj;
}

void Packfile::BasePut(int64_t offset, std::shared_ptr<MemoryObject> obj) {
  // Made on first use when the caller supplied no cache. The value from NewPack is part of the
  // key, which keeps equal offsets of different packs apart in a shared cache.
  if (!bases_.cache) {
    bases_.cache = std::make_shared<DeltaBaseCache>();
    bases_.pack = bases_.cache->NewPack();
  }
  bases_.cache->Put(bases_.pack, offset, std::move(obj));
}

// Must directly follow HeaderAt, since a delta's data is inflated here to find the target size;
// the header's own length is that of the delta.
base::Result<int64_t> Packfile::ObjectSize(const ObjectHeader& h) {
  if (IsRegular(h.Type)) return h.Length;
  if (!IsDelta(h.Type)) return std::unexpected(InvalidType(h.Type));
  auto delta = GetByteBuffer();
  RETURN_IF_ERROR(ReadData(*delta));
  ASSIGN_OR_RETURN(DeltaSizes sizes, DecodeDeltaSizes(*delta));
  return static_cast<int64_t>(sizes.target);
}

// Follows headers down to a whole object and records the type for each delta on the way back. With
// deltas at 300 and 200 over a blob at 100, both 300 and 200 are recorded as blobs, so a later
// delta based on 300 is answered from the map without reading another header.
base::Result<ObjectType> Packfile::ResolveType(const ObjectHeader& h, int depth) {
  if (IsRegular(h.Type)) return h.Type;
  if (!IsDelta(h.Type)) return std::unexpected(InvalidType(h.Type));
  if (depth > kMaxDeltaDepth) return std::unexpected(ErrDeltaChainTooLong);
  int64_t base_offset = h.OffsetReference;
  if (h.Type == ObjectType::REFDelta) {
    ASSIGN_OR_RETURN(base_offset, index_->FindOffset(h.Reference));
  }
  if (auto it = offset_to_type_.find(base_offset); it != offset_to_type_.end()) {
    offset_to_type_[h.Offset] = it->second;
    return it->second;
  }
  ASSIGN_OR_RETURN(ObjectHeader base, HeaderAt(base_offset));
  // Only the type matters, so the base's data is dropped unread before the scanner moves on.
  scanner_.ClearPending();
  ASSIGN_OR_RETURN(ObjectType t, ResolveType(base, depth + 1));
  offset_to_type_[h.Offset] = t;
  return t;
}

// Inflates just the start of a delta, from the pack offset where its compressed data begins, and
// leaves the scanner alone. If the sizes are 5000 and 300, each takes two bytes, as a varint byte
// holds seven bits; the other 16 bytes of head are then commands and are ignored.
base::Result<int64_t> Packfile::DeltaResultSize(int64_t data) {
  // Two varints of at most ten bytes each lead a delta.
  constexpr size_t kSizesBytes = 20;
  std::array<std::byte, kSizesBytes> head{};
  size_t got = 0;
  auto inflate = [&](base::BufferedSource& src) -> base::Error {
    base::Inflater z;
    z.Reset(&src);
    while (got < head.size()) {
      auto n = z.Read(std::span(head).subspan(got));
      // A delta shorter than head simply ends early; got then limits what is decoded.
      if (!n) return base::Is(n.error(), base::ErrEOF) ? base::Error() : n.error();
      got += *n;
    }
    return {};
  };
  if (mapped_) {
    const auto bytes = map_.Bytes();
    if (data < 0 || data > static_cast<int64_t>(bytes.size())) return std::unexpected(base::ErrUnexpectedEOF);
    base::BytesReader src(bytes.subspan(static_cast<size_t>(data)));
    RETURN_IF_ERROR(inflate(src));
  } else {
    FileTailReader tail(file_, data);
    base::BufferedReader src(&tail, 512);
    RETURN_IF_ERROR(inflate(src));
  }
  ASSIGN_OR_RETURN(DeltaSizes sizes, DecodeDeltaSizes(std::span(head).first(got)));
  return static_cast<int64_t>(sizes.target);
}

base::Error Packfile::ReadStoredObjectInfo(int64_t offset, storer::StoredObjectInfo& out) {
  ASSIGN_OR_RETURN(ObjectHeader h, HeaderAt(offset));
  scanner_.ClearPending();
  // Once the pending data is dropped, the position is the start of the compressed data. It has to
  // be noted before ResolveType, which sends the scanner to other entries.
  const int64_t data = scanner_.Position();
  out.Delta = IsDelta(h.Type);
  out.Base = Hash();
  if (!out.Delta) {
    if (!IsRegular(h.Type)) return InvalidType(h.Type);
    out.Type = h.Type;
    out.Size = h.Length;
    return {};
  }
  out.Base = h.Reference;
  if (h.Type == ObjectType::OFSDelta) {
    // An offset delta knows its base by position only, so the index supplies the id.
    ASSIGN_OR_RETURN(out.Base, index_->FindHash(h.OffsetReference));
  }
  ASSIGN_OR_RETURN(out.Size, DeltaResultSize(data));
  ASSIGN_OR_RETURN(out.Type, ResolveType(h, 0));
  return {};
}

base::Result<int64_t> Packfile::GetSizeByOffset(int64_t offset) {
  ASSIGN_OR_RETURN(ObjectHeader h, HeaderAt(offset));
  return ObjectSize(h);
}

base::Result<std::unique_ptr<ObjectIter>> Packfile::GetByType(ObjectType t) {
  if (!IsRegular(t) && t != ObjectType::Any) return std::unexpected(ErrInvalidType);
  ASSIGN_OR_RETURN(auto entries, index_->EntriesByOffset());
  // The iterator holds a plain pointer to this Packfile, which must outlive it.
  return std::make_unique<ObjectIter>(this, t, std::move(entries));
}

// Copies an entry as stored, header included, without inflating it. It ends where the next one
// begins or, for the last, at the pack's trailing hash: in a pack of 1000 bytes with a 20-byte
// hash, an entry at 900 with a two-byte header gets DataOffset 2 and 80 bytes.
base::Error Packfile::ReadStoredEntry(int64_t offset, storer::StoredEntry& out) {
  ASSIGN_OR_RETURN(Hash id, index_->FindHash(offset));
  ASSIGN_OR_RETURN(out.CRC32, index_->FindCRC32(id));
  ASSIGN_OR_RETURN(std::optional<int64_t> next, index_->NextOffset(offset));
  ASSIGN_OR_RETURN(ObjectHeader h, HeaderAt(offset));
  scanner_.ClearPending();
  const int64_t data = scanner_.Position();
  int64_t end = 0;
  if (next) {
    end = *next;
  } else {
    ASSIGN_OR_RETURN(int64_t size, mapped_ ? base::Result<int64_t>(static_cast<int64_t>(map_.Bytes().size()))
                                           : file_.Size());
    end = size - static_cast<int64_t>(Hash::kSize);
  }
  // Entries of a damaged index may overlap or run past the data.
  if (end <= data) return AddDetails(ErrInvalidObject, fmt::format("entry at {} ends at {}", offset, end));
  out.Type = h.Type;
  out.Size = h.Length;
  out.Base = h.Reference;
  if (h.Type == ObjectType::OFSDelta) {
    ASSIGN_OR_RETURN(out.Base, index_->FindHash(h.OffsetReference));
  }
  out.DataOffset = static_cast<size_t>(data - offset);
  // The check above guarantees that end lies beyond offset; a negative difference would turn into
  // a huge size.
  out.Bytes.resize(static_cast<size_t>(end - offset));
  if (mapped_) {
    const auto bytes = map_.Bytes();
    if (end > static_cast<int64_t>(bytes.size())) return base::ErrUnexpectedEOF;
    std::memcpy(out.Bytes.data(), bytes.data() + offset, out.Bytes.size());
    return {};
  }
  // One read may return less than asked for, so it repeats until the entry is complete; reaching
  // the end of the file earlier means that the pack is cut short.
  for (size_t got = 0; got < out.Bytes.size();) {
    auto n = file_.ReadAt(std::span(out.Bytes).subspan(got), offset + static_cast<int64_t>(got));
    if (!n) return base::Is(n.error(), base::ErrEOF) ? base::ErrUnexpectedEOF : n.error();
    got += *n;
  }
  return {};
}

base::Result<Hash> Packfile::ID() {
  if (mapped_) {
    const auto bytes = map_.Bytes();
    if (bytes.size() < Hash::kSize) return std::unexpected(base::ErrUnexpectedEOF);
    return Hash::FromBytes(bytes.last<Hash::kSize>());
  }
  // The scanner's source reads the same file, so the position is noted here and put back after the
  // hash is read.
  ASSIGN_OR_RETURN(int64_t previous, file_.Seek(0, SEEK_CUR));
  ASSIGN_OR_RETURN(int64_t end, file_.Seek(0, SEEK_END));
  if (end < static_cast<int64_t>(Hash::kSize)) return std::unexpected(base::ErrUnexpectedEOF);
  Hash id;
  auto n = file_.ReadAt(id.MutableBytes(), end - static_cast<int64_t>(Hash::kSize));
  // Comes before the check of n, so that a failed read restores the position too.
  if (auto back = file_.Seek(previous, SEEK_SET); !back) return std::unexpected(back.error());
  if (!n) return std::unexpected(n.error());
  if (*n != Hash::kSize) return std::unexpected(base::ErrUnexpectedEOF);
  return id;
}

// Finds the next entry of the wanted type at the least cost: first the known types, then the
// cached object, then the header, and for a delta the headers down its chain. Data of entries of
// another type is not inflated. It shares the pack's scanner, so other calls on the pack may come
// between two steps, as each step seeks for itself.
base::Result<std::shared_ptr<EncodedObject>> ObjectIter::Next() {
  for (;;) {
    ASSIGN_OR_RETURN(idxfile::Entry e, iter_->Next());
    const auto offset = static_cast<int64_t>(e.Offset);
    if (typ_ == ObjectType::Any) return p_->ObjectAtOffset(offset, e.Hash, 0);
    if (auto it = p_->offset_to_type_.find(offset); it != p_->offset_to_type_.end()) {
      if (it->second == typ_) return p_->ObjectAtOffset(offset, e.Hash, 0);
      continue;
    }
    if (auto cached = p_->CacheGet(e.Hash)) {
      if (cached->Type() == typ_) return cached;
      p_->offset_to_type_[offset] = cached->Type();
      continue;
    }
    ASSIGN_OR_RETURN(ObjectHeader h, p_->HeaderAt(offset));
    if (IsDelta(h.Type)) {
      p_->scanner_.ClearPending();
      ASSIGN_OR_RETURN(ObjectType t, p_->ResolveType(h, 0));
      // ResolveType may have moved the scanner, so the entry is looked up from its offset again
      // instead of going on from h.
      if (t == typ_) return p_->ObjectAtOffset(offset, e.Hash, 0);
      continue;
    }
    p_->offset_to_type_[offset] = h.Type;
    if (h.Type == typ_) return p_->NextObject(h, e.Hash, 0);
    p_->scanner_.ClearPending();
  }
}

base::Result<std::unique_ptr<base::ReadCloser>> FSObject::Reader() const {
  // The cache may hold this very object, and asking it for a reader would call this method again
  // without end.
  if (auto cached = cache_ ? cache_->Get(hash_) : nullptr; cached && cached.get() != this) {
    ASSIGN_OR_RETURN(auto r, cached->Reader());
    return std::unique_ptr<base::ReadCloser>(std::make_unique<OwningReader>(cached, std::move(r)));
  }
  ASSIGN_OR_RETURN(base::File file, base::File::Open(path_));
  Packfile p(index_, std::nullopt, std::move(file), cache_, bases_);
  auto obj = p.ObjectAtOffset(offset_, hash_, 0);
  // Closed before obj is checked, so the file is released on failure as well. The object no longer
  // needs it, its content being in memory.
  base::Error close = p.Close();
  if (!obj) return std::unexpected(obj.error());
  RETURN_IF_ERROR(close);
  ASSIGN_OR_RETURN(auto r, (*obj)->Reader());
  return std::unique_ptr<base::ReadCloser>(std::make_unique<OwningReader>(*obj, std::move(r)));
}

base::Error FSObject::ReadContent(std::vector<std::byte>& out) const {
  if (auto cached = cache_ ? cache_->Get(hash_) : nullptr; cached && cached.get() != this) {
    std::vector<std::byte> buf;
    ASSIGN_OR_RETURN(auto content, ContentOf(*cached, buf));
    out.assign(content.begin(), content.end());
    return {};
  }
  ASSIGN_OR_RETURN(base::File file, base::File::Open(path_));
  Packfile p(index_, std::nullopt, std::move(file), cache_, bases_);
  // Goes through ContentAt so that reading a large object does not leave it in a cache.
  base::Error err = p.ContentAt(offset_, hash_, out);
  return base::First(std::move(err), p.Close());
}

// For an FSObject the returned span points into buf, so it holds only while buf lives and is
// unchanged.
base::Result<std::span<const std::byte>> UncachedContentOf(const EncodedObject& obj, std::vector<std::byte>& buf) {
  if (const auto* fs = dynamic_cast<const FSObject*>(&obj)) {
    RETURN_IF_ERROR(fs->ReadContent(buf));
    return std::span<const std::byte>(buf);
  }
  return ContentOf(obj, buf);
}

}  // namespace gitengine::plumbing::format::packfile
