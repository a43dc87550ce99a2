#include "gitengine/storage/filesystem/dotgit/lock.h"

#include <fcntl.h>

#include <algorithm>
#include <random>
#include <thread>

#include <fmt/core.h>

#include "base/text.h"

namespace gitengine::storage::filesystem::dotgit {

base::Result<LockFile> LockFile::Acquire(const utils::fs::Filesystem& fs, std::string name,
                                         std::chrono::milliseconds timeout) {
  const std::string lock_name = name + std::string(kLockSuffix);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Waits grow from 1 ms and are jittered, so that two writers that met
  // once do not keep meeting (as git backs off).
  thread_local std::minstd_rand jitter{std::random_device{}()};
  std::chrono::microseconds wait{1000};
  for (;;) {
    auto f = fs.OpenFile(lock_name, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (f) return LockFile(fs, std::move(name), std::move(*f));
    if (!utils::fs::IsExist(f.error())) return std::unexpected(f.error());
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      auto abs = fs.Abs(lock_name);
      return std::unexpected(base::Error::WithCause(
          fmt::format("{} {}: {} exists (another process holds it)", ErrLocked.Message(), base::Quote(name),
                      base::Quote(abs ? abs->string() : lock_name)),
          ErrLocked));
    }
    auto sleep = std::chrono::microseconds(wait.count() / 2 + static_cast<int64_t>(jitter() % wait.count()));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(sleep, deadline - now));
    wait = std::min(wait * 2, std::chrono::microseconds(50'000));
  }
}

LockFile::LockFile(LockFile&& other) noexcept
    : fs_(other.fs_),
      name_(std::move(other.name_)),
      file_(std::move(other.file_)),
      held_(std::exchange(other.held_, false)) {}

LockFile::~LockFile() { Rollback(); }

base::Result<size_t> LockFile::Write(std::span<const std::byte> src) { return file_.Write(src); }

base::Error LockFile::Commit() {
  if (!held_) return base::ErrClosedFile;
  base::Error err = file_.Sync();
  err = base::First(std::move(err), file_.Close());
  // A file system that cannot rename gets the content copied over the file
  // while the lock is still held.
  if (!err) err = fs_.RenameOrCopy(LockName(), name_);
  if (err) {
    Rollback();
    return err;
  }
  held_ = false;
  return {};
}

void LockFile::Rollback() {
  if (!held_) return;
  held_ = false;
  if (file_.IsOpen()) (void)file_.Close();
  // Only the lock this writer made is removed; a failure leaves it for the
  // next writer to report, naming it.
  (void)fs_.Remove(LockName());
}

}  // namespace gitengine::storage::filesystem::dotgit
