// Packing a folder's files into a zip archive.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace foundation::fileutil {

// Writes a zip archive of the files under `folder` to `zip_path` (created or
// truncated, mode 0644; its folder must exist) and returns `zip_path`.
// Entries come in lexical walk order, named by their path relative to the
// folder with "/" separators, deflated, without times or permissions; folders
// get no entries. A link to a file inside the folder stores the target's
// content; one that leads outside fails with ErrLinkOutsideFolder. A failure
// leaves a truncated archive.
base::Result<std::string> Zipdir(const std::filesystem::path& folder, const std::filesystem::path& zip_path);

}  // namespace foundation::fileutil
