// The system log. On Linux the system's log is syslog; each call writes one
// entry at once, with the whole text as it is.
#pragma once

#include <string_view>

namespace platform::syslog {

void LogDefault(std::string_view text);
void LogInfo(std::string_view text);
void LogError(std::string_view text);
void LogDebug(std::string_view text);

}  // namespace platform::syslog
