// Parsing integers from text, with failures that name the text.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace base {

// The causes of a parse failure, whose own text is
// `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
inline const Error ErrNumberSyntax = Error::New("invalid syntax");
inline const Error ErrNumberRange = Error::New("value out of range");

// A signed integer of `bits` bits (8 to 64) in `base` (2 to 36): an optional
// "+" or "-", then digits only.
Result<int64_t> ParseInt(std::string_view text, int base = 10, int bits = 64);
// An unsigned integer of `bits` bits: digits only.
Result<uint64_t> ParseUint(std::string_view text, int base = 10, int bits = 64);

}  // namespace base
