/*
 * Rebuilds a host document from the parts stored in a drawing. ReadFile creates an empty document,
 * archives its data to a graph, lets AssembleGraph write the drawing's content into that graph,
 * decodes the result and installs it in the document. The insert steps share the one graph and
 * edit it in place, which works because json maps share their entries when copied. Pages and
 * shared styles must be in the graph before resources and preferences are filled in, since those
 * steps walk what is already there.
 */
#include "VarnelSketchPlugin/assembly/assembler.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <vector>

#include "VarnelSketchPlugin/archiving/archiving_service.h"
#include "VarnelSketchPlugin/config/general_utils.h"
#include "VarnelSketchPlugin/container/user_preferences.h"
#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/hostapi/host.h"
#include "VarnelSketchPlugin/hostapi/model.h"
#include "VarnelSketchPlugin/hostapi/queue.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/runtime/document_utils.h"
#include "base/json/encode.h"

namespace sketchplugin::assembly {
namespace {

namespace json = base::json;
using archiving::SketchArchivingService;

// A missing key and a value that is not text give the same empty result, so callers need a single
// check.
std::optional<std::string> TextAt(const json::Map& map, std::string_view key) {
  const auto* value = map.Find(key);
  if (value && value->IsText()) return value->AsText();
  return std::nullopt;
}

// Accepts a null map, which lets lookups be chained without a test at each step.
const json::Map* MapAt(const json::Map* map, std::string_view key) {
  const auto* value = map ? map->Find(key) : nullptr;
  return value ? value->IfMap() : nullptr;
}

// A new map holding the same entries; what they hold stays shared.
json::Map ShallowCopy(const json::Map& map) {
  // Assigning a json::Map would give a second handle on the same entries. Copying entry by entry
  // is what lets the new map be changed without touching the source, though just at this level:
  // nested maps are still common to both.
  json::Map copy;
  for (const auto& entry : map) copy.Set(entry.key, entry.value);
  return copy;
}

// Sets the value at a dotted path of maps; a path through anything else
// changes nothing.
void SetAtKeyPath(const json::Value& graph, std::string_view key_path, json::Value value) {
  // For "assets.colors" the first round finds the dot at 6 and steps into "assets", and the second
  // finds none and sets "colors" there. The graph is const, but Set changes the shared entries
  // behind it.
  const json::Map* map = graph.IfMap();
  while (map) {
    auto dot = key_path.find('.');
    if (dot == std::string_view::npos) {
      map->Set(key_path, std::move(value));
      return;
    }
    map = MapAt(map, key_path.substr(0, dot));
    key_path.remove_prefix(dot + 1);
  }
}

// Builds the key for storing as well as for looking up, so both sides agree: library "L" and
// symbol "A" give "L/A".
std::string QualifiedKey(std::string_view library_id, std::string_view symbol_id) {
  return std::string(library_id) + "/" + std::string(symbol_id);
}

// Set on every assembled page; artboards get the same without the view values.
const std::vector<std::pair<std::string_view, json::Value>>& PageDefaults() {
  static const std::vector<std::pair<std::string_view, json::Value>> kDefaults = {
      {"zoomValue", 1.0},           {"scrollOrigin", "{0,0}"}, {"isFlippedHorizontal", false},
      {"isFlippedVertical", false}, {"hasClickThrough", true}, {"rotation", 0},
      {"nameIsFixed", false},       {"isLocked", false},       {"shouldBreakMaskChain", false},
      {"isVisible", true},
  };
  return kDefaults;
}

// Overwrites what the stored object holds under these keys. For pages, InsertUserPreferences may
// later replace zoomValue and scrollOrigin with the user's own values, so it has to run after
// this.
void SetDefaults(const json::Map& object, bool artboard) {
  for (const auto& [key, value] : PageDefaults()) {
    if (artboard && (key == "zoomValue" || key == "scrollOrigin")) continue;
    object.Set(key, value);
  }
}

// The elements of a plain list member; none for anything else.
std::vector<json::Value> ListAt(const json::Map& map, std::string_view key) {
  // Returns a vector of its own, so a caller can change the map while it loops over the elements.
  const auto* value = map.Find(key);
  if (!value || !value->IsList()) return {};
  const json::List& list = value->AsList();
  return std::vector<json::Value>(list.begin(), list.end());
}

}  // namespace

// The parameter has been moved from by the time utils_ is set up, so the version is read from the
// member. This needs drawing_ to be declared before utils_ in the class.
SketchFileAssembler::SketchFileAssembler(container::Drawing drawing, const api::VarnelAPI* api)
    : drawing_(std::move(drawing)), api_(api), utils_(drawing_.info.applicationVersion.value_or("")) {}

base::Result<SketchFileAssembler> SketchFileAssembler::FromVarnelFile(const container::FileWrapper& tree,
                                                                      const api::VarnelAPI* api) {
  auto drawing = container::Drawing::FromFileWrapper(tree);
  if (!drawing) return std::unexpected(drawing.error());
  return SketchFileAssembler(std::move(*drawing), api);
}

// The fallback is static so that a reference to it can be returned, and lookups in it simply find
// nothing. Callers must treat the result as read-only: Set works on const maps too and would fill
// the shared empty one.
const json::Map& SketchFileAssembler::Manifest() const {
  static const json::Map kNone;  // a manifest that did not parse
  return drawing_.manifest.infoDictionary ? *drawing_.manifest.infoDictionary : kNone;
}

// The log gets the message in every case, the API only when one was given. If the details cannot
// be encoded, the message is logged without them.
void SketchFileAssembler::Warn(std::string_view message, const json::Map& extra) const {
  logging::Logger()->warn("{} {}", message, json::Encode(json::Value(extra)).value_or(""));
  if (api_) api_->ReportMessage(std::string(message), extra, std::string("warn"));
}

// Matches the version text exactly, so "49.3" gives 101 while "49.0" is not found. The 0 for an
// unknown version tells DecodingVersion to try its next source.
int64_t SketchFileAssembler::DocumentVersionForDisplayVersion(std::string_view display_version) {
  static const std::map<std::string_view, int64_t, std::less<>> kVersions = {
      {"46", 92},   {"46.1", 93}, {"46.2", 93}, {"47", 95},    {"47.1", 95},  {"48", 97},
      {"48.1", 97}, {"48.2", 97}, {"49", 101},  {"49.1", 101}, {"49.2", 101}, {"49.3", 101},
  };
  auto it = kVersions.find(display_version);
  return it == kVersions.end() ? 0 : it->second;
}

// Takes the first source that is not 0: the stored document version, then the table, then the
// build number. With no stored version, "47.1" gives 95 from the table, while "50" is not listed
// and falls back to the build number.
int64_t SketchFileAssembler::DecodingVersion(const container::DrawingInfo& info) {
  const std::string application_version = info.applicationVersion.value_or("");
  int64_t build = info.applicationDocumentVersion;
  if (build == 0) build = DocumentVersionForDisplayVersion(application_version);
  if (build == 0) build = info.applicationBuildNumber;
  // Builds of Sketch before 49 wrote at most document version 97.
  if (std::strtod(application_version.c_str(), nullptr) < 49.0 && build >= 98) build = 97;
  return build;
}

std::optional<std::string> SketchFileAssembler::ReplacementSymbolID(std::string_view symbol_id,
                                                                    std::string_view library_id,
                                                                    const SymbolIdMap& map) {
  auto it = map.find(QualifiedKey(library_id, symbol_id));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// A drawing that is not legacy comes back as an error. Failures later on are logged and give a
// result without a document instead, so a caller has to check the document as well as the error.
base::Result<SketchFileAssemblerReadResult> SketchFileAssembler::ReadFile(hostapi::Host& host,
                                                                          runtime::SketchDocumentUtils& documents) {
  if (!drawing_.IsLegacy()) {
    return std::unexpected(base::Error::WithPayload(
        std::string(kVarnelFileVersionErrorText),
        VarnelFileVersionError{.user_info = json::Map{{"varnelFileVersion", drawing_.info.version}}}));
  }
  SketchFileAssemblerReadResult result;
  auto document = documents.CreateEmptyDocument();
  // Run on the spot, so that each early return ends in the one cleanup below. An empty error means
  // success.
  auto failure = [&]() -> base::Error {
    // A null at one step carries on to the next, so a document that could not be created also ends
    // in the "no data" error.
    auto data = document ? document->DocumentDataObject() : nullptr;
    auto root = data ? data->Root() : nullptr;
    if (!root) return base::Error::New("the new document has no data");
    auto graph = SketchArchivingService::ArchiveDataGraphFromObject(root);
    if (!graph) return graph.error();
    auto ui_metadata = AssembleGraph(*graph);
    if (!ui_metadata) return ui_metadata.error();
    auto decoded = SketchArchivingService::UnarchiveModelObjectFromObjectGraph(
        *graph, drawing_.info.applicationVersion.value_or(""), DecodingVersion(drawing_.info), host);
    if (!decoded) return decoded.error();
    if (!*decoded) return base::Error::New("the document data decoded to nothing");
    base::Error installed;
    // The interface metadata is set only after the document has accepted its data. The lambda
    // refers to locals, so it has to finish before this function goes on, which is why Sync is
    // used.
    auto install = [&] {
      installed = document->SetDocumentData(*decoded);
      if (!installed) document->SetMutableUIMetadata(*ui_metadata);
    };
    // On the main queue the work runs directly, because waiting there for a block on that same
    // queue would never end.
    if (host.Queues().IsMainQueue()) {
      install();
    } else {
      host.Queues().MainQueue().Sync(install);
    }
    return installed;
  }();
  if (failure) {
    logging::Logger()->error("Exception assembling {}, {}\n{}", drawing_.info.name.value_or(""), failure.Message(),
                             failure.Stack());
    // No half-made document stays open.
    if (document) documents.CloseDocument(document);
    return result;
  }
  result.document = document;
  result.name = drawing_.info.name;
  return result;
}

base::Result<json::Map> SketchFileAssembler::AssembleGraph(const json::Value& graph) {
  if (!graph.IsMap()) return std::unexpected(base::Error::New("the document data is no dictionary"));
  const auto& info = drawing_.info;
  // Replaces the id of the newly created document with the drawing's own, or with null when the
  // drawing has none.
  graph.AsMap().Set("do_objectID", info.documentIdentifier ? json::Value(*info.documentIdentifier) : json::Value());
  InsertPagesAndLayers(graph);
  if (auto err = InsertSharedArray("text-styles", "layerTextStyles.objects", graph)) return std::unexpected(err);
  // From Sketch 3.7 on, symbol masters are layers of their pages.
  if (!config::IsApplicationVersionGreaterThanOrEqualTo(info.applicationVersion.value_or(""), "3.7")) {
    if (auto err = InsertSharedArray("symbols", "layerSymbols.objects", graph)) return std::unexpected(err);
  }
  if (auto err = InsertSharedArray("layer-styles", "layerStyles.objects", graph)) return std::unexpected(err);
  if (auto err = InsertAssetsCollection(graph)) return std::unexpected(err);
  if (auto err = InsertForeignSymbols(graph)) return std::unexpected(err);
  InsertResources(graph);
  // Comes after the pages are in place, because the stored view values are written into them and
  // override the defaults.
  auto ui_metadata = InsertUserPreferences(graph, info.documentIdentifier.value_or(""));
  InsertDocumentData(graph);
  return ui_metadata;
}

void SketchFileAssembler::InsertPagesAndLayers(const json::Value& graph) {
  json::List pages;
  const auto& manifest = Manifest();
  // Follows a manifest entry through its id to the stored item. Null covers an entry that is no
  // map, a missing id, an unknown item and data that is not a map.
  auto item_data = [&](const json::Value& entry) -> const json::Map* {
    const auto* map = entry.IfMap();
    auto id = map ? TextAt(*map, "id") : std::nullopt;
    const auto* item = id ? drawing_.data.DataItemForIdentifier(*id) : nullptr;
    return item && item->data ? item->data->IfMap() : nullptr;
  };
  for (const auto& entry : ListAt(manifest, "pages")) {
    const auto* data = item_data(entry);
    if (!data) {
      logging::Logger()->error("page is nil!");
      continue;
    }
    // The copy keeps the defaults and the new layer list out of the drawing's stored data.
    auto page = ShallowCopy(*data);
    SetDefaults(page, false);
    // The list entry and the local variable share their contents, so the layers set at the end of
    // this round still reach the page in the list.
    pages.Append(page);
    json::List layers;
    for (const auto& layer_entry : ListAt(entry.AsMap(), "layers")) {
      const auto* layer_data = item_data(layer_entry);
      if (!layer_data) {
        logging::Logger()->error("layer is nil!");
        continue;
      }
      auto layer = ShallowCopy(*layer_data);
      // This loop sees just the direct layers of a page, so an artboard deeper down would not get
      // the defaults here.
      if (TextAt(layer, "$class") == "MSImmutableArtboardGroup") SetDefaults(layer, true);
      layers.Append(layer);
    }
    page.Set("layers", utils_.CreateSketchArrayFromArray(layers));
  }
  graph.AsMap().Set("pages", utils_.CreateSketchArrayFromArray(pages));
}

// Sorts the items of a collection by their metadata: foreign layer styles and foreign text styles
// go to lists at the top of the graph, the rest to the key path. The foreign marks are tested
// first, so they decide whatever the shape of the data.
base::Error SketchFileAssembler::InsertSharedArray(std::string_view name, std::string_view key_path,
                                                   const json::Value& graph) {
  json::List local, layer_styles, text_styles;
  if (const auto* collection = drawing_.sharedData.SharedDataCollectionWithName(name)) {
    for (const auto& item : collection->Items()) {
      if (!item.data) continue;
      const json::Value meta = item.meta ? json::Value(*item.meta) : json::Value();
      if (utils_.SafeValueForKeyPath("foreignLayerStyle", meta)) {
        layer_styles.Append(*item.data);
      } else if (utils_.SafeValueForKeyPath("foreignTextStyle", meta)) {
        text_styles.Append(*item.data);
      } else if (item.data->IsMap()) {
        local.Append(*item.data);
      } else if (item.data->IsList()) {
        // A list is flattened by one level: an item holding [a, b] adds a and b as separate
        // entries.
        for (const auto& element : item.data->AsList()) local.Append(element);
      }
    }
  }
  // Set even when nothing local was found, so the new document's own content at this path is
  // replaced by an empty array.
  SetAtKeyPath(graph, key_path, utils_.CreateSketchArrayFromArray(local));
  // This method runs once per collection. Writing the foreign lists only when they hold something
  // keeps a later collection without them from wiping out what an earlier one stored.
  if (!layer_styles.Empty()) graph.AsMap().Set("foreignLayerStyles", layer_styles);
  if (!text_styles.Empty()) graph.AsMap().Set("foreignTextStyles", text_styles);
  return {};
}

base::Error SketchFileAssembler::InsertAssetsCollection(const json::Value& graph) {
  for (auto [name, path] : {std::pair{"colors", "assets.colors"}, std::pair{"gradients", "assets.gradients"},
                            std::pair{"images", "assets.images"}}) {
    if (auto err = InsertSharedArray(name, path, graph)) return err;
  }
  return {};
}

// Works in two passes. The first builds the id maps from all libraries, and the second rewrites
// the masters, since a master may contain instances of a symbol listed after it. Without a list of
// libraries the graph is left as it is.
base::Error SketchFileAssembler::InsertForeignSymbols(const json::Value& graph) {
  const auto* libraries = Manifest().Find("libraries");
  if (!libraries || !libraries->IsList()) return {};
  struct Entry {
    std::string library_id;
    std::optional<std::string> local_id;
    const container::DrawingItem* item;
  };
  std::vector<Entry> entries;
  for (const auto& library : libraries->AsList()) {
    const auto* map = library.IfMap();
    if (!map) continue;
    const std::string library_id = TextAt(*map, "id").value_or("");
    for (const auto& symbol : ListAt(*map, "symbols")) {
      auto local_id = symbol.IsMap() ? TextAt(symbol.AsMap(), "id") : std::nullopt;
      entries.push_back({library_id, local_id, local_id ? drawing_.data.DataItemForIdentifier(*local_id) : nullptr});
    }
  }
  // A result that is not null also proves that the entry has a local id, an item and metadata,
  // because the item is looked up by that id. The second pass relies on this when it dereferences
  // them.
  auto foreign_meta = [](const Entry& entry) -> const json::Map* {
    return entry.item && entry.item->meta ? MapAt(&*entry.item->meta, "foreignSymbol") : nullptr;
  };
  // Keyed by library and symbol id: libraries that share a symbol id keep
  // their own local ids.
  SymbolIdMap to_local, to_library;
  for (const auto& entry : entries) {
    const auto* foreign = foreign_meta(entry);
    auto library_symbol_id = foreign ? TextAt(*foreign, "originalSymbolId") : std::nullopt;
    if (!entry.local_id || !library_symbol_id) continue;
    // If library L calls a symbol A and this document calls it B, to_local maps "L/A" to B and
    // to_library maps "L/B" to A.
    to_local[QualifiedKey(entry.library_id, *library_symbol_id)] = *entry.local_id;
    to_library[QualifiedKey(entry.library_id, *entry.local_id)] = *library_symbol_id;
  }
  const int64_t varnel_version = config::IntegerValue(drawing_.info.varnelVersion.value_or(""));
  json::List records;
  for (const auto& entry : entries) {
    const auto* foreign = foreign_meta(entry);
    if (!foreign) {
      logging::Logger()->error("foreign symbol meta is nil!");
      continue;
    }
    const json::Map& meta = *entry.item->meta;
    const json::Map* master = entry.item->data ? entry.item->data->IfMap() : nullptr;
    auto library_symbol_id = TextAt(*foreign, "originalSymbolId");
    if (!library_symbol_id) {
      // Without the library's id the local one is all there is to identify the master, and no
      // foreign record is made for it.
      if (master) master->Set("symbolID", *entry.local_id);
      Warn("missing foreign symbol originalSymbolId", meta);
      continue;
    }
    json::Map copy;
    if (master) {
      // The record needs two versions of the master: the original under the library's id (A) and
      // the copy under the local id (B).
      master->Set("symbolID", *library_symbol_id);
      // Plug-in builds before 144 stored local ids inside library masters.
      if (varnel_version < 144) {
        if (auto err = ReplaceInstanceSymbolIds(*master, to_library, entry.library_id, false)) return err;
      }
      // Images are filled in before the copy is made, so both versions carry them.
      InsertResourcesIntoLayer(*master);
      utils_.EnumerateLayers(*master, [&](const json::Value& layer) { InsertResourcesIntoLayer(layer); });
      copy = ShallowCopy(*master);
      copy.Set("symbolID", *entry.local_id);
      // Asks for copied layers. At this point the copy still shares its layers with the original,
      // and changing them in place would put local ids into the library's master.
      if (auto err = ReplaceInstanceSymbolIds(copy, to_local, entry.library_id, true)) return err;
    }
    auto library_id = TextAt(*foreign, "libraryId");
    auto library_name = TextAt(*foreign, "sourceLibraryName");
    if (!master || !library_id || !library_name) {
      Warn("missing foreign symbol meta data", meta);
      continue;
    }
    json::Map record{{"$class", "MSImmutableForeignSymbol"},
                     {"libraryID", *library_id},
                     {"sourceLibraryName", *library_name},
                     {"originalMaster", *master},
                     {"symbolMaster", copy}};
    if (const auto* object_id = foreign->Find("do_objectID")) record.Set("do_objectID", *object_id);
    records.Append(record);
  }
  graph.AsMap().Set("foreignSymbols", utils_.CreateSketchArrayFromArray(records));
  return {};
}

// Rewrites the symbol ids of the layers below the given one, at every depth; the id of the layer
// itself is left to the caller. With copy_layers each map is copied before it is changed, so other
// holders of the old tree see no difference. Without it the edits go straight into the shared
// maps. Ids not found in the map stay as they are.
base::Error SketchFileAssembler::ReplaceInstanceSymbolIds(const json::Value& layer, const SymbolIdMap& map,
                                                          std::string_view library_id, bool copy_layers) {
  const auto* layer_map = layer.IfMap();
  auto children = layer_map ? utils_.Layers(layer) : std::nullopt;
  if (!children) return {};
  if (!children->IsList()) return base::Error::New("a layer's \"layers\" is not a list");
  auto lookup = [&](const json::Map& object, std::string_view key) {
    auto id = TextAt(object, key);
    auto replacement = id ? ReplacementSymbolID(*id, library_id, map) : std::nullopt;
    if (replacement) object.Set(key, *replacement);
  };
  json::List fresh;
  for (json::Value child : children->AsList().Items()) {
    if (copy_layers && child.IsMap()) child = ShallowCopy(child.AsMap());
    // Appended before it is edited; the edits below still show up in the list, as both refer to
    // the same entries.
    if (copy_layers) fresh.Append(child);
    const auto* child_map = child.IfMap();
    if (!child_map) continue;
    lookup(*child_map, "symbolID");
    const auto* values = child_map->Find("overrideValues");
    auto elements = values ? codec::ModelListElements(*values) : std::vector<json::Value>();
    if (!elements.empty()) {
      json::List fresh_values;
      for (json::Value element : elements) {
        if (copy_layers && element.IsMap()) element = ShallowCopy(element.AsMap());
        fresh_values.Append(element);
        // An override value may be a symbol id or something else, such as plain text. It changes
        // only if it matches a known id of this library.
        if (const auto* element_map = element.IfMap()) lookup(*element_map, "value");
      }
      if (copy_layers) child_map->Set("overrideValues", utils_.CreateSketchArrayFromArray(fresh_values));
      if (const auto* overrides = MapAt(child_map, "overrides")) {
        json::Map target = *overrides;
        if (copy_layers) {
          target = ShallowCopy(target);
          child_map->Set("overrides", target);
        }
        ReplaceOverrideSymbolIds(target, map, library_id, copy_layers);
      }
    }
    // Goes on from the child as it is now, so in copy mode the next level is attached to the fresh
    // copy and not to the original.
    if (auto err = ReplaceInstanceSymbolIds(child, map, library_id, copy_layers)) return err;
  }
  if (copy_layers) layer_map->Set("layers", utils_.CreateSketchArrayFromArray(fresh));
  return {};
}

void SketchFileAssembler::ReplaceOverrideSymbolIds(const json::Map& overrides, const SymbolIdMap& map,
                                                   std::string_view library_id, bool copy_layers) {
  // The keys are collected first because the loop below sets entries in the same map, which should
  // not happen while iterating over it.
  std::vector<std::string> keys;
  for (const auto& entry : overrides) keys.push_back(entry.key);
  for (const auto& key : keys) {
    const auto* value = overrides.Find(key);
    if (key == "symbolID") {
      auto replacement =
          value && value->IsText() ? ReplacementSymbolID(value->AsText(), library_id, map) : std::nullopt;
      if (replacement) overrides.Set(key, *replacement);
    } else if (value && value->IsMap()) {
      json::Map nested = value->AsMap();
      if (copy_layers) {
        // The nested copy is put into its parent before going deeper, so that replacements made
        // further down are reachable from the new tree.
        nested = ShallowCopy(nested);
        overrides.Set(key, nested);
      }
      ReplaceOverrideSymbolIds(nested, map, library_id, copy_layers);
    }
  }
}

void SketchFileAssembler::InsertResources(const json::Value& graph) {
  utils_.VisitDocumentImages(graph, [&](const json::Value& image) { return FillInResource(image); });
}

void SketchFileAssembler::InsertResourcesIntoLayer(const json::Value& layer) {
  utils_.VisitLayerImages(layer, [&](const json::Value& image) { return FillInResource(image); });
}

// Turns a reference that names an image by its digest text into one that holds the coded bytes and
// the coded digest. Afterwards "sha1" is no longer text, so a second visit to the same reference
// returns false and changes nothing.
bool SketchFileAssembler::FillInResource(const json::Value& reference) {
  const auto* map = reference.IfMap();
  auto key = map ? TextAt(*map, "sha1") : std::nullopt;
  if (!key) return false;
  const auto* resource = drawing_.resources.ResourceWithKey(*key);
  if (!resource) {
    Warn("missing resource on assemble for sha", json::Map{{"resourceKey", *key}});
    return false;
  }
  auto coded = [](std::string bytes) {
    return SketchArchivingService::ArchiveNonModelObject(
        sdk::GraphValue::Bytes(std::make_shared<sdk::ByteData>(sdk::ByteData{std::move(bytes)})));
  };
  auto data = coded(resource->resourceData);
  auto digest = coded(archiving::SketchInternalsUtils::SHA1DataFromByteString(*key));
  // Both values are ready before either is stored, so a failure leaves the reference as it was and
  // never half filled.
  if (!data || !digest) return false;
  map->Set("data", std::move(*data));
  map->Set("sha1", std::move(*digest));
  return true;
}

// Stored preferences go two ways: some are written into the graph itself, and the view values are
// also gathered in the returned metadata, which has one entry for the document id and one per page
// id.
json::Map SketchFileAssembler::InsertUserPreferences(const json::Value& graph, const std::string& identifier) {
  container::SketchFileUserPreferences prefs(identifier);
  for (std::string_view key : {"currentPageIndex", "enableLayerInteraction", "enableSliceInteraction", "userInfo"}) {
    auto value = prefs.PrefValueForKey(key);
    if (!value) continue;
    // The plug-in's own entry is taken out of the user info before it reaches the document; the
    // other entries are kept.
    if (key == "userInfo" && value->IsMap()) value->AsMap().Erase(codec::kPluginUserInfoKey);
    graph.AsMap().Set(key, *value);
  }
  json::Map ui_metadata, document_entry;
  for (std::string_view key : {"pageListHeight", "previewWindowSize", "previewWindowZoomScale", "cloudShare"}) {
    // Values under the fixed name "document" win; those stored under the document's id are just
    // the fallback.
    auto value = prefs.PrefValueForKey(key, "document");
    if (!value) value = prefs.PrefValueForKey(key, identifier);
    if (value) document_entry.Set(key, *value);
  }
  ui_metadata.Set(identifier, document_entry);
  utils_.EnumeratePages(graph, [&](const json::Value& page, size_t, bool&) {
    const auto* page_map = page.IfMap();
    if (!page_map) return;
    const std::string page_id = TextAt(*page_map, "do_objectID").value_or("");
    json::Map page_entry;
    // Stored while still empty. The entry shares its contents with page_entry, so the values added
    // below appear in the metadata, and a page without preferences still has an entry.
    ui_metadata.Set(page_id, page_entry);
    for (std::string_view key : {"zoomValue", "scrollOrigin"}) {
      if (auto value = prefs.PrefValueForKey(key, page_id)) {
        page_map->Set(key, *value);
        page_entry.Set(key, *value);
      }
    }
    utils_.EnumerateLayers(page, [&](const json::Value& layer) {
      const auto* layer_map = layer.IfMap();
      auto layer_id = layer_map ? TextAt(*layer_map, "do_objectID") : std::nullopt;
      if (!layer_id) return;
      if (auto value = prefs.PrefValueForKey("layerListExpandedType", *layer_id)) {
        layer_map->Set("layerListExpandedType", *value);
      }
    });
  });
  return ui_metadata;
}

void SketchFileAssembler::InsertDocumentData(const json::Value& graph) {
  // Without a color space in the manifest, the graph keeps the one that the new document came
  // with.
  if (const auto* color_space = Manifest().Find("colorSpace")) {
    graph.AsMap().Set("colorSpace", *color_space);
  }
}

}  // namespace sketchplugin::assembly
