/*
 * Turns colour components into the texts and counts used for inspection. Colours come from
 * numbers, a JSON map or base64 text, and all three ways end in `NewColorFromComponents`, which
 * stores the components as given and prepares both strings once. Limiting to 0..1 happens on
 * output, in the byte conversion and in the JSON encoding, so the stored components may lie
 * outside that range. `ColorIndex` gathers colours under their eight-digit hex text.
 */
#include "zub/inspect/color.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/base64.h"
#include "base/json/members.h"
#include "base/number.h"
#include "base/text.h"
#include "zub/inspect/internal/counted.h"

namespace zub::inspect {

namespace {

// Adding 0.5 rounds to the nearest byte: a component of 0.5 gives 127.5 + 0.5 = 128, and 1 gives
// 255.
uint8_t ComponentByte(double component) {
  // Within 0..255.5 once limited; a NaN component gives 0.
  return base::SaturatingCast<uint8_t>(Clamp(component) * 255 + 0.5);
}

}  // namespace

ColorComponents::Bytes ColorComponents::rgba() const {
  return {ComponentByte(Red), ComponentByte(Green), ComponentByte(Blue), ComponentByte(Alpha)};
}

std::string ColorComponents::Hex8String() const {
  const Bytes b = rgba();
  char text[16];
  std::snprintf(text, sizeof text, "#%02X%02X%02X%02X", b.red, b.green, b.blue, b.alpha);
  return text;
}

std::string ColorComponents::RGBAString() const {
  const Bytes b = rgba();
  // glibc rounds the exact binary value, an exact tie to the even digit.
  char alpha[512];
  // A whole alpha is printed without decimals, any other with two: 1 gives "1" and 0.5 gives
  // "0.50". Alpha is not limited here, and the largest double has 309 digits before the point,
  // hence the large buffer.
  std::snprintf(alpha, sizeof alpha, Alpha == std::floor(Alpha) ? "%.f" : "%.2f", Alpha);
  char text[600];
  std::snprintf(text, sizeof text, "rgba(%d,%d,%d,%s)", b.red, b.green, b.blue, alpha);
  return text;
}

Color NewColorFromComponents(double red, double green, double blue, double alpha) {
  Color c;
  c.components_ = {red, green, blue, alpha};
  c.hex8_ = c.components_.Hex8String();
  c.rgba_ = c.components_.RGBAString();
  return c;
}

std::optional<Color> NewColorFromMap(const base::json::Map& obj) {
  const auto red = base::json::NumberAt(obj, {"red"});
  const auto green = base::json::NumberAt(obj, {"green"});
  const auto blue = base::json::NumberAt(obj, {"blue"});
  const auto alpha = base::json::NumberAt(obj, {"alpha"});
  // All four components are required here, while the base64 form can do without alpha.
  if (!red || !green || !blue || !alpha) return std::nullopt;
  return NewColorFromComponents(*red, *green, *blue, *alpha);
}

void ColorIndex::Add(const std::optional<Color>& color) {
  // The hex text is the key, so colours that differ slightly but round to the same bytes fall
  // under one key.
  if (color) internal::CountUnder(Index, Count, color->Hex8(), *color);
}

void ColorIndex::AddList(const std::vector<std::optional<Color>>& colors) {
  for (const auto& c : colors) Add(c);
}

double Clamp(double x) {
  // Without this test `std::max` would turn NaN into 0.
  if (std::isnan(x)) return x;
  return std::max(0.0, std::min(x, 1.0));
}

int decimalCount(double x) {
  if (x == std::floor(x)) return 0;
  const std::string text = base::FormatG(x);
  const size_t point = text.find('.');
  return point == std::string::npos ? 0 : static_cast<int>(text.size() - point - 1);
}

// A value with more than two decimals is rounded to a whole number, not to two places: 12.34 is
// kept, but 12.345 becomes 12.
double Round(double x) { return decimalCount(x) <= 2 ? x : std::round(x); }

double RoundForInspection(double x) { return static_cast<double>(base::SaturatingCast<int64_t>(Round(x) * 100)) / 100; }

std::optional<Color> base64ToColor(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  const base::Result<std::string> decoded = base::Base64Decode(*text);
  if (!decoded) return std::nullopt;
  std::string_view components = *decoded;
  const size_t first = components.find_first_not_of('\0');
  components = first == std::string_view::npos ? std::string_view() : components.substr(first);
  // When nothing is left, the search gives `npos` and adding 1 wraps to 0, so the view stays
  // empty.
  components = components.substr(0, components.find_last_not_of('\0') + 1);

  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t blank = components.find(' ', start);
    // For the last part `blank` is `npos`, and `substr` cuts the oversized length at the end of
    // the text. Two blanks in a row give an empty part.
    parts.push_back(components.substr(start, blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (parts.size() < 3) return std::nullopt;

  // NaN is no component: it could not be written as JSON.
  auto parse = [](std::string_view part) -> std::optional<double> {
    const base::Result<double> v = base::ParseFloat(part);
    if (!v || std::isnan(*v)) return std::nullopt;
    return *v;
  };
  const auto red = parse(parts[0]);
  const auto green = parse(parts[1]);
  const auto blue = parse(parts[2]);
  // Alpha counts only when there are exactly four parts. If it is missing or unreadable it becomes
  // 1, whereas an unreadable red, green or blue rejects the colour.
  const double alpha = parts.size() == 4 ? parse(parts[3]).value_or(1) : 1;
  if (!red || !green || !blue) return std::nullopt;
  return NewColorFromComponents(*red, *green, *blue, alpha);
}

}  // namespace zub::inspect

namespace base::json {

void Codec<zub::inspect::ColorComponents>::Encode(Encoder& enc, const zub::inspect::ColorComponents& c) {
  using zub::inspect::Clamp;
  enc.BeginMap();
  enc.Key("red");
  // The components are limited here because the struct keeps them as they were given.
  enc.Double(Clamp(c.Red));
  enc.Key("green");
  enc.Double(Clamp(c.Green));
  enc.Key("blue");
  enc.Double(Clamp(c.Blue));
  enc.Key("alpha");
  enc.Double(Clamp(c.Alpha));
  enc.EndMap();
}

void Codec<zub::inspect::ColorIndex>::Encode(Encoder& enc, const zub::inspect::ColorIndex& index) {
  zub::inspect::internal::EncodeCounted(enc, index.Index, index.Count);
}

}  // namespace base::json
