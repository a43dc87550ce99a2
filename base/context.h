// Cancellation, deadlines and request-scoped values.
//
// A Context is a cheap handle; copies share the same state. The default
// Context (Background) never ends. Long work checks ctx.Err() between steps;
// blocking waits take a Context and wake when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

using Clock = std::chrono::steady_clock;

// Identity of a context value; compare by address: `inline const ContextKey<Span> kSpanKey;`.
template <class T>
struct ContextKey {};

class Context {
 public:
  Context() = default;
  static Context Background() { return Context(); }

  // Empty while the context runs; ErrCanceled or ErrDeadlineExceeded once it ended.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `timeout` passes; returns Err().
  Error Wait(Clock::duration timeout) const;
  // Blocks until the context ends (never returns for Background()).
  Error Wait() const;

  // Calls `fn` once when the context ends: at once, on this thread, when it
  // already has. Destroying the registration before then unregisters `fn`;
  // destroying it while `fn` runs on another thread waits until `fn` has
  // returned, so `fn` may refer to what the registration's owner holds.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

    struct State;  // the shared state of a cancelable context

   private:
    friend class Context;
    void Unregister();
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    Context c = *this;
    c.values_ = std::make_shared<const ValueNode>(
        ValueNode{values_, &key, std::make_shared<const T>(std::move(value))});
    return c;
  }
  // The nearest value stored under `key`, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    for (const ValueNode* n = values_.get(); n; n = n->parent.get()) {
      if (n->key == &key) return static_cast<const T*>(n->value.get());
    }
    return nullptr;
  }

 private:
  friend struct ContextFactory;
  struct ValueNode {
    std::shared_ptr<const ValueNode> parent;
    const void* key;
    std::shared_ptr<const void> value;
  };
  std::shared_ptr<Registration::State> state_;  // null: never ends
  std::shared_ptr<const ValueNode> values_;
};

// Ends the context it was made with; calling it again does nothing.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// Sleeps for `d` unless the context ends first; returns Err() then.
Error Sleep(const Context& ctx, Clock::duration d);

}  // namespace base
