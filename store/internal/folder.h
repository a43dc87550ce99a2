// Folders on disk that the directory tree and the libgit2 backend read.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace store::internal {

// The names directly inside dir, in byte order. A failure reads
// "list <dir>: <reason>" and carries its errno.
[[nodiscard]] base::Result<std::vector<std::string>> SortedFolderNames(const std::filesystem::path& dir);

}  // namespace store::internal
