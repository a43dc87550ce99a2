/*
 * Turns references into one-line keys and reads them back. The key functions differ only in which
 * fields they hand to a shared appender, which trims each value, skips empty ones and joins the
 * rest with commas. Parse splits at commas without knowing about values that contain one, so
 * CheckedKey makes the round trip and compares the result with the trimmed reference. Trimming
 * works on UTF-8 from both ends, with its own decoder, and keeps no state.
 */
#include "files/varnelref/ref.h"

#include <array>
#include <cstdint>
#include <utility>

#include <fmt/core.h>

#include "base/text.h"

namespace files::varnelref {
namespace {

bool IsUnicodeSpace(uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range covers the typographic spaces U+2000 to U+200A; the zero-width U+200B lies just
      // outside and is not trimmed.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point that starts at `s[i]` and its length; invalid UTF-8 reads as
// one byte that is no space.
std::pair<uint32_t, size_t> DecodeAt(std::string_view s, size_t i) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the
  // comparisons below.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // The lead byte gives the length; 0 marks a continuation byte that has no lead before it.
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. For C2 A0 that gives 2, and the loop makes (2 << 6) | 0x20 = 0xA0, the no-break
  // space.
  uint32_t c = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cont & 0x3F);
  }
  return {c, n};
}

// The start of the code point that ends just before `end`.
size_t StartBefore(std::string_view s, size_t end) {
  // end must be at least 1, as Trim's loop condition ensures. The walk back passes at most three
  // continuation bytes, the most a code point can have.
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  // Decoding forward must end exactly at end; otherwise the last byte is taken alone, so malformed
  // text stops the trimming instead of being cut in the middle.
  if (DecodeAt(s, i).second != end - i) return end - 1;
  return i;
}

// Returns a view into the argument, so the caller's string has to outlive it. Text made only of
// white space gives an empty view, because the second loop stops at begin.
std::string_view Trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [c, n] = DecodeAt(s, begin);
    if (!IsUnicodeSpace(c)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = StartBefore(s, end);
    if (!IsUnicodeSpace(DecodeAt(s, start).first)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

struct Part {
  std::string_view prefix;
  std::string_view value;
};

// Appends the parts whose trimmed values are not empty, comma-separated.
void AppendParts(std::string& out, std::initializer_list<Part> parts) {
  for (const Part& part : parts) {
    std::string_view value = Trim(part.value);
    if (value.empty()) continue;
    // The separator depends on what out already holds, so skipped parts leave no double or leading
    // comma.
    if (!out.empty()) out += ',';
    out += part.prefix;
    out += value;
  }
}

Ref Trimmed(const Ref& ref) {
  // Follows the declaration order of the fields, with ObjectID before ObjectType, whereas keys put
  // the type first.
  return Ref{std::string(Trim(ref.ProjectID)), std::string(Trim(ref.BranchID)), std::string(Trim(ref.SHA)),
             std::string(Trim(ref.FileID)),    std::string(Trim(ref.ObjectID)), std::string(Trim(ref.ObjectType))};
}

}  // namespace

std::string BranchKey(const Ref& ref) {
  std::string out;
  AppendParts(out, {{"p:", ref.ProjectID}, {"b:", ref.BranchID}});
  return out;
}

std::string SHAKey(const Ref& ref) {
  std::string out;
  AppendParts(out, {{"p:", ref.ProjectID}, {"s:", ref.SHA}});
  return out;
}

std::string ObjectKey(const Ref& ref) {
  std::string out;
  AppendParts(out, {{"f:", ref.FileID}, {"ot:", ref.ObjectType}, {"o:", ref.ObjectID}});
  return out;
}

std::string Key(const Ref& ref) {
  std::string out;
  AppendParts(out, {{"p:", ref.ProjectID}, {"b:", ref.BranchID}, {"s:", ref.SHA},
                    {"f:", ref.FileID}, {"ot:", ref.ObjectType}, {"o:", ref.ObjectID}});
  return out;
}

Ref Parse(std::string_view key) {
  // "ot:" is tested before "o:" so that it never counts as an object ID.
  static constexpr std::array<std::pair<std::string_view, std::string Ref::*>, 6> kPrefixes = {{
      {"p:", &Ref::ProjectID},
      {"b:", &Ref::BranchID},
      {"s:", &Ref::SHA},
      {"ot:", &Ref::ObjectType},
      {"f:", &Ref::FileID},
      {"o:", &Ref::ObjectID},
  }};
  Ref ref;
  size_t start = 0;
  while (true) {
    size_t comma = key.find(',', start);
    std::string_view part = key.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    for (const auto& [prefix, field] : kPrefixes) {
      if (part.starts_with(prefix)) {
        ref.*field = std::string(part.substr(prefix.size()));
        break;
      }
    }
    // Tested after the part is handled, so the last part is read too. After a trailing comma start
    // equals the key's size, and the final part is simply empty.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return ref;
}

base::Result<std::string> CheckedKey(const Ref& ref) {
  std::string key = Key(ref);
  // With FileID "F,p:other" the key is "f:F,p:other", which parses to FileID F and ProjectID
  // other, so it is refused. Comparing with the trimmed copy keeps outer blanks from counting as a
  // difference.
  if (Parse(key) != Trimmed(ref)) {
    return std::unexpected(base::Wrapf(ErrAmbiguousRef, "key {}", base::Quote(key)));
  }
  return key;
}

std::string String(const Ref& ref) {
  // Doubled braces are fmt's escape for a literal brace.
  return fmt::format("{{ProjectID:{} BranchID:{} SHA:{} FileID:{} ObjectID:{} ObjectType:{}}}", ref.ProjectID,
                     ref.BranchID, ref.SHA, ref.FileID, ref.ObjectID, ref.ObjectType);
}

}  // namespace files::varnelref
