#include "gitengine/plumbing/format/packfile/parser.h"

#include <algorithm>

#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/format/packfile/error.h"
#include "gitengine/plumbing/format/packfile/patch_delta.h"
#include "gitengine/plumbing/format/packfile/pool.h"
#include "base/context.h"
#include "gitengine/plumbing/memory_object.h"
#include "gitengine/plumbing/progress/progress.h"
#include "gitengine/plumbing/storer/object.h"

namespace gitengine::plumbing::format::packfile {

namespace {

// Records are reserved for at most this many objects up front; a header
// announcing more grows the lists as objects really arrive.
constexpr uint32_t kMaxReserve = 1 << 16;

}  // namespace

struct Parser::ObjectInfo {
  int64_t Offset = 0;
  int64_t Length = 0;
  ObjectType Type = ObjectType::Invalid;
  ObjectType DiskType = ObjectType::Invalid;
  bool ExternalRef = false;
  uint32_t Crc32 = 0;
  ObjectInfo* Parent = nullptr;
  std::vector<ObjectInfo*> Children;
  Hash SHA1;
};

base::Result<std::unique_ptr<Parser>> Parser::New(Scanner* scanner, std::vector<Observer*> observers) {
  return NewWithStorage(scanner, nullptr, std::move(observers));
}

base::Result<std::unique_ptr<Parser>> Parser::NewWithStorage(Scanner* scanner, storer::EncodedObjectStorer* storage,
                                                             std::vector<Observer*> observers) {
  if (!scanner->IsSeekable() && !storage) return std::unexpected(ErrNotSeekableSource);
  return std::unique_ptr<Parser>(new Parser(scanner, storage, std::move(observers)));
}

Parser::Parser(Scanner* scanner, storer::EncodedObjectStorer* storage, std::vector<Observer*> observers)
    : scanner_(scanner), storage_(storage), observers_(std::move(observers)), cache_(cache::DefaultMaxSize) {
  wants_content_ = std::any_of(observers_.begin(), observers_.end(), [](Observer* o) { return o->WantsContent(); });
}

Parser::~Parser() = default;

template <class F>
base::Error Parser::ForEachObserver(F&& f) {
  for (Observer* o : observers_) RETURN_IF_ERROR(f(*o));
  return {};
}

void Parser::UseProgressCollector(std::shared_ptr<progress::Collector> collector) {
  std::lock_guard lock(m_);
  progress_ = std::move(collector);
}

void Parser::ReportObjects() {
  std::lock_guard lock(m_);
  if (progress_) progress_->ReceiveObject(objects_seen_, count_);
}

void Parser::ReportDeltas() {
  std::lock_guard lock(m_);
  if (progress_) progress_->ResolveDelta(deltas_seen_, deltas_total_);
}

base::Result<Hash> Parser::Parse() {
  RETURN_IF_ERROR(Init());
  RETURN_IF_ERROR(IndexObjects());
  ASSIGN_OR_RETURN(checksum_, scanner_->Checksum());
  RETURN_IF_ERROR(ResolveDeltas());
  RETURN_IF_ERROR(ForEachObserver([&](Observer& o) { return o.OnFooter(checksum_); }));
  return checksum_;
}

base::Error Parser::Init() {
  ASSIGN_OR_RETURN(auto header, scanner_->Header());
  RETURN_IF_ERROR(ForEachObserver([&](Observer& o) { return o.OnHeader(header.Objects); }));
  count_ = header.Objects;
  const size_t reserve = std::min(count_, kMaxReserve);
  oi_.reserve(reserve);
  oi_by_hash_.reserve(reserve);
  oi_by_offset_.reserve(reserve);
  return {};
}

base::Error Parser::IndexObjects() {
  auto buf = GetByteBuffer();
  for (uint32_t i = 0; i < count_; ++i) {
    ASSIGN_OR_RETURN(ObjectHeader h, scanner_->NextObjectHeader());
    ObjectInfo& obj = records_.emplace_back();
    obj.Offset = h.Offset;
    obj.Length = h.Length;
    obj.Type = obj.DiskType = h.Type;
    if (h.Type == ObjectType::OFSDelta) {
      auto it = oi_by_offset_.find(h.OffsetReference);
      if (it == oi_by_offset_.end()) return ErrObjectNotFound;
      obj.Parent = it->second;
    } else if (h.Type == ObjectType::REFDelta) {
      auto it = oi_by_hash_.find(h.Reference);
      if (it == oi_by_hash_.end()) {
        // A thin pack: the base must come from elsewhere.
        ObjectInfo& placeholder = records_.emplace_back();
        placeholder.SHA1 = h.Reference;
        placeholder.ExternalRef = true;
        placeholder.Type = placeholder.DiskType = ObjectType::Any;
        it = oi_by_hash_.emplace(h.Reference, &placeholder).first;
      }
      obj.Parent = it->second;
    }
    if (obj.Parent) obj.Parent->Children.push_back(&obj);

    ASSIGN_OR_RETURN(ObjectData data, scanner_->NextObjectInto(*buf));
    obj.Crc32 = data.CRC32;
    if (!IsDelta(obj.Type)) {
      obj.SHA1 = ComputeHash(obj.Type, *buf);
      Register(&obj);
      if (storage_) RETURN_IF_ERROR(Store(obj.Type, *buf));
    } else {
      ++deltas_total_;
      if (!scanner_->IsSeekable()) deltas_.emplace(obj.Offset, *buf);
    }
    oi_by_offset_.emplace(obj.Offset, &obj);
    oi_.push_back(&obj);
    ++objects_seen_;
    ReportObjects();
  }
  return {};
}

void Parser::Register(ObjectInfo* obj) {
  auto [it, added] = oi_by_hash_.try_emplace(obj->SHA1, obj);
  if (added || it->second == obj) return;
  // Reference deltas were waiting for this id (its object came after them,
  // or is a delta whose id is known only now): they resolve against it
  // rather than against an object from elsewhere.
  if (it->second->ExternalRef) {
    for (ObjectInfo* child : it->second->Children) child->Parent = obj;
    obj->Children.insert(obj->Children.end(), it->second->Children.begin(), it->second->Children.end());
    it->second->Children.clear();
  }
  it->second = obj;
}

base::Error Parser::ResolveDeltas() {
  auto buf = GetByteBuffer();
  for (ObjectInfo* obj : oi_) {
    const bool resolved = !obj->SHA1.IsZero();
    std::span<const std::byte> content;
    if (wants_content_ || !obj->Children.empty() || !resolved) {
      RETURN_IF_ERROR(Get(obj, *buf));
      content = *buf;
    }
    if (IsDelta(obj->DiskType)) {
      ++deltas_seen_;
      ReportDeltas();
    }
    RETURN_IF_ERROR(ForEachObserver([&](Observer& o) -> base::Error {
      RETURN_IF_ERROR(o.OnInflatedObjectHeader(obj->Type, obj->Length, obj->Offset));
      return o.OnInflatedObjectContent(obj->SHA1, obj->Offset, obj->Crc32, content);
    }));
    if (!IsDelta(obj->Type) && !obj->Children.empty()) {
      RETURN_IF_ERROR(ResolveChildren(obj, content));
      if (IsDelta(obj->DiskType)) deltas_.erase(obj->Offset);
    }
  }
  return {};
}

base::Error Parser::ResolveChildren(ObjectInfo* base, std::span<const std::byte> content) {
  auto result = GetByteBuffer();
  for (ObjectInfo* child : base->Children) {
    if (!child->SHA1.IsZero()) continue;
    RETURN_IF_ERROR(Patch(child, content, *result));
    // The pass reaches the child later: keep what it will ask for.
    if (wants_content_ || !child->Children.empty()) CachePut(child, *result);
  }
  return {};
}

bool Parser::InStorage(const ObjectInfo* obj) const { return storage_ && !IsDelta(obj->Type); }

base::Error Parser::Get(ObjectInfo* obj, std::vector<std::byte>& out) {
  if (auto cached = CacheGet(obj)) {
    out.assign(cached->begin(), cached->end());
    return {};
  }
  if (InStorage(obj)) return ReadFromStorage(obj, out);
  if (obj->ExternalRef) return ErrReferenceDeltaNotFound;
  if (!IsDelta(obj->DiskType)) {
    RETURN_IF_ERROR(ReadData(obj, out));
    if (!obj->Children.empty()) CachePut(obj, out);
    return {};
  }
  // Walk up to the nearest content we have, then patch down; iterative, so
  // that a long chain cannot exhaust the stack.
  std::vector<ObjectInfo*> chain;
  ObjectInfo* top = obj;
  while (IsDelta(top->DiskType) && !CacheGet(top) && !InStorage(top)) {
    chain.push_back(top);
    top = top->Parent;
    if (top->ExternalRef && !storage_) return ErrReferenceDeltaNotFound;
  }
  auto base = GetByteBuffer();
  if (auto cached = CacheGet(top)) {
    base->assign(cached->begin(), cached->end());
  } else if (InStorage(top)) {
    RETURN_IF_ERROR(ReadFromStorage(top, *base));
  } else {
    RETURN_IF_ERROR(ReadData(top, *base));
    CachePut(top, *base);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    RETURN_IF_ERROR(Patch(*it, *base, out));
    if (!(*it)->Children.empty()) CachePut(*it, out);
    if (*it != obj) std::swap(*base, out);
  }
  return {};
}

base::Error Parser::ReadFromStorage(ObjectInfo* obj, std::vector<std::byte>& out) {
  ASSIGN_OR_RETURN(auto stored, storage_->EncodedObject(ObjectType::Any, obj->SHA1));
  obj->Type = stored->Type();
  ASSIGN_OR_RETURN(auto reader, stored->Reader());
  out.resize(static_cast<size_t>(std::max<int64_t>(stored->Size(), 0)));
  return base::CheckClose(*reader, base::ReadFull(*reader, out));
}

base::Error Parser::Store(ObjectType t, std::span<const std::byte> content) {
  auto obj = std::make_shared<MemoryObject>();
  obj->SetType(t);
  obj->SetContent(std::vector<std::byte>(content.begin(), content.end()));
  auto stored = storage_->SetEncodedObject(std::move(obj));
  return stored ? base::Error() : stored.error();
}

base::Error Parser::ReadData(ObjectInfo* obj, std::vector<std::byte>& out) {
  if (IsDelta(obj->DiskType) && !scanner_->IsSeekable()) {
    auto it = deltas_.find(obj->Offset);
    if (it == deltas_.end()) return ErrDeltaNotCached;
    out = it->second;
    return {};
  }
  if (auto h = scanner_->SeekObjectHeader(obj->Offset); !h) return h.error();
  if (auto data = scanner_->NextObjectInto(out); !data) return data.error();
  return {};
}

base::Error Parser::Patch(ObjectInfo* obj, std::span<const std::byte> base, std::vector<std::byte>& out) {
  auto delta = GetByteBuffer();
  RETURN_IF_ERROR(ReadData(obj, *delta));
  RETURN_IF_ERROR(PatchDeltaInto(out, base, *delta));
  if (obj->SHA1.IsZero()) {
    obj->Type = obj->Parent->Type;
    obj->SHA1 = ComputeHash(obj->Type, out);
    obj->Length = static_cast<int64_t>(out.size());
    Register(obj);
    if (storage_) RETURN_IF_ERROR(Store(obj->Type, out));
  }
  return {};
}

void Parser::CachePut(const ObjectInfo* obj, std::span<const std::byte> content) {
  cache_.Put(obj->Offset, std::make_shared<const std::vector<std::byte>>(content.begin(), content.end()));
}

cache::Buffer Parser::CacheGet(const ObjectInfo* obj) {
  if (obj->ExternalRef) return nullptr;
  return cache_.Get(obj->Offset);
}

base::Error UpdateObjectStorage(storer::EncodedObjectStorer* storer, base::Reader* stream,
                                const progress::Reporter* reporter) {
  std::shared_ptr<progress::Collector> collector;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The collector runs for the whole call and stops when it returns.
  struct Stop {
    base::CancelFunc& cancel;
    ~Stop() { cancel(); }
  } stop{cancel};
  if (reporter) {
    collector = reporter->CreateCollector(stream);
    collector->Start(ctx);
    stream = collector.get();
  }
  if (auto* packs = dynamic_cast<storer::PackfileWriterStorer*>(storer)) {
    return WritePackfileToObjectStorage(packs, stream, collector);
  }
  Scanner scanner(stream);
  ASSIGN_OR_RETURN(auto parser, Parser::NewWithStorage(&scanner, storer, {}));
  parser->UseProgressCollector(collector);
  auto sum = parser->Parse();
  return sum ? base::Error() : sum.error();
}

base::Error WritePackfileToObjectStorage(storer::PackfileWriterStorer* storer, base::Reader* stream,
                                         std::shared_ptr<progress::Collector> collector) {
  ASSIGN_OR_RETURN(auto sink, storer->PackfileWriterWithProgress(std::move(collector)));
  auto copied = base::Copy(*sink, *stream);
  base::Error err = copied ? base::Error() : copied.error();
  if (!err && *copied == 0) err = ErrEmptyPackfile;
  return base::CheckClose(*sink, std::move(err));
}

}  // namespace gitengine::plumbing::format::packfile
