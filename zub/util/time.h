// The one time format of the JSON views.
#pragma once

#include <chrono>
#include <string>

namespace zub::util {

// "2006-01-02T15:04:05.000Z": UTC, milliseconds truncated.
std::string UTCString(std::chrono::system_clock::time_point time);

}  // namespace zub::util
