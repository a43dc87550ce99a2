/*
 * Converts one stored object at a time from the older coding, changing its maps in place.
 * ProcessLegacyObject runs the passes in a fixed order: class names first, because the image pass
 * knows an image by its "_class", then images, then text attributes. A copied json::Map still
 * refers to the same members, so Set and Erase through a const reference or a temporary Value
 * reach the caller's object. One key table links the first and last passes: the values that the
 * class pass skips are those that the text pass looks for.
 */
#include "files/sketch/legacy.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "base/base64.h"
#include "files/sketch/internal/members.h"
#include "files/sketch/plist/archive.h"

namespace files::sketch {

namespace json = base::json;

namespace {

using namespace std::string_view_literals;

// Members whose values are text attributes: the class pass leaves everything
// inside them as it is (the archive encoder reads their "$class"), and they
// are what becomes archives.
constexpr std::string_view kTextAttributeKeys[] = {
    "NSFontDescriptor", "MSAttributedStringFontAttribute", "NSColor",        "NSStrokeColor",
    "strokeColor",      "NSParagraphStyle",                "paragraphStyle", "archivedAttributedString"};

// Matched on the whole name, so the order of the rows does not matter. The new names follow no
// single rule and have to be listed: MSImmutableShapePath becomes "path", while
// MSImmutableShapePathLayer becomes "shapePath".
constexpr std::pair<std::string_view, std::string_view> kClassNames[] = {
    {"MSImmutableArray", "array"},
    {"MSImmutableArtboardGroup", "artboard"},
    {"MSImmutableAssetCollection", "assetCollection"},
    {"MSImmutableStyleBasicFill", "basicFill"},
    {"MSImmutableBitmapLayer", "bitmap"},
    {"MSImmutableStyleBlur", "blur"},
    {"MSImmutableStyleBorderOptions", "borderOptions"},
    {"MSImmutableStyleBorder", "border"},
    {"MSImmutableStyleColorControls", "colorControls"},
    {"MSImmutableColor", "color"},
    {"MSImmutableCurvePoint", "curvePoint"},
    {"MSImmutableDocumentData", "document"},
    {"MSImmutableExportFormat", "exportFormat"},
    {"MSImmutableExportOptions", "exportOptions"},
    {"MSImmutableExportPreset", "exportPreset"},
    {"MSImmutableStyleFill", "fill"},
    {"MSImmutableGradientStop", "gradientStop"},
    {"MSImmutableGradient", "gradient"},
    {"MSImmutableGraphicsContextSettings", "graphicsContextSettings"},
    {"MSImmutableLayerGroup", "group"},
    {"MSImmutableImageCollection", "imageCollection"},
    {"MSImmutableStyleInnerShadow", "innerShadow"},
    {"MSImmutableLayer", "layer"},
    {"MSImmutableLayoutGrid", "layoutGrid"},
    {"MSImmutableOvalShape", "oval"},
    {"MSImmutableOverrideValue", "overrideValue"},
    {"MSImmutablePage", "page"},
    {"MSImmutableShapePath", "path"},
    {"MSImmutablePersistentAssetCollection", "persistentAssetCollection"},
    {"MSImmutablePolygonShape", "polygon"},
    {"MSImmutableRect", "rect"},
    {"MSImmutableRectangleShape", "rectangle"},
    {"MSImmutableRulerData", "rulerData"},
    {"MSImmutableStyleShadow", "shadow"},
    {"MSImmutableShapeGroup", "shapeGroup"},
    {"MSImmutableShapePathLayer", "shapePath"},
    {"MSImmutableSharedObject", "sharedObject"},
    {"MSImmutableSharedStyleContainer", "sharedStyleContainer"},
    {"MSImmutableSharedStyle", "sharedStyle"},
    {"MSImmutableSharedTextStyleContainer", "sharedTextStyleContainer"},
    {"MSImmutableSimpleGrid", "simpleGrid"},
    {"MSImmutableSliceLayer", "slice"},
    {"MSImmutableStarShape", "star"},
    {"MSImmutableStylePart", "stylePart"},
    {"MSImmutableStyle", "style"},
    {"MSImmutableStyledLayer", "styledLayer"},
    {"MSImmutableSymbolContainer", "symbolContainer"},
    {"MSImmutableSymbolInstance", "symbolInstance"},
    {"MSImmutableSymbolMaster", "symbolMaster"},
    {"MSImmutableSymbol", "symbol"},
    {"MSImmutableTextStyle", "textStyle"},
    {"MSImmutableTextLayer", "text"},
    {"MSImmutableTriangleShape", "triangle"},
};

bool IsTextAttributeKey(std::string_view key) {
  for (std::string_view k : kTextAttributeKeys) {
    if (k == key) return true;
  }
  return false;
}

// For a name the table lacks, the result refers to the caller's own text.
// NormalizeLegacyClassNames therefore copies it into a string before it changes the map that holds
// that text.
std::string_view CurrentClassName(std::string_view legacy) {
  for (const auto& [from, to] : kClassNames) {
    if (from == legacy) return to;
  }
  return legacy;
}

using internal::ListAt;
using internal::MapAt;
using internal::TextOrEmpty;

}  // namespace

void NormalizeLegacyClassNames(const json::Value& value) {
  if (const json::List* list = value.IfList()) {
    for (const json::Value& e : *list) NormalizeLegacyClassNames(e);
    return;
  }
  const json::Map* object = value.IfMap();
  if (object == nullptr) return;
  // An existing "_class" wins, whatever its value. Without one, a "$class" that is not text stays
  // where it is and is visited like other members.
  if (object->Contains("_class")) {
    object->Erase("$class");
  } else if (const json::Value* legacy = object->Find("$class"); legacy != nullptr && legacy->IsText()) {
    const std::string current(CurrentClassName(legacy->AsText()));
    object->Set("_class", current);
    object->Erase("$class");
  }
  // Runs after the map's own keys are settled, so the loop does not change what it is walking
  // over.
  for (const json::Map::Entry& member : *object) {
    if (!IsTextAttributeKey(member.key)) NormalizeLegacyClassNames(member.value);
  }
}

namespace {

// Relies on the class pass: MSImageData is not in the class table, so "$class": "MSImageData"
// turns into "_class" with the name unchanged. Null counts as no image, which lets callers pass a
// failed lookup.
bool IsImage(const json::Value* v) {
  return v != nullptr && v->IsMap() && TextOrEmpty(v->AsMap(), {"_class"}) == "MSImageData";
}

// Moves the bytes of an embedded image into a resource of the document and
// leaves a reference to it in the image's place.
base::Error ExtractLegacyImageRef(const LegacyImageSink& sink, const json::Map& image) {
  std::string name;
  // With a "data" map the image is inline, and the digest is base64 text inside the "sha1" map.
  // Without one, "sha1" itself is the text used as the name, and the sink is not called.
  if (const json::Map* data = MapAt(image, {"data"})) {
    base::Result<std::string> sha = base::Base64Decode(TextOrEmpty(image, {"sha1", "$data$"}));
    if (!sha) return base::Wrap(sha.error(), "error decoding image sha base64");
    // Raw digest bytes to hex: the base64 text "q80=" decodes to the bytes AB CD and gives "abcd".
    name = base::HexLower(*sha);
    base::Result<std::string> bytes = base::Base64Decode(TextOrEmpty(*data, {"$data$"}));
    if (!bytes) return base::Wrap(bytes.error(), "error decoding image data base64");
    // Handed over before the image is changed, so a failing sink leaves the inline data in place.
    RETURN_IF_ERROR(sink(name, std::move(*bytes)));
  } else {
    name = TextOrEmpty(image, {"sha1"});
  }
  // The pointer held in data refers into this map and must not be used from here on; name is a
  // string of its own. The new "_class" also keeps a second run from taking the reference for an
  // image.
  image.Clear();
  image.Set("_class", "MSJSONFileReference");
  image.Set("_ref_class", "MSImageData");
  image.Set("_ref", "images/" + name);
  return {};
}

// Only nested maps are altered, not the one being looped over. For {"A": {"B": image}}, A is no
// image and is descended into, and B is replaced there. Lists and plain values are passed over.
base::Error ExtractOverrideImageRefs(const LegacyImageSink& sink, const json::Map& overrides) {
  for (const json::Map::Entry& member : overrides) {
    if (!member.value.IsMap()) continue;
    if (IsImage(&member.value)) {
      RETURN_IF_ERROR(ExtractLegacyImageRef(sink, member.value.AsMap()));
    } else {
      RETURN_IF_ERROR(ExtractOverrideImageRefs(sink, member.value.AsMap()));
    }
  }
  return {};
}

base::Error ExtractFillImageRefs(const LegacyImageSink& sink, const json::List* fills) {
  if (fills == nullptr) return {};
  for (const json::Value& fill : *fills) {
    const json::Value* image = fill.Find("image");
    if (IsImage(image)) RETURN_IF_ERROR(ExtractLegacyImageRef(sink, image->AsMap()));
  }
  return {};
}

}  // namespace

base::Error ExtractLegacyImageRefs(const json::Map& object, const LegacyImageSink& sink) {
  const json::Value v(object);
  // An object that was itself an image now consists of the reference alone, so there is nothing
  // left to search.
  if (IsImage(&v)) return base::Wrap(ExtractLegacyImageRef(sink, object), "error extracting legacy image ref");
  if (const json::Value* image = object.Find("image"); IsImage(image)) {
    RETURN_IF_ERROR(base::Wrap(ExtractLegacyImageRef(sink, image->AsMap()), "error extracting legacy image ref"));
  }
  for (std::string_view holder : {"style"sv, "value"sv}) {
    RETURN_IF_ERROR(
        base::Wrap(ExtractFillImageRefs(sink, ListAt(object, {holder, "fills"})), "error extracting legacy image fill refs"));
  }
  if (const json::List* values = ListAt(object, {"overrideValues"})) {
    for (const json::Value& value : *values) {
      const json::Value* image = value.Find("value");
      if (!IsImage(image)) continue;
      RETURN_IF_ERROR(
          base::Wrap(ExtractLegacyImageRef(sink, image->AsMap()), "error extracting legacy override image refs"));
    }
  }
  if (const json::Map* overrides = MapAt(object, {"overrides"})) {
    RETURN_IF_ERROR(
        base::Wrap(ExtractOverrideImageRefs(sink, *overrides), "error extracting legacy override image refs"));
  }
  return {};
}

namespace {

// Copying a Map would still share its members, so maps are rebuilt member by member, including
// those that are elements of a list. Other list elements are appended as they are.
json::Map CopyAttrs(const json::Map& attrs) {
  json::Map copy;
  for (const json::Map::Entry& member : attrs) {
    if (const json::Map* m = member.value.IfMap()) {
      copy.Set(member.key, CopyAttrs(*m));
    } else if (const json::List* l = member.value.IfList()) {
      json::List list;
      list.Reserve(l->Size());
      for (const json::Value& e : *l) list.Append(e.IsMap() ? json::Value(CopyAttrs(e.AsMap())) : e);
      copy.Set(member.key, std::move(list));
    } else {
      copy.Set(member.key, member.value);
    }
  }
  return copy;
}

// Looks at direct members only. Looping over the key table instead of the map lets Set replace a
// value without disturbing the loop.
base::Error EncodeTextAttributes(const json::Map& attrs) {
  for (std::string_view key : kTextAttributeKeys) {
    const json::Value* value = attrs.Find(key);
    // Values that are not maps, and maps that already hold a text "_archive", are left alone, so
    // an archive is not wrapped in another one.
    if (value == nullptr || !value->IsMap() || (value->AsMap().Find("_archive") != nullptr &&
                                                    value->AsMap().Find("_archive")->IsText())) {
      continue;
    }
    base::Result<std::string> archive = plist::EncodeArchive(value->AsMap());
    if (!archive) return base::Wrap(archive.error(), "error encoding legacy text attributes to plist archive");
    attrs.Set(key, json::Map{{"_archive", std::move(*archive)}});
  }
  return {};
}

base::Error NormalizeLegacyTextStyle(const json::Map* style) {
  if (style == nullptr) return {};
  const json::Value* encoded = style->Find("encodedAttributes");
  if (encoded == nullptr || !encoded->IsMap()) return {};
  // Kept as a separate Map because the Set below changes style and may move what encoded points
  // to. It shares its members with the object, so the archives still land there.
  const json::Map attrs = encoded->AsMap();
  // Has to come before the encoding, or the copy would hold archives instead of the readable
  // attributes.
  style->Set("decodedAttributes", CopyAttrs(attrs));
  return base::Wrap(EncodeTextAttributes(attrs), "error encoding legacy text attributes");
}

}  // namespace

base::Error NormalizeLegacyTextAttributes(const json::Map& object) {
  if (const json::Map* attributed = MapAt(object, {"attributedString"})) {
    // "archivedAttributedString" is itself one of the text attribute keys, so EncodeTextAttributes
    // is given the enclosing map and replaces that member there.
    if (const json::Map* archived = MapAt(*attributed, {"archivedAttributedString"})) {
      attributed->Set("decodedAttributedString", CopyAttrs(*archived));
      RETURN_IF_ERROR(base::Wrap(EncodeTextAttributes(*attributed), "error encoding legacy text attributes"));
    }
  }
  // A path that does not exist gives null, which NormalizeLegacyTextStyle takes as nothing to do.
  for (const auto path : {std::initializer_list<std::string_view>{"style", "textStyle"},
                          std::initializer_list<std::string_view>{"value", "textStyle"},
                          std::initializer_list<std::string_view>{"localSharedStyle", "value", "textStyle"}}) {
    RETURN_IF_ERROR(base::Wrap(NormalizeLegacyTextStyle(MapAt(object, path)), "error normalizing legacy text style"));
  }
  return {};
}

base::Error ProcessLegacyObject(const json::Map& object, const LegacyImageSink& sink) {
  NormalizeLegacyClassNames(json::Value(object));
  RETURN_IF_ERROR(base::Wrap(ExtractLegacyImageRefs(object, sink), "error extracting legacy image refs"));
  RETURN_IF_ERROR(base::Wrap(NormalizeLegacyTextAttributes(object), "error normalizing legacy text attributes"));
  return {};
}

}  // namespace files::sketch
