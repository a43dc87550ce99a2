/*
 * Shapes a message once, at the manager it was logged on, then climbs to the root and calls sinks
 * on the way back down. Deliveries run under the read side of each manager's lock. Changes take
 * the write side, move the old sinks out, and close them only after releasing it, because a sink
 * that logs to the same manager while closing would otherwise wait for its own thread.
 */
#include "foundation/logger/logger.h"

#include <mutex>
#include <shared_mutex>

namespace foundation::logger {
namespace {

void CallSink(Logger& sink, Level level, std::string_view text) {
  switch (level) {
    case Level::kLog: sink.Log(text); break;
    case Level::kDebug: sink.Debug(text); break;
    case Level::kInfo: sink.Info(text); break;
    case Level::kError: sink.Error(text); break;
  }
}

}  // namespace

void DefaultManager::AddLogger(std::shared_ptr<Logger> sink) {
  if (!sink) return;
  std::string name = sink->Name();
  std::unique_lock guard(lock_);
  loggers_.try_emplace(std::move(name), std::move(sink));
}

base::Error DefaultManager::Close() {
  std::unordered_map<std::string, std::shared_ptr<Logger>> old;
  {
    std::unique_lock guard(lock_);
    old.swap(loggers_);
  }
  // Each sink is closed even after another failed; the map has no fixed order, so which failure
  // comes back is not fixed either.
  base::Error last;
  for (auto& [name, sink] : old) {
    if (base::Error err = sink->Close()) last = err;
  }
  return last;
}

std::shared_ptr<Manager> DefaultManager::NewTaggedLogger(std::string_view tag) {
  std::string prefix;
  {
    std::shared_lock guard(lock_);
    prefix = prefix_;
  }
  prefix += tag;
  // The child shares ownership of its parent, so this manager must itself be owned by a
  // shared_ptr; one on the stack makes shared_from_this() throw.
  return std::make_shared<DefaultManager>(std::move(prefix), shared_from_this());
}

void DefaultManager::RemoveLogger(std::string_view name) {
  std::shared_ptr<Logger> removed;
  {
    std::unique_lock guard(lock_);
    auto it = loggers_.find(std::string(name));
    if (it == loggers_.end()) return;
    removed = std::move(it->second);
    loggers_.erase(it);
  }
  (void)removed->Close();  // a manager has no one to report a sink's close to
}

void DefaultManager::SetLogger(std::shared_ptr<Logger> sink) {
  std::unordered_map<std::string, std::shared_ptr<Logger>> old;
  {
    std::unique_lock guard(lock_);
    old.swap(loggers_);
    if (sink) {
      std::string name = sink->Name();
      loggers_.emplace(std::move(name), std::move(sink));
    }
  }
  for (auto& [name, previous] : old) (void)previous->Close();
}

void DefaultManager::SetTag(std::string prefix) {
  std::unique_lock guard(lock_);
  prefix_ = std::move(prefix);
}

void DefaultManager::Deliver(Level level, std::string printed) {
  // Held for prefix_ and until the sinks return, so a removed sink is closed only after running
  // deliveries are done with it. DeliverShaped takes the lock again on this thread, which needs
  // the reentrant read side.
  std::shared_lock guard(lock_);
  std::string text = prefix_.empty() ? std::move(printed) : prefix_ + " " + printed;
  if (!text.ends_with('\n')) text += '\n';
  DeliverShaped(level, text);
}

void DefaultManager::DeliverShaped(Level level, std::string_view text) {
  std::shared_lock guard(lock_);
  if (parent_) parent_->DeliverShaped(level, text);
  for (auto& [name, sink] : loggers_) CallSink(*sink, level, text);
}

const std::shared_ptr<DefaultManager>& Default() {
  // The pointer is never deleted, so destructors of static objects can still log at exit.
  static const auto* root = new std::shared_ptr<DefaultManager>(std::make_shared<DefaultManager>("[Varnel]", nullptr));
  return *root;
}

}  // namespace foundation::logger
