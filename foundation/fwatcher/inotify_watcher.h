// The file-system watcher over inotify: each added folder's direct entries.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "base/file.h"
#include "foundation/fwatcher/registry.h"

namespace foundation::fwatcher {

class InotifyWatcher final : public FolderWatcher {
 public:
  static base::Result<std::shared_ptr<InotifyWatcher>> New();
  explicit InotifyWatcher(base::File fd) : fd_(std::move(fd)) {}

  [[nodiscard]] base::Error Add(const std::filesystem::path& folder) override;
  [[nodiscard]] base::Error Remove(const std::filesystem::path& folder) override;
  // The inotify descriptor the service's event loop reads.
  int fd() const { return fd_.fd(); }
  // The folder of a watch descriptor; empty when it is not (or no longer) watched.
  std::filesystem::path FolderOf(int wd) const;

 private:
  base::File fd_;
  mutable std::mutex mu_;  // guards watches_
  std::map<std::filesystem::path, int> watches_;  // folder to watch descriptor
};

}  // namespace foundation::fwatcher
