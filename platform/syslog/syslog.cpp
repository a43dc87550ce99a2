#include "platform/syslog/syslog.h"

#include <syslog.h>

#include <string>

namespace platform::syslog {
namespace {

void Write(int priority, std::string_view text) {
  // A copy, because the text need not be NUL-terminated; "%s" so that no
  // part of it is taken as a format.
  std::string copy(text);
  ::syslog(LOG_USER | priority, "%s", copy.c_str());
}

}  // namespace

void LogDefault(std::string_view text) { Write(LOG_NOTICE, text); }
void LogInfo(std::string_view text) { Write(LOG_INFO, text); }
void LogError(std::string_view text) { Write(LOG_ERR, text); }
void LogDebug(std::string_view text) { Write(LOG_DEBUG, text); }

}  // namespace platform::syslog
