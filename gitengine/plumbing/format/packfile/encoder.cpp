#include "gitengine/plumbing/format/packfile/encoder.h"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "base/zlib.h"
#include "gitengine/plumbing/format/internal/big_endian.h"
#include "gitengine/plumbing/format/packfile/packfile.h"
#include "gitengine/plumbing/format/packfile/pool.h"
#include "gitengine/plumbing/storer/hold.h"
#include "gitengine/utils/binary/binary.h"

namespace gitengine::plumbing::format::packfile {

// Gathers the pack's bytes into blocks before they go to the sink, and feeds
// them to a running SHA-1 and to the CRC-32 of the entry being written, so
// that neither the checksum nor the index needs reading back. An entry's
// header and its data each came as a write of their own: handed on one by one
// to a pipe read by another task, each few bytes cost a switch between the
// two tasks, which on a busy machine took longer than the whole encoding.
class Encoder::Output : public base::Writer {
 public:
  explicit Output(base::Writer* sink) : sink_(sink), hasher_(internal::NewSha1()) { buf_.reserve(kBlock); }
  base::Result<size_t> Write(std::span<const std::byte> src) override {
    if (buf_.size() + src.size() > kBlock) RETURN_IF_ERROR(Flush());
    size_t taken = src.size();
    if (src.size() >= kBlock) {
      auto n = sink_->Write(src);
      taken = n ? *n : 0;
      Count(src.first(taken));
      return n;
    }
    buf_.insert(buf_.end(), src.begin(), src.end());
    Count(src);
    return taken;
  }
  // Hands the gathered bytes to the sink.
  base::Error Flush() {
    if (buf_.empty()) return {};
    base::Error err = base::WriteAll(*sink_, buf_);
    buf_.clear();
    return err;
  }
  int64_t Offset() const { return offset_; }
  plumbing::Hash Sum() const { return hasher_.Sum(); }
  // The CRC-32 of the bytes written since StartEntry; none is kept when
  // nobody asks for it.
  void StartEntry() { crc_ = 0; }
  uint32_t EntryCrc() const { return crc_.value_or(0); }

 private:
  static constexpr size_t kBlock = 1 << 20;
  void Count(std::span<const std::byte> src) {
    hasher_.Write(src);
    if (crc_) crc_ = base::Crc32(*crc_, src);
    offset_ += static_cast<int64_t>(src.size());
  }

