#include "gitengine/plumbing/format/packfile/parser.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/format/packfile/error.h"
#include "gitengine/plumbing/format/packfile/patch_delta.h"
#include "gitengine/plumbing/format/packfile/pool.h"
#include "base/context.h"
#include "base/tasks.h"
#include "gitengine/plumbing/memory_object.h"
#include "gitengine/plumbing/progress/progress.h"
#include "gitengine/plumbing/storer/object.h"

namespace gitengine::plumbing::format::packfile {

namespace {

// Records are reserved for at most this many objects up front; a header
// announcing more grows the lists as objects really arrive.
constexpr uint32_t kMaxReserve = 1 << 16;


// One task's own position over a source that the resolving tasks share: the
// seek and the read happen together under the shared lock. A read stops at
// the end of the object being read, so that a small delta costs no more.
class SharedReadSeeker : public ReadSeeker {
 public:
  SharedReadSeeker(ReadSeeker* source, std::mutex* m) : source_(source), m_(m) {}

  // Reads up to `end` come in one piece at most; later ones are not cut.
  void Extent(int64_t end) { end_ = end; }

  base::Result<size_t> Read(std::span<std::byte> dst) override {
    if (pos_ < end_) dst = dst.first(std::min<size_t>(dst.size(), static_cast<size_t>(end_ - pos_)));
    std::lock_guard lock(*m_);
    ASSIGN_OR_RETURN(int64_t at, source_->Seek(pos_, SEEK_SET));
    ASSIGN_OR_RETURN(size_t n, source_->Read(dst));
    pos_ = at + static_cast<int64_t>(n);
    return n;
  }

  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    if (whence == SEEK_END) {
      std::lock_guard lock(*m_);
      ASSIGN_OR_RETURN(pos_, source_->Seek(offset, SEEK_END));
      return pos_;
    }
    const int64_t to = (whence == SEEK_CUR ? pos_ : 0) + offset;
    if (to < 0) return std::unexpected(base::ErrnoError("seek", EINVAL));
    return pos_ = to;
  }

 private:
  ReadSeeker* source_;
  std::mutex* m_;  // shared by every task reading source_
  int64_t pos_ = 0;
  int64_t end_ = 0;
};

}  // namespace

struct Parser::ObjectInfo {
  int64_t Offset = 0;
  int64_t End = 0;  // of the packed bytes
  int64_t Length = 0;
  ObjectType Type = ObjectType::Invalid;
  ObjectType DiskType = ObjectType::Invalid;
  bool ExternalRef = false;
  uint32_t Crc32 = 0;
  ObjectInfo* Parent = nullptr;
  // The deltas against this object, linked through their NextSibling: a
  // list of its own for every base was most of the index's allocations.
  ObjectInfo* FirstChild = nullptr;
  ObjectInfo* NextSibling = nullptr;
  Hash SHA1;

