/*
 * Reads a group's layout, the name of a layer's shared style and the style's contents out of
 * decoded document maps, and turns a resizing mask into flags. ParseLayout and NewSharedLayerStyle
 * check "_class" first and return nothing for a class they do not take. Past that check, a number
 * that is missing or of another kind becomes 0 and the result still stands.
 */
#include "zub/inspect/layer_style.h"

#include "base/json/members.h"

namespace zub::inspect {

using base::json::ListAt;
using base::json::Map;
using base::json::MapAt;
using base::json::NumberAt;
using base::json::TextAt;

std::optional<Layout> ParseLayout(const Map& layer) {
  const Map* layout = MapAt(layer, {"groupLayout"});
  if (layout == nullptr) return std::nullopt;
  const std::string* kind = TextAt(*layout, {"_class"});
  if (kind == nullptr || *kind != "MSImmutableInferredGroupLayout") return std::nullopt;
  return Layout{.Axis = NumberAt(*layout, {"axis"}).value_or(0),
                .Direction = NumberAt(*layout, {"layoutAnchor"}).value_or(0),
                .MinSize = NumberAt(*layout, {"minSize"}).value_or(0),
                .MaxSize = NumberAt(*layout, {"maxSize"}).value_or(0)};
}

std::optional<std::string> ParseLayerStyleName(const Map& layer, const StyleNames& shared_layer_styles,
                                               const StyleNames& foreign_layer_styles) {
  return FindStyleName(layer, shared_layer_styles, foreign_layer_styles);
}

std::optional<SharedLayerStyle> NewSharedLayerStyle(const Map& obj) {
  const std::string* kind = TextAt(obj, {"_class"});
  if (kind == nullptr || (*kind != "sharedStyle" && *kind != "MSImmutableForeignLayerStyle")) return std::nullopt;
  // A foreign style has its name and value one level down, in "localSharedStyle"; when that is not
  // a map, there is nothing to read.
  const Map* style = *kind == "sharedStyle" ? &obj : MapAt(obj, {"localSharedStyle"});
  if (style == nullptr) return std::nullopt;

  SharedLayerStyle shared;
  if (const std::string* name = TextAt(*style, {"name"})) shared.StyleName = *name;
  shared.BlendMode = NumberAt(*style, {"value", "contextSettings", "blendMode"}).value_or(0);
  // The document gives a fraction, so 0.5 becomes 50.
  shared.Opacity = NumberAt(*style, {"value", "contextSettings", "opacity"}).value_or(0) * 100;
  if (const base::json::List* borders = ListAt(*style, {"value", "borders"})) shared.Borders = BuildBorders(*borders);
  if (const base::json::List* fills = ListAt(*style, {"value", "fills"})) shared.Fills = BuildFills(*fills);
  // A style with empty shadow lists still has its (empty) shadows.
  if (const base::json::List* outer = ListAt(*style, {"value", "shadows"})) {
    shared.Shadows.emplace().Outer = BuildShadows(*outer);
  }
  if (const base::json::List* inner = ListAt(*style, {"value", "innerShadows"})) {
    // The outer shadows may already be stored here, and a second emplace would replace them with
    // an empty set.
    if (!shared.Shadows) shared.Shadows.emplace();
    shared.Shadows->Inner = BuildShadows(*inner);
  }
  return shared;
}

// Mask 18 is 16 + 2, so it makes FixedWidth and FixedHeight false and the other four true. All six
// flags are assigned, so nothing is left from an earlier call.
void ResizingConstraint::SetMask(uint64_t mask) {
  Left = (mask & 4) == 0;
  Right = (mask & 1) == 0;
  Top = (mask & 32) == 0;
  Bottom = (mask & 8) == 0;
  FixedWidth = (mask & 2) == 0;
  FixedHeight = (mask & 16) == 0;
}

}  // namespace zub::inspect
