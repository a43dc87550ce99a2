/*
 * Answers class questions about layers from a fixed table of superclasses, since the host gives
 * only a class name. Names are first stripped of their prefix, so mutable and immutable classes
 * compare equal, and then followed upwards through the table. The group test and the filter by
 * class both rest on that walk, while the search by object id asks the document's data directly.
 */
#include "VarnelSketchPlugin/codec/layer_utils.h"

#include <map>

#include <spdlog/spdlog.h>

#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/hostapi/model.h"
#include "VarnelSketchPlugin/logging/file_logging.h"

namespace sketchplugin::codec {

namespace {

// "MSImmutableArtboardGroup" and "MSArtboardGroup" name the same kind.
std::string_view KindName(std::string_view class_name) {
  // Has to be tested before "MS", which it also starts with; otherwise "ImmutableArtboardGroup"
  // would be left, a name the table lacks.
  if (class_name.starts_with("MSImmutable")) return class_name.substr(11);
  if (class_name.starts_with("MS")) return class_name.substr(2);
  return class_name;
}

// The host's model classes and their superclasses, as far as layers go.
const std::map<std::string_view, std::string_view, std::less<>>& Superclasses() {
  // Keys and values are stripped names. A class without an entry matches only itself, so a new
  // layer class needs its superclass added here.
  static const std::map<std::string_view, std::string_view, std::less<>> table = {
      {"StyledLayer", "Layer"},          {"LayerGroup", "StyledLayer"},   {"ArtboardGroup", "LayerGroup"},
      {"SymbolMaster", "ArtboardGroup"}, {"ShapeGroup", "LayerGroup"},    {"Page", "LayerGroup"},
      {"ShapePathLayer", "StyledLayer"}, {"RectangleShape", "ShapePathLayer"},
      {"OvalShape", "ShapePathLayer"},   {"StarShape", "ShapePathLayer"}, {"PolygonShape", "ShapePathLayer"},
      {"TriangleShape", "ShapePathLayer"}, {"ShapePath", "ShapePathLayer"},
      {"TextLayer", "StyledLayer"},      {"BitmapLayer", "StyledLayer"},  {"SymbolInstance", "StyledLayer"},
      {"SliceLayer", "Layer"},           {"HotspotLayer", "Layer"},
  };
  return table;
}

}  // namespace

bool SketchLayerUtils::LayerIsKind(const hostapi::ModelObject& layer, std::string_view class_name) {
  auto wanted = KindName(class_name);
  // Kept in a local because kind is a view into it during the walk.
  const auto layer_class = layer.ClassName();
  auto kind = KindName(layer_class);
  // For an "MSSymbolMaster" asked about "MSLayerGroup", kind goes from SymbolMaster to
  // ArtboardGroup to LayerGroup and matches. A name with no superclass ends the walk.
  while (true) {
    if (kind == wanted) return true;
    auto it = Superclasses().find(kind);
    if (it == Superclasses().end()) return false;
    kind = it->second;
  }
}

bool SketchLayerUtils::LayerIsGroup(const hostapi::ModelObject& layer) {
  // The table puts ShapeGroup under LayerGroup, so it has to be ruled out separately.
  return LayerIsKind(layer, "MSLayerGroup") && !LayerIsKind(layer, "MSShapeGroup");
}

std::vector<FoundLayer> SketchLayerUtils::FindLayersWithObjectIDs(const std::vector<std::string>& ids,
                                                                  const hostapi::Document& document) {
  std::vector<FoundLayer> found;
  auto data = document.DocumentDataObject();
  if (!data) {
    logging::Logger()->error("Will not find layers. Unsupported version of sketch!");
    return found;
  }
  for (const auto& id : ids) {
    auto layer = data->LayerWithID(id);
    // Symbol masters are looked up only when no layer has the id. An id given twice yields two
    // entries.
    if (!layer) layer = data->SymbolWithID(id);
    if (!layer) {
      logging::Logger()->info("Layer {} not found!", id);
      continue;
    }
    const auto* name = layer->Properties().Find("name");
    found.push_back({id, layer, name && name->IsText() ? name->AsText() : std::string()});
  }
  return found;
}

std::vector<std::shared_ptr<hostapi::ModelObject>> SketchLayerUtils::PickLayersExcept(
    const std::vector<std::string>& class_names, const std::vector<std::shared_ptr<hostapi::ModelObject>>& layers) {
  std::vector<std::shared_ptr<hostapi::ModelObject>> kept;
  for (const auto& layer : layers) {
    bool excluded = false;
    for (const auto& name : class_names) {
      // Subclasses are excluded too: "MSLayerGroup" also drops pages, artboards and shape groups.
      // The layers must not be null, as each is dereferenced.
      if (LayerIsKind(*layer, name)) {
        excluded = true;
        break;
      }
    }
    if (!excluded) kept.push_back(layer);
  }
  return kept;
}

}  // namespace sketchplugin::codec
