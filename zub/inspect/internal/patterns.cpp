#include "zub/inspect/internal/patterns.h"

#include <re2/re2.h>

#include "base/error.h"

namespace zub::inspect::internal {

namespace {

// Byte-wise (Latin-1): the patterns' own characters are ASCII, so groups come
// out as in UTF-8 mode, and text with invalid UTF-8 still matches, each such
// byte taken as one character.
const RE2& Compiled(const char* pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  auto* re = new RE2(pattern, options);  // lives for the whole process
  if (!re->ok()) throw base::Panic("inspect: pattern " + std::string(pattern) + ": " + re->error());
  return *re;
}

// Compiled at first use, not at start: most commands never read a layer's
// text, and compiling them was the only use of the regular-expression
// library in every start.
const RE2& PointPattern() {
  static const RE2& pattern = Compiled(R"(\{(.+),\s(.+)\})");
  return pattern;
}

const RE2& ListMarkerPattern() {
  static const RE2& pattern = Compiled(R"(\{(.+)\})");
  return pattern;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> MatchPoint(std::string_view text) {
  std::pair<std::string, std::string> groups;
  if (!RE2::PartialMatch(text, PointPattern(), &groups.first, &groups.second)) return std::nullopt;
  return groups;
}

std::optional<std::string> MatchListMarker(std::string_view text) {
  std::string group;
  if (!RE2::PartialMatch(text, ListMarkerPattern(), &group)) return std::nullopt;
  return group;
}

}  // namespace zub::inspect::internal
