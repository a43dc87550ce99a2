/*
 * Turns inotify events into handler calls on a background thread. Start builds a Watcher, puts it
 * in place of an earlier one and launches its loop, which reads events into a queue and handles
 * them one at a time. Writes go to the handlers whose extensions match, with a store asked for at
 * that moment. Removals are remembered with their time, so that a later creation of the same path
 * counts as a save, and a second thread clears the old ones. Close wakes both threads and joins
 * them.
 */
#include "varneld/fwatcher/fwatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "foundation/fwatcher/inotify_watcher.h"
#include "foundation/fwatcher/registry.h"
#include "foundation/logger/logger.h"
#include "foundation/ravenclient/ravenclient.h"
#include "zub/store.h"

namespace varneld::fwatcher {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Separate bits, so that one event can carry several operations.
enum Op : uint32_t { kCreate = 1, kWrite = 2, kRemove = 4, kRename = 8, kChmod = 16 };

// Bits not listed are dropped: IN_CREATE with IN_ISDIR gives kCreate alone, and IN_IGNORED gives
// 0, which the loop skips.
uint32_t OpsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & IN_CREATE) ops |= kCreate;
  if (mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) ops |= kWrite;
  if (mask & IN_DELETE) ops |= kRemove;
  if (mask & IN_MOVED_FROM) ops |= kRename;
  if (mask & IN_ATTRIB) ops |= kChmod;
  return ops;
}

// For the log: 3 becomes "CREATE|WRITE", and 0 an empty string.
std::string OpText(uint32_t ops) {
  static constexpr std::pair<uint32_t, std::string_view> kNames[] = {
      {kCreate, "CREATE"}, {kWrite, "WRITE"}, {kRemove, "REMOVE"}, {kRename, "RENAME"}, {kChmod, "CHMOD"}};
  std::string out;
  for (const auto& [op, name] : kNames) {
    if (ops & op) out += (out.empty() ? "" : "|") + std::string(name);
  }
  return out;
}

struct Event {
  std::string Name;  // the path
  uint32_t Ops = 0;
};

