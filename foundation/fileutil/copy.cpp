/*
 * Copies files and folder trees by one recursion: CopyWithInfo inspects an entry and applies the
 * link and self-copy checks, then hands it to FileCopy or to DirCopy, which calls CopyWithInfo
 * again for each name. One Walk is shared by the whole recursion, its root set at the top call and
 * its list of active folders growing and shrinking with the depth. Move tries a rename first and
 * uses Copy only when that fails.
 */
#include "foundation/fileutil/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/fs.h"
#include "base/io.h"
#include "foundation/fileutil/internal/walk.h"
#include "foundation/logger/logger.h"

namespace foundation::fileutil {
namespace fs = std::filesystem;
namespace {

// The canonical root of the folder being copied and the canonical folders
// on the way down, which a link must not lead back into.
struct Walk {
  fs::path root;
  std::vector<fs::path> active;
};

base::Error FileCopy(const fs::path& source, const fs::path& destination, mode_t mode) {
  RETURN_IF_ERROR(base::MkdirAll(destination.parent_path().empty() ? fs::path(".") : destination.parent_path(), 0755));
  auto out = base::File::OpenWith(destination, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (!out) return base::Wrap(out.error(), "could not create the dest file");
  // The creation mode is subject to the umask and is ignored for an existing file, so the mode is
  // set here. A read-only mode such as 0444 does not stop the writes below, because permission was
  // checked at open.
  if (fchmod(out->fd(), mode & 07777) != 0) {
    return base::Wrap(base::ErrnoError("chmod " + destination.string(), errno), "could not chmod the dest file");
  }
  auto in = base::File::Open(source);
  if (!in) return base::Wrap(in.error(), "could not open the source file");
  if (auto copied = base::Copy(*out, *in); !copied) return base::Wrap(copied.error(), "could not copy the file's content");
  if (base::Error err = out->Close()) return base::Wrap(err, "could not close the dest file");
  return {};
}

base::Error CopyWithInfo(const fs::path& source, const fs::path& destination, Walk& walk, bool top);

base::Error DirCopy(const fs::path& source, const fs::path& destination, mode_t mode, Walk& walk) {
  RETURN_IF_ERROR(base::MkdirAll(destination, mode & 07777));
  ASSIGN_OR_RETURN(std::vector<std::string> names, internal::ListNames(source));
  for (const std::string& name : names) {
    RETURN_IF_ERROR(CopyWithInfo(source / name, destination / name, walk, false));
  }
  return {};
}

base::Error CopyWithInfo(const fs::path& source, const fs::path& destination, Walk& walk, bool top) {
  // stat follows links, so st describes the target; lstat below tells whether the entry itself is
  // a link. The top source is exempt, so it may be a link to anywhere.
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) {
    return base::Wrap(base::ErrnoError("stat " + source.string(), errno), "could not get info on the source file");
  }
  struct stat link_st;
  bool is_link = !top && ::lstat(source.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode);
  if (!S_ISDIR(st.st_mode)) {
    // Device and inode also match when two different paths lead to the same file through a link.
    // This must come before FileCopy, whose O_TRUNC would empty the source.
    struct stat dest_st;
    if (top && ::stat(destination.c_str(), &dest_st) == 0 && dest_st.st_dev == st.st_dev && dest_st.st_ino == st.st_ino) {
      return base::Wrapf(ErrCopyOntoItself, "{}", destination.string());
    }
    if (is_link) {
      ASSIGN_OR_RETURN(fs::path target, internal::Canonical(source));
      if (!internal::IsInside(target, walk.root)) return base::Wrapf(ErrLinkOutsideFolder, "{}", source.string());
    }
    return FileCopy(source, destination, st.st_mode);
  }
  ASSIGN_OR_RETURN(fs::path canonical, internal::Canonical(source));
  if (top) {
    walk.root = canonical;
    // Resolved as far as it exists: a destination below the source, even
    // in folders still to be made, would copy itself for ever deeper.
    std::error_code ec;
    fs::path dest = fs::weakly_canonical(fs::absolute(destination, ec), ec);
    if (!ec && internal::IsInside(dest, canonical)) {
      return base::Wrapf(ErrCopyOntoItself, "{}", destination.string());
    }
  } else if (is_link) {
    if (!internal::IsInside(canonical, walk.root)) return base::Wrapf(ErrLinkOutsideFolder, "{}", source.string());
    if (std::find(walk.active.begin(), walk.active.end(), canonical) != walk.active.end()) {
      return base::Wrapf(ErrLinkCycle, "{}", source.string());
    }
  }
  // Active while its contents are copied, and popped on failure too. A finished folder is no
  // longer listed, so a sibling link to it is copied again instead of counting as a cycle.
  walk.active.push_back(canonical);
  base::Error err = DirCopy(source, destination, st.st_mode, walk);
  walk.active.pop_back();
  return err;
}

}  // namespace

base::Error Copy(const fs::path& source, const fs::path& destination) {
  Walk walk;
  return CopyWithInfo(source, destination, walk, true);
}

base::Error Move(const fs::path& source, const fs::path& destination) {
  if (::rename(source.c_str(), destination.c_str()) == 0) return {};
  logger::Default()->Errorf("failed to rename {} to {}. falling back to copy", source.string(), destination.string());
  // The source is removed only once the whole copy has succeeded.
  RETURN_IF_ERROR(Copy(source, destination));
  if (base::Error err = base::RemoveAll(source)) logger::Default()->Errorf("could not remove the source file: {}", err);
  return {};
}

}  // namespace foundation::fileutil
