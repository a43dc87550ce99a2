// The checks of a zip package's directory that come before any entry is read,
// so that a damaged package is refused whole instead of being read in part.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace foundation::zip {
class DirectoryWalk;
class Reader;
}

namespace files::package {

// The most that a package may declare its entries to hold, all together.
inline constexpr uint64_t kMaxDeclaredSize = uint64_t{4} << 30;

// Refuses, named by AtEntry with the entry: a name that leaves the package's
// folder (absolute, "..", NUL, a drive letter) or names nothing (its cause
// zip::ErrInsecurePath); a name that stands twice; declared sizes that no data
// can have (a stored entry whose two sizes differ, a deflated one said to
// grow past what deflate can give); and, for the package, declared sizes past
// kMaxDeclaredSize. Whether the data matches its declared size and checksum
// is checked as each entry is read.
[[nodiscard]] base::Error CheckZipDirectory(const foundation::zip::Reader& archive);
// The same over a walk, holding only the names' fingerprints: one walk, a
// second where two names' fingerprints meet; failures of the walk are passed
// on.
[[nodiscard]] base::Error CheckZipDirectory(const foundation::zip::DirectoryWalk& archive);

}  // namespace files::package
