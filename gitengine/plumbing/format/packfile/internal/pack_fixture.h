// Test fixtures: packs made by git from a small history, git's own account of
// them (verify-pack), and packs assembled byte by byte. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/zlib.h"
#include "gitengine/plumbing/format/internal/big_endian.h"
#include "gitengine/plumbing/hash.h"
#include "testutil/testutil.h"

namespace gitengine::plumbing::format::packfile::testing {

// A history whose versions of one file delta against each other, with a
// blob above 16 KiB.
inline void MakeHistory(const testutil::TempRepo& repo) {
  repo.Git(
      "sh -c 'seq 1 5000 > a.txt && printf \"small\\n\" > b.txt && git add . && git commit -qm c0 && "
      "for i in 1 2 3 4 5 6; do sed -i \"${i}00s/.*/changed $i/\" a.txt && echo $i >> b.txt && "
      "git add . && git commit -qm c$i; done && git tag -a -m t v1'");
}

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

inline std::vector<VerifiedObject> VerifyPack(const std::filesystem::path& idx) {
  std::istringstream in(testutil::MustRun("git verify-pack -v " + idx.string()));
  std::vector<VerifiedObject> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, base;
    VerifiedObject o;
    if (!(words >> id >> o.Type >> o.Size >> o.PackedSize >> o.Offset) || id.size() != 40) continue;
    o.Id = NewHash(id);
    if (words >> o.Depth >> base) o.Base = NewHash(base);
    out.push_back(o);
  }
  return out;
}

// Packs every object of the repository with `flags`; returns the .pack path.
inline std::filesystem::path PackAll(const testutil::TempRepo& repo, const std::string& flags) {
  std::string sha = repo.Git("sh -c 'mkdir -p out && git rev-list --objects --all | git pack-objects -q " + flags + " out/p'");
  while (!sha.empty() && (sha.back() == '\n' || sha.back() == ' ')) sha.pop_back();
  return repo.path() / "out" / ("p-" + sha + ".pack");
}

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
