// The inspection data of one layer of a stored XD document in the older
// object model: the layer and every layer nested in its data, with positions
// relative to each parent worked out from XD's transforms and shape bounds.
// Nothing is rounded. The inspected layer carries the colours and text styles
// of the whole result.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json/members.h"
#include "base/json/value.h"
#include "files/file/varnel/model.h"
#include "zub/inspect/layer.h"

namespace zub::inspect::xd {

// A layer nested in the data repeats the id of one of its ancestors.
inline const base::Error ErrLayerRepeatsAncestor = base::Error::New("layer repeats the id of an ancestor");

// Fails with "could not get layer <id>" when the document has no such object,
// with "could not read layer data" around the failure to read its meta or
// data, and around ErrLayerRepeatsAncestor (naming the id) for a document
// whose walk would return to an enclosing layer.
[[nodiscard]] base::Result<LayerMap> LayerData(const files::file::varnel::File& file, std::string_view layer_id);

// The state of one LayerData call.
class layerDataBuilder {
 public:
  explicit layerDataBuilder(const files::file::varnel::File& file) : file_(file) {}

  [[nodiscard]] base::Result<LayerMap> build(std::string_view layer_id);

 private:
  struct point {
    double x = 0, y = 0;
  };
  using ObjectMeta = files::file::varnel::ObjectMeta;

  [[nodiscard]] base::Error buildLayerMap(files::file::varnel::Object& object, const Layer* parent);
  // The record of one layer and, below it, of the layers nested in its data.
  [[nodiscard]] base::Error buildLayerTree(const base::json::Map& data, const ObjectMeta& meta, const Layer* parent);
  // The children under a member path of `data`, last first.
  [[nodiscard]] base::Error addChildren(const base::json::Map& data, base::json::KeyPath path, Layer& parent);
  Layer buildLayer(const base::json::Map& data, const ObjectMeta& meta, const Layer* parent);
  void setOriginsRelativeToParent(Layer& record, std::set<std::string, std::less<>>& done);
  point calculateOffsetFromRootLayer(const Layer& record);
  point findMinimumOriginOfChildLayers(const Layer& record, double x, double y,
                                       std::set<std::string, std::less<>>& met);
  std::pair<std::optional<std::string>, TextProperties> buildTextProperties(const base::json::Map& data);
  std::optional<Fill> buildFill(const base::json::Map& data);
  std::optional<Border> buildBorder(const base::json::Map& data);
  std::optional<Gradient> buildGradient(const base::json::Map& data);
  std::optional<base::json::Map> findSharedGradient(std::string_view id) const;
  std::string getResourceID(std::string_view name) const;
  Color buildColor(const base::json::Map& data);
  point offsetOf(const std::string& id) const;

  const files::file::varnel::File& file_;
  LayerMap layerMap_;
  ColorIndex colorIndex_;
  TextStyleIndex textStyleIndex_;
  std::map<std::string, point> offsets_;
  // The ids of the layers enclosing the one being built.
  std::set<std::string, std::less<>> ancestors_;
};

std::string buildName(const base::json::Map& data, const files::file::varnel::ObjectMeta& meta, const Layer* parent);
std::string buildType(const base::json::Map& data, const files::file::varnel::ObjectMeta& meta);
std::pair<double, double> getSize(const base::json::Map& data, const files::file::varnel::ObjectMeta& meta,
                                  const Layer& record);
std::pair<double, double> getOffset(const base::json::Map& data, const files::file::varnel::ObjectMeta& meta,
                                    const Layer& record);

}  // namespace zub::inspect::xd
