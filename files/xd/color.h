// XD colours: channels as XD stores them, and their display name, code, CSS
// text and content id.
#pragma once

#include <string>

#include "base/json/value.h"

namespace files::xd {

struct color {
  double R = 0, G = 0, B = 0;  // 0 to 255
  double Alpha = 1;            // 0 to 1

  // Hex upper-cased, then " (50%)" when Alpha is not exactly 1: '#FF0080 (50%)'.
  std::string String() const;
  // '#ff0080': each channel truncated toward zero, in lower-case hexadecimal
  // with at least two digits; outside 0 to 255 unclamped ("12c", "-1").
  std::string Hex() const;
  // 'RGBA(255, 0, 128, 1.00)'.
  std::string RGBA() const;
  // The SHA-1 of the four numbers' "%g" texts written one after another, as
  // 40 lower-case hexadecimal digits; equal colours share it.
  std::string SHA1() const;
};

// value/r, value/g and value/b (0 when not numbers) and alpha beside value (1
// when not a number). Never fails.
color newColor(const base::json::Map& object);

}  // namespace files::xd
