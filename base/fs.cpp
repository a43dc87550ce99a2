#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/uuid.h"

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

namespace {

// Gives the new file the target's permission bits and extended attributes.
// Attributes the file system or our privileges do not allow are passed over;
// a target that does not exist leaves the new file as created.
Error CopyModeAndAttributes(const std::filesystem::path& from, const File& to) {
  struct stat st {};
  if (stat(from.c_str(), &st) != 0) {
    return errno == ENOENT ? Error() : ErrnoError("stat " + from.string(), errno);
  }
  if (fchmod(to.fd(), st.st_mode & 07777) != 0) return ErrnoError("chmod", errno);
  ssize_t size = listxattr(from.c_str(), nullptr, 0);
  if (size < 0) return errno == ENOTSUP ? Error() : ErrnoError("listxattr " + from.string(), errno);
  std::vector<char> names(static_cast<size_t>(size));
  size = listxattr(from.c_str(), names.data(), names.size());
  if (size < 0) return ErrnoError("listxattr " + from.string(), errno);
  for (size_t pos = 0; pos < static_cast<size_t>(size);) {
    const std::string name(names.data() + pos);
    pos += name.size() + 1;
    ssize_t len = getxattr(from.c_str(), name.c_str(), nullptr, 0);
    if (len < 0) return ErrnoError("getxattr " + name, errno);
    std::string value(static_cast<size_t>(len), '\0');
    len = getxattr(from.c_str(), name.c_str(), value.data(), value.size());
    if (len < 0) return ErrnoError("getxattr " + name, errno);
    if (fsetxattr(to.fd(), name.c_str(), value.data(), static_cast<size_t>(len), 0) != 0 && errno != ENOTSUP &&
        errno != EPERM) {
      return ErrnoError("setxattr " + name, errno);
    }
  }
  return {};
}

}  // namespace

std::filesystem::path TempPathBeside(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + "." + NewUUID() + ".tmp");
}

namespace {

Error WriteTemporary(const std::filesystem::path& target, const std::filesystem::path& temp_path,
                     const std::function<Error(File&)>& write, mode_t mode, Flush flush) {
  // O_EXCL: never write through a file or link that is already there.
  ASSIGN_OR_RETURN(File file, File::OpenWith(temp_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  Error err = write(file);
  if (!err) err = CopyModeAndAttributes(target, file);
  if (!err && flush == Flush::kFlushed) err = file.Sync();
  err = CheckClose(file, std::move(err));
  if (err) unlink(temp_path.c_str());
  return err;
}

}  // namespace

Error ReplaceFile(const std::filesystem::path& target, const std::filesystem::path& temp_path,
                  const std::function<Error(File&)>& write, mode_t mode, Flush flush) {
  RETURN_IF_ERROR(WriteTemporary(target, temp_path, write, mode, flush));
  if (rename(temp_path.c_str(), target.c_str()) != 0) {
    Error err = ErrnoError("rename " + temp_path.string(), errno);
    unlink(temp_path.c_str());
    return err;
  }
  return {};
}

Error WriteReplacement(const std::filesystem::path& target, const std::filesystem::path& temp_path,
                       const std::function<Error(File&)>& write, mode_t mode) {
  return WriteTemporary(target, temp_path, [&](File& file) -> Error {
    if (Error err = write(file)) return err;
#ifdef __linux__
    // Starts the write-back now, so that the flush of many such files later
    // finds most of it done. A failure of it shows in that flush.
    (void)sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    return Error();
  }, mode, Flush::kUnflushed);
}

Error SyncFiles(std::span<const std::filesystem::path> paths) {
  // Bounds the descriptors held open at once.
  constexpr size_t kOpenAtOnce = 128;
  constexpr size_t kTasks = 4;
  for (size_t start = 0; start < paths.size(); start += kOpenAtOnce) {
    const std::span<const std::filesystem::path> chunk = paths.subspan(start, std::min(kOpenAtOnce, paths.size() - start));
    std::vector<File> files;
    files.reserve(chunk.size());
    for (const std::filesystem::path& path : chunk) {
      ASSIGN_OR_RETURN(File file, File::OpenWith(path, O_RDONLY | O_CLOEXEC));
#ifdef __linux__
      // Only starts the write-back; a failure of it shows in the flush below.
      (void)sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
      files.push_back(std::move(file));
    }
    std::atomic<size_t> next{0};
    std::vector<Error> failures(std::min(kTasks, files.size()));
    {
      std::vector<std::jthread> tasks;
      for (size_t t = 0; t < failures.size(); ++t) {
        tasks.emplace_back([&, t] {
          for (size_t i; (i = next.fetch_add(1)) < files.size();) {
#ifdef __linux__
            const int synced = fdatasync(files[i].fd());
#else
            const int synced = fsync(files[i].fd());
#endif
            if (synced != 0 && !failures[t]) failures[t] = ErrnoError("fsync " + chunk[i].string(), errno);
          }
        });
      }
    }
    for (Error& failure : failures) {
      if (failure) return std::move(failure);
    }
  }
  return {};
}

Error SyncFolder(const std::filesystem::path& folder) {
  ASSIGN_OR_RETURN(File file, File::OpenWith(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return CheckClose(file, file.Sync());
}

Error WriteFileByRename(const std::filesystem::path& target, std::string_view data, mode_t mode, Flush flush) {
  return ReplaceFile(target, TempPathBeside(target), [&](File& file) { return WriteString(file, data); }, mode, flush);
}

}  // namespace base
