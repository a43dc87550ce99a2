#include "gitengine/plumbing/format/packfile/diff_delta.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "gitengine/plumbing/format/packfile/pool.h"

namespace gitengine::plumbing::format::packfile {

namespace {

constexpr uint32_t kPolynomial = 0xD4C6B32D;
// A bucket keeps at most this many base blocks.
constexpr size_t kMaxChain = 64;
// The longest copy one instruction carries.
constexpr uint64_t kMaxCopy = 0x10000;
constexpr size_t kMaxInsert = 127;
// A match this long ends the search among a bucket's blocks.
constexpr size_t kGoodMatch = 4096;
// How far a match may run backwards over the literals before it: a match
// is found at the first target position that starts an indexed block, up
// to 15 bytes after the match starts.
constexpr size_t kMaxBackward = 2 * kDeltaBlockSize;

// T[i] = i * x^31 mod P, with bit 31 equal to the lowest bit of i.
constexpr std::array<uint32_t, 256> MakeBlockTable() {
  std::array<uint32_t, 8> powers{};  // x^(31+k) mod P
  uint32_t p = kPolynomial & 0x7FFFFFFF;
  for (auto& power : powers) {
    power = p;
    p <<= 1;
    if (p & 0x80000000) p ^= kPolynomial;
  }
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t v = 0;
    for (int k = 0; k < 8; ++k) {
      if (i & (1u << k)) v ^= powers[k];
    }
    t[i] = v | ((i & 1) << 31);
  }
  return t;
}

constexpr std::array<uint32_t, 256> kBlockTable = MakeBlockTable();
static_assert(kBlockTable[1] == 0xD4C6B32D && kBlockTable[2] == 0x7D4BD577 && kBlockTable[3] == 0xA98D665A &&
              kBlockTable[255] == 0x99B5D833);

// U[i] = i * x^128 mod P: what a byte leaving the front of a block adds
// to the block's remainder once 16 more bytes have entered behind it.
constexpr std::array<uint32_t, 256> MakeLeaveTable() {
  std::array<uint32_t, 256> u{};
  for (uint32_t i = 0; i < 256; ++i) {
    // Sixteen zero bytes shifted in behind it.
    uint32_t h = i;
    for (int k = 0; k < 16; ++k) h = (h << 8) ^ kBlockTable[h >> 23];
    u[i] = h;
  }
  return u;
}

// The hash of the 16 bytes at `p`, one byte at a time.
constexpr uint32_t ShiftHash(const uint8_t* p) {
  uint32_t h = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  h ^= kBlockTable[h >> 31];
  for (size_t i = 4; i < kDeltaBlockSize; ++i) h = ((h << 8) | p[i]) ^ kBlockTable[h >> 23];
  return h;
}

// W[i][v] is the hash of a block whose byte i is v and the others 0. The
// hash is linear, so that of any block is the XOR of W[i][p[i]]: sixteen
// lookups that do not wait on each other, where shifting bytes in one at a
// time is a chain of sixteen dependent steps.
constexpr std::array<std::array<uint32_t, 256>, kDeltaBlockSize> MakePositionTables() {
  std::array<std::array<uint32_t, 256>, kDeltaBlockSize> w{};
  for (size_t i = 0; i < kDeltaBlockSize; ++i) {
    for (uint32_t v = 0; v < 256; ++v) {
      uint8_t block[kDeltaBlockSize]{};
      block[i] = static_cast<uint8_t>(v);
      w[i][v] = ShiftHash(block);
    }
  }
  return w;
}

constexpr auto kPositionTables = MakePositionTables();
static_assert(kPositionTables[12][0x80] == 0x54C6B32D && kPositionTables[15][1] == 1);

inline uint32_t HashAt(const uint8_t* p) {
  uint32_t h = 0;
#pragma GCC unroll 16
  for (size_t i = 0; i < kDeltaBlockSize; ++i) h ^= kPositionTables[i][p[i]];
  return h;
}

const uint8_t* Bytes(std::span<const std::byte> s) { return reinterpret_cast<const uint8_t*>(s.data()); }


}  // namespace

