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
  int fd = -1;       // of the lock file
  int turn_fd = -1;  // of the turn file, held by a writer only
  bool shared = false;
  std::thread::id owner;
  ~State();
};

namespace {

// The locks this process holds, by lock file and holding task; an entry
// lives as long as its lock is held. Only a task's own holds are looked up:
// between tasks (as between processes) flock decides, each hold having a
// descriptor of its own.
struct Registry {
  using Key = std::pair<std::string, std::thread::id>;
  struct Entry {
    const ProjectLock::State* state;
    std::weak_ptr<ProjectLock::State> weak;
  };
  std::mutex mutex;
  std::map<Key, Entry> held;
};

Registry& Locks() {
  static Registry* registry = new Registry();  // outlives every lock, also at exit
  return *registry;
}

constexpr std::string_view kLockSuffix = ".write-lock";
constexpr std::string_view kTurnSuffix = ".write-turn";
constexpr auto kFirstPoll = std::chrono::milliseconds(1);
constexpr auto kLongestPoll = std::chrono::milliseconds(20);

// The file beside the lock file where writers take their turn.
std::string TurnPath(const std::string& lock) {
  return lock.substr(0, lock.size() - kLockSuffix.size()) + std::string(kTurnSuffix);
}

void Close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ProjectLock::State::~State() {
  Registry& registry = Locks();
  std::lock_guard guard(registry.mutex);
  if (auto it = registry.held.find({path, owner}); it != registry.held.end() && it->second.state == this) {
    registry.held.erase(it);
  }
  // Closing the one descriptor of each open file releases its flock.
  Close(fd);
  Close(turn_fd);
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

struct ProjectLockTaker {
  // Takes `op` on the file at `path` (opened into `fd` when it is not open
  // yet), polling until the deadline.
  static base::Error Flock(const base::Context& ctx, const std::string& path, int& fd, int op,
                           std::string_view project_id, const std::string& lock,
                           std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds wait) {
    if (fd < 0) {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return base::ErrnoError("open " + path, errno);
    }
    auto poll = std::chrono::duration_cast<base::Clock::duration>(kFirstPoll);
    for (;;) {
      if (::flock(fd, op | LOCK_NB) == 0) return {};
      if (errno != EWOULDBLOCK && errno != EINTR) return base::ErrnoError("flock " + path, errno);
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return NewProjectBusyError(
            project_id, lock,
            base::Errorf("the write lock {} stayed taken for {}s", lock,
                         std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
      }
      RETURN_IF_ERROR(base::Sleep(ctx, std::min<base::Clock::duration>(poll, deadline - now)));
      poll = std::min<base::Clock::duration>(poll * 2, kLongestPoll);
    }
  }

  static base::Result<ProjectLock> Take(const base::Context& ctx, const Store& store, std::string_view project_id,
                                        std::chrono::milliseconds wait, bool shared) {
    ASSIGN_OR_RETURN(const std::string path, ProjectLockPath(store, project_id));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    Registry& registry = Locks();
    const Registry::Key key{path, std::this_thread::get_id()};
    {
      std::lock_guard guard(registry.mutex);
      auto it = registry.held.find(key);
      if (std::shared_ptr<ProjectLock::State> mine = it == registry.held.end() ? nullptr : it->second.weak.lock()) {
        // Its own read would keep the write waiting for ever.
        if (mine->shared && !shared) {
          return std::unexpected(base::Errorf("project {} is read by this task, which cannot write it meanwhile",
                                              project_id));
        }
        ProjectLock again;
        again.held_ = std::move(mine);
        return again;
      }
    }
    auto state = std::make_shared<ProjectLock::State>();
    state->path = path;
    state->shared = shared;
    state->owner = key.second;
    // A writer keeps its turn until it is done; a reader only passes it, so
    // that it waits behind a writer already waiting for the readers.
    const std::string turn = TurnPath(path);
    int turn_fd = -1;
    base::Error err = Flock(ctx, turn, turn_fd, shared ? LOCK_SH : LOCK_EX, project_id, path, deadline, wait);
    if (!err) err = Flock(ctx, path, state->fd, shared ? LOCK_SH : LOCK_EX, project_id, path, deadline, wait);
    if (shared || err) {
      Close(turn_fd);
    } else {
      state->turn_fd = turn_fd;
    }
    if (err) return std::unexpected(err);  // the state closes what it opened
    {
      std::lock_guard guard(registry.mutex);
      registry.held[key] = Registry::Entry{state.get(), state};
    }
    ProjectLock lock;
    lock.held_ = std::move(state);
    return lock;
  }
};

base::Result<ProjectLock> LockProject(const base::Context& ctx, const Store& store, std::string_view project_id,
                                      std::chrono::milliseconds wait) {
  return ProjectLockTaker::Take(ctx, store, project_id, wait, false);
}

base::Result<ProjectLock> LockProjectForRead(const base::Context& ctx, const Store& store,
                                             std::string_view project_id, std::chrono::milliseconds wait) {
  return ProjectLockTaker::Take(ctx, store, project_id, wait, true);
}

}  // namespace zub
