/*
 * Converts URL path segments to and from their percent-escaped form, byte by byte, so UTF-8 needs
 * no special care. Encoding cannot fail; decoding stops at the first malformed escape and quotes
 * it in the error.
 */
#include "base/path_unescape.h"

#include <algorithm>

#include "base/text.h"

namespace base {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool KeptInSegment(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string PathEscape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    // Unsigned, because a negative char would make `c >> 4` a negative index into kHex. Byte 0xE2
    // gives 14 and 2, hence "%E2".
    const auto c = static_cast<unsigned char>(ch);
    if (KeptInSegment(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> PathUnescape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // A digit beyond the end counts as -1, so a trailing "%2" fails just like "%zz".
    const int high = i + 1 < segment.size() ? HexValue(segment[i + 1]) : -1;
    const int low = i + 2 < segment.size() ? HexValue(segment[i + 2]) : -1;
    if (high < 0 || low < 0) {
      return std::unexpected(Error::WithCause(
          "invalid URL escape " + Quote(segment.substr(i, std::min<size_t>(3, segment.size() - i))), ErrInvalidEscape));
    }
    out += static_cast<char>(high * 16 + low);
    // Steps over both digits, so decoded bytes are not decoded again: "%2541" gives "%41".
    i += 2;
  }
  return out;
}

}  // namespace base
