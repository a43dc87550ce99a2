// The number layout of the plug-in's JSON coding: a floating-point value
// rounded to 16 digits after the decimal point, a half away from zero, in
// plain decimal notation without exponent or trailing zeros (2.0 is "2").
#pragma once

#include <optional>
#include <string>

namespace sketchplugin::sdk {

// The text of a double, rounded from its shortest round-trip decimal; none
// for NaN and the infinities, which JSON cannot hold. A negative value that
// rounds to zero keeps its sign ("-0").
std::optional<std::string> NormalizedDecimal(double value);
// The same from a single-precision value's own shortest decimal.
std::optional<std::string> NormalizedDecimal(float value);

// Appends the text; false (and nothing appended) for NaN and infinities.
bool AppendNormalizedDecimal(std::string& out, double value);

// The double that the text reads as: the value itself when nothing was
// rounded away.
std::optional<double> NormalizedDouble(double value);
std::optional<double> NormalizedDouble(float value);

}  // namespace sketchplugin::sdk
