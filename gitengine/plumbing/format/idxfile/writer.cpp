/*
 * Collects one entry per parsed object, in whatever order they arrive, and turns the list into the
 * tables of a MemoryIndex when the pack's footer comes in. The list and the built index are shared
 * under one mutex: Add and Index take it themselves, while CreateIndex expects its caller to hold
 * it, since the mutex is not recursive. Calls must run header, objects, footer; Index then hands
 * out the index built there.
 */
#include "gitengine/plumbing/format/idxfile/writer.h"

#include <algorithm>

#include "gitengine/plumbing/format/internal/big_endian.h"

namespace gitengine::plumbing::format::idxfile {

namespace {

// Entries reserved up front at most; a header announcing more grows the list
// as objects really arrive.
constexpr uint32_t kMaxReserve = 1 << 16;

}  // namespace

base::Error Writer::OnHeader(uint32_t count) {
  count_ = count;
  std::lock_guard lock(m_);
  objects_.clear();
  objects_.reserve(std::min(count, kMaxReserve));
  return {};
}

base::Error Writer::OnInflatedObjectContent(const Hash& id, int64_t offset, uint32_t crc,
                                            std::span<const std::byte>) {
  return Add(id, static_cast<uint64_t>(offset), crc);
}

base::Error Writer::OnFooter(const Hash& checksum) {
  // Set before CreateIndex, which fails unless finished and copies the checksum into the index.
  checksum_ = checksum;
  finished_ = true;
  std::lock_guard lock(m_);
  return CreateIndex();
}

base::Error Writer::Add(const Hash& id, uint64_t offset, uint32_t crc) {
  std::lock_guard lock(m_);
  objects_.push_back({id, crc, offset});
  return {};
}

base::Result<std::shared_ptr<MemoryIndex>> Writer::Index() {
  std::lock_guard lock(m_);
  if (!index_) RETURN_IF_ERROR(CreateIndex());
  return index_;
}

base::Error Writer::CreateIndex() {
  if (!finished_) return ErrIndexNotFinished;
  auto idx = std::make_shared<MemoryIndex>();
  // Stable, so that of entries with one id the first added is kept.
  std::stable_sort(objects_.begin(), objects_.end(), [](const Entry& a, const Entry& b) { return a.Hash < b.Hash; });
  objects_.erase(std::unique(objects_.begin(), objects_.end(), [](const Entry& a, const Entry& b) { return a.Hash == b.Hash; }),
                 objects_.end());
  const size_t n = objects_.size();
  idx->Names.reserve(Hash::kSize * n);
  idx->CRC32.reserve(4 * n);
  idx->Offset32.reserve(4 * n);
  uint32_t large = 0;
  for (const Entry& e : objects_) {
    auto id = e.Hash.Bytes();
    idx->Names.insert(idx->Names.end(), id.begin(), id.end());
    internal::AppendBigEndian(idx->CRC32, e.CRC32, 4);
    // Offsets of 2^31 and above go to the 64-bit table, and the word holds their slot with the top
    // bit set: the first gets 0x80000000, the second 0x80000001.
    if (e.Offset > 0x7fffffffu) {
      internal::AppendBigEndian(idx->Offset64, e.Offset, 8);
      internal::AppendBigEndian(idx->Offset32, large++ | 0x80000000u, 4);
    } else {
      internal::AppendBigEndian(idx->Offset32, e.Offset, 4);
    }
    ++idx->Fanout[e.Hash[0]];
  }
  // Turns counts per first byte into running totals: one id at 0x10 and one at 0x20 give 0 up to
  // 0x0f, 1 up to 0x1f and 2 from 0x20 on, so slot 255 is the total.
  for (size_t k = 1; k < 256; ++k) idx->Fanout[k] += idx->Fanout[k - 1];
  idx->Version = kVersionSupported;
  idx->PackfileChecksum = checksum_;
  index_ = std::move(idx);
  return {};
}

}  // namespace gitengine::plumbing::format::idxfile
