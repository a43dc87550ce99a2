/*
 * Joins, cleans and splits slash paths purely as text, without looking at any tree.
 */
#include "store/internal/tree_path.h"

#include <vector>

namespace store::internal {

bool IsRootPath(std::string_view path) { return path.empty() || path == "."; }

std::string JoinTreePath(std::string_view dir, std::string_view name) {
  if (IsRootPath(dir)) return std::string(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  out.push_back('/');
  out.append(name);
  return out;
}

// Keeps a stack of parts: "a/./b//../c" pushes a and b, lets ".." pop b, then pushes c, giving
// "a/c".
std::string CleanTreePath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // At start == size the last part is empty and is skipped; the next start lies past the end and
  // stops the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

std::pair<std::string, std::string> SplitTreePath(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return {"", "."};
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  // Only the directory is cleaned: "a/b/../c/" gives "a" and "c", while "a/.." gives "a" and "..".
  return {CleanTreePath(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

}  // namespace store::internal
