// The panels' palette: named colours, the appearance they are drawn for, and
// the system colours the status window uses. Colours are values; the stand-in
// host draws nothing, so a colour is what a view would be filled with.
#pragma once

#include <string>

#include "base/json/value.h"

namespace sketchplugin::panels {

enum class Appearance { kLight, kDark };

// isDarkMode: of an effective appearance; no appearance counts as light.
inline bool IsDarkMode(const Appearance* appearance) { return appearance && *appearance == Appearance::kDark; }

struct Color {
  std::string name;  // the palette name, or a description for derived colours
  double red = 0, green = 0, blue = 0, alpha = 1;  // 0 to 1

  static Color RGB255(std::string name, int r, int g, int b);
  Color WithAlpha(double a) const;
  base::json::Value ToJSON() const;
  bool operator==(const Color& o) const {
    return red == o.red && green == o.green && blue == o.blue && alpha == o.alpha;
  }
};

namespace palette {
Color Gray10();
Color Gray10Darken5();
Color Gray30();
Color Gray40();
Color Gray50();
Color Gray60();
Color Gray60Darken5();
Color Gray60Darken15();
Color Gray70();
Color Blurple30();
Color Blurple40();
Color Blurple45();
Color Blurple60();
Color Blurple70();
Color Blurple80();
Color White();
Color Black();
Color Clear();
// The system colours the status window's background takes.
Color WindowBackground();
Color SystemPink();
}  // namespace palette

// light when the appearance is light, else dark.
inline const Color& Pick(Appearance appearance, const Color& light, const Color& dark) {
  return appearance == Appearance::kDark ? dark : light;
}

}  // namespace sketchplugin::panels
