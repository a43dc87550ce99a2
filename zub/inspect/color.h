// Colours of the inspection data and the numeric rules that every inspection
// builder shares: limiting components, the two-decimal rule and the rounding
// of lengths and coordinates for the inspector.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"

namespace zub::inspect {

// The four components of a colour, nominally 0 to 1, held as given (not
// limited); only the JSON form limits them.
struct ColorComponents {
  double Red = 0;
  double Green = 0;
  double Blue = 0;
  double Alpha = 0;

  struct Bytes {
    uint8_t red, green, blue, alpha;
  };
  // Each component limited to 0..1, times 255, plus 0.5, truncated.
  Bytes rgba() const;
  // "#RRGGBBAA" in upper-case hexadecimal.
  std::string Hex8String() const;
  // "rgba(255,128,0,0.50)": the alpha from the component itself, without
  // decimals when it is whole, else with two.
  std::string RGBAString() const;
};

// One colour told three ways. Immutable: both texts are made from the
// components when the colour is built.
class Color {
 public:
  const std::string& Hex8() const { return hex8_; }
  const std::string& RGBA() const { return rgba_; }
  const ColorComponents& Components() const { return components_; }

 private:
  friend Color NewColorFromComponents(double red, double green, double blue, double alpha);
  friend constexpr auto JSONFields(const Color*);
  Color() = default;

  std::string hex8_;
  std::string rgba_;
  ColorComponents components_;
};

Color NewColorFromComponents(double red, double green, double blue, double alpha);
// A colour from an object with the numbers "red", "green", "blue" and
// "alpha"; nothing when any of them is missing or not a number.
std::optional<Color> NewColorFromMap(const base::json::Map& obj);

// Colours counted by their hex8 text; the first colour added with a text is
// the one kept. Written as a list, most-used first.
struct ColorIndex {
  std::map<std::string, Color> Index;
  std::map<std::string, int64_t> Count;

  // An absent colour is ignored.
  void Add(const std::optional<Color>& color);
  void AddList(const std::vector<std::optional<Color>>& colors);
};

// x limited to 0..1; NaN stays NaN.
double Clamp(double x);
// The number of characters after the point of x's shortest general text (the
// exponent included, as in "1.2345675e+06"); 0 for whole numbers.
int decimalCount(double x);
// x itself when it has at most two decimals, else x rounded to a whole number,
// halves away from zero.
double Round(double x);
// How lengths and coordinates are written: Round(x) to hundredths, truncated
// toward zero (beyond the 64-bit range the bound, NaN 0).
double RoundForInspection(double x);

// The colour of an archived colour's component text ("0.2 0.4 0.6 1" with
// optional trailing NULs), given as standard padded base64; nothing when it
// is absent, not base64 or lacks a readable red, green or blue.
std::optional<Color> base64ToColor(const std::string* text);

constexpr auto JSONFields(const Color*) {
  using base::json::Field;
  return base::json::Fields(Field{"hex8", &Color::hex8_}, Field{"rgba", &Color::rgba_},
                            Field{"components", &Color::components_});
}

}  // namespace zub::inspect

namespace base::json {

template <>
struct Codec<zub::inspect::ColorComponents> {
  static void Encode(Encoder& enc, const zub::inspect::ColorComponents& c);
  static bool IsEmpty(const zub::inspect::ColorComponents&) { return false; }
};

template <>
struct Codec<zub::inspect::ColorIndex> {
  static void Encode(Encoder& enc, const zub::inspect::ColorIndex& index);
  static bool IsEmpty(const zub::inspect::ColorIndex&) { return false; }
};

}  // namespace base::json
