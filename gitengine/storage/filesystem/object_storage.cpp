/*
 * Reads and writes a repository's objects, loose or packed, on top of a DotGit folder. A lookup
 * goes on from one place to the next only on ErrObjectNotFound, and reads of whole objects end
 * with the alternates. A packed read runs RequireIndex, FindObjectInPackfile, Packfile and then
 * Release; whether the pack stays open afterwards depends on options_ and on HoldReads. index_ is
 * the state most methods share: once it is set, object reads try packs first, and Reindex drops
 * it. Finished pack writers and committed quarantines add their packs to a loaded index_, so no
 * new listing is needed.
 */
#include "gitengine/storage/filesystem/object_storage.h"

#include <filesystem>
#include <unordered_set>

#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/format/idxfile/decoder.h"
#include "gitengine/plumbing/format/idxfile/idxfile.h"
#include "gitengine/plumbing/format/objfile/objfile.h"
#include "gitengine/plumbing/format/packfile/packfile.h"
#include "gitengine/plumbing/memory_object.h"
#include "gitengine/storage/filesystem/dotgit/dotgit.h"
#include "gitengine/storage/filesystem/dotgit/writers.h"

namespace gitengine::storage::filesystem {

namespace idxfile = plumbing::format::idxfile;
namespace objfile = plumbing::format::objfile;
namespace packfile = plumbing::format::packfile;
using plumbing::Hash;
using plumbing::ObjectType;
using ObjectPtr = std::shared_ptr<plumbing::EncodedObject>;

namespace {

// A delta as a pack stores it, and what it produces. The inflated delta
// instructions are read from the pack only when asked for: a pack written
// from this one copies them as stored, and holding every delta of a large
// pack would cost more memory than anything else of that write.
class StoredDelta : public plumbing::DeltaObject {
 public:
  using DataReader = std::function<base::Result<std::vector<std::byte>>()>;
  // `read` may be called long after the pack it came from was closed, so it must hold all it needs
  // by itself.
  StoredDelta(ObjectType t, int64_t size, const plumbing::Hash& actual, const plumbing::Hash& base, DataReader read)
      : type_(t), size_(size), actual_(actual), base_(base), read_(std::move(read)) {}

  // The id of the object that the delta produces. Hash below is that of the MemoryObject holding
  // the delta instructions, which is something else.
  plumbing::Hash ActualHash() const override { return actual_; }
  int64_t ActualSize() const override { return size_; }
  plumbing::Hash BaseHash() const override { return base_; }

  // May read the pack. The signature has no room for an error, so a failed read gives ZeroHash.
  plumbing::Hash Hash() const override {
    auto data = Data();
    return data ? (*data)->Hash() : plumbing::ZeroHash;
  }
  base::Result<std::unique_ptr<base::ReadCloser>> Reader() const override {
    ASSIGN_OR_RETURN(auto data, Data());
    return data->Reader();
  }
  // Not writable: no writer and no error.
  base::Result<std::unique_ptr<base::WriteCloser>> Writer() override { return nullptr; }
  void SetSize(int64_t) override {}
  void SetType(ObjectType) override {}
  int64_t Size() const override { return size_; }
  ObjectType Type() const override { return type_; }

 private:
  // Read once, then kept with the object.
  base::Result<std::shared_ptr<plumbing::MemoryObject>> Data() const {
    // A failed read leaves data_ null, so the next call tries again.
    if (!data_) {
      ASSIGN_OR_RETURN(std::vector<std::byte> bytes, read_());
      auto obj = std::make_shared<plumbing::MemoryObject>();
      obj->SetType(type_);
      obj->SetContent(std::move(bytes));
      data_ = std::move(obj);
    }
    return data_;
  }

  ObjectType type_;
  int64_t size_;
  plumbing::Hash actual_, base_;
  DataReader read_;
  mutable std::shared_ptr<plumbing::MemoryObject> data_;
};

// Gives one spelling to paths that lead to the same folder, links and ".." resolved, so that they
// compare equal as keys. A path that cannot be resolved stands for itself.
std::string Canonical(const std::filesystem::path& p) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(p, ec);
  return (ec ? p : canonical).string();
}

bool TypeMatches(ObjectType want, const plumbing::EncodedObject& obj) { return want == ObjectType::Any || obj.Type() == want; }

// The loose objects of a folder, read one by one.
class LooseIter : public plumbing::storer::EncodedObjectIter {
 public:
  using Reader = std::function<base::Result<ObjectPtr>(const Hash&)>;
  LooseIter(Reader read, ObjectType t, std::vector<Hash> hashes)
      : read_(std::move(read)), t_(t), hashes_(std::move(hashes)) {}

