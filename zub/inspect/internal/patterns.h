// The two text patterns of the inspection data, compiled once at program
// start and only read afterwards (safe from any thread).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zub::inspect::internal {

// The two groups of "{x, y}": the leftmost match of \{(.+),\s(.+)\}, the first
// group as long as it can be.
std::optional<std::pair<std::string, std::string>> MatchPoint(std::string_view text);

// The group of the leftmost match of \{(.+)\}: the text between the first "{"
// and the last "}" that follows it.
std::optional<std::string> MatchListMarker(std::string_view text);

}  // namespace zub::inspect::internal