  bool HasChildren() const { return FirstChild != nullptr; }
  void AddChild(ObjectInfo* child) {
    child->NextSibling = FirstChild;
    FirstChild = child;
  }
  // Moves every child of `from` to this object.
  void TakeChildren(ObjectInfo* from) {
    while (ObjectInfo* child = from->FirstChild) {
      from->FirstChild = child->NextSibling;
      child->Parent = this;
      AddChild(child);
    }
  }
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

void Parser::SetResolveLimits(unsigned threads, size_t delta_base_cache_limit) {
  threads_ = threads;
  delta_base_cache_limit_ = delta_base_cache_limit;
}

void Parser::CountDelta() {
  std::lock_guard lock(m_);
  ++deltas_seen_;
  if (progress_) progress_->ResolveDelta(deltas_seen_, deltas_total_);
}

base::Result<Hash> Parser::Parse() {
  RETURN_IF_ERROR(Init());
  RETURN_IF_ERROR(IndexObjects());
  ASSIGN_OR_RETURN(checksum_, scanner_->Checksum());
  const bool concurrent = !wants_content_ && !storage_ && scanner_->SeekableSource();
  RETURN_IF_ERROR(concurrent ? ResolveDeltasConcurrently() : ResolveDeltas());
  RETURN_IF_ERROR(ForEachObserver([&](Observer& o) { return o.OnFooter(checksum_); }));
  return checksum_;
}

base::Error Parser::Init() {
  ASSIGN_OR_RETURN(auto header, scanner_->Header());
  RETURN_IF_ERROR(ForEachObserver([&](Observer& o) { return o.OnHeader(header.Objects); }));
  count_ = header.Objects;
  const size_t reserve = std::min(count_, kMaxReserve);
  oi_.reserve(reserve);
  return {};
}

base::Error Parser::IndexObjects() {
  // Not pooled: the room of the pack's largest object goes with the pass.
  std::vector<std::byte> buf;
  for (uint32_t i = 0; i < count_; ++i) {
    ASSIGN_OR_RETURN(ObjectHeader h, scanner_->NextObjectHeader());
    // Codes 0 and 5 name no object: git refuses a pack that holds one.
    if (h.Type == ObjectType::Invalid || h.Type == ObjectType::Reserved) return ErrInvalidType;
    ObjectInfo& obj = records_.emplace_back();
    obj.Offset = h.Offset;
    obj.Length = h.Length;
    obj.Type = obj.DiskType = h.Type;
    if (h.Type == ObjectType::OFSDelta) {
      // Objects come in offset order: the base is found by halving.
      auto it = std::lower_bound(oi_.begin(), oi_.end(), h.OffsetReference,
                                 [](const ObjectInfo* o, int64_t offset) { return o->Offset < offset; });
      if (it == oi_.end() || (*it)->Offset != h.OffsetReference) return ErrObjectNotFound;
      obj.Parent = *it;
    } else if (h.Type == ObjectType::REFDelta) {
      KeepIds();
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
    if (obj.Parent) obj.Parent->AddChild(&obj);

    ASSIGN_OR_RETURN(ObjectData data, scanner_->NextObjectInto(buf));
    obj.Crc32 = data.CRC32;
    obj.End = scanner_->Position();
    if (!IsDelta(obj.Type)) {
      obj.SHA1 = ComputeHash(obj.Type, buf);
      Register(&obj);
      if (storage_) RETURN_IF_ERROR(Store(obj.Type, buf));
    } else {
      ++deltas_total_;
      if (!scanner_->IsSeekable()) deltas_.emplace(obj.Offset, buf);
    }
    oi_.push_back(&obj);
    ++objects_seen_;
    ReportObjects();
  }
  return {};
}

void Parser::KeepIds() {
  if (keeping_ids_) return;
  keeping_ids_ = true;
  oi_by_hash_.reserve(std::min(count_, kMaxReserve));
  for (ObjectInfo* obj : oi_) {
    if (!obj->SHA1.IsZero()) Register(obj);
  }
}

void Parser::Register(ObjectInfo* obj) {
  if (!keeping_ids_) return;
  std::lock_guard lock(register_m_);
  auto [it, added] = oi_by_hash_.try_emplace(obj->SHA1, obj);
  if (added || it->second == obj) return;
  // Reference deltas were waiting for this id (its object came after them,
  // or is a delta whose id is known only now): they resolve against it
  // rather than against an object from elsewhere.
  if (it->second->ExternalRef) obj->TakeChildren(it->second);
  it->second = obj;
}

base::Error Parser::ResolveDeltas() {
  auto buf = GetByteBuffer();
  for (ObjectInfo* obj : oi_) {
    const bool resolved = !obj->SHA1.IsZero();
    std::span<const std::byte> content;
    if (wants_content_ || obj->HasChildren() || !resolved) {
      RETURN_IF_ERROR(Get(obj, *buf));
      content = *buf;
    }
    if (IsDelta(obj->DiskType)) CountDelta();
    RETURN_IF_ERROR(ForEachObserver([&](Observer& o) -> base::Error {
      RETURN_IF_ERROR(o.OnInflatedObjectHeader(obj->Type, obj->Length, obj->Offset));
      return o.OnInflatedObjectContent(obj->SHA1, obj->Offset, obj->Crc32, content);
    }));
    if (!IsDelta(obj->Type) && obj->HasChildren()) {
      RETURN_IF_ERROR(ResolveChildren(obj, content));
      if (IsDelta(obj->DiskType)) deltas_.erase(obj->Offset);
    }
    // Seen and its children made: no one needs its content now (a later
    // chain through it is rebuilt, as after an eviction).
    cache_.Remove(obj->Offset);
  }
  return {};
}

base::Error Parser::ResolveChildren(ObjectInfo* base, std::span<const std::byte> content) {
  auto result = GetByteBuffer();
  for (ObjectInfo* child = base->FirstChild; child; child = child->NextSibling) {
    if (!child->SHA1.IsZero()) continue;
    RETURN_IF_ERROR(Patch(child, content, *result));
    // The pass reaches the child later: keep what it will ask for.
    if (wants_content_ || child->HasChildren()) CachePut(child, *result);
  }
  return {};
}

// Resolves the delta tree below one whole object, depth first, on one task:
// a base is held while its children are patched and dropped when the last
// is done. Above its share of the base limit the task drops the bases
// farthest up its chain, to be rebuilt from the pack when reached again.
class Parser::Resolver {
 public:
  Resolver(Parser* parser, ReadSeeker* source, std::mutex* source_m, size_t limit)
      : parser_(parser), source_(source, source_m), scanner_(&source_), limit_(limit) {}

  base::Error Resolve(ObjectInfo* root) {
    frames_.clear();
    held_ = 0;
    frames_.push_back({root, {}, false, root->FirstChild});
    RETURN_IF_ERROR(Read(root, frames_[0].content));
    Hold(frames_[0]);
    while (!frames_.empty() && !parser_->failed_) {
      Frame& top = frames_.back();
      if (!top.next) {
        Drop(top);
        frames_.pop_back();
        continue;
      }
      ObjectInfo* child = top.next;
      top.next = child->NextSibling;
      if (!child->SHA1.IsZero()) continue;
      if (!top.held) RETURN_IF_ERROR(Restore(frames_.size() - 1));
      RETURN_IF_ERROR(Apply(child, frames_.back().obj, frames_.back().content, scratch_));
      // Its id is known now: reference deltas waiting for it have joined
      // its children.
      if (!child->HasChildren()) {
        Shrink(scratch_);
        continue;
      }
      frames_.push_back({child, std::move(scratch_), false, child->FirstChild});
      scratch_ = {};
      Hold(frames_.back());
      Trim();
    }
    return {};
  }

 private:
  struct Frame {
    ObjectInfo* obj;
    std::vector<std::byte> content;  // empty while dropped
    bool held = false;
    ObjectInfo* next = nullptr;  // the next child to resolve
  };

  // Work buffers keep their room only up to this size.
  static constexpr size_t kKeptRoom = 1 << 20;
  static void Shrink(std::vector<std::byte>& b) {
    if (b.capacity() > kKeptRoom) std::vector<std::byte>().swap(b);
  }

  void Hold(Frame& f) {
    f.held = true;
    held_ += f.content.size();
  }
  void Drop(Frame& f) {
    if (!f.held) return;
    held_ -= f.content.size();
    std::vector<std::byte>().swap(f.content);
    f.held = false;
  }
  // The base being patched stays.
  void Trim() {
    for (size_t i = 0; held_ > limit_ && i + 1 < frames_.size(); ++i) Drop(frames_[i]);
  }

  // The inflated data of `obj` (for a delta: the delta).
  base::Error Read(const ObjectInfo* obj, std::vector<std::byte>& out) {
    source_.Extent(obj->End);
    if (auto h = scanner_.SeekObjectHeader(obj->Offset); !h) return h.error();
    if (auto data = scanner_.NextObjectInto(out); !data) return data.error();
    return {};
  }

  // `child`'s content from its base's; the first time, also its id.
  base::Error Apply(ObjectInfo* child, const ObjectInfo* base, std::span<const std::byte> content,
                    std::vector<std::byte>& out) {
    RETURN_IF_ERROR(Read(child, delta_));
    base::Error err = PatchDeltaInto(out, content, delta_, DeltaTail::kRefuse);
    Shrink(delta_);
    if (err) return err;
    if (!child->SHA1.IsZero()) return {};
    child->Type = base->Type;
    child->SHA1 = ComputeHash(child->Type, out);
    child->Length = static_cast<int64_t>(out.size());
    parser_->Register(child);
    parser_->CountDelta();
    return {};
  }

  // Rebuilds the dropped base at `k` from the nearest held one above it, or
  // from the whole object at the top of the chain.
  base::Error Restore(size_t k) {
    size_t from = k;
    while (from > 0 && !frames_[from - 1].held) --from;
    std::vector<std::byte> at, next;
    if (from == 0) {
      RETURN_IF_ERROR(Read(frames_[0].obj, at));
    } else {
      RETURN_IF_ERROR(Apply(frames_[from].obj, frames_[from - 1].obj, frames_[from - 1].content, at));
    }
    for (size_t i = from; i < k; ++i) {
      RETURN_IF_ERROR(Apply(frames_[i + 1].obj, frames_[i].obj, at, next));
      std::swap(at, next);
    }
    frames_[k].content = std::move(at);
    Hold(frames_[k]);
    return {};
  }

  Parser* parser_;
  SharedReadSeeker source_;
  Scanner scanner_;
  const size_t limit_;
  size_t held_ = 0;  // bytes of the held bases
  std::vector<Frame> frames_;
  std::vector<std::byte> delta_, scratch_;
};

base::Error Parser::ResolveDeltasConcurrently() {
  std::vector<ObjectInfo*> roots;
  for (ObjectInfo* obj : oi_) {
    if (!IsDelta(obj->DiskType) && obj->HasChildren()) roots.push_back(obj);
  }
  const unsigned tasks = static_cast<unsigned>(std::min<size_t>(threads_ ? threads_ : base::DefaultTasks(), roots.size()));
  std::mutex source_m, error_m;  // error_m guards first_error
  base::Error first_error;
  std::atomic<size_t> next_root = 0;
  {
    std::vector<std::jthread> running;
    for (unsigned t = 0; t < tasks; ++t) {
      running.emplace_back([&] {
        Resolver resolver(this, scanner_->SeekableSource(), &source_m, delta_base_cache_limit_ / tasks);
        for (size_t k; !failed_ && (k = next_root++) < roots.size();) {
          if (base::Error err = resolver.Resolve(roots[k]); err) {
            std::lock_guard lock(error_m);
            if (!first_error) first_error = std::move(err);
            failed_ = true;
          }
        }
      });
    }
  }
  if (first_error) return first_error;
  for (ObjectInfo* obj : oi_) {
    // Left unresolved: its chain starts at an object that is not in the pack.
    if (obj->SHA1.IsZero()) return ErrReferenceDeltaNotFound;
    RETURN_IF_ERROR(ForEachObserver([&](Observer& o) -> base::Error {
      RETURN_IF_ERROR(o.OnInflatedObjectHeader(obj->Type, obj->Length, obj->Offset));
      return o.OnInflatedObjectContent(obj->SHA1, obj->Offset, obj->Crc32, {});
    }));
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
    if (obj->HasChildren()) CachePut(obj, out);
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
    if ((*it)->HasChildren()) CachePut(*it, out);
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
  RETURN_IF_ERROR(PatchDeltaInto(out, base, *delta, DeltaTail::kRefuse));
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