  base::Writer* sink_;
  std::vector<std::byte> buf_;
  Hasher hasher_;
  int64_t offset_ = 0;
  std::optional<uint32_t> crc_;
};

Encoder::Encoder(base::Writer* sink, storer::EncodedObjectStorer* storage, bool use_ref_deltas)
    : storage_(storage),
      stored_entries_(dynamic_cast<storer::StoredEntryStorer*>(storage)),
      selector_(storage),
      w_(std::make_unique<Output>(sink)),
      zw_(std::make_unique<base::Deflater>(w_.get(), -1)),
      use_ref_deltas_(use_ref_deltas) {
  if (auto* indexing = dynamic_cast<IndexingSink*>(sink)) entries_ = indexing->TakeEntries();
}

Encoder::~Encoder() = default;

std::unique_ptr<Encoder> NewEncoder(base::Writer* sink, storer::EncodedObjectStorer* storage, bool use_ref_deltas) {
  return std::make_unique<Encoder>(sink, storage, use_ref_deltas);
}

base::Result<plumbing::Hash> Encoder::Encode(const std::vector<plumbing::Hash>& hashes, int window) {
  auto sum = EncodeEntries(hashes, window);
  // Also after a failure: what was written reaches the sink.
  base::Error flushed = w_->Flush();
  if (!sum) return sum;
  RETURN_IF_ERROR(flushed);
  if (entries_) RETURN_IF_ERROR(entries_->OnFooter(checksum_));
  return checksum_;
}

base::Result<plumbing::Hash> Encoder::EncodeEntries(const std::vector<plumbing::Hash>& hashes, int window) {
  const auto hold = storer::HoldReads(storage_);
  ASSIGN_OR_RETURN(auto objects, selector_.ObjectsToPack(hashes, window));
  std::vector<std::byte> head(4);
  std::memcpy(head.data(), "PACK", 4);
  internal::AppendBigEndian(head, 2, 4);
  internal::AppendBigEndian(head, objects.size(), 4);
  if (entries_) RETURN_IF_ERROR(entries_->OnHeader(static_cast<uint32_t>(objects.size())));
  RETURN_IF_ERROR(base::WriteAll(*w_, head));
  for (auto& o : objects) RETURN_IF_ERROR(Entry(*o));
  checksum_ = w_->Sum();
  RETURN_IF_ERROR(base::WriteAll(*w_, checksum_.Bytes()));
  return checksum_;
}

base::Error Encoder::Entry(ObjectToPack& obj) {
  if (obj.WantWrite()) {
    // Back at an object through its own delta chain: a stored delta whose
    // base became a delta of it. Writing it whole breaks the cycle.
    RETURN_IF_ERROR(selector_.RestoreOriginal(obj));
    obj.BackToOriginal();
  }
  if (obj.IsWritten()) return {};
  obj.MarkWantWrite();
  if (obj.IsDelta() && !obj.Base->IsWritten()) RETURN_IF_ERROR(Entry(*obj.Base));
  if (obj.IsWritten()) return {};
  const bool reused = ReadReusable(obj);
  // What the selector let go is read again (a whole object, or a stored
  // delta whose bytes could not be copied), and let go once written.
  if (!reused && !obj.Object) {
    RETURN_IF_ERROR(obj.IsDelta() ? selector_.RestoreStoredDelta(obj) : selector_.RestoreOriginal(obj));
  }

  obj.Offset = w_->Offset();
  if (entries_) w_->StartEntry();
  const int64_t size = reused ? stored_.Size : obj.Object->Size();
  if (obj.IsDelta()) {
    RETURN_IF_ERROR(WriteDeltaHeader(obj, size));
  } else {
    RETURN_IF_ERROR(EntryHead(obj.Type(), size));
  }
  if (reused) {
    RETURN_IF_ERROR(base::WriteAll(*w_, std::span(stored_.Bytes).subspan(stored_.DataOffset)));
  } else {
    zw_->Reset(w_.get());
    auto buf = GetByteBuffer();
    ASSIGN_OR_RETURN(auto content, UncachedContentOf(*obj.Object, *buf));
    RETURN_IF_ERROR(base::WriteAll(*zw_, content));
    RETURN_IF_ERROR(zw_->Close());
  }
  if (entries_) RETURN_IF_ERROR(entries_->OnInflatedObjectContent(obj.Hash(), obj.Offset, w_->EntryCrc(), {}));
  obj.Release();
  return {};
}

// Whether `obj` can be written as the bytes a pack stores for it: a whole
// object stored whole, or a delta stored against the base it is written
// with. Those bytes are read into stored_. As git does with a version-2
// index, damaged bytes (whose CRC-32 is not the index's) are never copied:
// the object is then read and compressed anew, which fails on damaged data.
bool Encoder::ReadReusable(const ObjectToPack& obj) {
  if (!stored_entries_ || stored_entries_->ReadStoredEntry(obj.Hash(), stored_)) return false;
  if (obj.IsDelta()) {
    if (!IsDelta(stored_.Type) || stored_.Base != obj.Base->Hash()) return false;
  } else if (stored_.Type != obj.Type() || stored_.Size != obj.Size()) {
    return false;
  }
  return base::Crc32(0, stored_.Bytes) == stored_.CRC32;
}

base::Error Encoder::WriteDeltaHeader(const ObjectToPack& obj, int64_t size) {
  RETURN_IF_ERROR(EntryHead(use_ref_deltas_ ? ObjectType::REFDelta : ObjectType::OFSDelta, size));
  if (use_ref_deltas_) return base::WriteAll(*w_, obj.Base->Hash().Bytes());
  const int64_t distance = obj.Offset - obj.Base->Offset;
  if (distance <= 0) return base::Errorf("bad offset for OFS_DELTA entry: {}", distance);
  return utils::binary::WriteVariableWidthInt(*w_, distance);
}

base::Error Encoder::EntryHead(ObjectType t, int64_t size) {
  std::array<std::byte, 16> head{};
  uint64_t rest = static_cast<uint64_t>(size);
  uint8_t first = static_cast<uint8_t>((static_cast<int>(t) << 4) | (rest & 0x0F));
  rest >>= 4;
  size_t n = 0;
  while (rest != 0) {
    head[n++] = static_cast<std::byte>(first | 0x80);
    first = static_cast<uint8_t>(rest & 0x7F);
    rest >>= 7;
  }
  head[n++] = static_cast<std::byte>(first);
  return base::WriteAll(*w_, std::span(head).first(n));
}

}  // namespace gitengine::plumbing::format::packfile
