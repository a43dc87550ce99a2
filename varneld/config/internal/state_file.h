// The removal step of the state file, apart so that tests can replace the
// file between the read and the removal.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/error.h"

namespace varneld::config::internal {

// Deletes `path` only when the record it holds at this moment names `pid`:
// the file is renamed aside and checked there; another process's record goes
// back with link(2), which keeps a record written meanwhile. Logs "NOT
// removing state file owned by N" when the record is another's.
[[nodiscard]] base::Error RemoveIfOwnedBy(const std::filesystem::path& path, pid_t pid);

}  // namespace varneld::config::internal