constexpr std::array<uint32_t, 256> kLeaveTable = MakeLeaveTable();

inline uint32_t Roll(uint32_t h, uint8_t leaving, uint8_t entering) {
  return (((h << 8) | entering) ^ kBlockTable[h >> 23]) ^ kLeaveTable[leaving];
}

uint32_t HashBlock(std::span<const std::byte> data, size_t p) { return HashAt(Bytes(data) + p); }

uint32_t RollBlockHash(uint32_t h, std::span<const std::byte> data, size_t p) {
  return Roll(h, Bytes(data)[p], Bytes(data)[p + kDeltaBlockSize]);
}

void DeltaIndex::Init(std::span<const std::byte> base) {
  const size_t blocks = base.size() / kDeltaBlockSize;
  table_.clear();
  entries_.clear();
  mask_ = 0;

  // The blocks' hashes, scanning backwards; a run of equal-hash blocks keeps
  // only its earliest.
  std::vector<Entry> found;
  found.reserve(blocks);
  const uint8_t* b = Bytes(base);
  for (size_t q = blocks * kDeltaBlockSize; q >= kDeltaBlockSize;) {
    q -= kDeltaBlockSize;
    const uint32_t k = HashAt(b + q);
    if (!found.empty() && found.back().hash == k) {
      found.back().position = static_cast<uint32_t>(q);
    } else {
      found.push_back({k, static_cast<uint32_t>(q)});
    }
  }

  // Sorted into buckets by counting, earliest block first; at least two
  // buckets, so that the last entry's hash 0 is never an empty last bucket's.
  const size_t buckets = std::max<size_t>(2, std::bit_ceil(found.size()));
  const uint32_t mask = static_cast<uint32_t>(buckets - 1);
  table_.assign(buckets + 1, 0);
  for (const Entry& e : found) ++table_[(e.hash & mask) + 1];
  for (size_t i = 1; i <= buckets; ++i) table_[i] += table_[i - 1];
  entries_.resize(found.size() + 1);
  {
    std::vector<uint32_t> fill(table_.begin(), table_.end() - 1);
    for (size_t i = found.size(); i-- > 0;) entries_[fill[found[i].hash & mask]++] = found[i];
  }
  std::vector<Entry>().swap(found);

  // Within a bucket by hash, keeping the earliest 64 blocks of each hash:
  // content repeated thousands of times would otherwise have every target
  // position compared with all of it. Entries only move down.
  Entry* e = entries_.data();
  uint32_t kept = 0;
  for (size_t bucket = 0; bucket < buckets; ++bucket) {
    const uint32_t first = table_[bucket];
    const uint32_t last = table_[bucket + 1];
    table_[bucket] = kept;
    // Most buckets hold one block or none.
    if (last - first <= 1) {
      if (last > first) e[kept++] = e[first];
      continue;
    }
    Entry* begin = e + first;
    Entry* end = e + last;
    if (last - first <= 16) {
      // Stable, and without the buffer a stable sort allocates.
      for (Entry* i = begin + 1; i < end; ++i) {
        const Entry x = *i;
        Entry* j = i;
        for (; j > begin && (j - 1)->hash > x.hash; --j) *j = *(j - 1);
        *j = x;
      }
    } else {
      std::stable_sort(begin, end, [](const Entry& x, const Entry& y) { return x.hash < y.hash; });
    }
    for (Entry* run = begin; run != end;) {
      Entry* run_end = run;
      while (run_end != end && run_end->hash == run->hash) ++run_end;
      if (run != begin) table_[bucket] |= kMixed;
      for (Entry* i = run; i < run_end && i - run < static_cast<ptrdiff_t>(kMaxChain); ++i) e[kept++] = *i;
      run = run_end;
    }
  }
  table_[buckets] = kept;
  entries_.resize(kept);
  entries_.push_back({0, 0});
  mask_ = mask;
}
namespace {

// The number of equal bytes at `x` and `y`, at most `limit`.
inline size_t CommonLength(const uint8_t* x, const uint8_t* y, size_t limit) {
  size_t m = 0;
  for (; m + 8 <= limit; m += 8) {
    uint64_t a, c;
    std::memcpy(&a, x + m, 8);
    std::memcpy(&c, y + m, 8);
    if (const uint64_t differ = a ^ c; differ != 0) {
      return m + static_cast<size_t>(std::endian::native == std::endian::little ? std::countr_zero(differ)
                                                                               : std::countl_zero(differ)) /
                     8;
    }
  }
  while (m < limit && x[m] == y[m]) ++m;
  return m;
}

}  // namespace

