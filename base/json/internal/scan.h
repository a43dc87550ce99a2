// Text scanning shared by the decoder and the encoder: UTF-8 validity (the
// decoder replaces bad bytes, the encoder escapes them) and tests of eight
// bytes at once for the bytes that end a plain run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace base::json::internal {

// The length (2 to 4) of the valid multi-byte sequence at p, or 0 when the
// byte at p does not start one. Overlong forms, surrogates and code points
// beyond U+10FFFF are invalid.
inline size_t ValidSequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

constexpr uint64_t kEveryByte = ~uint64_t{0} / 255;  // 0x0101...01
constexpr uint64_t kHighBits = kEveryByte * 0x80;

// Nonzero when one of the eight bytes of x equals c.
constexpr uint64_t HasByte(uint64_t x, unsigned char c) {
  const uint64_t v = x ^ (kEveryByte * c);
  return (v - kEveryByte) & ~v & kHighBits;
}

// Nonzero when one of the eight bytes of x is a control character (below
// 0x20) or not ASCII.
constexpr uint64_t HasControlOrHigh(uint64_t x) { return ((x - kEveryByte * 0x20) & ~x & kHighBits) | (x & kHighBits); }

// Bytes that the encoder writes as they stand: printable ASCII other than the
// escaped ones.
inline constexpr auto kEncodesPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

// Whether one of eight bytes is one the encoder does not write as it stands.
inline bool NeedsEscape(uint64_t word) {
  return (HasControlOrHigh(word) | HasByte(word, '"') | HasByte(word, '\\') | HasByte(word, '<') |
          HasByte(word, '>') | HasByte(word, '&')) != 0;
}

// Whether the encoder writes every byte of `text` as it stands.
inline bool EncodesPlain(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if (NeedsEscape(word)) return false;
  }
  for (; n > 0; ++p, --n) {
    if (!kEncodesPlain[static_cast<unsigned char>(*p)]) return false;
  }
  return true;
}

}  // namespace base::json::internal
