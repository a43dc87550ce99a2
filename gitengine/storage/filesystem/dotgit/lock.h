// Git's way of replacing a file of the repository folder (a reference,
// packed-refs, config, index, shallow): the new content goes to
// "<name>.lock", created exclusively beside the file, and is renamed over
// the file once it is complete. Git's own commands take the same lock, so at
// most one writer of either kind changes the file at a time, and readers
// see the old content or the new, never a part.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/io.h"
#include "gitengine/utils/fs/fs.h"

namespace gitengine::storage::filesystem::dotgit {

// Another writer holds the lock; the full text names the lock file.
inline const base::Error ErrLocked = base::Error::New("unable to lock");

// How long a held lock is tried again before giving up (git's defaults:
// core.filesRefLockTimeout and core.packedRefsTimeout).
inline constexpr std::chrono::milliseconds kRefLockTimeout{100};
inline constexpr std::chrono::milliseconds kPackedRefsLockTimeout{1000};

inline constexpr std::string_view kLockSuffix = ".lock";

class LockFile : public base::Writer {
 public:
  // Creates "<name>.lock" in `fs` (0666 before the umask; missing parent
  // folders are made), trying again for `timeout` while it exists. Fails
  // with ErrLocked, naming the lock file, when it stays held.
  [[nodiscard]] static base::Result<LockFile> Acquire(const utils::fs::Filesystem& fs, std::string name,
                                                      std::chrono::milliseconds timeout);

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&&) = delete;
  LockFile(const LockFile&) = delete;
  // Rolls back a lock that was neither committed nor rolled back.
  ~LockFile() override;

  // Writes the new content.
  base::Result<size_t> Write(std::span<const std::byte> src) override;
  // The name of the file being replaced.
  const std::string& Name() const { return name_; }

  // Flushes the new content to disk and renames it over the file (on a file
  // system that cannot rename, copies it there), which releases the lock. On failure the lock file is removed and the file
  // keeps its old content.
  [[nodiscard]] base::Error Commit();
  // Drops the new content and releases the lock; the file is untouched.
  void Rollback();

 private:
  LockFile(utils::fs::Filesystem fs, std::string name, base::File file)
      : fs_(std::move(fs)), name_(std::move(name)), file_(std::move(file)), held_(true) {}
  std::string LockName() const { return name_ + std::string(kLockSuffix); }

  utils::fs::Filesystem fs_;
  std::string name_;
  base::File file_;
  bool held_ = false;
};

}  // namespace gitengine::storage::filesystem::dotgit
