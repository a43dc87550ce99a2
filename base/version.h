// The program's own version, fixed by the build (the project version in the
// top-level CMakeLists.txt) and read-only at run time.
#pragma once

#include <string_view>

namespace base {

inline constexpr std::string_view kVersion = VARNEL_VERSION;

}  // namespace base
