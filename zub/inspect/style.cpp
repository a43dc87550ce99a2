/*
 * Turns the loosely typed style maps of a document into the plain records that the inspector
 * writes out. A list builder hands its accepted entries one by one to the matching single-record
 * reader, which fetches members through typed lookups and falls back to a default where a lookup
 * finds nothing. Fill and border readers pass a gradient object on to NewGradientFromMap, which
 * gets its end points from gradientCoordsFromString. The functions keep no state between calls, so
 * they can be used in any order.
 */
#include "zub/inspect/style.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "base/json/members.h"
#include "base/number.h"
#include "zub/inspect/internal/image_ref.h"
#include "zub/inspect/internal/patterns.h"

namespace zub::inspect {

using base::json::BoolAt;
using base::json::ListAt;
using base::json::Map;
using base::json::MapAt;
using base::json::NumberAt;
using base::json::TextAt;

namespace {

// The enabled entries of a list, each made into a record, topmost first.
template <class Record, class Build>
std::vector<Record> BuildEnabled(const base::json::List& entries, Build build) {
  std::vector<Record> records;
  for (const base::json::Value& entry : entries) {
    const Map* obj = entry.IfMap();
    // Comparing the optional with true rejects a missing flag, false and a value that is no
    // boolean, such as the number 1.
    if (obj != nullptr && BoolAt(*obj, {"isEnabled"}) == true) records.push_back(build(*obj));
  }
  // The document stores the topmost entry last, so the finished list is turned round once instead
  // of inserting at the front each time.
  std::reverse(records.begin(), records.end());
  return records;
}

// A missing colour and an incomplete one both come back as nothing, so callers cannot tell them
// apart.
std::optional<Color> ColorAt(const Map& obj, std::string_view key) {
  const Map* color = MapAt(obj, {key});
  return color == nullptr ? std::nullopt : NewColorFromMap(*color);
}

// The blend mode and the opacity in percent of "contextSettings".
template <class Record>
void ReadContextSettings(const Map& obj, Record& record) {
  // Each member is written only when present, so a record without it keeps its own defaults, blend
  // mode 0 and opacity 100.
  if (auto mode = NumberAt(obj, {"contextSettings", "blendMode"})) record.BlendMode = *mode;
  // The fraction becomes percent without rounding: 0.35 gives 35, but 0.28 gives
  // 28.000000000000004.
  if (auto opacity = NumberAt(obj, {"contextSettings", "opacity"})) record.Opacity = *opacity * 100;
}

double Number(const Map& obj, std::string_view key) { return NumberAt(obj, {key}).value_or(0); }

double Rounded(const Map& obj, std::string_view key) { return RoundForInspection(Number(obj, key)); }

}  // namespace

std::vector<std::optional<Color>> Gradient::Colors() const {
  std::vector<std::optional<zub::inspect::Color>> colors;
  colors.reserve(Stops.size());
  for (const GradientStop& stop : Stops) colors.push_back(stop.Color);
  return colors;
}

std::vector<Fill> BuildFills(const base::json::List& fills) { return BuildEnabled<Fill>(fills, NewFillFromMap); }

std::vector<Border> BuildBorders(const base::json::List& borders) {
  return BuildEnabled<Border>(borders, NewBorderFromMap);
}

std::vector<Shadow> BuildShadows(const base::json::List& shadows) {
  return BuildEnabled<Shadow>(shadows, NewShadowFromMap);
}

Fill NewFillFromMap(const Map& obj) {
  Fill fill;
  // A missing or mistyped type reads as 0, so such a fill is handled as a flat colour.
  fill.FillType = Number(obj, "fillType");
  // Read ahead of the type checks because both types need it: type 0 shows it directly, type 1
  // builds the default gradient from it.
  const std::optional<Color> color = ColorAt(obj, "color");
  if (fill.FillType == 0 && color) fill.Color = color;
  if (fill.FillType == 1) {
    const Map* gradient_obj = MapAt(obj, {"gradient"});
    std::optional<Gradient> gradient = gradient_obj ? NewGradientFromMap(*gradient_obj) : std::nullopt;
    // A readable gradient wins over the colour. With neither, the fill keeps type 1 and both
    // members stay absent.
    if (gradient) {
      fill.Gradient = std::move(gradient);
    } else if (color) {
      fill.Gradient = newDefaultLinearGradient(*color);
    }
  }
  // The reference is read for every fill type. One that yields no id leaves the text empty, while
  // "images/1a2b.png" gives "1a2b.png".
  if (const std::string* ref = TextAt(obj, {"image", "_ref"})) fill.ImageID = internal::ImageIDOf(*ref).value_or("");
  fill.NoiseIndex = Number(obj, "noiseIndex");
  fill.NoiseIntensity = Rounded(obj, "noiseIntensity");
  fill.PatternFillType = Number(obj, "patternFillType");
  fill.PatternTileScale = Rounded(obj, "patternTileScale");
  ReadContextSettings(obj, fill);
  return fill;
}

Border NewBorderFromMap(const Map& obj) {
  Border border;
  border.Position = Number(obj, "position");
  border.Thickness = Rounded(obj, "thickness");
  border.FillType = Number(obj, "fillType");
  // Unlike a fill, a border needs its colour for type 0 only, so it is not looked up for other
  // types.
  if (border.FillType == 0) border.Color = ColorAt(obj, "color");
  if (border.FillType == 1) {
    // No default gradient for borders: an unreadable one leaves both out.
    if (const Map* gradient = MapAt(obj, {"gradient"})) border.Gradient = NewGradientFromMap(*gradient);
  }
  ReadContextSettings(obj, border);
  return border;
}

// Shadows have no type to choose by; the colour is simply read, and the offsets come from
// "offsetX" and "offsetY".
Shadow NewShadowFromMap(const Map& obj) {
  Shadow shadow;
  shadow.Color = ColorAt(obj, "color");
  shadow.BlurRadius = Rounded(obj, "blurRadius");
  shadow.Spread = Rounded(obj, "spread");
  shadow.X = Rounded(obj, "offsetX");
  shadow.Y = Rounded(obj, "offsetY");
  ReadContextSettings(obj, shadow);
  return shadow;
}

std::optional<Gradient> NewGradientFromMap(const Map& obj) {
  Gradient gradient;
  gradient.GradientType = Number(obj, "gradientType");
  gradient.EllipseLength = Rounded(obj, "elipseLength");  // sic: the document's spelling
  // Without a text here the point stays at the record's default of (0, 0).
  if (const std::string* from = TextAt(obj, {"from"})) gradient.From = gradientCoordsFromString(*from);
  if (const std::string* to = TextAt(obj, {"to"})) gradient.To = gradientCoordsFromString(*to);
  if (const base::json::List* stops = ListAt(obj, {"stops"})) {
    for (const base::json::Value& entry : *stops) {
      const Map* stop_obj = entry.IfMap();
      // An entry that is no object is dropped, so the result can hold fewer stops than the list
      // has entries.
      if (stop_obj == nullptr) continue;
      GradientStop stop;
      stop.Position = Number(*stop_obj, "position");
      // A stop with no colour object is kept with an absent colour; only an object that cannot be
      // read in full ends the whole read.
      if (const Map* color = MapAt(*stop_obj, {"color"})) {
        stop.Color = NewColorFromMap(*color);
        if (!stop.Color) return std::nullopt;  // an incomplete stop colour spoils the whole gradient
      }
      gradient.Stops.push_back(std::move(stop));
    }
  }
  return gradient;
}

Gradient newDefaultLinearGradient(const Color& color) {
  const ColorComponents& c = color.Components();
  Gradient gradient;
  gradient.GradientType = 0;
  gradient.EllipseLength = 1;
  gradient.From = {0.5, 0};
  gradient.To = {0.5, 1};
  // The first stop repeats the red, green and blue of the colour with alpha 0, so only the alpha
  // changes along the gradient.
  gradient.Stops.push_back({0, NewColorFromComponents(c.Red, c.Green, c.Blue, 0)});
  gradient.Stops.push_back({1, color});
  return gradient;
}

std::vector<double> gradientCoordsFromString(std::string_view text) {
  const auto groups = internal::MatchPoint(text);
  if (!groups) return {0, 0};
  auto coordinate = [](const std::string& group) {
    // Parsing at 32 bits comes before rounding, so a number too large for single precision, such
    // as 1e39, fails to parse and becomes 0.
    return RoundForInspection(base::ParseFloat(group, 32).value_or(0));
  };
  return {coordinate(groups->first), coordinate(groups->second)};
}

std::vector<Asset> BuildAssets(const base::json::List& formats) {
  std::vector<Asset> assets;
  for (const base::json::Value& entry : formats) {
    if (const Map* obj = entry.IfMap()) assets.push_back(newAssetFormatFromMap(*obj));
  }
  return assets;
}

Asset newAssetFormatFromMap(const Map& obj) {
  Asset asset;
  if (const std::string* format = TextAt(obj, {"fileFormat"})) asset.FileFormat = *format;
  if (const std::string* name = TextAt(obj, {"name"})) asset.FormatName = *name;
  char text[64];
  if (auto scheme = NumberAt(obj, {"namingScheme"})) {
    // The cast drops the fraction and clamps to the 64-bit range: 1.9 gives "1" and -1e300 gives
    // "-9223372036854775808". The buffer holds the longest such text.
    std::snprintf(text, sizeof text, "%" PRId64, base::SaturatingCast<int64_t>(*scheme));
    asset.NamingScheme = text;
  }
  if (auto scale = NumberAt(obj, {"scale"})) {
    // Two significant digits turn 0.333 into "0.33" and 1.25 into "1.2"; 100 comes out in exponent
    // form as "1e+02".
    std::snprintf(text, sizeof text, "%.2g", *scale);
    asset.Scale = text;
  }
  return asset;
}

std::optional<BorderRadius> NewBorderRadius(const base::json::List& points) {
  if (points.Size() != 4) return std::nullopt;
  double radii[4] = {};
  for (size_t i = 0; i < 4; ++i) {
    // A point that is no object, or has no radius, counts as a square corner with radius 0.
    if (const Map* point = points[i].IfMap()) radii[i] = Number(*point, "cornerRadius");
  }
  // The points run clockwise from the top left, so the bottom right comes before the bottom left.
  return BorderRadius{.TopLeft = radii[0], .TopRight = radii[1], .BottomRight = radii[2], .BottomLeft = radii[3]};
}

}  // namespace zub::inspect
