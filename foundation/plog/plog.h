// Event lines: structured diagnostic events written as one JSON object per
// line on standard output, among the program's other output.
//
//   {"app":"varnel-cli", "instanceId":"...", "time":"2024-03-05T14:07:09Z", "event":"...", "k":1}
//
// Members are separated by a comma and a blank, with no blank around the
// colons. Each key and each value is encoded by itself; one that cannot be
// encoded (a number that is not finite) stands as !!marshal failed, unquoted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/json/value.h"

namespace foundation::plog {

// Writes one event line; operands are key, value, key, value... An odd count
// writes no event; an error text and the caller's stack go to the diagnostic
// output instead, so that standard output carries only JSON lines.
void Log(std::string_view event, const std::vector<base::json::Value>& operands);
// Writes one event line with the map's members as the pairs; an empty map
// writes a complaint to the diagnostic output and no event.
void LogMap(std::string_view event, const base::json::Map& pairs);
// Sets the application name of all later lines (read from "APP" at start).
void AppName(std::string_view name);
// n random bytes as unpadded standard Base64, or "" when the random source fails.
std::string GenerateInstanceIDWithLength(size_t n);
// The instance id of this process (11 characters).
const std::string& InstanceID();

// Where lines go (standard output by default) and where complaints go
// (standard error by default); writers are not owned, null restores the default.
void SetOutput(base::Writer* out);
void SetDiagnosticOutput(base::Writer* err);

}  // namespace foundation::plog
