// Copying files and folder trees, and moving with a copy fallback.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace foundation::fileutil {

inline const base::Error ErrLinkOutsideFolder = base::Error::New("symbolic link leads outside the copied folder");
inline const base::Error ErrLinkCycle = base::Error::New("symbolic link cycle");
inline const base::Error ErrCopyOntoItself = base::Error::New("cannot copy onto itself");

// Copies a regular file, or a folder tree recursively (merging into an
// existing destination, entries in name order, permission bits kept). Links
// inside a copied folder are followed: a link to a folder is copied as a
// folder, a link to a file as a file with the target's content; a link that
// leads outside the copied folder fails with ErrLinkOutsideFolder and one
// that leads back to a folder being copied with ErrLinkCycle; a destination
// that is the source or lies inside it fails with ErrCopyOntoItself. A failure
// leaves what was copied so far.
[[nodiscard]] base::Error Copy(const std::filesystem::path& source, const std::filesystem::path& destination);

// Renames; when that fails, logs it, copies and removes the source. Only a
// failed copy is returned; a failed removal is logged and the move succeeds.
[[nodiscard]] base::Error Move(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace foundation::fileutil
