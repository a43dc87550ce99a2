// Text scanning shared by the decoder, the encoder and the canonical reader:
// UTF-8 forms and their validity (the decoder replaces bad bytes, the encoder
// escapes them) and tests of eight bytes at once for the bytes that end a
// plain run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base::json::internal {

// Appends the UTF-8 form of a code point (at most U+10FFFF).
inline void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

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

// The count of bytes from `p` on (before `end`) that the encoder writes as
// they stand: sixteen at a time where the processor can (SSE2 is part of
// every x86-64), else eight.
inline size_t PlainRun(const char* p, const char* end) {
  const char* q = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), less = _mm_set1_epi8('<'),
                greater = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&'), space = _mm_set1_epi8(0x20);
  while (end - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // As signed bytes, those of 0x80 and above are below 0x20 too.
    __m128i special = _mm_cmplt_epi8(v, space);
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, quote));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, less));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, greater));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, amp));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) {
      return static_cast<size_t>(q - p) + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    q += 16;
  }
#endif
  while (end - q >= 8) {
    uint64_t word;
    std::memcpy(&word, q, 8);
    if (NeedsEscape(word)) break;
    q += 8;
  }
  while (q < end && kEncodesPlain[static_cast<unsigned char>(*q)]) ++q;
  return static_cast<size_t>(q - p);
}

// Whether the encoder writes every byte of `text` as it stands; also when
// compiling, for the field names of records.
constexpr bool EncodesPlain(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  if !consteval {
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (NeedsEscape(word)) return false;
    }
  }
  for (; n > 0; ++p, --n) {
    if (!kEncodesPlain[static_cast<unsigned char>(*p)]) return false;
  }
  return true;
}

}  // namespace base::json::internal
