// Recognises a rate-limit answer inside an error's text.
#pragma once

#include <string_view>

namespace foundation::core {

// True when the text holds "status", one white-space character, "code", an
// optional ":", an optional white-space character and "429" (the pattern
// (status\scode:?)\s?429, case-sensitive, anywhere in the text).
bool IsRateLimited(std::string_view text);

}  // namespace foundation::core
