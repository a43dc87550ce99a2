/*
 * Copies a worktree file's status into an index entry, so that a later comparison can tell whether
 * the file changed.
 */
#include "gitengine/internal/index_entry.h"

#include "gitengine/plumbing/filemode/filemode.h"
#include "gitengine/plumbing/format/index/index.h"

namespace gitengine::internal {
namespace {

namespace index = plumbing::format::index;

std::optional<index::Time> TimeOf(const struct timespec& ts) {
  return index::Time(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace

base::Error FillIndexEntryFromFile(const utils::fs::Filesystem& fs, std::string_view name, const plumbing::Hash& h,
                                   index::Entry& e) {
  namespace filemode = plumbing::filemode;
  // Both steps that can fail come before the first assignment, so an error leaves the entry as it
  // was.
  ASSIGN_OR_RETURN(utils::fs::FileInfo fi, fs.Lstat(name));
  ASSIGN_OR_RETURN(filemode::FileMode mode, filemode::NewFromOSFileMode(filemode::OSFileMode::FromStat(fi.Mode)));
  e.Hash = h;
  e.Mode = mode;
  e.ModifiedAt = TimeOf(fi.Sys.st_mtim);
  e.Size = static_cast<uint32_t>(fi.Size);
  // The status fields that Linux's stat record gives.
  e.CreatedAt = TimeOf(fi.Sys.st_ctim);
  // Device and inode numbers are cut to their low 32 bits: inode 4294967301 is stored as 5.
  e.Dev = static_cast<uint32_t>(fi.Sys.st_dev);
  e.Inode = static_cast<uint32_t>(fi.Sys.st_ino);
  e.UID = fi.Sys.st_uid;
  e.GID = fi.Sys.st_gid;
  return {};
}

}  // namespace gitengine::internal
