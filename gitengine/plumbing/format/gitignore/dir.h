// Reading the ".gitignore" files of a worktree.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "gitengine/plumbing/format/gitignore/pattern.h"
#include "gitengine/utils/fs/fs.h"

namespace gitengine::plumbing::format::gitignore {

// The patterns of `path`'s ".gitignore" and of every folder below it (not
// ".git"), a folder's before its sub-folders'. On a listing failure the
// patterns gathered so far come back with it.
struct ReadResult {
  std::vector<PatternPtr> Patterns;
  base::Error Err;
};
ReadResult ReadPatterns(const utils::fs::Filesystem& fs, const std::vector<std::string>& path);

}  // namespace gitengine::plumbing::format::gitignore
