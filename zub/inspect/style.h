// Fills, borders, shadows, gradients, corner radii and export formats of a
// layer as the inspector shows them, read from the document's style objects.
// The builders never fail: missing or mistyped members keep their defaults.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "base/json/value.h"
#include "zub/inspect/color.h"

namespace zub::inspect {

using base::json::Field;
using base::json::kOmitEmpty;

struct GradientStop {
  double Position = 0;
  std::optional<zub::inspect::Color> Color;  // written as null when absent
};
constexpr auto JSONFields(const GradientStop*) {
  return base::json::Fields(Field{"position", &GradientStop::Position}, Field{"color", &GradientStop::Color});
}

struct Gradient {
  double GradientType = 0;
  double EllipseLength = 0;
  std::vector<double> From{0, 0};  // [x, y] relative to the layer's bounds
  std::vector<double> To{0, 0};
  std::vector<GradientStop> Stops;

  // The stops' colours in stop order; a stop without colour gives an absent entry.
  std::vector<std::optional<zub::inspect::Color>> Colors() const;
};
constexpr auto JSONFields(const Gradient*) {
  return base::json::Fields(Field{"gradientType", &Gradient::GradientType},
                            Field{"ellipseLength", &Gradient::EllipseLength}, Field{"from", &Gradient::From},
                            Field{"to", &Gradient::To}, Field{"stops", &Gradient::Stops});
}

struct Fill {
  std::optional<zub::inspect::Color> Color;        // fill type 0 only
  std::optional<zub::inspect::Gradient> Gradient;  // fill type 1 only
  std::string ImageID;
  std::string ImageURL;  // set by the layer builder
  double FillType = 0;
  double BlendMode = 0;
  double Opacity = 100;  // percent
  double NoiseIndex = 0;
  double NoiseIntensity = 0;
  double PatternFillType = 0;
  double PatternTileScale = 0;
};
constexpr auto JSONFields(const Fill*) {
  return base::json::Fields(
      Field{"color", &Fill::Color, kOmitEmpty}, Field{"gradient", &Fill::Gradient, kOmitEmpty},
      Field{"imageId", &Fill::ImageID}, Field{"imageUrl", &Fill::ImageURL}, Field{"fillType", &Fill::FillType},
      Field{"blendMode", &Fill::BlendMode}, Field{"opacity", &Fill::Opacity}, Field{"noiseIndex", &Fill::NoiseIndex},
      Field{"noiseIntensity", &Fill::NoiseIntensity}, Field{"patternFillType", &Fill::PatternFillType},
      Field{"patternTileScale", &Fill::PatternTileScale});
}

struct Border {
  std::optional<zub::inspect::Color> Color;
  std::optional<zub::inspect::Gradient> Gradient;
  double FillType = 0;
  double Position = 0;
  double Thickness = 0;
  double Opacity = 100;
  double BlendMode = 0;
};
constexpr auto JSONFields(const Border*) {
  return base::json::Fields(Field{"color", &Border::Color, kOmitEmpty},
                            Field{"gradient", &Border::Gradient, kOmitEmpty}, Field{"fillType", &Border::FillType},
                            Field{"position", &Border::Position}, Field{"thickness", &Border::Thickness},
                            Field{"opacity", &Border::Opacity}, Field{"blendMode", &Border::BlendMode});
}

// Corner radii of a rectangle, as the document gives them.
struct BorderRadius {
  double TopLeft = 0;
  double TopRight = 0;
  double BottomRight = 0;
  double BottomLeft = 0;
};
constexpr auto JSONFields(const BorderRadius*) {
  return base::json::Fields(Field{"topLeft", &BorderRadius::TopLeft}, Field{"topRight", &BorderRadius::TopRight},
                            Field{"bottomRight", &BorderRadius::BottomRight},
                            Field{"bottomLeft", &BorderRadius::BottomLeft});
}

struct Shadow {
  std::optional<zub::inspect::Color> Color;  // written as null when absent
  double BlurRadius = 0;
  double Spread = 0;
  double X = 0;
  double Y = 0;
  double Opacity = 100;
  double BlendMode = 0;
};
constexpr auto JSONFields(const Shadow*) {
  return base::json::Fields(Field{"color", &Shadow::Color}, Field{"blurRadius", &Shadow::BlurRadius},
                            Field{"spread", &Shadow::Spread}, Field{"x", &Shadow::X}, Field{"y", &Shadow::Y},
                            Field{"opacity", &Shadow::Opacity}, Field{"blendMode", &Shadow::BlendMode});
}

struct Shadows {
  std::vector<Shadow> Inner;  // topmost first
  std::vector<Shadow> Outer;
};
constexpr auto JSONFields(const Shadows*) {
  return base::json::Fields(Field{"inner", &Shadows::Inner, kOmitEmpty}, Field{"outer", &Shadows::Outer, kOmitEmpty});
}

// One export format.
struct Asset {
  std::string FileFormat;
  std::string FormatName;
  std::string NamingScheme;  // decimal integer text
  std::string Scale;         // at most two significant digits
};
constexpr auto JSONFields(const Asset*) {
  return base::json::Fields(Field{"fileFormat", &Asset::FileFormat}, Field{"formatName", &Asset::FormatName},
                            Field{"namingScheme", &Asset::NamingScheme}, Field{"scale", &Asset::Scale});
}

// The records of the enabled entries ("isEnabled" exactly true) of a
// document's list, topmost (stored last) first. Entries that are no objects
// are passed over.
std::vector<Fill> BuildFills(const base::json::List& fills);
std::vector<Border> BuildBorders(const base::json::List& borders);
std::vector<Shadow> BuildShadows(const base::json::List& shadows);

Fill NewFillFromMap(const base::json::Map& fill);
Border NewBorderFromMap(const base::json::Map& border);
Shadow NewShadowFromMap(const base::json::Map& shadow);
// Nothing when a stop's colour object is incomplete.
std::optional<Gradient> NewGradientFromMap(const base::json::Map& gradient);
// What a gradient fill without a readable gradient shows: from transparent to
// the colour, top to bottom.
Gradient newDefaultLinearGradient(const Color& color);
// The point of "{x, y}" at single precision, rounded for inspection; (0, 0)
// without a match, 0 for a coordinate that does not parse.
std::vector<double> gradientCoordsFromString(std::string_view text);

// Every export format of the list, enabled or not, in document order.
std::vector<Asset> BuildAssets(const base::json::List& formats);
Asset newAssetFormatFromMap(const base::json::Map& format);

// The corner radii of a rectangle's four points; nothing for another count.
std::optional<BorderRadius> NewBorderRadius(const base::json::List& points);

}  // namespace zub::inspect