DeltaMatch DeltaIndex::FindMatchHashed(std::span<const std::byte> base, std::span<const std::byte> target,
                                       size_t t, uint32_t hash) const {
  const uint32_t bucket = hash & mask_;
  const uint32_t end = table_[bucket + 1] & kSlotMask;
  const uint8_t* g = Bytes(target) + t;
  const size_t remaining = target.size() - t;
  DeltaMatch best{0, 0};
  for (uint32_t i = table_[bucket] & kSlotMask; i < end; ++i) {
    if (entries_[i].hash != hash) continue;
    const size_t p = entries_[i].position;
    const size_t m = CommonLength(Bytes(base) + p, g, std::min(base.size() - p, remaining));
    if (static_cast<int64_t>(m) > best.length) {
      best = {static_cast<int64_t>(p), static_cast<int64_t>(m)};
      // Long enough that a longer one saves next to nothing.
      if (m >= kGoodMatch || m == remaining) break;
    }
  }
  return best;
}

void DeltaEncodeSize(std::vector<std::byte>& out, uint64_t size) {
  while (size >= 0x80) {
    out.push_back(static_cast<std::byte>((size & 0x7F) | 0x80));
    size >>= 7;
  }
  out.push_back(static_cast<std::byte>(size));
}

void EncodeInsertOperation(std::vector<std::byte>& out, std::span<const std::byte> literals) {
  while (!literals.empty()) {
    const size_t n = std::min(literals.size(), kMaxInsert);
    out.push_back(static_cast<std::byte>(n));
    out.insert(out.end(), literals.begin(), literals.begin() + static_cast<ptrdiff_t>(n));
    literals = literals.subspan(n);
  }
}

void EncodeCopyOperation(std::vector<std::byte>& out, uint32_t offset, uint32_t length) {
  std::array<std::byte, 8> ins{};
  uint8_t cmd = 0x80;
  size_t n = 1;
  for (unsigned i = 0; i < 4; ++i) {
    if (const uint8_t v = (offset >> (8 * i)) & 0xFF; v != 0) {
      ins[n++] = static_cast<std::byte>(v);
      cmd |= 0x01 << i;
    }
  }
  for (unsigned i = 0; i < 3; ++i) {
    if (const uint8_t v = (length >> (8 * i)) & 0xFF; v != 0) {
      ins[n++] = static_cast<std::byte>(v);
      cmd |= 0x10 << i;
    }
  }
  ins[0] = static_cast<std::byte>(cmd);
  out.insert(out.end(), ins.begin(), ins.begin() + static_cast<ptrdiff_t>(n));
}