  base::Result<ObjectPtr> Next() override {
    while (pos_ < hashes_.size()) {
      // The position moves on before the read, so after a failed object the next call continues
      // with the one behind it.
      ASSIGN_OR_RETURN(ObjectPtr obj, read_(hashes_[pos_++]));
      if (TypeMatches(t_, *obj)) return obj;
    }
    return std::unexpected(base::ErrEOF);
  }
  void Close() override { pos_ = hashes_.size(); }

 private:
  Reader read_;
  ObjectType t_;
  std::vector<Hash> hashes_;
  size_t pos_ = 0;
};

// One pack's objects of a type, less those to skip (already seen loose).
class PackIter : public plumbing::storer::EncodedObjectIter {
 public:
  PackIter(std::unique_ptr<packfile::Packfile> pack, std::unique_ptr<packfile::ObjectIter> iter,
           std::shared_ptr<const std::unordered_set<Hash>> skip)
      : pack_(std::move(pack)), iter_(std::move(iter)), skip_(std::move(skip)) {}
  ~PackIter() override { Close(); }

  // Ends with the pack iterator's own ErrEOF, passed on like any other error. Only loose ids are
  // in skip_; an object held by two packs is not filtered here.
  base::Result<ObjectPtr> Next() override {
    if (!iter_) return std::unexpected(base::ErrEOF);
    for (;;) {
      ASSIGN_OR_RETURN(ObjectPtr obj, iter_->Next());
      if (!skip_->contains(obj->Hash())) return obj;
    }
  }
  // A null iter_ marks the iterator as closed, which lets the destructor call this again. The
  // iterator goes before the pack it reads from.
  void Close() override {
    if (!iter_) return;
    (void)iter_->Close();
    iter_.reset();
    (void)pack_->Close();
  }

 private:
  std::unique_ptr<packfile::Packfile> pack_;
  std::unique_ptr<packfile::ObjectIter> iter_;  // reads pack_
  std::shared_ptr<const std::unordered_set<Hash>> skip_;
};

// The packs of a folder in turn, each opened only when reached.
class LazyPacksIter : public plumbing::storer::EncodedObjectIter {
 public:
  // `open` gives a pack's iterator, or ErrEOF for a pack to pass over.
  using Opener = std::function<base::Result<std::unique_ptr<EncodedObjectIter>>(const Hash&)>;
  LazyPacksIter(std::vector<Hash> packs, Opener open) : packs_(std::move(packs)), open_(std::move(open)) {}

  // Moves to the next pack when the current one reports ErrEOF; other errors go to the caller.
  // With packs A, B and C and ErrEOF from opening B, the objects of C follow those of A.
  base::Result<ObjectPtr> Next() override {
    for (;;) {
      if (!current_) {
        if (pos_ >= packs_.size()) return std::unexpected(base::ErrEOF);
        auto it = open_(packs_[pos_++]);
        if (!it) {
          if (base::Is(it.error(), base::ErrEOF)) continue;
          return std::unexpected(it.error());
        }
        current_ = std::move(*it);
      }
      auto obj = current_->Next();
      if (obj || !base::Is(obj.error(), base::ErrEOF)) return obj;
      // Closed before the next pack is opened, so one iteration has at most one pack open.
      current_->Close();
      current_.reset();
    }
  }
  void Close() override {
    if (current_) current_->Close();
    current_.reset();
    pos_ = packs_.size();
  }

 private:
  std::vector<Hash> packs_;
  size_t pos_ = 0;
  Opener open_;
  std::unique_ptr<EncodedObjectIter> current_;
};

}  // namespace

// The object cache comes from the caller and is shared with the alternates; the cache of delta
// bases is this storage's own.
ObjectStorage::ObjectStorage(std::shared_ptr<dotgit::DotGit> dir, std::shared_ptr<plumbing::cache::Object> cache,
                             Options options)
    : options_(options),
      object_cache_(std::move(cache)),
      dir_(std::move(dir)),
      bases_(std::make_shared<packfile::DeltaBaseCache>()) {}

ObjectStorage::~ObjectStorage() = default;

