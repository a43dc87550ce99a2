// The inspection data of one layer of a stored Sketch document at one commit:
// the layer, everything below it and the symbol masters it brings in, with the
// rulers and grids of the inspected layer and the targets of its prototype
// links. The colours and text styles of the whole result are counted on the
// inspected layer; every other layer's indexes stay empty.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/json/value.h"
#include "zub/file/sketch/file.h"
#include "zub/inspect/layer.h"
#include "zub/meta.h"

namespace zub::json::jsonv1 {

struct InspectIDs;

struct InspectDataParams {
  std::string ProjectID;
  std::string BranchID;
  std::string SHA;
  // Of the commit; only its libraries are read.
  zub::ProjectMeta ProjectMeta;
  std::shared_ptr<zub::file::sketch::File> File;
  // The layer to inspect, an object of File.
  zub::file::sketch::ObjectPtr Object;
  std::string AssetURL;  // base URL of fill images
  // The application version of the document's info record.
  std::string AppVersion;
};

// What a symbol master says about one overridable property.
struct OverrideProperties {
  std::string Type;  // not filled
  bool CanOverride = false;
  std::string Name;
  std::string Class;
  std::string ID;  // the master's symbol id
};
using OverridePermissions = std::map<std::string, OverrideProperties, std::less<>>;

class InspectData {
 public:
  std::string ProjectID;
  std::string BranchID;
  std::string FileID;
  std::string SHA;
  std::string LayerID;
  zub::inspect::LayerMap Layers;
  std::map<std::string, zub::inspect::LayerDescriptor> Links;
  zub::inspect::RulerData HorizontalRulerData;
  zub::inspect::RulerData VerticalRulerData;
  zub::inspect::ColumnGrid ColumnGrid;
  zub::inspect::Grid Grid;

 private:
  friend InspectData NewInspectData(const InspectDataParams& params);
  friend InspectData NewLayerMapInspectData(const InspectIDs& ids, zub::inspect::LayerMap layers);
  InspectData() = default;

  void buildLayers(const InspectDataParams& params, const zub::file::sketch::Object& object,
                   const std::string& parent_id, const std::string& previous_sibling_id);
  void buildRulerData(const zub::file::sketch::Object& object);
  void buildColumnGrid(const zub::file::sketch::Object& object);
  void buildGrid(const zub::file::sketch::Object& object);
  zub::inspect::OverrideMap buildOverrides(const InspectDataParams& params, const zub::file::sketch::Object& object);
  OverridePermissions getSymbolMasterOverridePermissions(const InspectDataParams& params,
                                                         std::string_view symbol_id) const;
  void buildOverridesRecursive(const InspectDataParams& params, std::string_view name, const base::json::Value& value,
                               zub::inspect::OverrideMap& map, const OverridePermissions& permissions);
  // `name` is the last segment of the override's path, `full_name` the whole
  // path, by which the master's permissions name it.
  std::optional<zub::inspect::OverrideMap> buildOverride(const InspectDataParams& params, std::string_view name,
                                                         std::string_view full_name, const base::json::Value& value,
                                                         const OverridePermissions& permissions);

  void indexBorderColors(const std::vector<zub::inspect::Border>& borders);
  void indexFillColors(const std::vector<zub::inspect::Fill>& fills);
  void indexSharedLayerStyleColors(const zub::inspect::SharedLayerStyle& style);
  void setFillImageURLs(std::vector<zub::inspect::Fill>& fills) const;

  // The inspected layer's indexes, which count the whole result.
  zub::inspect::ColorIndex& colorIndex();
  zub::inspect::TextStyleIndex& textStyleIndex();
  // The ids of the layers that lie directly on a page, made at the first link.
  const std::set<std::string, std::less<>>& layersInManifest(const InspectDataParams& params);
  zub::inspect::LayerDescriptor targetOf(const InspectDataParams& params, const std::string& layer_id) const;

  std::string assetURL_;
  std::optional<std::set<std::string, std::less<>>> layersInManifest_;
};

constexpr auto JSONFields(const InspectData*) {
  using base::json::Field;
  using I = InspectData;
  return base::json::Fields(
      Field{"projectId", &I::ProjectID}, Field{"branchId", &I::BranchID}, Field{"fileId", &I::FileID},
      Field{"sha", &I::SHA}, Field{"layerId", &I::LayerID}, Field{"layers", &I::Layers}, Field{"links", &I::Links},
      Field{"horizontalRulerData", &I::HorizontalRulerData}, Field{"verticalRulerData", &I::VerticalRulerData},
      Field{"layout", &I::ColumnGrid}, Field{"grid", &I::Grid});
}

// Never fails: members that are missing or of another type keep the fields'
// starting values. A symbol instance without a symbol id is reported to crash
// reporting and the event log; the result is still built.
InspectData NewInspectData(const InspectDataParams& params);

// Inspection data that holds only the identity fields of `ids` (project,
// branch, file, SHA, layer) and `layers`, as for an XD layer.
struct InspectIDs {
  std::string ProjectID;
  std::string BranchID;
  std::string FileID;
  std::string SHA;
  std::string LayerID;
};
InspectData NewLayerMapInspectData(const InspectIDs& ids, zub::inspect::LayerMap layers);

}  // namespace zub::json::jsonv1
