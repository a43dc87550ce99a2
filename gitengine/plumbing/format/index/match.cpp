// Shell patterns over whole paths: "*" and "?" match "/" as well.
#include <cstdint>
#include <string_view>

#include "gitengine/plumbing/format/index/index.h"

namespace gitengine::plumbing::format::index {

namespace {

constexpr int32_t kRuneError = 0xFFFD;

// One UTF-8 encoded code point: the code point and its length, or
// kRuneError and length 1 for an invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  uint8_t c = b(0);
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {(c & 0x1F) << 6 | (b(1) & 0x3F), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    int32_t r = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    int32_t r = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {kRuneError, 1};
}

struct Chunk {
  bool star;
  std::string_view text;
};

// A run of "*" and the text up to the next "*" outside a class; a
// backslash protects the byte after it.
Chunk ScanChunk(std::string_view& pattern) {
  bool star = false;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_class = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_class = true;
    } else if (c == ']') {
      in_class = false;
    } else if (c == '*' && !in_class) {
      break;
    }
  }
  Chunk chunk{star, pattern.substr(0, i)};
  pattern.remove_prefix(i);
  return chunk;
}

// One element of a class: a character, possibly escaped.
base::Result<int32_t> GetEsc(std::string_view& chunk) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') return std::unexpected(ErrBadPattern);
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return std::unexpected(ErrBadPattern);
  }
  auto [r, n] = DecodeRune(chunk);
  if (r == kRuneError && n == 1 && static_cast<uint8_t>(chunk.front()) >= 0x80) return std::unexpected(ErrBadPattern);
  chunk.remove_prefix(n);
  if (chunk.empty()) return std::unexpected(ErrBadPattern);
  return r;
}

struct ChunkMatch {
  bool ok;
  std::string_view rest;  // of the name, when ok
};

// Matches the chunk's text at the start of s. A name used up before the
// text is no match, even when the rest of the text is malformed.
base::Result<ChunkMatch> MatchChunk(std::string_view chunk, std::string_view s) {
  while (!chunk.empty()) {
    if (s.empty()) return ChunkMatch{false, {}};
    switch (chunk.front()) {
      case '[': {
        auto [r, n] = DecodeRune(s);
        s.remove_prefix(n);
        chunk.remove_prefix(1);
        if (chunk.empty()) return std::unexpected(ErrBadPattern);
        bool negated = chunk.front() == '^';
        if (negated) chunk.remove_prefix(1);
        bool matched = false;
        for (int ranges = 0;; ++ranges) {
          if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          ASSIGN_OR_RETURN(int32_t lo, GetEsc(chunk));
          int32_t hi = lo;
          if (chunk.front() == '-') {
            chunk.remove_prefix(1);
            ASSIGN_OR_RETURN(hi, GetEsc(chunk));
          }
          if (lo <= r && r <= hi) matched = true;
        }
        if (matched == negated) return ChunkMatch{false, {}};
        break;
      }
      case '?':
        s.remove_prefix(DecodeRune(s).second);
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return std::unexpected(ErrBadPattern);
        [[fallthrough]];
      default:
        if (chunk.front() != s.front()) return ChunkMatch{false, {}};
        s.remove_prefix(1);
        chunk.remove_prefix(1);
    }
  }
  return ChunkMatch{true, s};
}

}  // namespace

base::Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk chunk = ScanChunk(pattern);
    // Accepted when it uses up the name or more pattern follows.
    auto accept = [&](const ChunkMatch& m) { return m.ok && (m.rest.empty() || !pattern.empty()); };
    ASSIGN_OR_RETURN(ChunkMatch m, MatchChunk(chunk.text, name));
    if (accept(m)) {
      name = m.rest;
      continue;
    }
    if (!chunk.star) return false;
    bool found = false;
    for (size_t skip = 1; skip <= name.size() && !found; ++skip) {
      ASSIGN_OR_RETURN(ChunkMatch t, MatchChunk(chunk.text, name.substr(skip)));
      if (accept(t)) {
        name = t.rest;
        found = true;
      }
    }
    if (!found) return false;
  }
  return name.empty();
}

}  // namespace gitengine::plumbing::format::index
