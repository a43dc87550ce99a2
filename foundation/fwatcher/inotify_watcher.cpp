/*
 * Ties folders to inotify watch descriptors: Add and Remove work by folder, while FolderOf turns
 * the descriptor found in an event back into its folder. The events are not read here but by
 * whoever polls fd(). The mutex covers the map alone, and the map compares paths as written, so
 * Remove needs the spelling that Add got.
 */
#include "foundation/fwatcher/inotify_watcher.h"

#include <sys/inotify.h>

#include <cerrno>

namespace foundation::fwatcher {

inline const base::Error ErrNotWatched = base::Error::New("can't remove non-existent watch");

base::Result<std::shared_ptr<InotifyWatcher>> InotifyWatcher::New() {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return std::unexpected(base::ErrnoError("inotify_init1", errno));
  return std::make_shared<InotifyWatcher>(base::File(fd));
}

base::Error InotifyWatcher::Add(const std::filesystem::path& folder) {
  // A write counts once the writer has closed the file: IN_MODIFY would
  // hand over half-written packages.
  constexpr uint32_t kEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                               IN_ATTRIB | IN_ONLYDIR;
  // For a folder already watched the kernel returns the same descriptor, so a repeated Add only
  // rewrites the same map entry. IN_ONLYDIR makes a path that is no folder fail.
  int wd = inotify_add_watch(fd_.fd(), folder.c_str(), kEvents);
  if (wd < 0) return base::ErrnoError("inotify_add_watch " + folder.string(), errno);
  std::lock_guard guard(mu_);
  watches_[folder] = wd;
  return {};
}

base::Error InotifyWatcher::Remove(const std::filesystem::path& folder) {
  std::lock_guard guard(mu_);
  auto it = watches_.find(folder);
  if (it == watches_.end()) return base::Wrapf(ErrNotWatched, "{}", folder.string());
  int wd = it->second;
  watches_.erase(it);
  // EINVAL: the kernel dropped the watch already (the folder was deleted).
  if (inotify_rm_watch(fd_.fd(), wd) != 0 && errno != EINVAL) {
    return base::ErrnoError("inotify_rm_watch " + folder.string(), errno);
  }
  return {};
}

std::filesystem::path InotifyWatcher::FolderOf(int wd) const {
  std::lock_guard guard(mu_);
  for (const auto& [folder, watch] : watches_) {
    if (watch == wd) return folder;
  }
  return {};
}

}  // namespace foundation::fwatcher
