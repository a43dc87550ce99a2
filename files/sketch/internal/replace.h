// Replacing a file on disk so that its path holds the old or the new content
// at every moment.
#pragma once

#include <filesystem>
#include <functional>

#include "base/error.h"
#include "base/file.h"

namespace files::sketch::internal {

// Creates `temp_path` (it must not exist; mode 0666 before the umask), writes
// the new content through `write`, gives the new file the permission bits and
// extended attributes of `target` when that exists, flushes it to disk and
// renames it over `target`. On any failure the temporary file is removed and
// `target` stays as it was. `temp_path` must be on the target's volume.
[[nodiscard]] base::Error ReplaceFile(const std::filesystem::path& target, const std::filesystem::path& temp_path,
                                      const std::function<base::Error(base::File&)>& write);

// A path for the temporary file of ReplaceFile beside `target`: a hidden name
// made of the target's name and random digits.
std::filesystem::path TempPathBeside(const std::filesystem::path& target);

}  // namespace files::sketch::internal
