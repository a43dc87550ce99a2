#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

struct Context::Registration::State {
  std::mutex mu;  // guards err, callbacks, next_id, timer_id, running, runner
  std::condition_variable cv;
  std::condition_variable ran;  // a callback has returned
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The callback being called by End, and the thread calling it: a
  // registration destroyed meanwhile on another thread waits for it, so that
  // nothing it refers to goes away under it.
  uint64_t running = 0;
  std::thread::id runner;
  // Keeps the parent's callback registered while this context lives.
  Context::Registration parent_registration;
  // The deadline timer's entry for this context; 0 when it has none. Guarded
  // by mu.
  uint64_t timer_id = 0;

  ~State();
  void End(const Error& why);
};

using State = Context::Registration::State;

namespace {

// One process-wide timer thread ends contexts at their deadlines.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the whole process
    return *timer;
  }

  // The entry's id, for Cancel.
  uint64_t Schedule(Clock::time_point when, std::weak_ptr<State> state) {
    bool sooner;
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      pending_.emplace(Key{when, id}, std::move(state));
      sooner = when < wake_at_;
    }
    // Only an entry due before the timer wakes anyway needs to wake it.
    if (sooner) cv_.notify_one();
    return id;
  }

  // Drops the entry of a context that ended before its deadline, so that
  // its state is not kept until then.
  void Cancel(Clock::time_point when, uint64_t id) {
    std::lock_guard lock(mu_);
    pending_.erase(Key{when, id});
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        wake_at_ = Clock::time_point::max();
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (Clock::now() < first->first.when) {
        wake_at_ = first->first.when;
        cv_.wait_until(lock, wake_at_);
        continue;
      }
      std::weak_ptr<State> weak = std::move(first->second);
      pending_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) state->End(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  struct Key {
    Clock::time_point when;
    uint64_t id;
    auto operator<=>(const Key&) const = default;
  };

  std::mutex mu_;  // guards pending_, next_id_, wake_at_
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<State>> pending_;
  uint64_t next_id_ = 1;
  // When the timer wakes next; it is awake (and looks at pending_ before it
  // sleeps again) while this is the minimum.
  Clock::time_point wake_at_ = Clock::time_point::min();
};

}  // namespace

State::~State() {
  if (timer_id != 0) DeadlineTimer::Get().Cancel(*deadline, timer_id);
}

void State::End(const Error& why) {
  uint64_t timer_entry;
  {
    std::lock_guard lock(mu);
    if (err) return;
    err = why;
    // Taken out here once: the state's end need not look for it again.
    timer_entry = std::exchange(timer_id, 0);
  }
  if (timer_entry != 0) DeadlineTimer::Get().Cancel(*deadline, timer_entry);
  cv.notify_all();
  // One callback at a time, each taken out while the lock is held: one
  // unregistered before its turn is not called.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      if (callbacks.empty()) break;
      auto first = callbacks.begin();
      running = first->first;
      runner = std::this_thread::get_id();
      fn = std::move(first->second);
      callbacks.erase(first);
    }
    fn();
    {
      std::lock_guard lock(mu);
      running = 0;
    }
    ran.notify_all();
  }
}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Unregister();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Unregister(); }

// Takes the callback out of the context, once. The members stay alive: the
// move assignment goes on to overwrite them.
void Context::Registration::Unregister() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) {
    std::unique_lock lock(state->mu);
    // Called now on another thread: wait until it has returned. Its own
    // thread (the callback dropping its registration) does not wait.
    if (state->callbacks.erase(id_) == 0 && state->runner != std::this_thread::get_id()) {
      state->ran.wait(lock, [&] { return state->running != id_; });
    }
  }
  id_ = 0;
}

Error Context::Err() const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mu);
    if (state_->err || !state_->deadline || Clock::now() < *state_->deadline) return state_->err;
  }
  // Past its deadline before the timer thread came round to it.
  state_->End(ErrDeadlineExceeded);
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

Error Context::Wait(Clock::duration timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return {};
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, timeout, [&] { return static_cast<bool>(state_->err); });
  return state_->err;
}

Error Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
  return state_->err;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  if (!state_) return r;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      r.state_ = state_;
      r.id_ = state_->next_id++;
      state_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

struct ContextFactory {
  static std::pair<Context, CancelFunc> Make(const Context& parent, std::optional<Clock::time_point> deadline) {
    auto state = std::make_shared<State>();
    std::optional<Clock::time_point> inherited = parent.Deadline();
    if (inherited && (!deadline || *inherited < *deadline)) deadline = inherited;
    state->deadline = deadline;
    Context child = parent;  // keeps the values
    child.state_ = state;
    std::weak_ptr<State> weak = state;
    std::weak_ptr<State> parent_weak = parent.state_;
    state->parent_registration = parent.OnDone([weak, parent_weak] {
      auto p = parent_weak.lock();
      auto s = weak.lock();
      if (!p || !s) return;
      Error why;
      {
        std::lock_guard lock(p->mu);
        why = p->err;
      }
      s->End(why);
    });
    if (deadline) {
      const uint64_t entry = DeadlineTimer::Get().Schedule(*deadline, weak);
      std::lock_guard lock(state->mu);
      state->timer_id = entry;
    }
    CancelFunc cancel = [weak] {
      if (auto s = weak.lock()) s->End(ErrCanceled);
    };
    return {child, cancel};
  }
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return ContextFactory::Make(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return ContextFactory::Make(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return ContextFactory::Make(parent, Clock::now() + timeout);
}

Error Sleep(const Context& ctx, Clock::duration d) { return ctx.Wait(d); }

}  // namespace base
