/*
 * Sends each text to the platform's system log at the level of the method called, through one
 * writer that all callers share.
 */
#include "foundation/native/logger.h"

#include "platform/syslog/syslog.h"

namespace foundation::native {
namespace {

class SystemLogger final : public Logger {
 public:
  void Log(std::string_view text) override { platform::syslog::LogDefault(text); }
  void LogDebug(std::string_view text) override { platform::syslog::LogDebug(text); }
  void LogError(std::string_view text) override { platform::syslog::LogError(text); }
  void LogInfo(std::string_view text) override { platform::syslog::LogInfo(text); }
};

}  // namespace

std::shared_ptr<Logger> DefaultLogger() {
  // The holder is never deleted, so the writer can still be used while static objects are
  // destroyed at exit.
  static const auto* logger = new std::shared_ptr<Logger>(std::make_shared<SystemLogger>());
  return *logger;
}

}  // namespace foundation::native
