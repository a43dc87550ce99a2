// The write lock of one project: every command and service call that writes a
// project holds it for its whole read-modify-write, so that varnel-cli in
// process, varneld and both at once on one store take turns. It is an
// exclusive flock on "<store>/repos/.<project id>.write-lock", a file that
// stays (removing a lock file that others may have open would let two
// writers in). Within one process the lock is re-entrant on the task that
// holds it, so an operation that calls another writing operation of the same
// project does not wait for itself; other tasks wait as other processes do.
//
// A read of the working tree (a status) holds it shared, beside other
// readers: a save replaces a file's folder whole, and a read that walked the
// old folder and opened the new one's files answered a state the project
// never had, or failed when a file was gone or shorter than it had been.
// Writers take their turn first on "<store>/repos/.<project id>.write-turn"
// and hold it while they wait for the readers to leave, so that readers who
// keep coming cannot hold a writer off; a reader only passes through it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zub {

class Store;

// A write that could not run now and may simply be tried again: the project's
// write lock stayed taken for the whole wait, or the branch moved while the
// write was being built. `Lock` names the lock file.
struct ProjectBusyError {
  std::string ProjectID;
  std::string Lock;
};

// How long a writer waits for the lock before it fails with ProjectBusyError.
inline constexpr std::chrono::seconds kProjectLockWait{60};

// Held until destroyed (or moved from). Not copyable.
class ProjectLock {
 public:
  ProjectLock() = default;
  ProjectLock(ProjectLock&&) noexcept = default;
  ProjectLock& operator=(ProjectLock&&) noexcept = default;
  ~ProjectLock() = default;

  bool Held() const { return held_ != nullptr; }

  struct State;

 private:
  friend struct ProjectLockTaker;
  std::shared_ptr<State> held_;
};

// "<store>/repos/.<project id>.write-lock"; the id must be a UUID.
base::Result<std::string> ProjectLockPath(const Store& store, std::string_view project_id);

// Takes the project's write lock, waiting up to `wait` (and no longer than the
// context lives). Fails with a ProjectBusyError when the wait ends first, with
// the context's error when it ended, and with the file's error otherwise.
base::Result<ProjectLock> LockProject(const base::Context& ctx, const Store& store, std::string_view project_id,
                                      std::chrono::milliseconds wait = kProjectLockWait);

// Takes the project's lock shared with other readers, waiting up to `wait`
// for the writer that holds it, failing as LockProject does. A task that
// holds the lock in either way takes it again at once; a task that reads
// cannot start to write under its read (that fails at once).
base::Result<ProjectLock> LockProjectForRead(const base::Context& ctx, const Store& store,
                                             std::string_view project_id,
                                             std::chrono::milliseconds wait = kProjectLockWait);

// The failure of a write whose branch moved after it was read: retryable.
base::Error NewProjectBusyError(std::string_view project_id, std::string_view lock, const base::Error& cause);

}  // namespace zub
