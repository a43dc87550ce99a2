/*
 * Looks up and prints the per-path statuses of a worktree, held in a hash map whose lookups need a
 * std::string key built from the view.
 */
#include "gitengine/status.h"

#include <fmt/core.h>

namespace gitengine {

FileStatus& Status::File(std::string_view path) {
  auto it = Files.find(std::string(path));
  if (it == Files.end()) it = Files.emplace(std::string(path), FileStatus{}).first;
  // Later insertions keep this reference valid, even if the map rehashes.
  return it->second;
}

bool Status::IsUntracked(std::string_view path) const {
  // Uses find, so asking about an absent path adds nothing, unlike File.
  auto it = Files.find(std::string(path));
  return it != Files.end() && it->second.Worktree == StatusCode::Untracked;
}

bool Status::IsClean() const {
  for (const auto& [path, s] : Files) {
    if (s.Staging != StatusCode::Unmodified || s.Worktree != StatusCode::Unmodified) return false;
  }
  return true;
}

std::string Status::String() const {
  std::string out;
  for (const auto& [path, s] : Files) {
    if (s.Staging == StatusCode::Unmodified && s.Worktree == StatusCode::Unmodified) continue;
    std::string name = path;
    if (s.Staging == StatusCode::Renamed) name = fmt::format("{} -> {}", path, s.Extra);
    // A staged edit of a.txt prints "M  a.txt".
    out += fmt::format("{}{} {}\n", static_cast<char>(s.Staging), static_cast<char>(s.Worktree), name);
  }
  return out;
}

}  // namespace gitengine
