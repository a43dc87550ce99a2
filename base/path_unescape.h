// Percent-escapes in a URL path segment: decoding, and encoding.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

inline const Error ErrInvalidEscape = Error::New("invalid URL escape");

// Each "%XX" (two hexadecimal digits, either case) becomes its byte; "+"
// stays "+". A "%" not followed by two hexadecimal digits fails with
// ErrInvalidEscape.
Result<std::string> PathUnescape(std::string_view segment);

// Leaves letters, digits and "-_.~$&+:=@" as they are and writes every other
// byte as "%XX" (upper-case digits).
std::string PathEscape(std::string_view segment);

}  // namespace base
