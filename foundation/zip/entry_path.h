// Turning entry names of archives into paths. Names come from outside: a
// name that would lead out of the folder it is extracted to is refused.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace foundation::zip {

inline const base::Error ErrInsecurePath = base::Error::New("zip: insecure file path");

// The path of entry `name` under `folder`. Both "/" and "\" separate
// elements; empty and "." elements are dropped. Refused with ErrInsecurePath
// (naming the entry): absolute names, drive letters, ".." elements, NUL
// bytes, and names that lead to the folder itself.
base::Result<std::filesystem::path> PathUnder(const std::filesystem::path& folder, std::string_view name);

}  // namespace foundation::zip
