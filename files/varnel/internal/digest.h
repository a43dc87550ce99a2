// Content digests of object data and resources: SHA-1 over the raw bytes
// (not a git blob id).
#pragma once

#include <string>
#include <string_view>

namespace files::varnel::internal {

// 40 lower-case hexadecimal digits.
std::string SHA1Hex(std::string_view bytes);

}  // namespace files::varnel::internal
