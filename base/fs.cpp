#include "base/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/file.h"

namespace base {

Error MkdirAll(const std::filesystem::path& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoError("mkdir " + path.string(), ENOTDIR);
  }
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    // Keeps the first failure, which names the folder that could not be made.
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Made in the meantime by someone else, or "a/b/" after "a/b".
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return ErrnoError("mkdir " + path.string(), err);
  }
  return {};
}

Error RemoveAll(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return ErrnoError("remove " + path.string(), ec.value());
  }
  return {};
}

}  // namespace base