// The part of the last path element from its last dot, dot included.
std::string Extension(const std::string& path) {
  // The slash matters for dots in folder names: "/a.b/c" has no extension, while "/a.b/c.tar.gz"
  // has ".gz".
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

// Must be owned by a shared_ptr, because both threads hold a reference that keeps the object alive
// while they run. Where two locks are needed, gc_mu_ is taken before mu_. Handlers are called with
// neither held.
class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  Watcher(std::shared_ptr<foundation::fwatcher::InotifyWatcher> os, base::File stop, StoreSource stores,
          Settings settings)
      : os_(std::move(os)),
        stop_(std::move(stop)),
        stores_(std::move(stores)),
        logger_(foundation::logger::Default()->NewTaggedLogger("[fwatcher]")),
        settings_(settings) {}

  // Apart from the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void StartLoop() {
    loop_ = std::thread([self = shared_from_this()] { self->Run(); });
  }

  base::Error Register(Handler handler) {
    std::unique_lock lock(mu_);
    handlers_.push_back(std::move(handler));
    return {};
  }

  void Close() {
    {
      std::unique_lock lock(mu_);
      if (is_closed_) return;
      // Set before the wake-up, so that an exception during the shutdown makes Run return and not
      // restart the loop.
      is_closed_ = true;
    }
    // An eventfd takes an 8-byte number. The loop never reads it back, so the descriptor stays
    // readable and stops a restarted loop too.
    const uint64_t one = 1;
    (void)!::write(stop_.fd(), &one, sizeof one);
    {
      // Changed under the lock so that the collector cannot miss the notification between testing
      // the flag and going to sleep.
      std::lock_guard lock(gc_mu_);
      gc_stop_ = true;
    }
    gc_cv_.notify_all();
    for (std::thread* task : {&loop_, &gc_}) {
      // A handler that calls Close runs on loop_ itself, and a thread cannot join itself.
      if (task->joinable() && task->get_id() != std::this_thread::get_id()) task->join();
    }
  }

  const std::shared_ptr<foundation::fwatcher::InotifyWatcher>& OS() const { return os_; }
  const std::shared_ptr<foundation::logger::Manager>& Logger() const { return logger_; }

 private:
  // The event loop, restarted after a panic until five came in a row.
  void Run() {
    for (;;) {
      std::string panic;
      try {
        start();
        // A normal return means a stop or a closed channel; only exceptions lead to a restart.
        return;
      } catch (const std::exception& e) {  // base::Panic included
        panic = e.what();
      } catch (...) {
        panic = "panic of an unknown kind";
      }
      base::Error err = base::Error::New(panic);
      foundation::ravenclient::Report(base::Wrap(err, "file watcher panic"));
      int counter;
      {
        std::shared_lock lock(mu_);
        if (is_closed_) {
          logger_->Errorf("watcher: panic (close): {}", err.Message());
          return;
        }
        counter = panic_counter_;
      }
      logger_->Errorf("watcher: panic: {}", err.Message());
      // The counter is read before this panic is added. The first five in a row see 0 to 4 and
      // restart the loop; the sixth sees 5 and ends it.
      if (counter > 4) {
        logger_->Error("watcher: too many panics occurred, stopping the watcher");
        return;
      }
      logger_->Info("Recovering from panic");
      std::unique_lock lock(mu_);
      ++panic_counter_;
      // Without this the next start would take the loop for running and return at once, which
      // would end Run.
      is_watching_ = false;
    }
  }

  void start() {
    {
      std::unique_lock lock(mu_);
      if (is_watching_) return;
      is_watching_ = true;
      // The flag is never cleared, so a restart after a panic keeps the running collector.
      // Assigning over a joinable std::thread would terminate the process.
      if (!is_garbage_collecting_) {
        is_garbage_collecting_ = true;
        gc_ = std::thread([self = shared_from_this()] { self->garbageCollect(); });
      }
    }
    logger_->Info("watching for file events");
    // Aligned because the events are read in place through a cast pointer.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      // Events read before a panic are handled after the restart.
      while (!pending_.empty()) {
        // Taken off the queue before it is handled, so an event whose handler throws is not tried
        // again after the restart.
        Event event = std::move(pending_.front());
        pending_.pop_front();
        handleEvent(event);
      }
      pollfd fds[2] = {{stop_.fd(), POLLIN, 0}, {os_->fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR) logger_->Errorf("watcher error: {}", std::strerror(errno));
        continue;
      }
      // Checked before the inotify descriptor, so a stop wins over events still waiting there.
      if (fds[0].revents != 0) {
        logger_->Info("file Watcher stopped");
        return;
      }
      if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        logger_->Error("watcher: Events channel has been closed");
        return;
      }
      const ssize_t n = ::read(os_->fd(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) logger_->Errorf("watcher error: {}", std::strerror(errno));
        continue;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* raw = reinterpret_cast<const inotify_event*>(buffer + at);
        // Moves on before any continue below can skip it. Events vary in size: the fixed part is
        // 16 bytes, so with a len of 16 the next one starts 32 bytes further.
        at += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
        if (raw->mask & IN_Q_OVERFLOW) {
          logger_->Error("watcher error: fsnotify queue overflow");
          continue;
        }
        const uint32_t ops = OpsOf(raw->mask);
        if (ops == 0) continue;  // the kernel's own notices (IN_IGNORED)
        const fs::path folder = os_->FolderOf(raw->wd);
        if (folder.empty()) continue;
        // The name is padded with null bytes, hence the conversion as a C string and not by len. A
        // len of 0 means the event concerns the watched folder itself.
        const std::string name = raw->len > 0 ? std::string(raw->name) : std::string();
        // An ignored name is queued without its folder, so that handleEvent can recognize it by
        // the same test.
        pending_.push_back(Event{foundation::fwatcher::IsIgnoredName(name) ? name : (folder / name).string(), ops});
      }
    }
  }

  void handleEvent(const Event& event) {
    logger_->Info("New file Event:", fmt::format("{}: {}", OpText(event.Ops), base::Quote(event.Name)));
    if (foundation::fwatcher::IsIgnoredName(event.Name)) {
      logger_->Info("Ignoring blacklisted event on " + event.Name);
      return;
    }
    base::Error err;
    // At most one branch runs, and the creation comes first. An event that is only a rename
    // matches none and has no effect beyond the log and the counter.
    if (event.Ops & kCreate) {
      err = onCreate(event.Name);
    } else if (event.Ops & kRemove) {
      onRemove(event.Name);
    } else if (event.Ops & kChmod) {
      // nothing to do
    } else if (event.Ops & kWrite) {
      err = onWrite(event.Name);
    }
    if (err) logger_->Error(err.Message());
    // Resetting after each handled event is what makes the counter mean panics in a row. Ignored
    // events return earlier and leave it alone.
    std::unique_lock lock(mu_);
    panic_counter_ = 0;
  }

  void onRemove(const std::string& path) {
    logger_->Info("Remove:", path);
    std::unique_lock lock(mu_);
    // A repeated removal of the same path starts its time afresh.
    deleted_files_[path] = Clock::now();
  }

  base::Error onCreate(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      return base::Errorf("could not get info on created resource {}: {}", path, std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) return {};
    bool replaced;
    {
      std::unique_lock lock(mu_);
      // Looks up and forgets in one step, so one removal can turn only one creation into a save.
      replaced = deleted_files_.erase(path) > 0;
    }
    // Deleted and made again: a save. A file that is simply new is not one.
    if (replaced) return onWrite(path);
    return {};
  }

  base::Error onWrite(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      return base::Errorf("could not get info on written resource {}: {}", path, std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) return {};
    const std::string ext = Extension(path);
    // Looks in front of the extension: "song.varnelBackup.txt" loses ".txt", the rest ends in
    // ".varnelBackup", and the file is skipped.
    if (std::string_view(path).substr(0, path.size() - ext.size()).ends_with(".varnelBackup")) return {};
    std::vector<Handler> matching;
    {
      // The handlers are copied under the lock and called after its release, so a handler may
      // itself register another one without a deadlock.
      std::shared_lock lock(mu_);
      for (const Handler& handler : handlers_) {
        if (handler.MatchExt(ext)) matching.push_back(handler);
      }
    }
    if (matching.empty()) return {};
    // Asked for once per change and only when a handler matches, so all of them get the same
    // store.
    const std::shared_ptr<zub::Store> store = stores_();
    for (const Handler& handler : matching) {
      // A returned error is logged and the next handler still runs. An exception is not caught
      // here and goes up to Run.
      if (base::Error err = handler.NotifyChanges(store, path)) {
        logger_->Errorf("Watcher: one handler failed with: {}", err.Message());
      }
    }
    return {};
  }

  void garbageCollect() {
    std::unique_lock lock(gc_mu_);
    // With a predicate, wait_for returns false on a timeout, which starts a sweep, and true once
    // gc_stop_ is set, which ends the thread.
    while (!gc_cv_.wait_for(lock, settings_.GCSchedule, [&] { return gc_stop_; })) {
      const auto oldest = Clock::now() - settings_.DeletedFilesTTL;
      std::unique_lock guard(mu_);
      for (auto it = deleted_files_.begin(); it != deleted_files_.end();) {
        // With both defaults at 120 seconds, a file removed at second 1 is 119 seconds old at the
        // first sweep and stays; the sweep at about 240 drops it. Until then a creation still
        // counts as a save, as onCreate does not look at the age.
        if (it->second < oldest) {
          logger_->Info("GC deleted files:", it->first);
          it = deleted_files_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  const std::shared_ptr<foundation::fwatcher::InotifyWatcher> os_;
  const base::File stop_;  // an eventfd: written once to stop the loop
  const StoreSource stores_;
  const std::shared_ptr<foundation::logger::Manager> logger_;
  const Settings settings_;
  std::shared_mutex mu_;  // guards handlers_, the flags, deleted_files_, panic_counter_
  std::vector<Handler> handlers_;
  bool is_closed_ = false, is_watching_ = false, is_garbage_collecting_ = false;
  std::map<std::string, Clock::time_point> deleted_files_;
  int panic_counter_ = 0;
  std::deque<Event> pending_;  // read, not yet handled; the loop's own
  std::mutex gc_mu_;  // guards gc_stop_
  std::condition_variable gc_cv_;
  bool gc_stop_ = false;
  std::thread loop_, gc_;  // set once, before anything else runs; joined by Close
};

std::mutex process_mu;  // guards process_watcher
std::shared_ptr<Watcher> process_watcher;

// Returns a shared_ptr copy, so the watcher stays alive for the caller even if Close forgets it
// meanwhile.
std::shared_ptr<Watcher> ProcessWatcher() {
  std::lock_guard lock(process_mu);
  return process_watcher;
}

}  // namespace

base::Error Start(std::shared_ptr<zub::Store> store, Settings settings) {
  return Start([store = std::move(store)] { return store; }, settings);
}

base::Error Start(StoreSource stores, Settings settings) {
  auto os = foundation::fwatcher::InotifyWatcher::New();
  if (!os) return base::Wrap(os.error(), "could not create internal watcher");
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) return base::Wrap(base::ErrnoError("eventfd", errno), "could not create internal watcher");
  // Called before the function is moved into the watcher below. Without a store the path stays
  // empty.
  const std::shared_ptr<zub::Store> first = stores();
  const fs::path store_path = first ? fs::path(first->StorePath) : fs::path();
  auto watcher = std::make_shared<Watcher>(*os, base::File(stop), std::move(stores), settings);
  // Comes after the steps that return an error, so a failed start leaves the earlier watcher
  // running.
  Close();  // a watcher of an earlier start
  {
    std::lock_guard lock(process_mu);
    process_watcher = watcher;
  }
  foundation::fwatcher::SetProcessWatcher(
      std::make_shared<foundation::fwatcher::DefaultWatcher>(watcher->OS(), store_path, watcher->Logger()));
  watcher->StartLoop();
  return {};
}

// Handlers belong to the current watcher. A later Start begins with none, so they must be
// registered again.
base::Error RegisterHandler(Handler handler) {
  auto watcher = ProcessWatcher();
  if (!watcher) return foundation::fwatcher::ErrWatcherNotStarted;
  return watcher->Register(std::move(handler));
}

void Close() {
  std::shared_ptr<Watcher> watcher;
  {
    std::lock_guard lock(process_mu);
    // Taken out under the lock, so of two callers at once only one gets the watcher. The lock is
    // released before the threads are joined; otherwise a handler calling RegisterHandler would
    // wait for it while Close waits for the handler.
    watcher = std::exchange(process_watcher, nullptr);
  }
  if (!watcher) return;
  foundation::fwatcher::SetProcessWatcher(nullptr);
  watcher->Close();
}

}  // namespace varneld::fwatcher
