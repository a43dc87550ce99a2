// Test fixtures: packs made by git from a small history, git's own account of
// them (verify-pack), and packs assembled byte by byte. Tests only; the git
// side is defined in pack_fixture_test.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/zlib.h"
#include "gitengine/plumbing/format/internal/big_endian.h"
#include "gitengine/plumbing/hash.h"

namespace testutil {
class TempRepo;
}

namespace gitengine::plumbing::format::packfile::testing {

// A history whose versions of one file delta against each other, with a
// blob above 16 KiB.
void MakeHistory(const testutil::TempRepo& repo);

// One line of `git verify-pack -v`.
struct VerifiedObject {
  Hash Id;
  std::string Type;
  int64_t Size = 0;
  int64_t PackedSize = 0;
  int64_t Offset = 0;
  int Depth = 0;
  Hash Base;
};

std::vector<VerifiedObject> VerifyPack(const std::filesystem::path& idx);

// Packs every object of the repository with `flags`; returns the .pack path.
std::filesystem::path PackAll(const testutil::TempRepo& repo, const std::string& flags);

// Pack bytes assembled by hand.
class PackBuilder {
 public:
  explicit PackBuilder(uint32_t count) {
    raw_ = "PACK";
    PutWord(2);
    PutWord(count);
  }
  int64_t Offset() const { return static_cast<int64_t>(raw_.size()); }
  // An entry header of type code `type` and size `size`.
  PackBuilder& Header(int type, uint64_t size) {
    uint8_t b = static_cast<uint8_t>((type << 4) | (size & 0x0f));
    size >>= 4;
    while (size) {
      raw_.push_back(static_cast<char>(b | 0x80));
      b = size & 0x7f;
      size >>= 7;
    }
    raw_.push_back(static_cast<char>(b));
    return *this;
  }
  PackBuilder& OffsetDistance(uint64_t distance) {
    std::string enc(1, static_cast<char>(distance & 0x7f));
    while (distance >>= 7) enc.insert(enc.begin(), static_cast<char>(0x80 | (--distance & 0x7f)));
    raw_ += enc;
    return *this;
  }
  PackBuilder& Raw(std::string_view bytes) {
    raw_ += bytes;
    return *this;
  }
  PackBuilder& Deflated(std::string_view data) {
    raw_ += *base::Deflate(base::AsBytes(data));
    return *this;
  }
  // A whole object: header and deflated data.
  PackBuilder& Object(int type, std::string_view data) { return Header(type, data.size()).Deflated(data); }
  // The pack with its SHA-1 trailer.
  std::string Finish() const {
    Hasher sha = internal::NewSha1();
    sha.Write(base::AsBytes(raw_));
    auto sum = sha.Sum();
    return raw_ + std::string(base::AsText(sum.Bytes()));
  }
  const std::string& Unfinished() const { return raw_; }

 private:
  void PutWord(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) raw_.push_back(static_cast<char>(v >> s));
  }
  std::string raw_;
};

}  // namespace gitengine::plumbing::format::packfile::testing
