// Checks for names from outside (ids, keys, relative folders) before they
// become part of a path, so that none can reach outside its folder.
#pragma once

#include <string_view>

#include "base/error.h"

namespace foundation::fileutil {

inline const base::Error ErrUnsafePathSegment = base::Error::New("not a single safe path segment");

// Fails with ErrUnsafePathSegment, behind `what` and the quoted value, when
// `value` is empty, "." or "..", or holds a "/" or a NUL.
[[nodiscard]] base::Error CheckPathSegment(std::string_view what, std::string_view value);

// The same for a relative folder: every "/"-separated part must be a safe
// segment (so it is not absolute, has no "..", no empty part and no NUL).
[[nodiscard]] base::Error CheckRelativePath(std::string_view what, std::string_view value);

}  // namespace foundation::fileutil
