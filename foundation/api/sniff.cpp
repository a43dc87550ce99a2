// Content sniffing for uploads, after the WHATWG rules for a resource of
// unknown type: markup, then images, audio and video, archives, then text
// unless binary bytes show.
#include <algorithm>
#include <cctype>
#include <string_view>

#include "foundation/api/internal/internal.h"

namespace foundation::api::internal {
namespace {

// A mask, when given, must be as long as its pattern, and the pattern must hold 00 wherever the
// mask does, because masked data is compared with the pattern as it stands. The "sv" suffix keeps
// zero bytes that a plain C string would end at.
struct Pattern {
  std::string_view pattern;
  std::string_view mask;  // empty: every byte must match
  std::string_view type;
};

using namespace std::string_view_literals;

// Byte patterns with masks ("\xFF" exact, "\x00" any byte).
const Pattern kPatterns[] = {
    {"%PDF-"sv, ""sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain"sv},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain"sv},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain"sv},
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    {"BM"sv, ""sv, "image/bmp"sv},
    {"GIF87a"sv, ""sv, "image/gif"sv},
    {"GIF89a"sv, ""sv, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    {"ID3"sv, ""sv, "audio/mpeg"sv},
    {"OggS\x00"sv, ""sv, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
    {"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"sv},
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, ""sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"sv},
};

// Markup: after leading white space, a tag name without regard to case and
// a byte that ends it.
const std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                                      "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P",
                                      "<!--"};

// Compares from the first byte on. Data shorter than the pattern cannot match, even where the
// bytes it lacks are masked out.
bool Matches(std::string_view data, const Pattern& p) {
  if (data.size() < p.pattern.size()) return false;
  for (size_t i = 0; i < p.pattern.size(); ++i) {
    const unsigned char mask = p.mask.empty() ? 0xFF : static_cast<unsigned char>(p.mask[i]);
    // Both sides are made unsigned: with a signed char, 0x89 in the pattern would be -119 and
    // would not equal the masked 137.
    if ((static_cast<unsigned char>(data[i]) & mask) != static_cast<unsigned char>(p.pattern[i])) return false;
  }
  return true;
}

// Unlike std::isspace this leaves out the vertical tab, which DetectContentType counts as a binary
// byte.
bool IsWhiteSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' '; }

// An MP4 file: a "ftyp" box whose brands name "mp4".
bool IsMP4(std::string_view d) {
  // Box size, "ftyp" and the major brand take four bytes each.
  if (d.size() < 12) return false;
  // The size is big-endian: 00 00 00 18 gives 24.
  const size_t box = (static_cast<unsigned char>(d[0]) << 24) | (static_cast<unsigned char>(d[1]) << 16) |
                     (static_cast<unsigned char>(d[2]) << 8) | static_cast<unsigned char>(d[3]);
  // The whole box has to be within the data, which also keeps the loop below in range.
  if (d.size() < box || box % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Bytes 12 to 15 hold the minor version, so the compatible brands start at 16; a box of 24 bytes
  // has two, at 16 and 20.
  for (size_t i = 16; i + 3 <= box; i += 4) {
    if (d.substr(i, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::span<const std::byte> bytes) {
  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_t start = 0;
  while (start < data.size() && IsWhiteSpace(data[start])) ++start;
  std::string_view rest = data.substr(start);
  for (std::string_view tag : kHtmlTags) {
    // One byte more than the tag is needed, as the byte after it is read below.
    if (rest.size() <= tag.size()) continue;
    const bool same = std::equal(tag.begin(), tag.end(), rest.begin(), [](char a, char b) {
      return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
    });
    const unsigned char end = rest[tag.size()];
    // The end byte keeps "<B" from matching "<base>".
    if (same && (end == ' ' || end == '>')) return "text/html";
  }
  // Unlike the tags, this is case-sensitive and needs no end byte.
  if (rest.starts_with("<?xml")) return "text/xml";
  // Uses `data`, not `rest`: white space before a signature prevents the match. Running before the
  // binary check lets UTF-16 text with a byte order mark stay text despite its zero bytes.
  for (const auto& p : kPatterns) {
    if (Matches(data, p)) return std::string(p.type);
  }
  if (IsMP4(data)) return "video/mp4";
  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so do bytes
    // from 0x80 up, as in UTF-8.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  // Empty data ends here too.
  return "text/plain";
}

}  // namespace foundation::api::internal
