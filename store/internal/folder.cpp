/*
 * Reads the names directly inside one folder and sorts them, since directory iteration promises no
 * order.
 */
#include "store/internal/folder.h"

#include <algorithm>
#include <system_error>

#include "base/file.h"

namespace store::internal {

base::Result<std::vector<std::string>> SortedFolderNames(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  // A folder that cannot be opened gives an end iterator, so the loop adds nothing.
  if (ec) return std::unexpected(base::ErrnoError("list " + dir.string(), ec.value()));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace store::internal
