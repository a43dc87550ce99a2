/*
 * Builds the panels' named colours and turns them into JSON. Channels are given as 0 to 255,
 * stored as fractions from 0 to 1 and scaled back on output, while alpha stays a fraction
 * throughout.
 */
#include "VarnelSketchPlugin/panels/palette.h"

namespace sketchplugin::panels {

namespace json = base::json;

// Dividing by 255.0 keeps the fraction; an integer division would give 0 for every channel below
// 255. The range is not checked.
Color Color::RGB255(std::string name, int r, int g, int b) {
  return Color{std::move(name), r / 255.0, g / 255.0, b / 255.0, 1.0};
}

// The name is kept, so a dimmed "white" still reports "white".
Color Color::WithAlpha(double a) const {
  Color c = *this;
  c.alpha = a;
  return c;
}

json::Value Color::ToJSON() const {
  // The cast cuts off decimals, so 0.5 is added first: a product of 245.9999 still gives 246.
  auto byte = [](double v) { return static_cast<int64_t>(v * 255.0 + 0.5); };
  return json::Map{{"name", name},     {"red", byte(red)},  {"green", byte(green)},
                   {"blue", byte(blue)}, {"alpha", alpha}};
}

namespace palette {
Color Gray10() { return Color::RGB255("gray10", 246, 247, 247); }
Color Gray10Darken5() { return Color::RGB255("gray10Darken5", 233, 235, 235); }
Color Gray30() { return Color::RGB255("gray30", 203, 206, 207); }
Color Gray40() { return Color::RGB255("gray40", 184, 189, 191); }
Color Gray50() { return Color::RGB255("gray50", 139, 142, 143); }
Color Gray60() { return Color::RGB255("gray60", 105, 107, 108); }
Color Gray60Darken5() { return Color::RGB255("gray60Darken5", 92, 94, 95); }
Color Gray60Darken15() { return Color::RGB255("gray60Darken15", 67, 69, 69); }
Color Gray70() { return Color::RGB255("gray70", 46, 47, 48); }
Color Blurple30() { return Color::RGB255("blurple30", 198, 201, 239); }
Color Blurple40() { return Color::RGB255("blurple40", 179, 184, 238); }
Color Blurple45() { return Color::RGB255("blurple45", 129, 142, 255); }
Color Blurple60() { return Color::RGB255("blurple60", 76, 95, 213); }
Color Blurple70() { return Color::RGB255("blurple70", 59, 75, 174); }
Color Blurple80() { return Color::RGB255("blurple80", 42, 56, 136); }
Color White() { return Color::RGB255("white", 255, 255, 255); }
Color Black() { return Color::RGB255("black", 0, 0, 0); }
// Built directly, because RGB255 fixes alpha at 1.
Color Clear() { return Color{"clear", 0, 0, 0, 0}; }
Color WindowBackground() { return Color::RGB255("windowBackgroundColor", 236, 236, 236); }
Color SystemPink() { return Color::RGB255("systemPinkColor", 255, 45, 85); }
}  // namespace palette

}  // namespace sketchplugin::panels
