// Extended attributes of files, under the names the system gives them. On
// Linux the attributes live in the "user." namespace; the prefix is added and
// stripped here and nowhere else. Failures carry their errno (base::ErrnoOf).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::xattr {

// The names of the file's attributes (symbolic links followed), without the
// namespace prefix; attributes of other namespaces are left out.
[[nodiscard]] base::Result<std::vector<std::string>> List(const std::filesystem::path& path);
[[nodiscard]] base::Result<std::string> Get(const std::filesystem::path& path, std::string_view name);
// Creates or replaces the attribute.
[[nodiscard]] base::Error Set(const std::filesystem::path& path, std::string_view name, std::string_view value);

// True when the failure says the file system keeps no such attributes.
bool IsNotSupported(const base::Error& err);

}  // namespace platform::xattr
