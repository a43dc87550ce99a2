// Helpers of the folder walks that copy and zip: entries in order, and the
// check that keeps links inside the walked folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace foundation::fileutil::internal {

// The names in the folder, without "." and "..", sorted by byte order.
base::Result<std::vector<std::string>> ListNames(const std::filesystem::path& folder);

// The path with every link resolved; the failure carries the errno.
base::Result<std::filesystem::path> Canonical(const std::filesystem::path& path);

// Whether a canonical `path` is `folder` or lies below it.
bool IsInside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace foundation::fileutil::internal
