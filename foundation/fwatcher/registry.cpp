/*
 * Keeps the map from registration keys to folders in step with the platform watcher, which knows
 * only folders. Several keys may share a folder, so a folder is removed from the platform watcher
 * only when no other key maps to it. The free functions at the end forward to one process-wide
 * DefaultWatcher, if it is set.
 */
#include "foundation/fwatcher/registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "base/file.h"
#include "foundation/fileutil/internal/walk.h"
#include "foundation/fileutil/path_segment.h"

namespace foundation::fwatcher {
namespace fs = std::filesystem;
namespace {

std::mutex process_mu;  // guards process_watcher, held only to read or set it
std::shared_ptr<DefaultWatcher> process_watcher;

// Returns a copy of the pointer, so the watcher stays alive through the caller's call even if
// SetProcessWatcher replaces it meanwhile, and process_mu is free during that call.
std::shared_ptr<DefaultWatcher> ProcessWatcher() {
  std::lock_guard guard(process_mu);
  return process_watcher;
}

// The names of the folder's sub-folders; the listing's failure otherwise.
base::Result<std::vector<std::string>> SubFolders(const fs::path& folder) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, fileutil::internal::ListNames(folder));
  // lstat does not follow links, so a link to a folder is not counted as a sub-folder. An entry
  // that vanished since the listing is dropped too.
  std::erase_if(names, [&](const std::string& name) {
    struct stat st;
    return lstat((folder / name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
  });
  return names;
}

}  // namespace

bool IsIgnoredName(std::string_view name) { return name.empty() || name == "." || name == ".."; }

DefaultWatcher::DefaultWatcher(std::shared_ptr<FolderWatcher> watcher, fs::path store_path,
                               std::shared_ptr<logger::Manager> logger)
    : watcher_(std::move(watcher)), store_path_(std::move(store_path)), logger_(std::move(logger)) {}

bool DefaultWatcher::SharedByOtherKey(const std::string& key, const fs::path& folder) const {
  for (const auto& [other, path] : watched_dirs_) {
    if (other != key && path == folder) return true;
  }
  return false;
}

base::Error DefaultWatcher::Watch(const std::string& key, const fs::path& folder) {
  logger_->Infof("watching {} as {}", folder.string(), key);
  auto sub_folders = SubFolders(folder);
  if (!sub_folders) {
    base::Error err = base::Wrapf(sub_folders.error(), "could not read dir {} (as {})", folder.string(), key);
    logger_->Error(err.Message());
    return err;
  }
  for (const std::string& name : *sub_folders) {
    logger_->Infof("watched directory contains subdirectory {} that will not be watched", name);
  }
  // The new folder is added before the map or the old folder is touched, so a failure here has
  // nothing to undo.
  if (base::Error cause = watcher_->Add(folder)) {
    base::Error err = base::Wrapf(cause, "could not watch the directory {} (as {})", folder.string(), key);
    logger_->Error(err.Message());
    return err;
  }
  fs::path previous;
  {
    std::unique_lock guard(mu_);
    auto [it, inserted] = watched_dirs_.try_emplace(key, folder);
    if (!inserted) {
      previous = std::exchange(it->second, folder);
      // The map already holds the new folder at this point. If k moves from a to b while another
      // key still maps to a, `previous` is cleared and a stays watched; the same happens when k is
      // registered again for the folder it had.
      if (previous == folder || SharedByOtherKey(key, previous)) previous.clear();
    }
  }
  if (!previous.empty()) {
    // The key has already moved, so a failure to drop the old folder is only logged and Watch
    // still succeeds.
    if (base::Error cause = watcher_->Remove(previous)) {
      logger_->Error(base::Wrapf(cause, "could not unwatch {} (as {})", previous.string(), key).Message());
    }
  }
  return {};
}

base::Error DefaultWatcher::WatchRelative(const std::string& key, std::string_view relative) {
  // The check must come before the join: joining an absolute path such as "/etc" would discard
  // store_path_ altogether.
  RETURN_IF_ERROR(fileutil::CheckRelativePath("watched folder", relative));
  return Watch(key, store_path_ / relative);
}

base::Error DefaultWatcher::Unwatch(const std::string& key) {
  fs::path folder;
  bool shared;
  {
    // Folder and sharing are copied out under the lock because it is released before the platform
    // watcher is called.
    std::shared_lock guard(mu_);
    auto it = watched_dirs_.find(key);
    if (it == watched_dirs_.end()) return {};
    folder = it->second;
    shared = SharedByOtherKey(key, folder);
  }
  logger_->Infof("unwatching {}", key);
  if (!shared) {
    if (base::Error cause = watcher_->Remove(folder)) {
      base::Error err = base::Wrapf(cause, "could not unwatch {} (as {})", folder.string(), key);
      logger_->Error(err.Message());
      return err;
    }
  }
  std::unique_lock guard(mu_);
  watched_dirs_.erase(key);
  return {};
}

std::map<std::string, fs::path> DefaultWatcher::WatchedDirs() const {
  std::shared_lock guard(mu_);
  return watched_dirs_;
}

void SetProcessWatcher(std::shared_ptr<DefaultWatcher> watcher) {
  std::lock_guard guard(process_mu);
  process_watcher = std::move(watcher);
}

base::Error WatchRelative(const std::string& key, std::string_view relative) {
  auto watcher = ProcessWatcher();
  if (!watcher) return ErrWatcherNotStarted;
  return watcher->WatchRelative(key, relative);
}

base::Error UnwatchByKey(const std::string& key) {
  auto watcher = ProcessWatcher();
  if (!watcher) return ErrWatcherNotStarted;
  return watcher->Unwatch(key);
}

}  // namespace foundation::fwatcher
