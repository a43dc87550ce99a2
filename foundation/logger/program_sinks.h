// The sinks a program registers on Default() at start: the system log and a
// size-limited file in the logs folder ("cli.log", "varneld.log").
#pragma once

#include <cstdint>
#include <string_view>

namespace foundation::logger {

inline constexpr int64_t kProgramLogLimit = 5242880;  // 5 MiB

// Adds the system-log sink, then the file sink of `file_name`; a file that
// cannot be resolved or opened is reported through Default() and the
// program goes on with the system log alone. Close Default() at exit.
void AddProgramSinks(std::string_view file_name, int64_t limit = kProgramLogLimit);

}  // namespace foundation::logger
