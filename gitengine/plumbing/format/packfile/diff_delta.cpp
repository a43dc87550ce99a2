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

inline uint32_t HashAt(const uint8_t* p) {
  uint32_t h = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  h ^= kBlockTable[h >> 31];
  for (size_t i = 4; i < kDeltaBlockSize; ++i) h = ((h << 8) | p[i]) ^ kBlockTable[h >> 23];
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
  entries_.assign(1, 0);
  mask_ = 0;
  if (blocks == 0) return;

  // Chain the blocks per bucket, scanning backwards so that each chain runs
  // from the earliest block to the latest; a run of equal-hash blocks keeps
  // only its earliest.
  const size_t buckets = std::bit_ceil(blocks);
  const uint32_t mask = static_cast<uint32_t>(buckets - 1);
  std::vector<uint32_t> head(buckets, 0);
  std::vector<uint32_t> position(blocks + 1, 0);
  std::vector<uint32_t> next(blocks + 1, 0);
  uint32_t count = 0;
  uint32_t last = 0;
  const uint8_t* b = Bytes(base);
  for (size_t q = blocks * kDeltaBlockSize; q >= kDeltaBlockSize;) {
    q -= kDeltaBlockSize;
    const uint32_t k = HashAt(b + q);
    const uint32_t bucket = k & mask;
    const uint32_t h = head[bucket];
    if (h != 0 && k == last) {
      position[h] = static_cast<uint32_t>(q);
    } else {
      ++count;
      position[count] = static_cast<uint32_t>(q);
      next[count] = h;
      head[bucket] = count;
    }
    last = k;
  }

  // Pack the chains, each cut after its 64th block, bucket by bucket.
  table_.assign(buckets, 0);
  entries_.reserve(count + 1);
  for (size_t bucket = 0; bucket < buckets; ++bucket) {
    uint32_t e = head[bucket];
    if (e == 0) continue;
    table_[bucket] = static_cast<uint32_t>(entries_.size());
    for (size_t n = 0; e != 0 && n < kMaxChain; ++n, e = next[e]) entries_.push_back(position[e]);
  }
  mask_ = mask;
}

DeltaMatch DeltaIndex::FindMatch(std::span<const std::byte> base, std::span<const std::byte> target,
                                 size_t t) const {
  const size_t remaining = target.size() - t;
  return FindMatchHashed(base, target, t, remaining < kDeltaBlockSize ? 0 : HashAt(Bytes(target) + t));
}

DeltaMatch DeltaIndex::FindMatchHashed(std::span<const std::byte> base, std::span<const std::byte> target,
                                       size_t t, uint32_t hash) const {
  const size_t remaining = target.size() - t;
  if (remaining < kDeltaBlockSize) return {0, static_cast<int64_t>(remaining)};
  if (base.size() < kDeltaBlockSize) return {0, -1};
  const uint8_t* g = Bytes(target) + t;
  // An empty bucket (slot 0) is compared at position 0 all the same and its
  // result dropped: a branch on it, taken for every other byte of content
  // that matches nothing, was mispredicted about half the time.
  const uint32_t slot = table_[hash & mask_];
  const size_t found = slot != 0;
  const size_t candidate = entries_[slot];
  const uint8_t* b = Bytes(base) + candidate;
  // At least 16 bytes on both sides: a block starts at `candidate`.
  const size_t limit = std::min(base.size() - candidate, remaining);
  uint64_t x, y;
  std::memcpy(&x, b, 8);
  std::memcpy(&y, g, 8);
  const uint64_t differ = x ^ y;
  size_t m = static_cast<size_t>(std::endian::native == std::endian::little ? std::countr_zero(differ)
                                                                           : std::countl_zero(differ)) /
             8;
  if (m == 8) {
    // Eight bytes at a time while they agree, then byte by byte.
    while (m + 8 <= limit) {
      std::memcpy(&x, b + m, 8);
      std::memcpy(&y, g + m, 8);
      if (x != y) break;
      m += 8;
    }
    while (m < limit && b[m] == g[m]) ++m;
  }
  return {static_cast<int64_t>(candidate * found), static_cast<int64_t>(m * found)};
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

  // Pending literals are always the target bytes from `literal` to `t`; they
  // all go into the delta, so with them it is at least that long.
  size_t literal = 0;
  size_t t = 0;
  // The block hash at `t`, rolled along while the search steps one byte.
  uint32_t hash = 0;
  size_t hashed_next = 0;  // 1 + the position `hash` is for; 0 for none
  while (t < target.size()) {
    if (max_size > 0 && out.size() + (t - literal) >= max_size) return false;
    if (target.size() - t >= kDeltaBlockSize) {
      hash = hashed_next == t && t > 0 ? Roll(hash, Bytes(target)[t - 1], Bytes(target)[t + kDeltaBlockSize - 1])
                                       : HashAt(Bytes(target) + t);
      hashed_next = t + 1;
    }
    const auto [s, m] = index.FindMatchHashed(base, target, t, hash);
    if (m < 0) {
      t = target.size();
    } else if (m == 0) {
      ++t;
    } else if (m < static_cast<int64_t>(kDeltaBlockSize)) {
      t += static_cast<size_t>(m);
    } else {
      EncodeInsertOperation(out, target.subspan(literal, t - literal));
      uint64_t from = static_cast<uint64_t>(s);
      uint64_t left = static_cast<uint64_t>(m);
      while (left > 0) {
        const uint64_t n = std::min(left, kMaxCopy);
        EncodeCopyOperation(out, static_cast<uint32_t>(from), static_cast<uint32_t>(n));
        from += n;
        left -= n;
      }
      t += static_cast<size_t>(m);
      literal = t;
    }
  }
  EncodeInsertOperation(out, target.subspan(literal, t - literal));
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
