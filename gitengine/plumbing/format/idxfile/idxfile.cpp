/*
 * Answers queries on an index kept as raw big-endian tables. A lookup by id narrows to a range
 * with the fanout, binary-searches the id table, and uses the position found to read the CRC-32
 * and offset tables, which run parallel to it. A lookup by offset goes through a second list,
 * sorted on first use under a mutex, whose positions lead back to the ids. Iterators either decode
 * entries as they are asked for, in id order, or walk a copy sorted by offset.
 */
#include "gitengine/plumbing/format/idxfile/idxfile.h"

#include <algorithm>
#include <cstring>

#include "base/io.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/format/internal/big_endian.h"

namespace gitengine::plumbing::format::idxfile {

namespace {

uint32_t Word(std::span<const std::byte> bytes, size_t i) { return internal::BigEndian32(bytes.data() + 4 * i); }

class VectorIter : public EntryIter {
 public:
  explicit VectorIter(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  base::Result<Entry> Next() override {
    if (pos_ >= entries_.size()) return std::unexpected(base::ErrEOF);
    return entries_[pos_++];
  }
  base::Error Close() override {
    pos_ = entries_.size();
    return {};
  }

 private:
  std::vector<Entry> entries_;
  size_t pos_ = 0;
};

class IdOrderIter : public EntryIter {
 public:
  // Borrows the index, which must outlive the iterator; the last fanout slot is the total count.
  explicit IdOrderIter(const MemoryIndex* idx) : idx_(idx), count_(idx->Fanout[255]) {}
  base::Result<Entry> Next() override {
    if (pos_ >= count_) return std::unexpected(base::ErrEOF);
    return idx_->EntryAt(pos_++);
  }
  base::Error Close() override {
    pos_ = count_;
    return {};
  }

 private:
  const MemoryIndex* idx_;
  size_t count_;
  size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<MemoryIndex> NewMemoryIndex() { return std::make_unique<MemoryIndex>(); }

std::optional<size_t> MemoryIndex::Find(const Hash& h) const {
  const size_t first = h[0];
  // Fanout[k] counts the ids whose first byte is at most k, so ids starting with h[0] occupy [low,
  // high). With ids 10.. and 20.., a search for 20.. gets low = Fanout[0x1f] = 1 and high =
  // Fanout[0x20] = 2. Byte 0 has no slot before it and starts at 0.
  size_t low = first == 0 ? 0 : Fanout[first - 1];
  size_t high = Fanout[first];
  const auto want = h.Bytes();
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    const int cmp = std::memcmp(want.data(), Names.data() + Hash::kSize * mid, Hash::kSize);
    if (cmp == 0) return mid;
    if (cmp < 0) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return std::nullopt;
}

uint64_t MemoryIndex::OffsetAt(size_t i) const {
  const uint32_t word = Word(Offset32, i);
  // A clear top bit means the word is the offset itself; otherwise the low 31 bits number an
  // 8-byte slot of Offset64. For example, 0x80000001 reads bytes 8 to 15.
  if (!(word & 0x80000000u)) return word;
  const size_t at = 8 * size_t{word & 0x7fffffffu};
  uint64_t v = 0;
  for (size_t k = 0; k < 8; ++k) v = (v << 8) | static_cast<uint8_t>(Offset64[at + k]);
  return v;
}

Entry MemoryIndex::EntryAt(size_t i) const {
  Entry e;
  e.Hash = Hash::FromBytes(std::span<const std::byte, Hash::kSize>(Names.data() + Hash::kSize * i, Hash::kSize));
  e.CRC32 = Word(CRC32, i);
  e.Offset = OffsetAt(i);
  return e;
}

base::Result<bool> MemoryIndex::Contains(const Hash& h) { return Find(h).has_value(); }

base::Result<int64_t> MemoryIndex::Count() { return int64_t{Fanout[255]}; }

base::Result<uint32_t> MemoryIndex::FindCRC32(const Hash& h) {
  auto i = Find(h);
  if (!i) return std::unexpected(ErrObjectNotFound);
  return Word(CRC32, *i);
}

base::Result<int64_t> MemoryIndex::FindOffset(const Hash& h) {
  auto i = Find(h);
  if (!i) return std::unexpected(ErrObjectNotFound);
  return static_cast<int64_t>(OffsetAt(*i));
}

std::vector<MemoryIndex::ByOffset>::const_iterator MemoryIndex::AtOffset(int64_t offset) {
  const size_t n = Fanout[255];
  // A size that differs from the count marks the list as not yet filled; an empty index has
  // nothing to fill.
  if (by_offset_.size() != n) {
    by_offset_.resize(n);
    for (size_t i = 0; i < n; ++i) by_offset_[i] = {OffsetAt(i), static_cast<uint32_t>(i)};
    std::sort(by_offset_.begin(), by_offset_.end(),
              [](const ByOffset& a, const ByOffset& b) { return a.offset < b.offset; });
  }
  // Must come before the cast, which would turn a negative offset into a huge unsigned one.
  if (offset < 0) return by_offset_.end();
  const auto target = static_cast<uint64_t>(offset);
  auto it = std::lower_bound(by_offset_.cbegin(), by_offset_.cend(), target,
                             [](const ByOffset& e, uint64_t o) { return e.offset < o; });
  return it != by_offset_.cend() && it->offset == target ? it : by_offset_.cend();
}

base::Result<Hash> MemoryIndex::FindHash(int64_t offset) {
  std::lock_guard lock(by_offset_mu_);
  auto it = AtOffset(offset);
  if (it == by_offset_.cend()) return std::unexpected(ErrObjectNotFound);
  return Hash::FromBytes(std::span<const std::byte, Hash::kSize>(Names.data() + Hash::kSize * it->position, Hash::kSize));
}

base::Result<std::optional<int64_t>> MemoryIndex::NextOffset(int64_t offset) {
  std::lock_guard lock(by_offset_mu_);
  auto it = AtOffset(offset);
  if (it == by_offset_.cend()) return std::unexpected(ErrObjectNotFound);
  // With offsets 12, 40 and 99, asking for 12 gives 40, 99 gives an empty optional, and 13 has
  // already failed above.
  if (++it == by_offset_.cend()) return std::optional<int64_t>();
  return std::optional<int64_t>(static_cast<int64_t>(it->offset));
}

base::Result<std::unique_ptr<EntryIter>> MemoryIndex::Entries() {
  return std::unique_ptr<EntryIter>(std::make_unique<IdOrderIter>(this));
}

base::Result<std::unique_ptr<EntryIter>> MemoryIndex::EntriesByOffset() {
  const size_t n = Fanout[255];
  std::vector<Entry> entries;
  entries.reserve(n);
  // Decoded up front, so this iterator owns its entries and does not refer back to the index.
  for (size_t i = 0; i < n; ++i) entries.push_back(EntryAt(i));
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.Offset < b.Offset; });
  return std::unique_ptr<EntryIter>(std::make_unique<VectorIter>(std::move(entries)));
}

}  // namespace gitengine::plumbing::format::idxfile
