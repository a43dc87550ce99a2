/*
 * Turns a colour's channels into display, CSS and id texts, and reads them from JSON. String
 * builds on Hex, which cuts channels to integers, while RGBA and SHA1 use the numbers uncut: 12.9
 * is "0c" in Hex but "12.9" in the others.
 */
#include "files/xd/color.h"

#include <fmt/core.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/text.h"
#include "files/varnel/internal/digest.h"
#include "files/xd/internal/members.h"

namespace files::xd {

namespace {

// Toward zero. Channels decoded from JSON are finite; others saturate (NaN
// as 0) rather than overflow the conversion.
int64_t Truncate(double v) {
  // Must come first: NaN fails both comparisons below and would reach the cast.
  if (std::isnan(v)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // Equality counts as too large, because the highest int64_t is 2^63 - 1.
  if (v >= kLimit) return std::numeric_limits<int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

std::string color::Hex() const {
  return fmt::format("#{:02x}{:02x}{:02x}", Truncate(R), Truncate(G), Truncate(B));
}

std::string color::String() const {
  std::string text = Hex();
  // The cast matters because toupper is undefined for negative values other than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A NaN alpha is not 1 either.
  if (!(Alpha == 1)) text += " (" + base::FormatG(std::round(Alpha * 100)) + "%)";
  return text;
}

std::string color::RGBA() const {
  return fmt::format("RGBA({}, {}, {}, {:.2f})", base::FormatG(R), base::FormatG(G), base::FormatG(B), Alpha);
}

std::string color::SHA1() const {
  return varnel::internal::SHA1Hex(base::FormatG(R) + base::FormatG(G) + base::FormatG(B) + base::FormatG(Alpha));
}

color newColor(const base::json::Map& object) {
  using internal::NumberAt;
  return {NumberAt(object, {"value", "r"}).value_or(0), NumberAt(object, {"value", "g"}).value_or(0),
          NumberAt(object, {"value", "b"}).value_or(0), NumberAt(object, {"alpha"}).value_or(1)};
}

}  // namespace files::xd
