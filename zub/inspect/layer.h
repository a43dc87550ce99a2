// The inspection data of one layer, and the records that the inspection
// envelope carries beside the layers (rulers, grid, column grid). The records
// hold no logic: the builders fill them field by field. Members are written in
// the order declared; a member marked kOmitEmpty is left out when its field
// holds nothing, an unset optional without it is written as null.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "zub/inspect/color.h"
#include "zub/inspect/layer_style.h"
#include "zub/inspect/link.h"
#include "zub/inspect/override.h"
#include "zub/inspect/style.h"
#include "zub/inspect/text.h"

namespace zub::inspect {

// What the inspector shows of one layer. Lengths and coordinates are rounded
// for inspection; opacities are percentages.
struct Properties {
  std::string Name;
  double Width = 0;
  double Height = 0;
  double X = 0;  // 0 for a layer written without a parent
  double Y = 0;
  bool IsVisible = false;
  bool IsLocked = false;
  std::optional<std::string> StyleName;  // the shared layer style in use
  bool HasClickThrough = false;
  bool HasClippingMask = false;
  std::optional<std::string> UnderClippingMask;  // id of the mask that clips this layer
  double Opacity = 100;
  double Rotation = 0;
  double BlendMode = 0;
  std::optional<std::string> TextContent;
  std::optional<Color> BackgroundColor;
  std::optional<zub::inspect::BorderRadius> BorderRadius;
  // Filled with the colours and text styles of the whole tree for the
  // inspected layer; an index that was made but stayed empty is written as [].
  std::optional<zub::inspect::ColorIndex> ColorIndex;
  std::optional<zub::inspect::TextStyleIndex> TextStyleIndex;
  std::vector<Border> Borders;  // enabled, topmost first
  std::vector<Fill> Fills;
  std::vector<Asset> Assets;
  std::optional<zub::inspect::Shadows> Shadows;
  OverrideMap Overrides;  // left out when empty
  std::optional<TextProperties> Text;
  std::optional<zub::inspect::ResizingConstraint> ResizingConstraint;
  std::optional<LayerLink> Link;  // null without a link
  std::optional<zub::inspect::Layout> Layout;
};
constexpr auto JSONFields(const Properties*) {
  using P = Properties;
  return base::json::Fields(
      Field{"name", &P::Name}, Field{"width", &P::Width}, Field{"height", &P::Height}, Field{"x", &P::X},
      Field{"y", &P::Y}, Field{"isVisible", &P::IsVisible}, Field{"isLocked", &P::IsLocked},
      Field{"styleName", &P::StyleName, kOmitEmpty}, Field{"hasClickThrough", &P::HasClickThrough},
      Field{"hasClippingMask", &P::HasClippingMask}, Field{"underClippingMask", &P::UnderClippingMask, kOmitEmpty},
      Field{"opacity", &P::Opacity}, Field{"rotation", &P::Rotation}, Field{"blendMode", &P::BlendMode},
      Field{"textContent", &P::TextContent, kOmitEmpty}, Field{"backgroundColor", &P::BackgroundColor, kOmitEmpty},
      Field{"borderRadius", &P::BorderRadius, kOmitEmpty}, Field{"colorIndex", &P::ColorIndex, kOmitEmpty},
      Field{"textStyleIndex", &P::TextStyleIndex, kOmitEmpty}, Field{"borders", &P::Borders, kOmitEmpty},
      Field{"fills", &P::Fills, kOmitEmpty}, Field{"assets", &P::Assets, kOmitEmpty},
      Field{"shadows", &P::Shadows, kOmitEmpty}, Field{"overrides", &P::Overrides, kOmitEmpty},
      Field{"text", &P::Text, kOmitEmpty}, Field{"resizingConstraint", &P::ResizingConstraint, kOmitEmpty},
      Field{"link", &P::Link}, Field{"layout", &P::Layout, kOmitEmpty});
}

// One inspected layer.
struct Layer {
  std::string ID;
  std::string ParentID;               // "" for a layer written without a parent
  std::vector<std::string> ChildIDs;  // the children that are part of the result
  std::string Type;
  std::string SymbolID;
  std::string LibraryID;
  std::string LibraryName;
  zub::inspect::Properties Properties;
  std::optional<LayerDescriptor> SymbolMasterDescriptor;  // where an instance's master lies
};
constexpr auto JSONFields(const Layer*) {
  return base::json::Fields(Field{"id", &Layer::ID}, Field{"parentId", &Layer::ParentID},
                            Field{"childIds", &Layer::ChildIDs}, Field{"type", &Layer::Type},
                            Field{"symbolId", &Layer::SymbolID}, Field{"libraryId", &Layer::LibraryID},
                            Field{"libraryName", &Layer::LibraryName}, Field{"properties", &Layer::Properties},
                            Field{"symbolMasterDescriptor", &Layer::SymbolMasterDescriptor, kOmitEmpty});
}

// The layers of a result by id, written as one object in byte order of the ids.
using LayerMap = std::map<std::string, Layer>;

// One ruler of the inspected artboard.
struct RulerData {
  double Base = 0;
  std::optional<std::vector<double>> Guides;  // null when the builder set no list
};
constexpr auto JSONFields(const RulerData*) {
  return base::json::Fields(Field{"base", &RulerData::Base}, Field{"guides", &RulerData::Guides});
}

// The square grid of the inspected artboard.
struct Grid {
  bool IsEnabled = false;
  double GridSize = 0;
  double ThickGridTimes = 0;
};
constexpr auto JSONFields(const Grid*) {
  return base::json::Fields(Field{"isEnabled", &Grid::IsEnabled}, Field{"gridSize", &Grid::GridSize},
                            Field{"thickGridTimes", &Grid::ThickGridTimes});
}

// The column and row layout grid of the inspected artboard.
struct ColumnGrid {
  bool IsEnabled = false;
  double ColumnWidth = 0;
  bool DrawHorizontal = false;
  bool DrawHorizontalLines = false;
  bool DrawVertical = false;
  double GutterHeight = 0;
  double GutterWidth = 0;
  bool GuttersOutside = false;
  double HorizontalOffset = 0;
  double NumberOfColumns = 0;
  double RowHeightMultiplication = 0;
  double TotalWidth = 0;
};
constexpr auto JSONFields(const ColumnGrid*) {
  using G = ColumnGrid;
  return base::json::Fields(
      Field{"isEnabled", &G::IsEnabled}, Field{"columnWidth", &G::ColumnWidth},
      Field{"drawHorizontal", &G::DrawHorizontal}, Field{"drawHorizontalLines", &G::DrawHorizontalLines},
      Field{"drawVertical", &G::DrawVertical}, Field{"gutterHeight", &G::GutterHeight},
      Field{"gutterWidth", &G::GutterWidth}, Field{"guttersOutside", &G::GuttersOutside},
      Field{"horizontalOffset", &G::HorizontalOffset}, Field{"numberOfColumns", &G::NumberOfColumns},
      Field{"rowHeightMultiplication", &G::RowHeightMultiplication}, Field{"totalWidth", &G::TotalWidth});
}

}  // namespace zub::inspect
