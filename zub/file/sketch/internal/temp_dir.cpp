/*
 * Makes a uniquely named folder with mkdtemp, which replaces the six X characters in place, so the
 * string must be writable and afterwards holds the final path.
 */
#include "zub/file/sketch/internal/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zub::file::sketch::internal {

base::Result<std::filesystem::path> MkdirTemp(const std::filesystem::path& dir, std::string_view prefix) {
  std::string pattern = (dir / prefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    // Saved first, since building the message could change errno.
    const int err = errno;
    return std::unexpected(base::Errorf("mkdtemp {}: {}", (dir / prefix).string(), std::strerror(err)));
  }
  return std::filesystem::path(pattern);
}

}  // namespace zub::file::sketch::internal
