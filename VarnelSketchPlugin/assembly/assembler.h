// Puts a document stored in the older container back together inside the
// host: a new empty document's data is archived into a graph, the container's
// pages, layers, shared styles, symbols, assets, library symbols, images and
// per-user view settings are poured into that graph, and the graph is decoded
// and installed in the document.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VarnelSketchPlugin/api/varnel_api.h"
#include "VarnelSketchPlugin/codec/object_graph_utils.h"
#include "VarnelSketchPlugin/container/drawing.h"
#include "base/error.h"
#include "base/json/value.h"

namespace sketchplugin::hostapi {
class Document;
class Host;
}  // namespace sketchplugin::hostapi
namespace sketchplugin::runtime {
class SketchDocumentUtils;
}

namespace sketchplugin::assembly {

inline constexpr std::string_view kVarnelFileVersionErrorName = "VarnelFileVersionError";
// What a refused container's error carries besides its text.
struct VarnelFileVersionError {
  std::string name = std::string(kVarnelFileVersionErrorName);
  base::json::Map user_info;  // {"varnelFileVersion": N}
};
inline constexpr std::string_view kVarnelFileVersionErrorText = "the Varnel plugin can't read this file version";

struct SketchFileAssemblerReadResult {
  std::shared_ptr<hostapi::Document> document;  // null when the assembly failed
  std::optional<std::string> name;
};

class SketchFileAssembler {
 public:
  // `api` receives the warnings of skipped objects; none logs them only.
  SketchFileAssembler(container::Drawing drawing, const api::VarnelAPI* api = nullptr);
  // The container read from its folder's tree.
  static base::Result<SketchFileAssembler> FromVarnelFile(const container::FileWrapper& tree,
                                                          const api::VarnelAPI* api = nullptr);

  // The whole assembly into a new document of the host. A container of
  // version 2 or later is refused (with a VarnelFileVersionError payload)
  // before any document exists; any later failure is logged, the new
  // document is closed and the result holds none.
  base::Result<SketchFileAssemblerReadResult> ReadFile(hostapi::Host& host, runtime::SketchDocumentUtils& documents);

  // Pours the container into an empty document's archived graph, in place;
  // gives the UI metadata of the document and its pages.
  base::Result<base::json::Map> AssembleGraph(const base::json::Value& graph);

  // The document version a Sketch display version ("48.2") wrote; 0 for
  // any other text.
  static int64_t DocumentVersionForDisplayVersion(std::string_view display_version);
  // The document version the graph is decoded with.
  static int64_t DecodingVersion(const container::DrawingInfo& info);

  // A symbol id's replacement in a map keyed by library and symbol id.
  using SymbolIdMap = std::map<std::string, std::string, std::less<>>;
  static std::optional<std::string> ReplacementSymbolID(std::string_view symbol_id, std::string_view library_id,
                                                        const SymbolIdMap& map);

 private:
  void InsertPagesAndLayers(const base::json::Value& graph);
  base::Error InsertSharedArray(std::string_view name, std::string_view key_path, const base::json::Value& graph);
  base::Error InsertAssetsCollection(const base::json::Value& graph);
  base::Error InsertForeignSymbols(const base::json::Value& graph);
  base::Error ReplaceInstanceSymbolIds(const base::json::Value& layer, const SymbolIdMap& map,
                                       std::string_view library_id, bool copy_layers);
  void ReplaceOverrideSymbolIds(const base::json::Map& overrides, const SymbolIdMap& map, std::string_view library_id,
                                bool copy_layers);
  void InsertResources(const base::json::Value& graph);
  void InsertResourcesIntoLayer(const base::json::Value& layer);
  bool FillInResource(const base::json::Value& reference);
  base::json::Map InsertUserPreferences(const base::json::Value& graph, const std::string& identifier);
  void InsertDocumentData(const base::json::Value& graph);
  const base::json::Map& Manifest() const;
  void Warn(std::string_view message, const base::json::Map& extra) const;

  container::Drawing drawing_;
  const api::VarnelAPI* api_;
  codec::SketchObjectGraphUtils utils_;
};

}  // namespace sketchplugin::assembly