// Reads the index of every pack once. Everything that dereferences index_ relies on this call
// having come first, and EncodedObjectAt and DeltaObject also take a non-null index_ as the sign
// to try packs first.
base::Error ObjectStorage::RequireIndex() {
  if (index_) return {};
  index_ = std::make_unique<std::map<Hash, std::shared_ptr<idxfile::MemoryIndex>>>();
  ASSIGN_OR_RETURN(auto packs, dir_->ObjectPacks());
  for (const Hash& pack : packs) RETURN_IF_ERROR(LoadIdxFile(pack));
  return {};
}

// Enters the index only after it was decoded and its file closed without error, so a damaged one
// is never searched. An entry already there for the pack is replaced.
base::Error ObjectStorage::LoadIdxFile(const Hash& pack) {
  ASSIGN_OR_RETURN(base::File f, dir_->ObjectPackIdx(pack));
  base::BufferedReader buffered(&f, 4096);
  auto idx = idxfile::NewMemoryIndex();
  base::Error err = idxfile::Decoder(&buffered).Decode(*idx);
  err = base::CheckClose(f, std::move(err));
  if (err) return err;
  (*index_)[pack] = std::move(idx);
  return {};
}

// Needs index_ loaded. Asks the packs in the order of their ids and takes the first that has the
// object; its number is its place in that order, so a hit in the third pack gives 2. Callers read
// a negative offset as a miss.
ObjectStorage::Location ObjectStorage::FindObjectInPackfile(const Hash& h) {
  int n = 0;
  for (const auto& [pack, idx] : *index_) {
    if (auto offset = idx->FindOffset(h)) return Location{pack, *offset, n};
    ++n;
  }
  return Location{};
}

// Gives an open pack from the held ones, then from the table of open ones, and opens the file only
// if neither has it. Each result must go through Release, which knows whether the pack is to stay
// open.
base::Result<ObjectStorage::PackPtr> ObjectStorage::Packfile(const Hash& pack) {
  if (holds_ > 0) {
    if (auto it = held_.find(pack); it != held_.end()) return it->second;
  }
  // With neither option set the table stays null, which tells Release to close each pack after its
  // use. Close drops the table, so this also runs again after a Close.
  if (!packfiles_) {
    if (options_.KeepDescriptors) {
      packfiles_ = std::make_unique<std::map<Hash, PackPtr>>();
    } else if (options_.MaxOpenDescriptors > 0) {
      packfiles_ = std::make_unique<std::map<Hash, PackPtr>>();
      pack_list_.assign(static_cast<size_t>(options_.MaxOpenDescriptors), plumbing::ZeroHash);
      pack_list_idx_ = 0;
    }
  }
  if (packfiles_) {
    if (auto it = packfiles_->find(pack); it != packfiles_->end()) return it->second;
  }
  auto idx = index_->find(pack);
  if (idx == index_->end()) return std::unexpected(dotgit::ErrPackfileNotFound);
  // Resolved once: resolving the path anew for every object read from the
  // pack cost more than most reads.
  auto [path, added] = pack_paths_.try_emplace(pack);
  if (added) path->second = dir_->ObjectPackPath(pack);
  ASSIGN_OR_RETURN(base::File f, dir_->ObjectPackAt(pack, path->second));
  if (holds_ > 0) {
    // During a hold the pack is read through a mapping, which stays valid once the descriptor is
    // closed. So a hold may cover many packs without using up descriptors. The file is closed
    // before the mapping is checked, so that a failed mapping leaves no open file.
    auto map = base::MappedFile::Map(f);
    base::Error err = f.Close();
    if (!map) return std::unexpected(map.error());
    RETURN_IF_ERROR(err);
    auto p = std::make_shared<packfile::Packfile>(idx->second, path->second, std::move(*map), object_cache_,
                                                  BasesOf(pack));
    held_.emplace(pack, p);
    return p;
  }
  auto p = std::make_shared<packfile::Packfile>(idx->second, path->second, std::move(f), object_cache_, BasesOf(pack));
  RETURN_IF_ERROR(StorePackfileInCache(pack, p));
  return p;
}

// Every opening of a pack gets the same key, so bases resolved through one Packfile serve the next
// one for that pack. The key lasts until Reindex.
packfile::DeltaBases ObjectStorage::BasesOf(const Hash& pack) {
  auto [key, added] = base_keys_.try_emplace(pack);
  if (added) key->second = bases_->NewPack();
  return {bases_, key->second};
}

