// For tests: a sink of the process-wide logging manager that keeps the
// error lines while it is installed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/logger/logger.h"

namespace foundation::logger::testing {

class ErrorLines final : public Logger {
 public:
  static std::shared_ptr<ErrorLines> Install() {
    auto sink = std::make_shared<ErrorLines>();
    Default()->AddLogger(sink);
    return sink;
  }
  void Remove() { Default()->RemoveLogger(name_); }

  base::Error Close() override { return {}; }
  void Debug(std::string_view) override {}
  void Error(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_ += text;
  }
  void Info(std::string_view) override {}
  void Log(std::string_view) override {}
  std::string Name() const override { return name_; }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::string name_ = "error-lines-" + std::to_string(reinterpret_cast<uintptr_t>(this));
  std::mutex mu_;  // guards text_
  std::string text_;
};

}  // namespace foundation::logger::testing
