/*
 * Classifies single code points: ASCII by plain range checks, anything beyond by encoding the code
 * point as UTF-8 and matching that text against a one-class RE2 pattern.
 */
#include "files/xd/svgpathparser/internal/unicode.h"

#include <re2/re2.h>

#include <string>

namespace files::xd::svgpathparser::internal {

namespace {

// Expects a code point that has a UTF-8 form, which InClass checks first. 0xE9 takes the two-byte
// branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Path data is ASCII nearly always; the tables are asked only beyond it.
bool InClass(char32_t c, const RE2& cls) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  std::string text;
  AppendUtf8(text, c);
  return RE2::FullMatch(text, cls);
}

}  // namespace

bool IsLetter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Compiled once, on the first non-ASCII query, and shared by later calls.
  static const RE2 kLetter("\\pL");
  return InClass(c, kLetter);
}

bool IsLower(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  static const RE2 kLower("\\p{Ll}");
  return InClass(c, kLower);
}

}  // namespace files::xd::svgpathparser::internal
