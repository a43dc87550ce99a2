#include "zub/project_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/file.h"
#include "base/uuid.h"
#include "zub/store.h"

namespace zub {

struct ProjectLock::State {
  std::string path;
  int fd = -1;
  std::thread::id owner;
  ~State();
};

namespace {

// The locks this process holds, by lock file; an entry lives as long as its
// lock is held. Guards `Held()` itself.
struct Registry {
  struct Entry {
    const ProjectLock::State* state;
    std::weak_ptr<ProjectLock::State> weak;
  };
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> held;
};

Registry& Locks() {
  static Registry* registry = new Registry();  // outlives every lock, also at exit
  return *registry;
}

constexpr std::string_view kLockSuffix = ".write-lock";
constexpr auto kFirstPoll = std::chrono::milliseconds(1);
constexpr auto kLongestPoll = std::chrono::milliseconds(20);

}  // namespace

ProjectLock::State::~State() {
  Registry& registry = Locks();
  std::lock_guard guard(registry.mutex);
  if (auto it = registry.held.find(path); it != registry.held.end() && it->second.state == this) {
    registry.held.erase(it);
  }
  // Closing the one descriptor of this open file releases the flock.
  if (fd >= 0) ::close(fd);
}

base::Result<std::string> ProjectLockPath(const Store& store, std::string_view project_id) {
  if (!base::IsUUID(project_id)) return std::unexpected(base::Errorf("invalid project id {}", project_id));
  std::string path = store.RepoPath();
  if (!path.empty() && path.back() != '/') path += '/';
  return fmt::format("{}.{}{}", path, project_id, kLockSuffix);
}

base::Error NewProjectBusyError(std::string_view project_id, std::string_view lock, const base::Error& cause) {
  std::string text = fmt::format("project {} is being written by another command, try again", project_id);
  if (cause) text += ": " + cause.Message();
  return base::Error::WithPayload(std::move(text), ProjectBusyError{std::string(project_id), std::string(lock)});
}

base::Result<ProjectLock> LockProject(const base::Context& ctx, const Store& store, std::string_view project_id,
                                      std::chrono::milliseconds wait) {
  ASSIGN_OR_RETURN(const std::string path, ProjectLockPath(store, project_id));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  Registry& registry = Locks();
  int fd = -1;
  auto poll = std::chrono::duration_cast<base::Clock::duration>(kFirstPoll);
  for (;;) {
    {
      std::lock_guard guard(registry.mutex);
      auto it = registry.held.find(path);
      std::shared_ptr<ProjectLock::State> current = it == registry.held.end() ? nullptr : it->second.weak.lock();
      if (current && current->owner == std::this_thread::get_id()) {
        if (fd >= 0) ::close(fd);
        ProjectLock again;
        again.held_ = std::move(current);
        return again;
      }
      if (!current) {
        if (fd < 0) {
          fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
          if (fd < 0) return std::unexpected(base::ErrnoError("open " + path, errno));
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          auto state = std::make_shared<ProjectLock::State>();
          state->path = path;
          state->fd = std::exchange(fd, -1);
          state->owner = std::this_thread::get_id();
          registry.held[path] = Registry::Entry{state.get(), state};
          ProjectLock lock;
          lock.held_ = std::move(state);
          return lock;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
          base::Error err = base::ErrnoError("flock " + path, errno);
          ::close(fd);
          return std::unexpected(err);
        }
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (fd >= 0) ::close(fd);
      return std::unexpected(NewProjectBusyError(
          project_id, path,
          base::Errorf("the write lock {} stayed taken for {}s", path,
                       std::chrono::duration_cast<std::chrono::seconds>(wait).count())));
    }
    if (base::Error err = base::Sleep(ctx, std::min<base::Clock::duration>(poll, deadline - now))) {
      if (fd >= 0) ::close(fd);
      return std::unexpected(err);
    }
    poll = std::min<base::Clock::duration>(poll * 2, kLongestPoll);
  }
}

}  // namespace zub
