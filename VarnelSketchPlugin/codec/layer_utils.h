// Questions about the host's live layers: their class, whether they are
// groups, which layers carry given object ids, and which are not of given
// classes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sketchplugin::hostapi {
class Document;
class ModelObject;
}  // namespace sketchplugin::hostapi

namespace sketchplugin::codec {

struct FoundLayer {
  std::string id;
  std::shared_ptr<hostapi::ModelObject> layer;
  std::string name;  // empty when the layer has none
};

class SketchLayerUtils {
 public:
  // Whether the layer is of the named host class or one of its subclasses
  // (mutable and immutable classes alike).
  static bool LayerIsKind(const hostapi::ModelObject& layer, std::string_view class_name);
  // An "MSLayerGroup" that is not an "MSShapeGroup".
  static bool LayerIsGroup(const hostapi::ModelObject& layer);
  // The layers (or symbol masters) with these object ids, in the ids' order;
  // ids that name nothing are logged and left out.
  static std::vector<FoundLayer> FindLayersWithObjectIDs(const std::vector<std::string>& ids,
                                                         const hostapi::Document& document);
  // The layers, in order, of none of the named classes.
  static std::vector<std::shared_ptr<hostapi::ModelObject>> PickLayersExcept(
      const std::vector<std::string>& class_names, const std::vector<std::shared_ptr<hostapi::ModelObject>>& layers);
};

}  // namespace sketchplugin::codec