// Without KeepDescriptors the open packs form a ring that evicts the one opened longest ago; a
// lookup does not renew a pack. With room for two, A and B fill slots 0 and 1, C wraps round to
// slot 0 and closes A, and D then closes B.
base::Error ObjectStorage::StorePackfileInCache(const Hash& pack, const PackPtr& p) {
  if (options_.KeepDescriptors) {
    (*packfiles_)[pack] = p;
    return {};
  }
  if (options_.MaxOpenDescriptors <= 0) return {};
  if (pack_list_idx_ >= pack_list_.size()) pack_list_idx_ = 0;
  // A zero id marks a slot not used yet, so nothing is closed until the ring is full.
  if (Hash& slot = pack_list_[pack_list_idx_]; !slot.IsZero()) {
    auto it = packfiles_->find(slot);
    if (it != packfiles_->end()) {
      PackPtr evicted = std::move(it->second);
      packfiles_->erase(it);
      RETURN_IF_ERROR(evicted->Close());
    }
  }
  pack_list_[pack_list_idx_++] = pack;
  (*packfiles_)[pack] = p;
  return {};
}

// The counterpart of Packfile: closes a pack that nobody keeps. One in the table is closed by
// eviction or Close, and a held one goes with the last hold.
base::Error ObjectStorage::Release(const PackPtr& p) {
  if (packfiles_ || holds_ > 0) return {};
  return p->Close();
}

// Reads a loose object whole. A missing file becomes ErrObjectNotFound, on which callers go on to
// the packs; other failures keep their own error and stop the search.
base::Result<ObjectPtr> ObjectStorage::GetFromUnpacked(const Hash& h) {
  auto f = dir_->Object(h);
  if (!f) {
    if (utils::fs::IsNotExist(f.error())) return std::unexpected(plumbing::ErrObjectNotFound);
    return std::unexpected(f.error());
  }
  // Asked only after the file was opened, so a cached object is given out as loose only while its
  // file exists.
  if (ObjectPtr cached = object_cache_->Get(h)) return cached;
  ASSIGN_OR_RETURN(auto reader, objfile::Reader::New(&*f));
  ASSIGN_OR_RETURN(objfile::ObjectHeader header, reader->Header());
  std::vector<std::byte> content;
  // The header's size is not trusted for the allocation: a damaged file
  // could claim anything.
  content.reserve(static_cast<size_t>(std::min<int64_t>(header.Size, 1 << 26)));
  std::byte buf[64 * 1024];
  for (;;) {
    auto n = reader->Read(buf);
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      return std::unexpected(n.error());
    }
    content.insert(content.end(), buf, buf + *n);
    // Checked after every block, so content longer than announced is given up at most one 64 KiB
    // buffer past the stated size.
    if (static_cast<int64_t>(content.size()) > header.Size) return std::unexpected(objfile::ErrOverflow);
  }
  if (static_cast<int64_t>(content.size()) != header.Size) return std::unexpected(objfile::ErrShortContent);
  auto obj = std::make_shared<plumbing::MemoryObject>();
  obj->SetType(header.Type);
  obj->SetContent(std::move(content));
  object_cache_->Put(obj);
  return obj;
}

// With `as_delta` a stored delta is returned unresolved, otherwise the whole object. The pack is
// released on both outcomes, and an error of the read counts before one of the release.
base::Result<ObjectPtr> ObjectStorage::GetFromPackfile(const Hash& h, bool as_delta) {
  RETURN_IF_ERROR(RequireIndex());
  Location loc = FindObjectInPackfile(h);
  if (loc.offset < 0) return std::unexpected(plumbing::ErrObjectNotFound);
  ASSIGN_OR_RETURN(PackPtr p, Packfile(loc.pack));
  auto obj = as_delta ? DecodeDeltaObjectAt(*p, loc.pack, loc.offset, h) : p->GetAt(loc.offset, h);
  base::Error err = Release(p);
  if (!obj) return obj;
  if (err) return std::unexpected(err);
  return obj;
}

