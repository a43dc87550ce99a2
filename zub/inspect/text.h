// Text attributes of a text layer or shared text style, and the index of the
// text styles used in an inspected tree.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/json/value.h"
#include "zub/inspect/color.h"
#include "zub/inspect/style_names.h"

namespace zub::inspect {

struct TextDecoration {
  std::string Line;   // "underline" or "strikethrough"
  std::string Style;  // "solid" or "double"
};
constexpr auto JSONFields(const TextDecoration*) {
  using base::json::Field;
  return base::json::Fields(Field{"line", &TextDecoration::Line}, Field{"style", &TextDecoration::Style});
}

// Every field is optional and left out of the JSON when absent.
struct TextProperties {
  std::optional<std::string> StyleName;
  std::optional<std::string> FontName;
  std::optional<double> FontSize;
  std::optional<double> LineHeight;
  std::optional<double> CharacterSpacing;
  std::optional<double> ParagraphSpacing;
  std::optional<double> HorizontalAlignment;  // 0 to 4
  std::optional<double> VerticalAlignment;
  std::optional<zub::inspect::Color> Color;
  std::optional<zub::inspect::TextDecoration> TextDecoration;
  std::optional<std::string> ListStyle;  // the marker's name, or "none"
  std::optional<double> TextTransform;
  std::optional<bool> Fixed;  // true, and only for a text layer of fixed size

  // "font|size" or "font|size|line height" with the numbers in their shortest
  // general text; "" without font name or size.
  std::string Key() const;
};
constexpr auto JSONFields(const TextProperties*) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  using T = TextProperties;
  return base::json::Fields(
      Field{"styleName", &T::StyleName, kOmitEmpty}, Field{"fontName", &T::FontName, kOmitEmpty},
      Field{"fontSize", &T::FontSize, kOmitEmpty}, Field{"lineHeight", &T::LineHeight, kOmitEmpty},
      Field{"characterSpacing", &T::CharacterSpacing, kOmitEmpty},
      Field{"paragraphSpacing", &T::ParagraphSpacing, kOmitEmpty},
      Field{"horizontalAlignment", &T::HorizontalAlignment, kOmitEmpty},
      Field{"verticalAlignment", &T::VerticalAlignment, kOmitEmpty}, Field{"color", &T::Color, kOmitEmpty},
      Field{"textDecoration", &T::TextDecoration, kOmitEmpty}, Field{"listStyle", &T::ListStyle, kOmitEmpty},
      Field{"textTransform", &T::TextTransform, kOmitEmpty}, Field{"fixed", &T::Fixed, kOmitEmpty});
}

// Text styles counted by their key; the first properties added with a key are
// the ones kept. Written as a list, most-used first.
struct TextStyleIndex {
  std::map<std::string, TextProperties> Index;
  std::map<std::string, int64_t> Count;

  // Absent properties, and properties without font name, are ignored.
  void Add(const std::optional<TextProperties>& properties);
};

// Reads text properties from one object (a text layer or a text style). The
// style tables name the shared text styles that layers refer to.
struct textPropertiesParser {
  base::json::Map Object;
  StyleNames SharedTextStyles;
  StyleNames ForeignTextStyles;

  // A text layer as current documents store it.
  std::optional<TextProperties> FromLayer() const;
  // A text layer of an object stored by the first container version.
  std::optional<TextProperties> FromLegacyLayer() const;
  // A shared text style, or a foreign one through its local copy.
  std::optional<TextProperties> FromSharedTextStyle() const;

  // The name of the shared text style that the layer uses.
  std::optional<std::string> getStyleName() const;
};

}  // namespace zub::inspect

namespace base::json {

template <>
struct Codec<zub::inspect::TextStyleIndex> {
  static void Encode(Encoder& enc, const zub::inspect::TextStyleIndex& index);
  static bool IsEmpty(const zub::inspect::TextStyleIndex&) { return false; }
};

}  // namespace base::json
