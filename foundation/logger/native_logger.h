// The sink that forwards every message to the system log.
#pragma once

#include <memory>

#include "foundation/logger/logger.h"
#include "foundation/native/logger.h"

namespace foundation::logger {

// Hands the text on unchanged, prefix and line feed included, to the method of the matching level.
// The name is fixed, so a manager keeps one such sink at most. Close() releases nothing, and the
// sink still forwards afterwards.
class NativeLogger final : public Logger {
 public:
  explicit NativeLogger(std::shared_ptr<native::Logger> nl = native::DefaultLogger()) : nl_(std::move(nl)) {}

  [[nodiscard]] base::Error Close() override { return {}; }
  void Debug(std::string_view text) override { nl_->LogDebug(text); }
  void Error(std::string_view text) override { nl_->LogError(text); }
  void Info(std::string_view text) override { nl_->LogInfo(text); }
  void Log(std::string_view text) override { nl_->Log(text); }
  std::string Name() const override { return "native-logger"; }

 private:
  std::shared_ptr<native::Logger> nl_;
};

}  // namespace foundation::logger
