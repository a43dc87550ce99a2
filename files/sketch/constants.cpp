/*
 * Supplies the fixed facts of the Sketch format: which keys are user preferences or stripped,
 * which values count as defaults, and which compatibility version goes with a document version.
 * The lookups scan small tables from front to back. The builders at the end return a new map on
 * each call, which the caller may change freely, whereas the default values are built once and
 * shared.
 */
#include "files/sketch/constants.h"

#include <array>
#include <cstdint>
#include <utility>

#include "base/uuid.h"

namespace files::sketch {

namespace json = base::json;

namespace {

constexpr std::array<std::string_view, 5> kDocumentUserPrefKeyList = {
    "userInfo", "currentPageIndex", "enableLayerInteraction", "enableSliceInteraction", "documentState"};
constexpr std::array<std::string_view, 2> kPageUserPrefKeyList = {"zoomValue", "scrollOrigin"};
constexpr std::array<std::string_view, 1> kLayerUserPrefKeyList = {"layerListExpandedType"};
// All of these but "style" and "frame" also have an entry in DefaultValues, so for those two
// HoldsDefaultValue is false whatever they hold.
constexpr std::array<std::string_view, 11> kPageStrippedKeyList = {
    "isFlippedHorizontal", "isFlippedVertical", "style",    "frame",      "hasClickThrough",     "exportOptions",
    "layerListExpandedType", "rotation",        "nameIsFixed", "isLocked", "shouldBreakMaskChain"};
// A subset of the page list: an artboard's "frame" and "exportOptions", among others, are not in
// it.
constexpr std::array<std::string_view, 6> kArtboardStrippedKeyList = {
    "isFlippedHorizontal", "isFlippedVertical", "style", "hasClickThrough", "rotation", "isLocked"};

// Document version first, compatibility version second. Versions are matched exactly, not as
// ranges, so a new version needs its own row unless the fallback suits it.
constexpr std::array<std::pair<int, int>, 10> kCompatibilityVersions = {{
    {92, 92}, {93, 93}, {95, 93}, {97, 93}, {101, 93}, {102, 99}, {103, 99}, {105, 99}, {111, 99}, {112, 99},
}};
constexpr int kFallbackCompatibilityVersion = 99;

json::Map EmptyExportOptions() {
  return json::Map{{"_class", "exportOptions"},
                   {"includedLayerIds", json::List()},
                   {"layerOptions", 0.0},
                   {"shouldTrim", false},
                   {"exportFormats", json::List()}};
}

// Built on the first call, which the language makes safe between threads, and kept until the
// program ends; DefaultValue relies on this when it hands out pointers into the table. Numbers are
// doubles, as in decoded data.
const std::array<std::pair<std::string_view, json::Value>, 9>& DefaultValues() {
  static const std::array<std::pair<std::string_view, json::Value>, 9> values = {{
      {"isFlippedHorizontal", false},
      {"isFlippedVertical", false},
      {"hasClickThrough", false},
      {"layerListExpandedType", 0.0},
      {"rotation", 0.0},
      {"nameIsFixed", false},
      {"isLocked", false},
      {"shouldBreakMaskChain", false},
      {"exportOptions", EmptyExportOptions()},
  }};
  return values;
}

json::Map Container(std::string_view cls) { return json::Map{{"_class", cls}, {"objects", json::List()}}; }

json::Map RulerData() { return json::Map{{"_class", "rulerData"}, {"base", 0.0}, {"guides", json::List()}}; }

}  // namespace

// The spans point into the constexpr arrays above, which exist for the whole run, so they can be
// copied and kept.
const std::span<const std::string_view> kDocumentUserPrefKeys = kDocumentUserPrefKeyList;
const std::span<const std::string_view> kPageUserPrefKeys = kPageUserPrefKeyList;
const std::span<const std::string_view> kLayerUserPrefKeys = kLayerUserPrefKeyList;
const std::span<const std::string_view> kPageStrippedKeys = kPageStrippedKeyList;
const std::span<const std::string_view> kArtboardStrippedKeys = kArtboardStrippedKeyList;

// Returns null for a key without a default. The pointer refers to the shared table, so the caller
// neither frees it nor changes what it points to.
const json::Value* DefaultValue(std::string_view key) {
  for (const auto& [k, v] : DefaultValues()) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

// JSON equality that takes an integer and a double of the same value as one:
// data built in memory may hold integers where decoded data holds doubles.
bool SameJSON(const json::Value& a, const json::Value& b) {
  // Has to come before the general comparison at the end, so that an integer 0 matches the default
  // 0.0.
  if (a.IsNumber() && b.IsNumber()) return a.AsNumber() == b.AsNumber();
  if (const json::Map* ma = a.IfMap()) {
    const json::Map* mb = b.IfMap();
    // With equal sizes, finding each member of one map in the other is enough: neither can hold an
    // extra key, and the order of the keys does not matter.
    if (mb == nullptr || ma->Size() != mb->Size()) return false;
    for (const json::Map::Entry& member : *ma) {
      const json::Value* other = mb->Find(member.key);
      if (other == nullptr || !SameJSON(member.value, *other)) return false;
    }
    return true;
  }
  if (const json::List* la = a.IfList()) {
    const json::List* lb = b.IfList();
    if (lb == nullptr || la->Size() != lb->Size()) return false;
    // Unlike map members, list items are compared by position, so the same items in another order
    // are not equal.
    for (size_t i = 0; i < la->Size(); ++i) {
      if (!SameJSON((*la)[i], (*lb)[i])) return false;
    }
    return true;
  }
  // Reached by strings, booleans and null, and by a number set against another kind of value.
  return a == b;
}

}  // namespace

// An integer 0 for "rotation" counts as the default. A key outside the table, such as "isVisible",
// never does, so a caller cannot mistake an unknown member for one it may leave out.
bool HoldsDefaultValue(std::string_view key, const json::Value& value) {
  const json::Value* d = DefaultValue(key);
  return d != nullptr && SameJSON(*d, value);
}

// 101 gives 93 and 102 gives 99 from the table; 96 has no row and gets the fallback, 99, not the
// 93 of its neighbours.
int CompatibilityVersion(int document_version) {
  for (const auto& [version, compatibility] : kCompatibilityVersions) {
    if (version == document_version) return compatibility;
  }
  return kFallbackCompatibilityVersion;
}

// Joins the two with a dot: "page-1" and "zoomValue" give "page-1.zoomValue". The extra 1 in the
// reservation is the dot, so the appends need no second allocation.
std::string PrefKeyWithIdentifier(std::string_view id, std::string_view member) {
  std::string key;
  key.reserve(id.size() + 1 + member.size());
  key.append(id).append(".").append(member);
  return key;
}

std::string NewRandomUUID() { return base::NewUUID(); }

// An empty id draws a random one, so two such calls give different documents. Collections are
// present but empty, which lets callers append without first checking that a member exists.
json::Map NewSketchFileDocument(std::string_view id) {
  json::Map assets{
      {"_class", "assetCollection"},
      {"colorAssets", json::List()},
      {"colors", json::List()},
      {"exportPresets", json::List()},
      {"gradientAssets", json::List()},
      {"gradients", json::List()},
      {"images", json::List()},
      {"imageCollection", json::Map{{"_class", "imageCollection"}, {"images", json::Map()}}},
  };
  return json::Map{
      {"_class", "document"},
      {"do_objectID", id.empty() ? NewRandomUUID() : std::string(id)},
      {"assets", assets},
      {"colorSpace", 0.0},
      {"currentPageIndex", 0.0},
      {"enableLayerInteraction", true},
      {"enableSliceInteraction", true},
      {"fontReferences", json::List()},
      {"foreignLayerStyles", json::List()},
      {"foreignSwatches", json::List()},
      {"foreignSymbols", json::List()},
      {"foreignTextStyles", json::List()},
      {"layerStyles", Container("sharedStyleContainer")},
      {"layerSymbols", Container("symbolContainer")},
      {"layerTextStyles", Container("sharedTextStyleContainer")},
      {"pages", json::List()},
      {"sharedSwatches", Container("swatchContainer")},
  };
}

// Sets no version members; a caller that needs them has to add them.
json::Map NewSketchFileMeta() {
  return json::Map{
      {"app", "com.bohemiancoding.sketch3"},
      {"variant", "NONAPPSTORE"},
      {"created", json::Map{{"app", "com.bohemiancoding.sketch3"}, {"variant", "NONAPPSTORE"}}},
      {"fonts", json::List()},
      {"pagesAndArtboards", json::Map()},
  };
}

// An empty class becomes "layer" and an empty id a random one, but an empty name stays empty. Some
// numbers are integers and some doubles, a difference that SameJSON ignores but a check on the
// value's type would not. "isLocked" and the two flip members are left out.
json::Map NewSketchLayer(std::string_view cls, std::string_view id, std::string_view name) {
  return json::Map{
      {"_class", cls.empty() ? std::string_view("layer") : cls},
      {"do_objectID", id.empty() ? NewRandomUUID() : std::string(id)},
      {"name", name},
      {"nameIsFixed", false},
      {"booleanOperation", int64_t{-1}},
      {"clippingMaskMode", 0.0},
      {"hasClippingMask", false},
      {"hasClickThrough", false},
      {"includeInCloudUpload", true},
      {"isFixedToViewport", false},
      {"isVisible", true},
      {"resizingConstraint", 63.0},
      {"resizingType", 0.0},
      {"rotation", 0.0},
      {"shouldBreakMaskChain", false},
      {"exportOptions", EmptyExportOptions()},
      {"groupLayout", json::Map{{"_class", "MSImmutableFreeformGroupLayout"}}},
      {"frame", json::Map{{"_class", "rect"},
                          {"constrainProportions", true},
                          {"height", int64_t{0}},
                          {"width", int64_t{0}},
                          {"x", int64_t{0}},
                          {"y", int64_t{0}}}},
      {"horizontalRulerData", RulerData()},
      {"verticalRulerData", RulerData()},
      {"userInfo", json::Map()},
  };
}

json::Map NewSketchPage(std::string_view id, std::string_view name) {
  json::Map page = NewSketchLayer("page", id, name.empty() ? std::string_view("Page") : name);
  // Replaces the false set by NewSketchLayer. This is not the default in the table above, so
  // HoldsDefaultValue is false for this member of a new page.
  page.Set("hasClickThrough", true);
  return page;
}

}  // namespace files::sketch