// Reads only the entry's header now and leaves the instructions to the StoredDelta. `h` is the id
// of the object at `offset`, and the pack must have come from Packfile, which records the path
// used below.
base::Result<ObjectPtr> ObjectStorage::DecodeDeltaObjectAt(packfile::Packfile& p, const Hash& pack, int64_t offset,
                                                           const Hash& h) {
  ASSIGN_OR_RETURN(packfile::ObjectHeader header, p.Scanner().SeekObjectHeader(offset));
  Hash base;
  if (header.Type == ObjectType::REFDelta) {
    base = header.Reference;
  } else if (header.Type == ObjectType::OFSDelta) {
    // An offset delta names its base by position in the pack, so the index has to turn that
    // position into an id.
    ASSIGN_OR_RETURN(base, p.FindHash(header.OffsetReference));
  } else {
    // Not stored as a delta: the caller gets the whole object, so it must look at the type of what
    // it receives.
    return p.Get(h);
  }
  // Read again through a pack of its own, so that the delta may outlive
  // this storage's hold of the pack.
  auto read = [index = index_->at(pack), path = pack_paths_.at(pack), offset]() -> base::Result<std::vector<std::byte>> {
    ASSIGN_OR_RETURN(base::File f, base::File::Open(path));
    packfile::Packfile again(index, std::nullopt, std::move(f), nullptr);
    std::vector<std::byte> bytes;
    base::Error err;
    // The header has to be read first: it places the scanner at the entry whose data
    // NextObjectInto then inflates.
    if (auto h = again.Scanner().SeekObjectHeader(offset); !h) {
      err = h.error();
    } else if (auto d = again.Scanner().NextObjectInto(bytes); !d) {
      err = d.error();
    }
    err = base::First(std::move(err), again.Close());
    if (err) return std::unexpected(err);
    return bytes;
  };
  return std::make_shared<StoredDelta>(header.Type, header.Length, h, base, std::move(read));
}

// `seen` starts empty for each lookup and is shared by all the storages the search passes through.
base::Result<ObjectPtr> ObjectStorage::EncodedObject(ObjectType t, const Hash& h) {
  std::unordered_set<std::string> seen;
  return EncodedObjectAt(t, h, 0, seen);
}

base::Result<ObjectPtr> ObjectStorage::EncodedObjectAt(ObjectType t, const Hash& h, int depth,
                                                       std::unordered_set<std::string>& seen) {
  // Noted before the first read, because GetFromPackfile loads index_. Testing index_ again for
  // the second try would ask the packs twice and never the loose files.
  const bool packs_first = index_ != nullptr;
  auto obj = packs_first ? GetFromPackfile(h, false) : GetFromUnpacked(h);
  if (!obj && base::Is(obj.error(), plumbing::ErrObjectNotFound)) {
    obj = packs_first ? GetFromUnpacked(h) : GetFromPackfile(h, false);
  }
  if (!obj && base::Is(obj.error(), plumbing::ErrObjectNotFound)) {
    // If the alternates fail too, `obj` keeps the ErrObjectNotFound it had.
    if (auto alt = FromAlternates(t, h, depth, seen)) obj = std::move(alt);
  }
  if (!obj) return obj;
  // An object of another type counts as missing: asking for a tree by the id of a blob gives
  // ErrObjectNotFound.
  if (!TypeMatches(t, **obj)) return std::unexpected(plumbing::ErrObjectNotFound);
  return obj;
}

base::Result<ObjectPtr> ObjectStorage::FromAlternates(ObjectType t, const Hash& h, int depth,
                                                      std::unordered_set<std::string>& seen) {
  // The storage's own folder is entered before its alternates are asked, so one that points back
  // here is passed over.
  seen.insert(Canonical(dir_->ObjectsPath()));
  // A chain of alternates is followed only so deep, and a folder met twice
  // (a cycle, or two paths to one repository) is asked once.
  if (depth >= dotgit::kMaxAlternateDepth) return std::unexpected(plumbing::ErrObjectNotFound);
  if (!alternates_) {
    alternates_ = std::make_unique<std::vector<Alternate>>();
    // An unreadable or missing alternates file means no alternates.
    if (auto dirs = dir_->Alternates()) {
      for (auto& d : *dirs) {
        std::string key = Canonical(d->ObjectsPath());
        // The key is worked out before the DotGit is moved into its storage. Each alternate gets
        // its own indexes but shares this storage's object cache.
        alternates_->push_back(
            Alternate{std::move(key), std::make_unique<ObjectStorage>(std::shared_ptr<dotgit::DotGit>(std::move(d)),
                                                                      object_cache_)});
      }
    }
  }
  for (auto& alt : *alternates_) {
    // insert reports whether the folder is new to this lookup. If A lists B and C, and B lists C
    // too, C is asked once, through B.
    if (!seen.insert(alt.key).second) continue;
    if (auto obj = alt.storage->EncodedObjectAt(t, h, depth + 1, seen)) return obj;
  }
  return std::unexpected(plumbing::ErrObjectNotFound);
}

