// SipHash-2-4: a keyed 64-bit digest, fed a piece at a time. With a key that
// an archive's maker cannot know, no header made to stand in another's place
// gives the same digest, and digesting takes no memory of its own.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace foundation::zip::internal {

class SipHash {
 public:
  explicit SipHash(const std::array<uint64_t, 2>& key)
      : v0_(key[0] ^ 0x736f6d6570736575),
        v1_(key[1] ^ 0x646f72616e646f6d),
        v2_(key[0] ^ 0x6c7967656e657261),
        v3_(key[1] ^ 0x7465646279746573) {}

  void Update(std::span<const std::byte> data) {
    size_t i = 0;
    while (i < data.size() && length_ % 8 != 0) Add(data[i++]);
    for (; i + 8 <= data.size(); i += 8) {
      uint64_t m;
      std::memcpy(&m, data.data() + i, sizeof m);
      if constexpr (std::endian::native == std::endian::big) m = std::byteswap(m);
      Block(m);
      length_ += 8;
    }
    while (i < data.size()) Add(data[i++]);
  }

  uint64_t Final() {
    Block(tail_ | (static_cast<uint64_t>(length_) << 56));
    v2_ ^= 0xff;
    for (int i = 0; i < 4; ++i) Round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void Add(std::byte b) {
    tail_ |= static_cast<uint64_t>(b) << (8 * (length_ % 8));
    if (++length_ % 8 == 0) {
      Block(tail_);
      tail_ = 0;
    }
  }
  void Block(uint64_t m) {
    v3_ ^= m;
    Round();
    Round();
    v0_ ^= m;
  }
  void Round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13) ^ v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16) ^ v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21) ^ v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17) ^ v2_;
    v2_ = std::rotl(v2_, 32);
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;  // the bytes of the block not yet whole, little-endian
  uint64_t length_ = 0;
};

}  // namespace foundation::zip::internal
