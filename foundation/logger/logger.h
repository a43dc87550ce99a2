// The process-wide logging manager and its sinks.
//
// A Manager fans every message out to its named sinks (Logger). Default() is
// the root manager, prefix "[Varnel]"; components take it or a tagged child
// (NewTaggedLogger), whose messages carry the child's full prefix and reach
// the root's sinks first, then the child's own.
//
//   logger::Default()->Infof("watching {} as {}", folder, key);
//   auto files = logger::Default()->NewTaggedLogger("[files api]");
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "foundation/logger/internal/reentrant_shared_mutex.h"

namespace foundation::logger {

// One sink. The text operations swallow the sink's own write failures.
class Logger {
 public:
  virtual ~Logger() = default;
  [[nodiscard]] virtual base::Error Close() = 0;
  virtual void Debug(std::string_view text) = 0;
  virtual void Error(std::string_view text) = 0;
  virtual void Info(std::string_view text) = 0;
  virtual void Log(std::string_view text) = 0;
  // The key under which a manager keeps the sink.
  virtual std::string Name() const = 0;
};

enum class Level { kLog, kDebug, kInfo, kError };

// The operands in their default text form, one blank between each two, and a
// line feed: ("a", 1) gives "a 1\n", no operands a bare "\n".
template <class... Args>
std::string PrintOperands(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += first ? "" : " ", first = false, fmt::format_to(std::back_inserter(out), "{}", args)), ...);
  out += '\n';
  return out;
}

class Manager {
 public:
  virtual ~Manager() = default;

  // Keeps the sink under its Name() unless one of that name is kept already;
  // then the new sink is ignored and left open.
  virtual void AddLogger(std::shared_ptr<Logger> sink) = 0;
  // Drops every sink and closes them; returns one of their close failures.
  // The manager stays usable, without sinks.
  [[nodiscard]] virtual base::Error Close() = 0;

  template <class... Args>
  void Debug(const Args&... args) { Deliver(Level::kDebug, PrintOperands(args...)); }
  template <class... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) {
    Deliver(Level::kDebug, PrintOperands(fmt::format(format, std::forward<Args>(args)...)));
  }
  template <class... Args>
  void Error(const Args&... args) { Deliver(Level::kError, PrintOperands(args...)); }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) {
    Deliver(Level::kError, PrintOperands(fmt::format(format, std::forward<Args>(args)...)));
  }
  template <class... Args>
  void Info(const Args&... args) { Deliver(Level::kInfo, PrintOperands(args...)); }
  template <class... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) {
    Deliver(Level::kInfo, PrintOperands(fmt::format(format, std::forward<Args>(args)...)));
  }
  template <class... Args>
  void Log(const Args&... args) { Deliver(Level::kLog, PrintOperands(args...)); }
  template <class... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) {
    Deliver(Level::kLog, PrintOperands(fmt::format(format, std::forward<Args>(args)...)));
  }

  // A child whose prefix is this one's followed by `tag` (no separator), with
  // no sinks of its own and this manager as its parent.
  virtual std::shared_ptr<Manager> NewTaggedLogger(std::string_view tag) = 0;
  // Drops the sink of that name, if any, and closes it.
  virtual void RemoveLogger(std::string_view name) = 0;
  // Replaces all sinks by this one and closes the old ones.
  virtual void SetLogger(std::shared_ptr<Logger> sink) = 0;
  virtual void SetTag(std::string prefix) = 0;

  // Puts the prefix and a blank in front of `printed` (the printed operands,
  // ending in a line feed) and delivers it at `level`.
  virtual void Deliver(Level level, std::string printed) = 0;
};

class DefaultManager final : public Manager, public std::enable_shared_from_this<DefaultManager> {
 public:
  DefaultManager(std::string prefix, std::shared_ptr<DefaultManager> parent)
      : prefix_(std::move(prefix)), parent_(std::move(parent)) {}

  void AddLogger(std::shared_ptr<Logger> sink) override;
  [[nodiscard]] base::Error Close() override;
  std::shared_ptr<Manager> NewTaggedLogger(std::string_view tag) override;
  void RemoveLogger(std::string_view name) override;
  void SetLogger(std::shared_ptr<Logger> sink) override;
  void SetTag(std::string prefix) override;
  void Deliver(Level level, std::string printed) override;

 private:
  // Delivers a shaped text: to the parent first, then to the own sinks.
  void DeliverShaped(Level level, std::string_view text);

  // Read-held across each delivery, write-held by the sink changes and SetTag;
  // guards prefix_ and loggers_.
  mutable internal::ReentrantSharedMutex lock_;
  std::string prefix_;
  std::unordered_map<std::string, std::shared_ptr<Logger>> loggers_;
  const std::shared_ptr<DefaultManager> parent_;
};

// The process-wide root manager: prefix "[Varnel]", no parent, created on
// first use and never freed.
const std::shared_ptr<DefaultManager>& Default();

}  // namespace foundation::logger