bool DiffDeltaInto(std::vector<std::byte>& out, DeltaIndex& index, std::span<const std::byte> base,
                   std::span<const std::byte> target, size_t max_size) {
  DeltaEncodeSize(out, base.size());
  DeltaEncodeSize(out, target.size());
  if (index.Empty()) index.Init(base);

  // Pending literals are always the target bytes from `literal` to `t`. All
  // but the last kMaxBackward of them go into the delta as they are, so with
  // those it is at least that long.
  const uint8_t* g = Bytes(target);
  const uint8_t* b = Bytes(base);
  size_t literal = 0;
  size_t t = 0;
  if (base.size() >= kDeltaBlockSize && target.size() >= kDeltaBlockSize) {
    const size_t windows = target.size() - kDeltaBlockSize + 1;  // positions that start 16 bytes
    uint32_t hash = HashAt(g);
    for (;;) {
      size_t stop = windows;
      if (max_size > 0) {
        if (out.size() >= max_size) return false;
        const size_t bound = literal + kMaxBackward + (max_size - out.size());
        if (t >= bound) return false;
        stop = std::min(stop, bound);
      }
      // Most positions match nothing: one look at their bucket, then the
      // hash rolls on.
      DeltaMatch match{0, 0};
      for (;;) {
        if (index.MayMatch(hash)) {
          match = index.FindMatchHashed(base, target, t, hash);
          if (match.length >= static_cast<int64_t>(kDeltaBlockSize)) break;
        }
        if (++t == stop) break;
        hash = Roll(hash, g[t - 1], g[t + kDeltaBlockSize - 1]);
      }
      if (match.length < static_cast<int64_t>(kDeltaBlockSize)) {
        if (t == windows) break;
        return false;
      }
      size_t from = static_cast<size_t>(match.base_position);
      const size_t most_back = std::min({t - literal, from, kMaxBackward});
      size_t back = 0;
      while (back < most_back && b[from - back - 1] == g[t - back - 1]) ++back;
      EncodeInsertOperation(out, target.subspan(literal, t - back - literal));
      from -= back;
      for (uint64_t left = static_cast<uint64_t>(match.length) + back; left > 0;) {
        const uint64_t n = std::min(left, kMaxCopy);
        EncodeCopyOperation(out, static_cast<uint32_t>(from), static_cast<uint32_t>(n));
        from += n;
        left -= n;
      }
      t += static_cast<size_t>(match.length);
      literal = t;
      if (t >= windows) break;
      hash = HashAt(g + t);
    }
  }
  EncodeInsertOperation(out, target.subspan(literal));
  return max_size == 0 || out.size() < max_size;
}

std::vector<std::byte> DiffDelta(DeltaIndex& index, std::span<const std::byte> base,
                                 std::span<const std::byte> target) {
  std::vector<std::byte> out;
  DiffDeltaInto(out, index, base, target);
  return out;
}

namespace {

// A computed delta: its type and bytes only, as a pack holds thousands of
// them until they are written.
class HeldDelta final : public EncodedObject {
 public:
  explicit HeldDelta(std::span<const std::byte> content)
      : content_(std::make_unique_for_overwrite<std::byte[]>(content.size())), size_(content.size()) {
    std::memcpy(content_.get(), content.data(), size_);
  }
  plumbing::Hash Hash() const override { return ComputeHash(ObjectType::OFSDelta, Content()); }
  base::Result<std::unique_ptr<base::ReadCloser>> Reader() const override { return NewContentReader(Content()); }
  // Its size and type are those of its bytes.
  void SetSize(int64_t) override {}
  void SetType(ObjectType) override {}
  int64_t Size() const override { return static_cast<int64_t>(size_); }
  ObjectType Type() const override { return ObjectType::OFSDelta; }
  base::Result<std::unique_ptr<base::WriteCloser>> Writer() override {
    return std::unexpected(base::Error::New("a computed delta is not written to"));
  }

 private:
  std::span<const std::byte> Content() const { return {content_.get(), size_}; }

  // Not a vector: no spare capacity word in every one of them.
  std::unique_ptr<std::byte[]> content_;
  size_t size_;
};

}  // namespace

base::Result<std::shared_ptr<EncodedObject>> GetDelta(DeltaIndex& index, const EncodedObject& base,
                                                      const EncodedObject& target, size_t max_size) {
  auto base_buf = GetByteBuffer();
  auto target_buf = GetByteBuffer();
  ASSIGN_OR_RETURN(auto base_content, ContentOf(base, *base_buf));
  ASSIGN_OR_RETURN(auto target_content, ContentOf(target, *target_buf));
  return GetDelta(index, base_content, target_content, max_size);
}

std::shared_ptr<EncodedObject> GetDelta(DeltaIndex& index, std::span<const std::byte> base,
                                        std::span<const std::byte> target, size_t max_size) {
  auto out = GetByteBuffer();
  if (!DiffDeltaInto(*out, index, base, target, max_size)) return nullptr;
  return std::make_shared<HeldDelta>(*out);
}

}  // namespace gitengine::plumbing::format::packfile
