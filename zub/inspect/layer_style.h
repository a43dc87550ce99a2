// The inferred layout of a group, the shared layer style that a layer uses
// and what such a style holds, and the resizing flags of a layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/json/value.h"
#include "zub/inspect/style.h"
#include "zub/inspect/style_names.h"

namespace zub::inspect {

// A group's inferred layout; every member is always written.
struct Layout {
  double Axis = 0;
  double Direction = 0;  // the document's layout anchor
  double MinSize = 0;
  double MaxSize = 0;
};
constexpr auto JSONFields(const Layout*) {
  return base::json::Fields(Field{"axis", &Layout::Axis}, Field{"direction", &Layout::Direction},
                            Field{"minSize", &Layout::MinSize}, Field{"maxSize", &Layout::MaxSize});
}

// The layout of a group whose "groupLayout" is an inferred one, else nothing.
std::optional<Layout> ParseLayout(const base::json::Map& layer);

// The name of the shared layer style that a layer uses, looked up among the
// document's own layer styles, then its libraries'.
std::optional<std::string> ParseLayerStyleName(const base::json::Map& layer, const StyleNames& shared_layer_styles,
                                               const StyleNames& foreign_layer_styles);

struct SharedLayerStyle {
  std::string StyleName;
  double BlendMode = 0;
  double Opacity = 0;  // percent; 0 when the style gives none
  std::vector<Border> Borders;
  std::vector<Fill> Fills;
  std::optional<zub::inspect::Shadows> Shadows;
};
constexpr auto JSONFields(const SharedLayerStyle*) {
  using S = SharedLayerStyle;
  return base::json::Fields(Field{"styleName", &S::StyleName}, Field{"blendMode", &S::BlendMode},
                            Field{"opacity", &S::Opacity}, Field{"borders", &S::Borders, kOmitEmpty},
                            Field{"fills", &S::Fills, kOmitEmpty}, Field{"shadows", &S::Shadows, kOmitEmpty});
}

// A shared layer style object, or a foreign one through its local copy;
// nothing for an object of another class.
std::optional<SharedLayerStyle> NewSharedLayerStyle(const base::json::Map& style);

// How a layer resizes with its parent: each flag is true when its bit of the
// document's mask is clear.
struct ResizingConstraint {
  bool Left = false;         // bit 4
  bool Right = false;        // bit 1
  bool Top = false;          // bit 32
  bool Bottom = false;       // bit 8
  bool FixedWidth = false;   // bit 2
  bool FixedHeight = false;  // bit 16

  // Bits above 32 are ignored. The document's number is turned into a mask
  // with base::SaturatingCast<uint64_t>, so that a negative or huge number
  // still gives flags.
  void SetMask(uint64_t mask);
};
constexpr auto JSONFields(const ResizingConstraint*) {
  using R = ResizingConstraint;
  return base::json::Fields(Field{"left", &R::Left}, Field{"right", &R::Right}, Field{"top", &R::Top},
                            Field{"bottom", &R::Bottom}, Field{"fixedWidth", &R::FixedWidth},
                            Field{"fixedHeight", &R::FixedHeight});
}

}  // namespace zub::inspect
