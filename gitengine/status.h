// What changed in a worktree: for each path, the index against HEAD's tree
// and the files against the index, in git's short status letters.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace gitengine {

enum class StatusCode : char {
  Unmodified = ' ',
  Untracked = '?',
  Modified = 'M',
  Added = 'A',
  Deleted = 'D',
  Renamed = 'R',
  Copied = 'C',
  UpdatedButUnmerged = 'U',
};

struct FileStatus {
  StatusCode Staging = StatusCode::Untracked;   // the index against HEAD's tree
  StatusCode Worktree = StatusCode::Untracked;  // the files against the index
  std::string Extra;  // for a rename, the other path of it

  bool operator==(const FileStatus&) const = default;
};

class Status {
 public:
  // Paths relative to the worktree, "/" between their elements; only paths
  // that changed in one of the two comparisons. The order is not defined.
  std::unordered_map<std::string, FileStatus> Files;

  // The path's status, added as untracked on both sides when absent.
  FileStatus& File(std::string_view path);
  bool IsUntracked(std::string_view path) const;
  // Every path unmodified on both sides (an empty status is clean).
  bool IsClean() const;
  // One line "XY path\n" per changed path ("XY path -> extra" for a rename).
  std::string String() const;
};

}  // namespace gitengine
