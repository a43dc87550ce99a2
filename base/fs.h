// Folder helpers on top of the file system, with errno-carrying failures.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/error.h"

namespace base {

// Creates `path` and any missing parents with `mode` (before the umask).
// An existing folder is success; an existing non-folder fails with ENOTDIR.
// Failures read "mkdir <path>: <reason>" and carry their errno (ErrnoOf).
Error MkdirAll(const std::filesystem::path& path, mode_t mode);

// Removes `path` and everything under it, without following symbolic links.
// A path that does not exist is success. Failures carry their errno.
Error RemoveAll(const std::filesystem::path& path);

}  // namespace base
