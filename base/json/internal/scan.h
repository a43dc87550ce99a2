// Text scanning shared by the decoder and the encoder: UTF-8 validity (the
// decoder replaces bad bytes, the encoder escapes them) and tests of eight
// bytes at once for the bytes that end a plain run.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace base::json::internal
