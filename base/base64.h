// Base64 with the standard alphabet and padding.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string Base64Encode(std::string_view bytes);

// Strict: padding is required and nothing but the alphabet and the final
// padding is accepted; the error names the offset of the first bad byte.
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);

// Bytes as lower-case hexadecimal, two digits each.
std::string HexLower(std::string_view bytes);

}  // namespace base
