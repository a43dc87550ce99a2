// Staging many files of the working tree at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

struct git_index;
struct git_repository;

namespace store::g2g::internal {

// Stages the files at `paths` (relative to the working directory of `repo`,
// each once) in `index`, as `add_one` (libgit2's add by path) of each in turn
// would: the first failure stops it, the paths before it staged. The blobs of
// regular files and links are made side by side, each task through a
// repository handle of its own (into one new pack, published before any
// entry is added, when there are many), and their entries added in order; any other
// path (a folder, one gone, one whose blob or entry could not be made) is
// left to `add_one`, and so is the whole where the index does not take file
// modes and links from the files as they stand, or holds conflicts.
[[nodiscard]] base::Error StageFiles(git_repository* repo, git_index* index, const std::vector<std::string>& paths,
                                     const std::function<base::Error(const std::string&)>& add_one);

}  // namespace store::g2g::internal
