// Slash paths inside trees, shared by every tree implementation.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace store::internal {

// True for "" and ".", the names of a tree's root.
bool IsRootPath(std::string_view path);

// dir joined with name; a root dir gives name itself.
std::string JoinTreePath(std::string_view dir, std::string_view name);

// Drops empty and "." parts and resolves ".." against the part before it
// (a ".." at the top is dropped). The root is "".
std::string CleanTreePath(std::string_view path);

// The cleaned directory ("" for the root) and the last part, taken after
// trailing "/" are dropped ("." for an empty path).
std::pair<std::string, std::string> SplitTreePath(std::string_view path);

}  // namespace store::internal
