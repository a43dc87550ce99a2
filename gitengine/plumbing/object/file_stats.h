// Added and deleted lines per file of a patch, and their histogram text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gitengine/plumbing/format/diff/patch.h"

namespace gitengine::plumbing::object {

struct FileStat {
  std::string Name;
  int64_t Addition = 0;
  int64_t Deletion = 0;

  // " name | total +++--\n" for this one file.
  std::string String() const;
  friend bool operator==(const FileStat&, const FileStat&) = default;
};

using FileStats = std::vector<FileStat>;

// One line per file, bars scaled so that a line fits in 72 columns.
std::string String(const FileStats& stats);

// The statistics of the text file patches (those without chunks are left
// out); the name is empty for a rename.
FileStats GetFileStatsFromFilePatches(const std::vector<const format::diff::FilePatch*>& patches);

}  // namespace gitengine::plumbing::object
