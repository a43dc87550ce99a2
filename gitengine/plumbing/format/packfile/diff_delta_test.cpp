#include "gitengine/plumbing/format/packfile/diff_delta.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/text.h"
#include "gitengine/plumbing/format/packfile/patch_delta.h"
#include "testutil/testutil.h"

namespace gitengine::plumbing::format::packfile {
namespace {

std::vector<std::byte> Seq(size_t n, size_t from = 0) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>((from + i) & 0xFF);
  return v;
}

std::vector<std::byte> Hex(std::initializer_list<int> bytes) {
  std::vector<std::byte> v;
  for (int b : bytes) v.push_back(static_cast<std::byte>(b));
  return v;
}

std::vector<std::byte> Cat(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::byte> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> v(n);
  for (auto& b : v) b = static_cast<std::byte>(rng() & 0xFF);
  return v;
}

std::vector<std::byte> Slice(const std::vector<std::byte>& v, size_t from, size_t n) {
  return {v.begin() + static_cast<ptrdiff_t>(from), v.begin() + static_cast<ptrdiff_t>(from + n)};
}

TEST(DiffDelta, BlockHashIsRemainderModuloPolynomial) {
  // A block that is x^31 (bit 31 of the last four bytes) leaves P minus x^31.
  std::vector<std::byte> block(16);
  block[12] = std::byte{0x80};
  EXPECT_EQ(HashBlock(block, 0), 0x54C6B32Du);
  EXPECT_EQ(HashBlock(std::vector<std::byte>(16), 0), 0u);
  // Linear over GF(2): the hash of a XOR b is the XOR of the hashes.
  auto a = Seq(16, 3), b = Seq(16, 77), x = a;
  for (size_t i = 0; i < 16; ++i) x[i] ^= b[i];
  EXPECT_EQ(HashBlock(x, 0), HashBlock(a, 0) ^ HashBlock(b, 0));
}

TEST(DiffDelta, Vectors) {
  std::vector<std::byte> lits5_300;
  {
    auto target = Seq(300, 100);
    lits5_300 = Hex({0x05, 0xAC, 0x02, 0x7F});
    lits5_300.insert(lits5_300.end(), target.begin(), target.begin() + 127);
    lits5_300.push_back(std::byte{0x7F});
    lits5_300.insert(lits5_300.end(), target.begin() + 127, target.begin() + 254);
    lits5_300.push_back(std::byte{0x2E});
    lits5_300.insert(lits5_300.end(), target.begin() + 254, target.end());
  }
  // 15 matching bytes followed by bytes that match nothing stay literals.
  auto base15 = Seq(32);
  auto target15 = Cat(Seq(15), std::vector<std::byte>(17, std::byte{0xEE}));
  const auto r = Random(1000, 1);
  // Two copies of one block, each followed by other bytes.
  const auto twice = Cat(Cat(Slice(r, 0, 16), Slice(r, 100, 112)), Cat(Slice(r, 0, 16), Slice(r, 300, 112)));
  struct Case {
    std::string name;
    std::vector<std::byte> base, target, delta;
  };
  const Case kCases[] = {
      {"identical 100", Seq(100), Seq(100), Hex({0x64, 0x64, 0x90, 0x64})},
      {"prefix of base", Seq(32), Seq(20), Hex({0x20, 0x14, 0x90, 0x14})},
      {"short base", Seq(5), Seq(300, 100), lits5_300},
      {"both empty", {}, {}, Hex({0x00, 0x00})},
      {"identical 70000", Seq(70000), Seq(70000),
       Hex({0xF0, 0xA2, 0x04, 0xF0, 0xA2, 0x04, 0xC0, 0x01, 0xB4, 0x01, 0x70, 0x11})},
      {"run of 15", base15, target15, Cat(Hex({0x20, 0x20, 0x20}), target15)},
      // Found at the first block the target starts (base 16, target 14) and
      // run back to where the match starts.
      {"match starts between blocks", r, Cat(Seq(5, 200), Slice(r, 7, 893)),
       Cat(Cat(Hex({0xE8, 0x07, 0x82, 0x07}), Hex({0x05})), Cat(Seq(5, 200), Hex({0xB1, 0x07, 0x7D, 0x03})))},
      // Of the blocks of equal content, the one whose match runs longest.
      {"longest of equal blocks", twice, Cat(Slice(r, 0, 16), Slice(r, 300, 100)),
       Hex({0x80, 0x02, 0x74, 0x91, 0x80, 0x74})},
      // A block that differs in its first byte matches nothing.
      {"one byte off", Seq(16), Cat(Hex({0xFF}), Seq(15, 1)), Cat(Hex({0x10, 0x10, 0x10, 0xFF}), Seq(15, 1))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DeltaIndex index;
    auto delta = DiffDelta(index, c.base, c.target);
    EXPECT_EQ(base::FormatBytes(delta), base::FormatBytes(c.delta));
  }
}

TEST(DiffDelta, CopyEncodingLeavesOutZeroBytes) {
  struct Case {
    uint32_t offset, length;
    std::vector<std::byte> want;
  };
  const Case kCases[] = {
      {0, 0x10000, Hex({0xC0, 0x01})},
      {0x10000, 4464, Hex({0xB4, 0x01, 0x70, 0x11})},
      {0x01020304, 0x050607, Hex({0xFF, 0x04, 0x03, 0x02, 0x01, 0x07, 0x06, 0x05})},
      {0x01000000, 0x000100, Hex({0xA8, 0x01, 0x01})},
  };
  for (const auto& c : kCases) {
    std::vector<std::byte> out;
    EncodeCopyOperation(out, c.offset, c.length);
    EXPECT_EQ(base::FormatBytes(out), base::FormatBytes(c.want)) << c.offset << " " << c.length;
  }
}

// Every computed delta must apply back to its target.
void ExpectRoundTrip(const std::vector<std::byte>& base, const std::vector<std::byte>& target) {
  DeltaIndex index;
  auto delta = DiffDelta(index, base, target);
  auto back = PatchDelta(base, delta);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_TRUE(*back == target);
}

TEST(DiffDelta, RandomPairsApplyBack) {
  std::mt19937 rng(42);
  auto random_bytes = [&](size_t n, int alphabet) {
    std::vector<std::byte> v(n);
    for (auto& b : v) b = static_cast<std::byte>(rng() % alphabet);
    return v;
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const int alphabet = round % 3 == 0 ? 2 : 256;  // few symbols give many hash collisions
    auto base = random_bytes(rng() % 3000, alphabet);
    // The target: slices of the base with edits in between.
    std::vector<std::byte> target;
    const int pieces = static_cast<int>(rng() % 8);
    for (int p = 0; p < pieces; ++p) {
      if (!base.empty() && rng() % 2) {
        size_t from = rng() % base.size();
        size_t n = std::min<size_t>(rng() % 500, base.size() - from);
        target.insert(target.end(), base.begin() + from, base.begin() + from + n);
      } else {
        auto noise = random_bytes(rng() % 200, alphabet);
        target.insert(target.end(), noise.begin(), noise.end());
      }
    }
    // Deltas of fewer than 4 bytes (an empty target) are not applicable;
    // the selector never makes one, as their size limit is below 9 bytes.
    if (target.empty()) continue;
    ExpectRoundTrip(base, target);
  }
  // Content repeated far more often than a bucket keeps, edited in places.
  std::vector<std::byte> repeated;
  for (int i = 0; i < 300; ++i) repeated = Cat(std::move(repeated), Seq(48, 40));
  auto edited = repeated;
  for (size_t p = 100; p < edited.size(); p += 997) edited[p] = std::byte{0xAB};
  ExpectRoundTrip(repeated, edited);
  // Copies longer than one instruction carries, from an offset that is not 0.
  auto big = random_bytes(200000, 256);
  ExpectRoundTrip(big, std::vector<std::byte>(big.begin() + 16, big.end()));
}

// Real files: the project's own sources.
std::vector<std::vector<std::byte>> RealBlobs() {
  const auto dir = testutil::SourceDir() / "gitengine/plumbing/format/packfile";
  const char* kFiles[] = {"scanner.cpp", "parser.cpp", "patch_delta.cpp", "packfile.cpp"};
  std::vector<std::vector<std::byte>> blobs;
  for (const char* f : kFiles) {
    auto text = testutil::ReadFileOrDie(dir / f);
    blobs.emplace_back(reinterpret_cast<const std::byte*>(text.data()),
                       reinterpret_cast<const std::byte*>(text.data()) + text.size());
  }
  return blobs;
}

TEST(DiffDelta, RolledHashIsTheBlockHash) {
  std::mt19937 rng(5);
  std::vector<std::byte> data(4096);
  for (auto& b : data) b = static_cast<std::byte>(rng() % 7 == 0 ? 0xFF : rng() & 0xFF);
  uint32_t h = HashBlock(data, 0);
  for (size_t p = 0; p + kDeltaBlockSize < data.size(); ++p) {
    h = RollBlockHash(h, data, p);
    ASSERT_EQ(h, HashBlock(data, p + 1)) << "at " << p + 1;
  }
}

TEST(DiffDelta, SizeBoundGivesUpOnlyAtTheBound) {
  const auto blobs = RealBlobs();
  for (const auto& a : blobs) {
    for (const auto& b : blobs) {
      DeltaIndex index;
      const auto full = DiffDelta(index, a, b);
      for (size_t max : {full.size() + 1, full.size(), full.size() / 2, size_t{1}}) {
        SCOPED_TRACE(max);
        std::vector<std::byte> out;
        const bool made = DiffDeltaInto(out, index, a, b, max);
        EXPECT_EQ(made, full.size() < max);
        if (made) {
          EXPECT_EQ(out, full);
        }
      }
    }
  }
}

TEST(DiffDelta, RealBlobPairsApplyBack) {
  // Successive versions of real files: the sources against their
  // neighbours, and one edited in place.
  const auto blobs = RealBlobs();
  for (const auto& a : blobs) {
    for (const auto& b : blobs) ExpectRoundTrip(a, b);
    auto edited = a;
    edited.erase(edited.begin() + edited.size() / 3, edited.begin() + edited.size() / 2);
    edited.insert(edited.begin() + 10, std::byte{'x'});
    ExpectRoundTrip(a, edited);
    DeltaIndex index;
    EXPECT_LT(DiffDelta(index, a, edited).size(), a.size() / 10);
  }
}

TEST(DiffDelta, GetDeltaReadsBothObjects) {
  MemoryObject base, target;
  base.SetType(ObjectType::Blob);
  target.SetType(ObjectType::Blob);
  base.SetContent(Seq(100));
  target.SetContent(Seq(100));
  DeltaIndex index;
  auto delta = GetDelta(index, base, target);
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ((*delta)->Type(), ObjectType::OFSDelta);
  EXPECT_EQ((*delta)->Size(), 4);
  EXPECT_FALSE(index.Empty());
}

}  // namespace
}  // namespace gitengine::plumbing::format::packfile
