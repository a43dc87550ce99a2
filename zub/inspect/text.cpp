/*
 * Reads the text properties of one document object, held by the parser, into a TextProperties
 * record. There are three readers for three layouts: the current text layer, the older layer with
 * decoded attributes, and a shared text style. Each returns nothing when the parts it depends on
 * are missing; past that point, a missing map is replaced by an empty one, so single fields end up
 * absent instead of failing the read. TextStyleIndex then groups such records under the key built
 * from font name, size and line height.
 */
#include "zub/inspect/text.h"

#include "base/json/members.h"
#include "base/text.h"
#include "zub/inspect/internal/counted.h"
#include "zub/inspect/internal/patterns.h"

namespace zub::inspect {

using base::json::KeyPath;
using base::json::List;
using base::json::ListAt;
using base::json::Map;
using base::json::MapAt;
using base::json::NumberAt;
using base::json::TextAt;

namespace {

// Stands for an object that the document lacks: every read from it is absent.
const Map& OrEmpty(const Map* obj) {
  // Allocated once and not freed, so references to it stay valid even while static objects are
  // destroyed at exit.
  static const Map* empty = new Map();  // never changed, shared by every reader
  return obj != nullptr ? *obj : *empty;
}

// Copies the text, so the record does not depend on the document's lifetime.
std::optional<std::string> Text(const Map& obj, KeyPath path) {
  const std::string* text = TextAt(obj, path);
  return text == nullptr ? std::nullopt : std::optional<std::string>(*text);
}

std::optional<double> FontSize(const Map& obj, KeyPath path) {
  const std::optional<double> size = NumberAt(obj, path);
  return size ? std::optional<double>(RoundForInspection(*size)) : std::nullopt;
}

// A missing object and an incomplete colour both give nothing, which lets the legacy reader move
// on to its next source.
std::optional<Color> ColorOf(const Map& obj, KeyPath path) {
  const Map* color = MapAt(obj, path);
  return color == nullptr ? std::nullopt : NewColorFromMap(*color);
}

std::optional<double> HorizontalAlignment(const Map& obj, KeyPath path) {
  const std::optional<double> alignment = NumberAt(obj, path);
  if (!alignment) return std::nullopt;
  // A value outside 0 to 4 falls back to 0, so 5 gives 0, while a missing alignment stays absent.
  return *alignment < 0 || *alignment > 4 ? 0 : *alignment;
}

std::optional<TextDecoration> Decoration(const Map& attributes) {
  // Strikethrough is tested first and wins when the text is also underlined, since the record
  // holds a single decoration.
  if (NumberAt(attributes, {"strikethroughStyle"}) == 1) return TextDecoration{"strikethrough", "solid"};
  const std::optional<double> underline = NumberAt(attributes, {"underlineStyle"});
  if (underline == 1) return TextDecoration{"underline", "solid"};
  if (underline == 9) return TextDecoration{"underline", "double"};
  // Only the exact values 1 and 9 are recognised; other underline styles are reported as no
  // decoration.
  return std::nullopt;
}

// Keeps two cases apart: no list member gives nothing, while an empty list says outright that
// there is "none".
std::optional<std::string> ListStyle(const Map& paragraph, std::string_view lists_key, std::string_view marker_key) {
  const List* lists = ListAt(paragraph, {lists_key});
  if (lists == nullptr) return std::nullopt;
  if (lists->Empty()) return "none";
  // Only the first list is looked at; nested ones after it do not affect the result.
  const Map* first = (*lists)[0].IfMap();
  const std::string* marker = first == nullptr ? nullptr : TextAt(*first, {marker_key});
  if (marker == nullptr) return std::nullopt;
  return internal::MatchListMarker(*marker);
}

// "fixed" is written only as true, for a layer whose text box keeps its size.
std::optional<bool> Fixed(const Map& layer) {
  const std::optional<double> behaviour = NumberAt(layer, {"textBehaviour"});
  return behaviour && *behaviour != 0 ? std::optional<bool>(true) : std::nullopt;
}

// The fields that the three readers take from the same places: style S,
// attributes A, font F and paragraph P, by the current form's keys.
void ReadCommonFields(const Map& style, const Map& attributes, const Map& font, const Map& paragraph,
                      TextProperties& p) {
  // StyleName, FontSize and Fixed are not set here, because the callers get them in different
  // ways; each must fill in those that apply to it.
  p.FontName = Text(font, {"name"});
  p.LineHeight = NumberAt(paragraph, {"minimumLineHeight"});
  p.CharacterSpacing = NumberAt(attributes, {"kerning"});
  p.ParagraphSpacing = NumberAt(paragraph, {"paragraphSpacing"});
  p.HorizontalAlignment = HorizontalAlignment(paragraph, {"alignment"});
  p.VerticalAlignment = NumberAt(style, {"verticalAlignment"});
  p.Color = ColorOf(attributes, {"MSAttributedStringColorAttribute"});
  p.TextDecoration = Decoration(attributes);
  // The key names are parameters of ListStyle because the legacy form spells them differently.
  p.ListStyle = ListStyle(paragraph, "textLists", "markerFormat");
  p.TextTransform = NumberAt(attributes, {"MSAttributedStringTextTransformAttribute"});
}

}  // namespace

// Joins the parts with "|": font "F" at size 14 with line height 20 gives "F|14|20", and without a
// line height "F|14". Lacking a name or a size, the key is empty.
std::string TextProperties::Key() const {
  if (!FontName || !FontSize) return "";
  std::string key = *FontName + "|" + base::FormatG(*FontSize);
  if (LineHeight) key += "|" + base::FormatG(*LineHeight);
  return key;
}

void TextStyleIndex::Add(const std::optional<TextProperties>& properties) {
  // Records without a font name are ignored. One with a name but no size passes this test and is
  // filed under the empty key.
  if (properties && properties->FontName) internal::CountUnder(Index, Count, properties->Key(), *properties);
}

// The layer's own id decides, looked up in the document's table before the foreign one.
std::optional<std::string> textPropertiesParser::getStyleName() const {
  return FindStyleName(Object, SharedTextStyles, ForeignTextStyles);
}

// Needs a text style and at least one attribute run that is an object. The first run speaks for
// the whole text, so later runs with other fonts or colours are not seen.
std::optional<TextProperties> textPropertiesParser::FromLayer() const {
  const Map* style = MapAt(Object, {"style", "textStyle"});
  if (style == nullptr) return std::nullopt;
  const List* runs = ListAt(Object, {"attributedString", "attributes"});
  if (runs == nullptr || runs->Empty()) return std::nullopt;
  const Map* first_run = (*runs)[0].IfMap();
  if (first_run == nullptr) return std::nullopt;
  // A run without attributes still gives a record, with the fields read from them absent.
  const Map& attributes = OrEmpty(MapAt(*first_run, {"attributes"}));

  TextProperties p;
  ReadCommonFields(*style, attributes, OrEmpty(MapAt(attributes, {"MSAttributedStringFontAttribute", "attributes"})),
                   OrEmpty(MapAt(attributes, {"paragraphStyle"})), p);
  p.StyleName = getStyleName();
  // The size is rounded here, in contrast to the shared style reader, so keys of layers and of
  // shared styles can differ for uneven sizes.
  p.FontSize = FontSize(attributes, {"MSAttributedStringFontAttribute", "attributes", "size"});
  p.Fixed = Fixed(Object);
  return p;
}

// Depends on the text style alone; unlike FromLayer it does not require attribute runs. Several
// fields have more than one possible place, tried in order until one yields a value.
std::optional<TextProperties> textPropertiesParser::FromLegacyLayer() const {
  const Map* style = MapAt(Object, {"style", "textStyle"});
  if (style == nullptr) return std::nullopt;
  const Map& attributes = OrEmpty(MapAt(*style, {"decodedAttributes"}));
  const Map& font = OrEmpty(MapAt(attributes, {"MSAttributedStringFontAttribute", "NSFontDescriptorAttributes"}));
  const Map& paragraph = OrEmpty(MapAt(attributes, {"paragraphStyle"}));

  TextProperties p;
  p.StyleName = getStyleName();
  p.FontName = Text(font, {"NSFontNameAttribute"});
  p.FontSize = FontSize(font, {"NSFontSizeAttribute"});
  p.LineHeight = NumberAt(paragraph, {"NSMinLineHeight"});
  // The style's paragraph comes first; the layer's decoded string is asked only when that gives no
  // line height. A stored 0 counts as found.
  if (!p.LineHeight) {
    p.LineHeight = NumberAt(
        Object, {"attributedString", "decodedAttributedString", "NSAttributes", "NSParagraphStyle", "NSMinLineHeight"});
  }
  p.CharacterSpacing = NumberAt(attributes, {"NSKern"});
  // Falls back to the key that the current form uses.
  if (!p.CharacterSpacing) p.CharacterSpacing = NumberAt(attributes, {"kerning"});
  p.ParagraphSpacing = NumberAt(paragraph, {"NSParagraphSpacing"});
  p.HorizontalAlignment = HorizontalAlignment(paragraph, {"NSAlignment"});
  p.VerticalAlignment = NumberAt(*style, {"verticalAlignment"});
  p.Color = ColorOf(attributes, {"MSAttributedStringColorDictionaryAttribute"});
  // The order matters: the dictionary form first, then the current key, and the archived colour
  // only when neither could be read in full.
  if (!p.Color) p.Color = ColorOf(attributes, {"MSAttributedStringColorAttribute"});
  if (!p.Color) {
    // The archived colour keeps its component text as base64 under "$data$".
    const Map& archived = OrEmpty(MapAt(*style, {"decodedAttributes", "NSColor"}));
    const std::string* components = TextAt(archived, {"NSComponents", "$data$"});
    // "NSRGB" is tried only when "NSComponents" holds no text.
    if (components == nullptr) components = TextAt(archived, {"NSRGB", "$data$"});
    p.Color = base64ToColor(components);
  }
  p.TextDecoration = Decoration(attributes);
  p.ListStyle = ListStyle(paragraph, "NSTextLists", "NSMarkerFormat");
  p.TextTransform = NumberAt(attributes, {"MSAttributedStringTextTransformAttribute"});
  p.Fixed = Fixed(Object);
  return p;
}

// Accepts two classes of object, a style of the document itself and a foreign one; other classes
// give nothing.
std::optional<TextProperties> textPropertiesParser::FromSharedTextStyle() const {
  const std::string* kind = TextAt(Object, {"_class"});
  if (kind == nullptr || (*kind != "sharedStyle" && *kind != "MSImmutableForeignTextStyle")) return std::nullopt;
  // A foreign style wraps the actual style in "localSharedStyle", so both kinds are read the same
  // way from here on.
  const Map* local = *kind == "sharedStyle" ? &Object : MapAt(Object, {"localSharedStyle"});
  if (local == nullptr) return std::nullopt;
  const Map& style = OrEmpty(MapAt(*local, {"value", "textStyle"}));
  const Map& attributes = OrEmpty(MapAt(style, {"encodedAttributes"}));
  const Map& font = OrEmpty(MapAt(attributes, {"MSAttributedStringFontAttribute", "attributes"}));

  TextProperties p;
  ReadCommonFields(style, attributes, font, OrEmpty(MapAt(attributes, {"paragraphStyle"})), p);
  // The name is the style's own, so no table lookup is needed. Fixed is left unset, as it is read
  // from a layer's text box.
  p.StyleName = Text(*local, {"name"});
  p.FontSize = NumberAt(font, {"size"});  // as the style gives it, not rounded
  return p;
}

}  // namespace zub::inspect

namespace base::json {

void Codec<zub::inspect::TextStyleIndex>::Encode(Encoder& enc, const zub::inspect::TextStyleIndex& index) {
  // The index and its counts go out together, so both must have been filled through the same Add
  // calls.
  zub::inspect::internal::EncodeCounted(enc, index.Index, index.Count);
}

}  // namespace base::json