// Like EncodedObject, but a delta in a pack comes back as stored. Alternates are not asked.
base::Result<ObjectPtr> ObjectStorage::DeltaObject(ObjectType t, const Hash& h) {
  // As for whole objects: once the indexes are read, packs first.
  const bool packs_first = index_ != nullptr;
  auto obj = packs_first ? GetFromPackfile(h, true) : GetFromUnpacked(h);
  if (!obj && base::Is(obj.error(), plumbing::ErrObjectNotFound)) {
    obj = packs_first ? GetFromUnpacked(h) : GetFromPackfile(h, true);
  }
  if (!obj) return obj;
  if (!TypeMatches(t, **obj)) return std::unexpected(plumbing::ErrObjectNotFound);
  return obj;
}

// The common frame of the reads that want a pack entry as it is stored. `read` must not keep the
// Packfile, which may be closed as soon as it returns.
base::Error ObjectStorage::ReadInPack(const Hash& h,
                                      const std::function<base::Error(packfile::Packfile&, const Location&)>& read) {
  RETURN_IF_ERROR(RequireIndex());
  Location loc = FindObjectInPackfile(h);
  if (loc.offset < 0) return plumbing::ErrObjectNotFound;
  ASSIGN_OR_RETURN(PackPtr p, Packfile(loc.pack));
  base::Error err = read(*p, loc);
  return base::First(std::move(err), Release(p));
}

base::Error ObjectStorage::ReadStoredEntry(const Hash& h, plumbing::storer::StoredEntry& out) {
  return ReadInPack(h, [&](packfile::Packfile& p, const Location& loc) { return p.ReadStoredEntry(loc.offset, out); });
}

// Also reports the number of the pack. It follows from the order of the ids, so it may change for
// the same pack when another one joins index_.
base::Error ObjectStorage::ReadStoredObjectInfo(const Hash& h, plumbing::storer::StoredObjectInfo& out) {
  return ReadInPack(h, [&](packfile::Packfile& p, const Location& loc) {
    out.Pack = loc.number;
    return p.ReadStoredObjectInfo(loc.offset, out);
  });
}

// Reads no further than the header, so the cost does not grow with the object.
base::Result<int64_t> ObjectStorage::EncodedObjectSizeFromUnpacked(const Hash& h) {
  auto f = dir_->Object(h);
  if (!f) {
    if (utils::fs::IsNotExist(f.error())) return std::unexpected(plumbing::ErrObjectNotFound);
    return std::unexpected(f.error());
  }
  ASSIGN_OR_RETURN(auto reader, objfile::Reader::New(&*f));
  ASSIGN_OR_RETURN(objfile::ObjectHeader header, reader->Header());
  return header.Size;
}

base::Result<int64_t> ObjectStorage::EncodedObjectSizeFromPackfile(const Hash& h) {
  RETURN_IF_ERROR(RequireIndex());
  Location loc = FindObjectInPackfile(h);
  if (loc.offset < 0) return std::unexpected(plumbing::ErrObjectNotFound);
  // Saves opening the pack. It comes after the index lookup, so a cached object that is in no pack
  // is still reported as not found.
  if (ObjectPtr cached = object_cache_->Get(h)) return cached->Size();
  ASSIGN_OR_RETURN(PackPtr p, Packfile(loc.pack));
  auto size = p->GetSizeByOffset(loc.offset);
  base::Error err = Release(p);
  if (!size) return size;
  if (err) return std::unexpected(err);
  return size;
}

// Loose files come first even when the indexes are loaded, unlike in EncodedObject.
base::Result<int64_t> ObjectStorage::EncodedObjectSize(const Hash& h) {
  auto size = EncodedObjectSizeFromUnpacked(h);
  if (size || !base::Is(size.error(), plumbing::ErrObjectNotFound)) return size;
  return EncodedObjectSizeFromPackfile(h);
}

// Success means present. No content is read: a loose object only has to open, and a packed one
// only has to be in an index.
base::Error ObjectStorage::HasEncodedObject(const Hash& h) {
  auto f = dir_->Object(h);
  if (f) return {};
  if (!utils::fs::IsNotExist(f.error())) return f.error();
  RETURN_IF_ERROR(RequireIndex());
  return FindObjectInPackfile(h).offset >= 0 ? base::Error() : plumbing::ErrObjectNotFound;
}

ObjectPtr ObjectStorage::NewEncodedObject() { return std::make_shared<plumbing::MemoryObject>(); }

