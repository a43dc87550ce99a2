#include "files/sketch/internal/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/uuid.h"

namespace files::sketch::internal {

namespace fs = std::filesystem;

namespace {

// Gives the new file the target's permission bits and extended attributes.
// Attributes the file system or our privileges do not allow are passed over;
// a target that does not exist leaves the new file as created.
base::Error CopyModeAndAttributes(const fs::path& from, const base::File& to) {
  struct stat st {};
  if (stat(from.c_str(), &st) != 0) {
    return errno == ENOENT ? base::Error() : base::ErrnoError("stat " + from.string(), errno);
  }
  if (fchmod(to.fd(), st.st_mode & 07777) != 0) return base::ErrnoError("chmod", errno);
  ssize_t size = listxattr(from.c_str(), nullptr, 0);
  if (size < 0) return errno == ENOTSUP ? base::Error() : base::ErrnoError("listxattr " + from.string(), errno);
  std::vector<char> names(static_cast<size_t>(size));
  size = listxattr(from.c_str(), names.data(), names.size());
  if (size < 0) return base::ErrnoError("listxattr " + from.string(), errno);
  for (size_t pos = 0; pos < static_cast<size_t>(size);) {
    const std::string name(names.data() + pos);
    pos += name.size() + 1;
    ssize_t len = getxattr(from.c_str(), name.c_str(), nullptr, 0);
    if (len < 0) return base::ErrnoError("getxattr " + name, errno);
    std::string value(static_cast<size_t>(len), '\0');
    len = getxattr(from.c_str(), name.c_str(), value.data(), value.size());
    if (len < 0) return base::ErrnoError("getxattr " + name, errno);
    if (fsetxattr(to.fd(), name.c_str(), value.data(), static_cast<size_t>(len), 0) != 0 && errno != ENOTSUP &&
        errno != EPERM) {
      return base::ErrnoError("setxattr " + name, errno);
    }
  }
  return {};
}

}  // namespace

fs::path TempPathBeside(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + "." + base::NewUUID() + ".tmp");
}

base::Error ReplaceFile(const fs::path& target, const fs::path& temp_path,
                        const std::function<base::Error(base::File&)>& write) {
  // O_EXCL: never write through a file or link that is already there.
  ASSIGN_OR_RETURN(base::File file, base::File::OpenWith(temp_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  base::Error err = write(file);
  if (!err) err = CopyModeAndAttributes(target, file);
  if (!err) err = file.Sync();
  err = base::CheckClose(file, std::move(err));
  if (!err && rename(temp_path.c_str(), target.c_str()) != 0) {
    err = base::ErrnoError("rename " + temp_path.string(), errno);
  }
  if (err) unlink(temp_path.c_str());
  return err;
}

}  // namespace files::sketch::internal
