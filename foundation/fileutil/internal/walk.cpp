/*
 * Lists folder entries and compares resolved paths for the folder walks. IsInside compares path
 * parts without touching the disk, so both its arguments must be resolved beforehand, as Canonical
 * does.
 */
#include "foundation/fileutil/internal/walk.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"

namespace foundation::fileutil::internal {

base::Result<std::vector<std::string>> ListNames(const std::filesystem::path& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return std::unexpected(base::ErrnoError("open " + folder.string(), errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart. It is saved
  // before closedir, which may change it.
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  closedir(dir);
  if (err != 0) return std::unexpected(base::ErrnoError("readdirent " + folder.string(), err));
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::filesystem::path> Canonical(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(base::ErrnoError("realpath " + path.string(), ec.value()));
  return canonical;
}

bool IsInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Compares whole path parts, so /a/bc is not inside /a/b.
  auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

}  // namespace foundation::fileutil::internal