// Stores whole objects only, and always as loose ones. An early return on an error destroys the
// writer unclosed, which removes its temporary file.
base::Result<Hash> ObjectStorage::SetEncodedObject(ObjectPtr obj) {
  if (plumbing::IsDelta(obj->Type())) return std::unexpected(plumbing::ErrInvalidType);
  ASSIGN_OR_RETURN(auto writer, dir_->NewObject());
  ASSIGN_OR_RETURN(auto reader, obj->Reader());
  RETURN_IF_ERROR(writer->WriteHeader(obj->Type(), obj->Size()));
  auto copied = base::Copy(*writer, *reader);
  if (!copied) return std::unexpected(copied.error());
  // Closing the writer gives the object its final name and fails if the content was shorter than
  // announced, so its error matters as much as that of the copy.
  base::Error err = reader->Close();
  err = base::First(std::move(err), writer->Close());
  if (err) return std::unexpected(err);
  return obj->Hash();
}

// Gives loose objects first and then those of the packs. The closures use this storage and its
// index_ when an object or pack is reached, so both must last as long as the iterator.
base::Result<std::unique_ptr<plumbing::storer::EncodedObjectIter>> ObjectStorage::IterEncodedObjects(ObjectType t) {
  ASSIGN_OR_RETURN(std::vector<Hash> loose, dir_->Objects());
  std::vector<std::unique_ptr<plumbing::storer::EncodedObjectIter>> iters;
  // Built before `loose` is moved into the iterator below. It holds loose objects of every type,
  // and the packs' iterators share the one set.
  auto skip = std::make_shared<const std::unordered_set<Hash>>(loose.begin(), loose.end());
  if (!loose.empty()) {
    iters.push_back(std::make_unique<LooseIter>([this](const Hash& h) { return GetFromUnpacked(h); }, t,
                                                std::move(loose)));
  }
  RETURN_IF_ERROR(RequireIndex());
  ASSIGN_OR_RETURN(std::vector<Hash> packs, dir_->ObjectPacks());
  auto open = [this, t, skip](const Hash& pack) -> base::Result<std::unique_ptr<plumbing::storer::EncodedObjectIter>> {
    // A pack added by another process since the indexes were read is passed over.
    auto idx = index_->find(pack);
    // ErrEOF tells LazyPacksIter to go on with the next pack instead of ending the iteration.
    if (idx == index_->end()) return std::unexpected(base::ErrEOF);
    ASSIGN_OR_RETURN(base::File f, dir_->ObjectPack(pack));
    auto p = std::make_unique<packfile::Packfile>(idx->second, dir_->ObjectPackPath(pack), std::move(f),
                                                  object_cache_, BasesOf(pack));
    ASSIGN_OR_RETURN(auto objects, p->GetByType(t));
    return std::make_unique<PackIter>(std::move(p), std::move(objects), skip);
  };
  iters.push_back(std::make_unique<LazyPacksIter>(std::move(packs), std::move(open)));
  return plumbing::storer::NewMultiEncodedObjectIter(std::move(iters));
}

// `fn` ends the walk early by returning ErrStop, which counts as success; its other errors reach
// the caller.
base::Error ObjectStorage::ForEachObjectHash(const std::function<base::Error(const Hash&)>& fn) {
  base::Error err = dir_->ForEachObjectHash(fn);
  if (base::Is(err, plumbing::storer::ErrStop)) return {};
  return err;
}

base::Result<std::chrono::system_clock::time_point> ObjectStorage::LooseObjectTime(const Hash& h) {
  ASSIGN_OR_RETURN(auto info, dir_->ObjectStat(h));
  return info.ModTime;
}

base::Error ObjectStorage::DeleteLooseObject(const Hash& h) { return dir_->ObjectDelete(h); }

base::Result<std::vector<Hash>> ObjectStorage::ObjectPacks() { return dir_->ObjectPacks(); }

base::Error ObjectStorage::DeleteOldObjectPackAndIndex(const Hash& pack, std::chrono::system_clock::time_point t) {
  return dir_->DeleteOldObjectPackAndIndex(pack, t);
}

base::Result<std::unique_ptr<base::WriteCloser>> ObjectStorage::PackfileWriter() { return NewPackfileWriter(nullptr); }

base::Result<std::unique_ptr<base::WriteCloser>> ObjectStorage::PackfileWriterWithProgress(
    std::shared_ptr<plumbing::progress::Collector> collector) {
  return NewPackfileWriter(std::move(collector));
}

