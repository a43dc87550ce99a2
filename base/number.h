// Parsing numbers from text, with failures that name the text, and turning
// doubles into integers without undefined behaviour.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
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

// A decimal floating-point number ("-1.5", "+2e-3", ".5", "inf", "NaN") read
// at `bits` precision (64, or 32 for a float: rounded once to the nearest
// float) and widened to a double. A value too small for that width reads as
// zero of its sign; one too large fails with ErrNumberRange.
Result<double> ParseFloat(std::string_view text, int bits = 64);

// A double as an integer of type T, truncated toward zero; a value beyond T's
// range gives the nearest bound and NaN gives 0.
template <std::integral T>
T SaturatingCast(double d) {
  using Limits = std::numeric_limits<T>;
  if (std::isnan(d)) return 0;
  // max() may round up to a power of two as a double: that bound itself is
  // already out of range.
  if (d >= static_cast<double>(Limits::max())) return Limits::max();
  if (d <= static_cast<double>(Limits::min())) return Limits::min();
  return static_cast<T>(d);
}

}  // namespace base
