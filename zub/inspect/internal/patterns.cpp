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

const RE2& kPoint = Compiled(R"(\{(.+),\s(.+)\})");
const RE2& kListMarker = Compiled(R"(\{(.+)\})");

}  // namespace

std::optional<std::pair<std::string, std::string>> MatchPoint(std::string_view text) {
  std::pair<std::string, std::string> groups;
  if (!RE2::PartialMatch(text, kPoint, &groups.first, &groups.second)) return std::nullopt;
  return groups;
}

std::optional<std::string> MatchListMarker(std::string_view text) {
  std::string group;
  if (!RE2::PartialMatch(text, kListMarker, &group)) return std::nullopt;
  return group;
}

}  // namespace zub::inspect::internal
