// Takes a document open in the host apart into the older container: info,
// manifest, tidied pages and layers as items, image resources by digest,
// shared collections, library objects and the manifest's index of shared
// objects. The document's UI settings go to its user-preferences file.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "VarnelSketchPlugin/api/varnel_api.h"
#include "VarnelSketchPlugin/codec/object_graph_utils.h"
#include "VarnelSketchPlugin/container/drawing.h"
#include "base/error.h"
#include "base/json/value.h"

namespace sketchplugin::hostapi {
class Document;
class Host;
}  // namespace sketchplugin::hostapi

namespace sketchplugin::disassembly {

inline const base::Error ErrNoIdentifier = base::Error::New("object has no identifier");
inline const base::Error ErrMissingValue = base::Error::New("required value is missing");

struct DisassemblerOptions {
  api::HostFacts facts;
  // What the host's archive header names for new documents ({"version": N}).
  base::json::Value header_metadata;
  // Receives the warnings of objects that are skipped; none logs them only.
  const api::VarnelAPI* api = nullptr;
};

class SketchFileDisassembler {
 public:
  SketchFileDisassembler(std::shared_ptr<hostapi::Document> document, std::string name, std::string identifier,
                         std::optional<base::json::Map> libraries, DisassemblerOptions options);

  // Archives the document's data and takes the copy apart. Any failure is
  // logged and returned; no partial container is handed out.
  base::Result<container::Drawing> CreateDrawing();
  // The document's data in the archived coding, its pages in place.
  base::Result<base::json::Value> ArchivedGraph();
  // The same over an archived graph, which is edited in place.
  base::Result<container::Drawing> DrawingFromGraph(const base::json::Value& graph,
                                                    const base::json::Map& ui_metadata);

  // The object's identifier, stored into "do_objectID" when newly chosen.
  base::Result<std::string> ObjectId(const base::json::Value& object);

 private:
  // A new identifier in the canonical upper-case UUID form.
  std::string NewObjectId(const base::json::Value& object);
  base::Error Run(const base::json::Value& graph, const base::json::Map& ui_metadata, container::Drawing& drawing);
  base::Error ExtractUserPreferences(const base::json::Value& graph, const base::json::Map& ui_metadata);
  void ExtractResources(const base::json::Value& graph, container::Drawing& drawing);
  void ExtractResourcesFromLayer(const base::json::Value& layer, base::json::Map& resources);
  bool AddResource(base::json::Map& resources, const base::json::Value& object);
  static void AddResources(const base::json::Map& resources, container::Drawing& drawing);
  base::Error ExtractAssets(const base::json::Value& graph, container::Drawing& drawing);
  base::Error AddSharedData(const std::optional<base::json::Value>& list, std::string_view key, std::string_view type,
                            container::Drawing& drawing);
  base::Error ExtractForeignStyles(const base::json::Value& graph, container::Drawing& drawing,
                                   std::string_view sketch_key, std::string_view collection_key,
                                   std::string_view meta_key, std::string_view type);
  base::Error ExtractForeignSymbols(const base::json::Value& graph, container::Drawing& drawing);
  void SlimLayers(const base::json::Value& graph);
  void RemoveEmptyExportOptions(const base::json::Value& layer);
  base::Error ExtractPagesAndLayers(const base::json::Value& graph, container::Drawing& drawing);
  void AddSharedDataToManifest(container::Drawing& drawing);
  std::optional<std::string> LibraryName(const base::json::Map& object) const;
  base::json::List LibraryRefCollection(const std::string& library_id, std::string_view kind);
  void Warn(std::string_view message) const;

  std::shared_ptr<hostapi::Document> document_;
  std::string name_, identifier_;
  std::optional<base::json::Map> project_libraries_;
  DisassemblerOptions options_;
  std::unique_ptr<codec::SketchObjectGraphUtils> utils_;
  // Library references by library id, in the order first met.
  std::vector<std::pair<std::string, base::json::Map>> manifest_libraries_;
  // How often each content was given a new identifier.
  std::map<std::string, size_t> assigned_;
};

}  // namespace sketchplugin::disassembly
