// The registry of folders that the background service watches for saves of
// editing copies, by registration key (in practice a file key).
//
// The service creates a DefaultWatcher when it starts watching and makes it
// the process-wide one (SetProcessWatcher); until then, and in the
// command-line program always, WatchRelative and UnwatchByKey fail with
// ErrWatcherNotStarted.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "foundation/logger/logger.h"

namespace foundation::fwatcher {

inline const base::Error ErrWatcherNotStarted = base::Error::New("watcher has not been started yet");
inline const base::Error ErrKeyDoesNotMatch = base::Error::New("key doesn't match any existing file");

// The names whose events the service's event loop ignores: "", "." and "..".
bool IsIgnoredName(std::string_view name);

// The platform's file-system watcher: one folder's direct entries each.
class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;
  [[nodiscard]] virtual base::Error Add(const std::filesystem::path& folder) = 0;
  [[nodiscard]] virtual base::Error Remove(const std::filesystem::path& folder) = 0;
};

class DefaultWatcher {
 public:
  DefaultWatcher(std::shared_ptr<FolderWatcher> watcher, std::filesystem::path store_path,
                 std::shared_ptr<logger::Manager> logger);

  // Watches `folder` (not its sub-folders) under `key`. A key registered
  // before moves to the new folder, and its old folder is unwatched unless
  // another key still uses it. Listing or watching failures leave the key as
  // it was.
  [[nodiscard]] base::Error Watch(const std::string& key, const std::filesystem::path& folder);
  // Watch of the store path joined with `relative`, whose every part must be
  // a safe path segment (fileutil::CheckRelativePath).
  [[nodiscard]] base::Error WatchRelative(const std::string& key, std::string_view relative);
  // Unwatches the key's folder (kept watched while another key uses it) and
  // forgets the key; an unknown key does nothing. On failure the key stays.
  [[nodiscard]] base::Error Unwatch(const std::string& key);

  // A copy of the registrations, key to folder.
  std::map<std::string, std::filesystem::path> WatchedDirs() const;

 private:
  // True when a key other than `key` maps to `folder`; under mu_.
  bool SharedByOtherKey(const std::string& key, const std::filesystem::path& folder) const;

  const std::shared_ptr<FolderWatcher> watcher_;
  const std::filesystem::path store_path_;
  const std::shared_ptr<logger::Manager> logger_;
  mutable std::shared_mutex mu_;  // guards watched_dirs_; not held while listing or calling watcher_
  std::map<std::string, std::filesystem::path> watched_dirs_;
};

// Makes `watcher` the process-wide one; none clears it.
void SetProcessWatcher(std::shared_ptr<DefaultWatcher> watcher);

[[nodiscard]] base::Error WatchRelative(const std::string& key, std::string_view relative);
[[nodiscard]] base::Error UnwatchByKey(const std::string& key);

}  // namespace foundation::fwatcher
