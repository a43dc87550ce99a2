// A view of the operating system's files rooted at one folder, through which
// the on-disk storage reaches a repository. Paths are relative to the root
// with "/" between their elements; a path that would leave the root is
// refused, so names read from references, alternates or a remote cannot
// reach files outside the view.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace gitengine::utils::fs {

inline const base::Error ErrOutsideRoot = base::Error::New("path leaves the root of the file system view");

// What stat(2) or lstat(2) says of one file.
struct FileInfo {
  std::string Name;  // the last element of the path
  int64_t Size = 0;
  mode_t Mode = 0;  // the whole st_mode
  std::chrono::system_clock::time_point ModTime;
  // The whole status record, for the index's status fields.
  struct stat Sys {};

  bool IsDir() const { return S_ISDIR(Mode); }
  bool IsRegular() const { return S_ISREG(Mode); }
  bool IsSymlink() const { return S_ISLNK(Mode); }
};

// A file made by TempFile: the open handle and its path in the view.
struct TempFile {
  base::File File;
  std::string Name;
};

// True when the failure says that the file or folder does not exist.
bool IsNotExist(const base::Error& err);
// True when the failure says that the file already exists.
bool IsExist(const base::Error& err);

// True when the file system cannot do what was asked ("feature not
// supported"), such as a rename on a view without that capability.
bool IsNotSupported(const base::Error& err);

// Joins elements with "/", skipping empty ones.
std::string Join(std::initializer_list<std::string_view> elements);

class Filesystem {
 public:
  // A view rooted at `root`, made absolute; the folder need not exist yet.
  explicit Filesystem(const std::filesystem::path& root);

  // The same files, seen as a file system that cannot rename: Rename fails
  // with "feature not supported", as such a file system answers, and
  // RenameOrCopy copies instead.
  Filesystem WithoutRename() const;
  bool CanRename() const { return can_rename_; }

  const std::filesystem::path& Root() const { return root_; }
  // The operating-system path of `path`; ErrOutsideRoot when it leaves the
  // root (an absolute path counts when it lies inside the root).
  [[nodiscard]] base::Result<std::filesystem::path> Abs(std::string_view path) const;
  // A view rooted at a folder of this one, which need not exist yet.
  [[nodiscard]] base::Result<Filesystem> Chroot(std::string_view path) const;

  // Follows symbolic links; Lstat does not.
  [[nodiscard]] base::Result<FileInfo> Stat(std::string_view path) const;
  [[nodiscard]] base::Result<FileInfo> Lstat(std::string_view path) const;
  // The entries of a folder ordered by name (byte order), each as Lstat sees it.
  [[nodiscard]] base::Result<std::vector<FileInfo>> ReadDir(std::string_view path) const;

  [[nodiscard]] base::Result<base::File> Open(std::string_view path) const;
  // open(2) with `flags`; with O_CREAT the missing parent folders are made
  // first (0755).
  [[nodiscard]] base::Result<base::File> OpenFile(std::string_view path, int flags, mode_t mode) const;
  // Read-write, created or emptied, 0666 before the umask.
  [[nodiscard]] base::Result<base::File> Create(std::string_view path) const;
  // A new file in `dir` (made when missing) named `prefix` and a unique
  // suffix, created exclusively, read-write.
  [[nodiscard]] base::Result<fs::TempFile> TempFile(std::string_view dir, std::string_view prefix,
                                                    mode_t mode = 0600) const;

  // Replaces `to`; the missing parent folders of `to` are made first.
  [[nodiscard]] base::Error Rename(std::string_view from, std::string_view to) const;
  // Rename, or, where the file system answers that it cannot rename, the
  // bytes of `from` copied into `to` (created or emptied), then `from`
  // removed. The copy is not atomic: readers may see `to` part written.
  [[nodiscard]] base::Error RenameOrCopy(std::string_view from, std::string_view to) const;
  // A file or an empty folder.
  [[nodiscard]] base::Error Remove(std::string_view path) const;
  // Everything under `path`; absence is success.
  [[nodiscard]] base::Error RemoveAll(std::string_view path) const;
  [[nodiscard]] base::Error MkdirAll(std::string_view path, mode_t mode) const;

  // Makes `link` (with its missing parent folders) point at `target`.
  [[nodiscard]] base::Error Symlink(std::string_view target, std::string_view link) const;
  [[nodiscard]] base::Result<std::string> Readlink(std::string_view path) const;

  // The paths in the view that match the shell pattern, sorted; no match
  // is an empty list.
  [[nodiscard]] base::Result<std::vector<std::string>> Glob(std::string_view pattern) const;

 private:
  base::Result<FileInfo> StatWith(std::string_view path, bool follow) const;
  base::Error MakeParents(const std::filesystem::path& abs) const;

  std::filesystem::path root_;
  bool can_rename_ = true;
};

}  // namespace gitengine::utils::fs
