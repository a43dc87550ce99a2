/*
 * Reads pages, layers and images out of a document held as JSON values, hiding that arrays come
 * either as plain lists or as maps with the list under "array_do". Callers write key paths in the
 * wrapped form, and the sketch version given at construction decides whether that segment is
 * dropped. Page and layer enumeration build on this lookup, and the image visitors build on the
 * enumeration to hand each image they find to a callback.
 */
#include "VarnelSketchPlugin/codec/object_graph_utils.h"

#include <spdlog/spdlog.h>

#include "VarnelSketchPlugin/config/general_utils.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/logging/timer.h"
#include "base/error.h"

namespace sketchplugin::codec {

namespace json = base::json;

namespace {

// Marks the wrapped form in key paths and is also the member that holds the list in such a map.
constexpr std::string_view kArraySegment = "array_do";

// One segment applied to a value; a list gives the list of its elements'
// values. Fails for a value without members.
base::Result<json::Value> ValueForKey(const json::Value& value, std::string_view key) {
  // A missing member gives null and null gives null again, so a path that breaks off halfway ends
  // as no value, not as an error.
  if (value.IsNull()) return json::Value();
  if (const auto* map = value.IfMap()) {
    const auto* member = map->Find(key);
    return member ? *member : json::Value();
  }
  if (const auto* list = value.IfList()) {
    json::List out;
    out.Reserve(list->Size());
    for (const auto& element : *list) {
      auto member = ValueForKey(element, key);
      // One element without members, such as a number, fails the whole list. A map that merely
      // lacks the key adds a null instead.
      if (!member) return member;
      out.Append(std::move(*member));
    }
    return json::Value(out);
  }
  return std::unexpected(base::Error::New(fmt::format("this class is not key value coding-compliant for the key {}", key)));
}

}  // namespace

SketchObjectGraphUtils::SketchObjectGraphUtils(std::string sketch_version) : sketch_version_(std::move(sketch_version)) {}

bool SketchObjectGraphUtils::HasPlainArrays() const {
  return config::IsApplicationVersionGreaterThanOrEqualTo(sketch_version_, "39");
}

// With plain arrays, "style.fills.array_do.image" becomes "style.fills.image"; for older versions
// the path is returned unchanged.
std::string SketchObjectGraphUtils::ResolveKeyPath(std::string_view key_path) const {
  if (!HasPlainArrays()) return std::string(key_path);
  std::string out;
  size_t start = 0;
  // The bound includes the end so that an empty last segment is kept: "a." stays "a.". The loop
  // ends at the segment with no dot after it.
  while (start <= key_path.size()) {
    auto dot = key_path.find('.', start);
    auto segment = key_path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (segment != kArraySegment) {
      if (!out.empty()) out += '.';
      out += segment;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Gives nothing both for a failed lookup, which is logged, and for a null result, which is not.
std::optional<json::Value> SketchObjectGraphUtils::SafeValueForKeyPath(std::string_view key_path,
                                                                       const json::Value& object) const {
  auto resolved = ResolveKeyPath(key_path);
  json::Value value = object;
  std::string_view rest = resolved;
  while (true) {
    auto dot = rest.find('.');
    auto next = ValueForKey(value, rest.substr(0, dot));
    if (!next) {
      logging::Logger()->error("Keypath [{}] exception: {}", key_path, next.error().Message());
      return std::nullopt;
    }
    value = std::move(*next);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (value.IsNull()) return std::nullopt;
  if (const auto* list = value.IfList()) {
    // Nulls are dropped, so for fills where only the first has an image the result is a list of
    // one. Positions therefore need not match those in the source list.
    json::List kept;
    for (const auto& element : *list) {
      if (!element.IsNull()) kept.Append(element);
    }
    return json::Value(kept);
  }
  return value;
}

std::optional<json::Value> SketchObjectGraphUtils::Pages(const json::Value& document) const {
  return SafeValueForKeyPath("pages.array_do", document);
}

void SketchObjectGraphUtils::EnumeratePages(
    const json::Value& document, const std::function<void(const json::Value&, size_t, bool&)>& block) const {
  auto timer = logging::Timer::StartTimer("RTOSketchObjectGraphUtils#enumeratePages");
  auto pages = Pages(document);
  if (pages && pages->IsList()) {
    bool stop = false;
    const auto& list = pages->AsList();
    // The block may set stop to end the enumeration after the current page.
    for (size_t i = 0; i < list.Size() && !stop; ++i) block(list[i], i, stop);
  }
  timer.StopTimer();
}

std::optional<json::Value> SketchObjectGraphUtils::Layers(const json::Value& layer) const {
  return SafeValueForKeyPath("layers.array_do", layer);
}

// Hands over each child before that child's own layers; the starting layer itself is not passed to
// the block. A layer without a list of layers ends the recursion.
void SketchObjectGraphUtils::EnumerateLayers(const json::Value& layer, bool recurse,
                                             const std::function<void(const json::Value&)>& block) const {
  auto layers = Layers(layer);
  if (!layers || !layers->IsList()) return;
  for (const auto& child : layers->AsList()) {
    block(child);
    if (recurse) EnumerateLayers(child, true, block);
  }
}

// Builds the form that the key paths of the same version read back: the list itself, or a map
// wrapping it.
json::Value SketchObjectGraphUtils::CreateSketchArrayFromArray(const json::List& list) const {
  if (HasPlainArrays()) return list;
  return json::Map{{"$class", "MSImmutableArray"}, {kArraySegment, list}};
}

namespace {

// Each map inside a dictionary of nested dictionaries, depth first; a map the
// visitor takes is not searched further.
void VisitNestedImages(const json::Value* dict, const SketchObjectGraphUtils::ImageVisitor& visit) {
  const auto* map = dict ? dict->IfMap() : nullptr;
  if (!map) return;
  for (const auto& entry : *map) {
    if (!entry.value.IsMap()) continue;
    // A true result means the visitor took this map as an image. Otherwise it is treated as
    // another level of nested overrides and searched in turn.
    if (!visit(entry.value)) VisitNestedImages(&entry.value, visit);
  }
}

}  // namespace

// Goes by the shape of the value and not by the version. A map without a list under "array_do", or
// any other value, gives no elements.
std::vector<json::Value> ModelListElements(const json::Value& value) {
  const json::List* list = value.IfList();
  if (const auto* map = value.IfMap()) {
    if (const auto* wrapped = map->Find(kArraySegment)) list = wrapped->IfList();
  }
  if (list == nullptr) return {};
  return std::vector<json::Value>(list->begin(), list->end());
}

void SketchObjectGraphUtils::VisitLayerImages(const json::Value& layer, const ImageVisitor& visit) const {
  const auto* map = layer.IfMap();
  if (!map) return;
  if (auto images = SafeValueForKeyPath("style.fills.array_do.image", layer)) {
    // These elements belong to a temporary vector, so a visitor must not keep references to them
    // after the call.
    for (const auto& image : ModelListElements(*images)) visit(image);
  }
  if (const auto* image = map->Find("image"); image && !image->IsNull()) visit(*image);
  // Only this search uses the visitor's result; the other calls ignore it.
  VisitNestedImages(map->Find("overrides"), visit);
  if (const auto* values = map->Find("overrideValues")) {
    for (const auto& element : ModelListElements(*values)) {
      const auto* override_value = element.IfMap();
      const auto* name = override_value ? override_value->Find("overrideName") : nullptr;
      // Tests the end of the name, so "1234_image" is taken as well as a plain "image", while
      // "1234_text" is passed over.
      if (!name || !name->IsText() || !name->AsText().ends_with("image")) continue;
      if (const auto* value = override_value->Find("value"); value && !value->IsNull()) visit(*value);
    }
  }
}

void SketchObjectGraphUtils::VisitDocumentImages(const json::Value& document, const ImageVisitor& visit) const {
  if (auto images = SafeValueForKeyPath("assets.images.array_do", document)) {
    for (const auto& image : ModelListElements(*images)) visit(image);
  }
  EnumeratePages(document, [&](const json::Value& page, size_t, bool&) {
    EnumerateLayers(page, [&](const json::Value& layer) { VisitLayerImages(layer, visit); });
  });
  // The segment is used literally in this path, without the version-dependent dropping that
  // SafeValueForKeyPath does.
  static constexpr std::string_view kSymbols[] = {"layerSymbols", "objects", kArraySegment};
  const auto* symbols = document.FindPath(kSymbols);
  if (!symbols || !symbols->IsList()) return;
  for (const auto& element : symbols->AsList()) {
    const auto* map = element.IfMap();
    const auto* value = map ? map->Find("value") : nullptr;
    if (!value) continue;
    // Visits the symbol's own images first, then those of the layers within it.
    VisitLayerImages(*value, visit);
    EnumerateLayers(*value, [&](const json::Value& layer) { VisitLayerImages(layer, visit); });
  }
}

}  // namespace sketchplugin::codec
