// Index entries made from the files of a worktree.
#pragma once

#include <string_view>

#include "base/error.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/utils/fs/fs.h"

namespace gitengine::plumbing::format::index {
struct Entry;
}

namespace gitengine::internal {

// Sets the entry's id to `h` and takes its mode, modification time, size
// (truncated to 32 bits) and status fields from the file at `name`, which is
// not followed when it is a symbolic link. A file kind that git cannot
// store fails with "no equivalent git mode for %s".
[[nodiscard]] base::Error FillIndexEntryFromFile(const utils::fs::Filesystem& fs, std::string_view name,
                                                 const plumbing::Hash& h, plumbing::format::index::Entry& e);

}  // namespace gitengine::internal