base::Result<std::unique_ptr<base::WriteCloser>> ObjectStorage::NewPackfileWriter(
    std::shared_ptr<plumbing::progress::Collector> collector) {
  // Loaded first, so that the new pack's index joins a complete set.
  RETURN_IF_ERROR(RequireIndex());
  ASSIGN_OR_RETURN(auto w, dir_->NewObjectPack(std::move(collector)));
  // Runs while the writer is being closed and takes over the index built there, so the .idx file
  // is not read back. The storage must outlive the writer.
  w->Notify = [this](const Hash& pack, idxfile::Writer& writer) {
    if (auto idx = writer.Index()) (*index_)[pack] = *idx;
  };
  return std::unique_ptr<base::WriteCloser>(std::move(w));
}

// The storage of a quarantine folder, with a cache of its own: nothing read
// from it may outlive a folder that is thrown away.
class Quarantine : public plumbing::storer::ObjectQuarantine {
 public:
  // dir_ is declared ahead of objects_ and so copies the pointer before objects_ moves it away.
  // With the members swapped, dir_ would be null.
  Quarantine(ObjectStorage* main, std::shared_ptr<dotgit::DotGit> dir)
      : main_(main), dir_(dir), objects_(std::move(dir), plumbing::cache::NewObjectLRU(kQuarantineCacheSize)) {}
  // Without a Commit the folder is thrown away. The storage is closed first, so that no pack in
  // the folder is still open when it is removed.
  ~Quarantine() override {
    if (done_) return;
    (void)objects_.Close();
    (void)main_->dir_->RemoveQuarantine(*dir_);
  }

  plumbing::storer::EncodedObjectStorer& Objects() override { return objects_; }

  base::Error Commit() override {
    if (done_) return base::Error::New("the quarantine was committed already");
    done_ = true;
    // Closed before the packs are moved out of the folder. A failure here does not stop the move,
    // but is returned at the end.
    base::Error err = objects_.Close();
    auto moved = main_->dir_->AdoptQuarantine(*dir_);
    if (!moved) {
      // Some packs may have moved: the next read lists them all again.
      main_->Reindex();
      return base::First(std::move(err), moved.error());
    }
    // If the main storage has read no indexes yet, nothing needs adding: RequireIndex will list
    // the moved packs with the others. One index that fails to load does not keep the rest from
    // being tried.
    if (main_->index_) {
      for (const Hash& pack : *moved) err = base::First(std::move(err), main_->LoadIdxFile(pack));
    }
    return err;
  }

 private:
  static constexpr plumbing::cache::FileSize kQuarantineCacheSize = 8 * plumbing::cache::MiByte;

  ObjectStorage* main_;
  std::shared_ptr<dotgit::DotGit> dir_;
  ObjectStorage objects_;
  bool done_ = false;
};

base::Result<std::unique_ptr<plumbing::storer::ObjectQuarantine>> ObjectStorage::NewQuarantine() {
  ASSIGN_OR_RETURN(std::unique_ptr<dotgit::DotGit> dir, dir_->NewQuarantine());
  return std::make_unique<Quarantine>(this, std::shared_ptr<dotgit::DotGit>(std::move(dir)));
}

// While a returned handle lives, packs are mapped once and kept. Copies of a handle count as one
// hold, separate calls add up: with two handles, dropping the first leaves holds_ at 1 and the
// packs in place. The storage must outlive the handles.
std::shared_ptr<void> ObjectStorage::HoldReads() {
  ++holds_;
  return std::shared_ptr<void>(this, [](void* self) {
    auto* storage = static_cast<ObjectStorage*>(self);
    if (--storage->holds_ == 0) storage->held_.clear();
  });
}

// Makes the next packed read list the folder again and the next search of alternates read their
// list anew. Until the indexes are loaded again, object reads try loose files first.
void ObjectStorage::Reindex() {
  index_.reset();
  // A pack read again starts under a new key: what was kept of it ages out.
  base_keys_.clear();
  alternates_.reset();
}

// Closes every open pack even when one fails, and returns the first error. The storage stays
// usable: the next Packfile call makes a new table, with an empty ring.
base::Error ObjectStorage::Close() {
  base::Error first;
  held_.clear();
  if (packfiles_) {
    for (auto& [hash, p] : *packfiles_) first = base::First(std::move(first), p->Close());
    packfiles_.reset();
  }
  (void)dir_->Close();
  return first;
}

}  // namespace gitengine::storage::filesystem
