// Command lines as they may be logged: the user's token never reaches a log.
#pragma once

#include <span>
#include <string>

namespace foundation::logger {

// The arguments joined with single blanks, every "--user-token=<value>"
// written as "--user-token=[filtered]" and every argument after a bare
// "--user-token" as "[filtered]".
std::string FilteredCommandLine(std::span<const std::string> args);

}  // namespace foundation::logger
