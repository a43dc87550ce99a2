// Channels and wait groups, for work that streams values between tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace base {

inline const Error ErrChannelClosed = Error::New("channel closed");

// A channel of values. With capacity 0 a send waits until a receiver has
// taken the value; with capacity n up to n values wait in the channel.
// Sends and receives take a Context and return its error once it ends, so a
// send after cancellation never blocks for ever.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // ErrChannelClosed once the channel is closed.
  Error Send(const Context& ctx, T value) {
    auto wake = ctx.OnDone([this] { WakeAll(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ctx.Done() || queue_.size() < std::max<size_t>(capacity_, 1); });
    if (closed_) return ErrChannelClosed;
    if (Error e = ctx.Err()) return e;
    uint64_t ticket = ++sent_;
    queue_.push_back(std::move(value));
    cv_.notify_all();
    if (capacity_ == 0) {
      // Rendezvous: wait until our value was taken.
      cv_.wait(lock, [&] { return received_ >= ticket || closed_ || ctx.Done(); });
      if (received_ < ticket) {
        if (closed_) return ErrChannelClosed;
        return ctx.Err();
      }
    }
    return {};
  }

  // Sends without waiting: false when the channel is closed, unbuffered or
  // full. For notices that must never hold up their sender.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || capacity_ == 0 || queue_.size() >= capacity_) return false;
    ++sent_;
    queue_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // The next value; ErrChannelClosed when the channel is closed and drained.
  Result<T> Receive(const Context& ctx = {}) {
    auto wake = ctx.OnDone([this] { WakeAll(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_ || ctx.Done(); });
    if (!queue_.empty()) {
      T v = std::move(queue_.front());
      queue_.pop_front();
      ++received_;
      cv_.notify_all();
      return v;
    }
    if (closed_) return std::unexpected(ErrChannelClosed);
    return std::unexpected(ctx.Err());
  }

  // A value if one is waiting, without blocking.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    ++received_;
    cv_.notify_all();
    return v;
  }

  // Wakes every waiter; values already sent can still be received.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  void WakeAll() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  const size_t capacity_;
  std::mutex mu_;  // guards queue_, closed_, sent_, received_
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
};

// Waits for a set of tasks to finish.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace base
