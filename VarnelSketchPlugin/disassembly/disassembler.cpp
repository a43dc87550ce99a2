/*
 * Takes an open document apart into a Drawing: items for pages, layers and symbols, collections of
 * shared styles and assets, image resources and a manifest that ties them together by id. The
 * document is first archived into one JSON graph, which Run then passes through a fixed series of
 * steps. The steps edit that graph in place, moving view settings and image bytes out of it, so
 * their order matters and the graph is not the same afterwards. Ids given to objects on the way
 * are stored in the graph, so that later steps find the same ones. The manifest's shared part
 * comes last because it indexes the items and collections gathered before it.
 */
#include "VarnelSketchPlugin/disassembly/disassembler.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include <spdlog/spdlog.h>

#include "VarnelSketchPlugin/archiving/archiving_service.h"
#include "VarnelSketchPlugin/config/general_utils.h"
#include "VarnelSketchPlugin/container/user_preferences.h"
#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/hostapi/model.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/logging/timer.h"

#include "base/base64.h"
#include "base/json/encode.h"
#include "foundation/fileutil/path_segment.h"

namespace sketchplugin::disassembly {
namespace {

namespace json = base::json;
using container::Drawing;
using container::DrawingItem;
using container::DrawingSharedDataCollection;

// The plug-in's own entry in documents' and pages' "userInfo".
constexpr std::string_view kPluginEntry = codec::kPluginUserInfoKey;
constexpr size_t kSHA1Size = 20;

const json::Map* MapOf(const json::Value* value) { return value ? value->IfMap() : nullptr; }

// A value of another type counts as missing, so callers need only one check for both cases.
std::optional<std::string> TextAt(const json::Map& map, std::string_view key) {
  const auto* value = map.Find(key);
  if (value && value->IsText()) return value->AsText();
  return std::nullopt;
}

// Runs `step` under a stopwatch of that name.
base::Error Timed(std::string name, const std::function<base::Error()>& step) {
  auto timer = logging::Timer::StartTimer(std::move(name));
  auto err = step();
  // The step's error is held until here so that the timer is stopped after a failed step too.
  timer.StopTimer();
  return err;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The character goes through unsigned char because std::tolower is undefined for negative
  // values, which bytes above 127 can be as plain char.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Case-insensitive order; texts equal but for case keep their byte order,
// so the written lists do not depend on the order they were met in.
bool CaselessLess(std::string_view a, std::string_view b) {
  // For example "a" comes before "B" although its byte is larger, while "A" and "a" tie once
  // lowered and are then ordered by their bytes, "A" first.
  auto la = Lower(a), lb = Lower(b);
  return la != lb ? la < lb : a < b;
}

// Sorts the list's own items in place. An element without a text id counts as having an empty one
// and so goes to the front, and elements with the same id keep their order.
void SortById(const json::List& list) {
  auto id = [](const json::Value& v) {
    const auto* map = v.IfMap();
    const auto* text = map ? map->Find("id") : nullptr;
    return text && text->IsText() ? text->AsText() : std::string();
  };
  std::ranges::stable_sort(list.Items(), [&](const json::Value& a, const json::Value& b) {
    return CaselessLess(id(a), id(b));
  });
}

json::List SortedTexts(const std::set<std::string>& texts) {
  std::vector<std::string> sorted(texts.begin(), texts.end());
  // The set is ordered by bytes, which would put "B" before "a", so the texts are sorted again
  // without regard to case.
  std::ranges::sort(sorted, CaselessLess);
  json::List list;
  for (auto& text : sorted) list.Append(json::Value(std::move(text)));
  return list;
}

// The elements of a list value (none when it is no list).
std::vector<json::Value> Elements(const std::optional<json::Value>& value) {
  if (!value || !value->IsList()) return {};
  const json::List& list = value->AsList();
  return std::vector<json::Value>(list.begin(), list.end());
}

// Copies the position and size of a layer into a new map for its item. All four numbers are
// required; the first one missing or not a number ends in an error that names it, such as
// "frame.width".
base::Result<json::Map> FrameMeta(const json::Map& layer) {
  const auto* frame = MapOf(layer.Find("frame"));
  json::Map meta;
  for (std::string_view key : {"x", "y", "width", "height"}) {
    const auto* value = frame ? frame->Find(key) : nullptr;
    if (!value || !value->IsNumber()) {
      return std::unexpected(base::Wrap(ErrMissingValue, "frame." + std::string(key)));
    }
    meta.Set(key, *value);
  }
  return meta;
}

// Items become folders of the container: their ids must be single safe segments.
base::Error CheckItemId(std::string_view identifier) {
  return foundation::fileutil::CheckPathSegment("object id", identifier);
}

}  // namespace

SketchFileDisassembler::SketchFileDisassembler(std::shared_ptr<hostapi::Document> document, std::string name,
                                               std::string identifier, std::optional<json::Map> libraries,
                                               DisassemblerOptions options)
    : document_(std::move(document)),
      name_(std::move(name)),
      identifier_(std::move(identifier)),
      project_libraries_(std::move(libraries)),
      options_(std::move(options)) {}

// Gives the id under which an object is stored. A symbol master goes by its symbolID, the id that
// symbol instances refer to, and has no fallback. Other objects use do_objectID, then a sha1 text,
// then an id made from their content.
base::Result<std::string> SketchFileDisassembler::ObjectId(const json::Value& object) {
  const auto* map = object.IfMap();
  if (!map) return std::unexpected(ErrNoIdentifier);
  if (TextAt(*map, "$class") == "MSImmutableSymbolMaster") {
    auto symbol_id = TextAt(*map, "symbolID");
    if (!symbol_id) return std::unexpected(base::Wrap(ErrNoIdentifier, "symbol master without symbolID"));
    return *symbol_id;
  }
  if (auto id = TextAt(*map, "do_objectID")) return *id;
  // This matches only a sha1 held as text, the form AddResource leaves behind; as archived it is
  // an object and would be passed over.
  auto id = TextAt(*map, "sha1");
  std::string chosen = id ? *id : NewObjectId(object);
  // Storing the choice makes the next call for this object return the same id, even when its
  // content has changed in between.
  map->Set("do_objectID", chosen);
  return chosen;
}

std::string SketchFileDisassembler::NewObjectId(const json::Value& object) {
  // Named after the object's content and how often that content was met, so
  // taking one document apart twice gives the same container.
  auto text = json::Encode(object).value_or(std::string());
  // The count is looked up under the text before the suffix is added. The first object with a
  // given content gets "#0" and the next "#1", so equal objects still receive different ids.
  text += "#" + std::to_string(assigned_[text]++);
  std::string digest;
  for (uint64_t seed : {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL}) {  // two FNV-1a runs
    uint64_t h = seed;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
    // Each 64-bit hash adds its eight bytes from the highest down, with shifts of 56, 48 and so on
    // to 0. The two runs together make the 16 bytes of a UUID.
    for (int i = 0; i < 8; ++i) digest.push_back(static_cast<char>(h >> (56 - 8 * i)));
  }
  std::string hex = Upper(base::HexLower(digest));
  // Digit 12 of the 32 is the UUID's version.
  hex[12] = '5';
  // Digit 16 holds the UUID's variant, which must be 8, 9, A or B. The low two bits of the hashed
  // digit choose among them: E is 14, 14 & 3 is 2, and the result is A.
  hex[16] = "89AB"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
  // Groups of 8, 4, 4, 4 and 12 digits use up all 32.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

void SketchFileDisassembler::Warn(std::string_view message) const {
  logging::Logger()->warn("{}", message);
  // The api is optional, so without one the message goes to the log alone.
  if (options_.api) options_.api->ReportMessage(std::string(message), {}, std::string("warn"));
}

// Archives the document data first and each page separately, then joins the two into one graph. An
// error in any part is returned without a partial graph.
base::Result<json::Value> SketchFileDisassembler::ArchivedGraph() {
  auto data = document_ ? document_->DocumentDataObject() : nullptr;
  auto root = data ? data->Root() : nullptr;
  if (!root) return std::unexpected(base::Wrap(ErrMissingValue, "document data"));
  auto timer = logging::Timer::StartTimer("RTOSketchFileDisassembler: archive");
  auto graph = archiving::SketchArchivingService::ArchiveDataGraphFromObject(root);
  // A result that is not a map is passed on as it is; Run turns it down with an error.
  if (!graph || !graph->IsMap()) return graph;
  // The pages as the document data hands them out, each archived whole.
  json::List pages;
  for (const auto& page : data->Pages()) {
    auto archived = archiving::SketchArchivingService::ArchiveDataGraphFromObject(page);
    if (!archived) return archived;
    pages.Append(std::move(*archived));
  }
  codec::SketchObjectGraphUtils utils(options_.facts.sketch_version);
  // Replaces whatever the root's archive holds under "pages", in the array form that belongs to
  // this Sketch version.
  graph->AsMap().Set("pages", utils.CreateSketchArrayFromArray(pages));
  timer.StopTimer();
  return graph;
}

base::Result<Drawing> SketchFileDisassembler::CreateDrawing() {
  // A null document already fails in here, which is why document_ can be dereferenced further down
  // without a check of its own.
  auto graph = ArchivedGraph();
  if (!graph) {
    logging::Logger()->error("Exception disassembling {}\n{}", graph.error().Message(), graph.error().Stack());
    return std::unexpected(graph.error());
  }
  // The host's per-object view settings, kept as user preferences.
  return DrawingFromGraph(*graph, document_->MutableUIMetadata().value_or(json::Map()));
}

// Works on a graph from any source, so a caller may adjust one from ArchivedGraph first. Despite
// the const reference the graph's maps are changed, so a caller that still needs the original must
// keep a separate one. After an error the half-filled drawing is dropped.
base::Result<Drawing> SketchFileDisassembler::DrawingFromGraph(const json::Value& graph,
                                                               const json::Map& ui_metadata) {
  Drawing drawing;
  auto err = Timed("RTOSketchFileDisassembler: drawing from document",
                   [&] { return Run(graph, ui_metadata, drawing); });
  if (err) {
    logging::Logger()->error("Exception disassembling {}\n{}", err.Message(), err.Stack());
    return std::unexpected(err);
  }
  return drawing;
}

base::Error SketchFileDisassembler::Run(const json::Value& graph, const json::Map& ui_metadata, Drawing& drawing) {
  if (!graph.IsMap()) return base::Wrap(ErrMissingValue, "document data");
  auto& info = drawing.info;
  info.documentType = "sketch";
  info.applicationVersion = options_.facts.sketch_version;
  info.applicationBuildNumber = options_.facts.sketch_build_number;
  // Stays 0 when the header metadata has no numeric version.
  info.applicationDocumentVersion = 0;
  if (const auto* header = options_.header_metadata.IfMap()) {
    const auto* version = header->Find("version");
    if (version && version->IsNumber()) info.applicationDocumentVersion = static_cast<int64_t>(version->AsNumber());
  }
  info.varnelVersion = std::to_string(options_.facts.plugin_build_number);
  info.documentIdentifier = identifier_;
  info.name = name_;
  // The steps below use utils_ without checking it, so it has to exist before the first of them.
  utils_ = std::make_unique<codec::SketchObjectGraphUtils>(options_.facts.sketch_version);
  // Starts each run without the library references of an earlier one, since LibraryRefCollection
  // only adds to them.
  manifest_libraries_.clear();

  auto& manifest = *drawing.manifest.infoDictionary;
  const auto* color_space = graph.AsMap().Find("colorSpace");
  // A document without a colour space is recorded as 0, so the key is present either way.
  manifest.Set("colorSpace", color_space ? *color_space : json::Value(0));

  // Comes first so that zoom, scroll and expansion settings have left the page and layer objects
  // before those become items. A failure to save the preferences ends the whole run.
  if (auto err = Timed("RTOSketchFileDisassembler: extractUserPreferences",
                       [&] { return ExtractUserPreferences(graph, ui_metadata); })) {
    return err;
  }
  (void)Timed("RTOSketchFileDisassembler: extractResources", [&] {
    // Runs before any item is built, so the images in the items refer to their bytes by digest
    // instead of carrying them.
    ExtractResources(graph, drawing);
    return base::Error();
  });
  if (auto err = Timed("RTOSketchFileDisassembler: extractAssetsCollection",
                       [&] { return ExtractAssets(graph, drawing); })) {
    return err;
  }
  if (auto err = Timed("RTOSketchFileDisassembler: extractLayerStyles", [&] {
        return AddSharedData(utils_->SafeValueForKeyPath("layerStyles.objects.array_do", graph), "layer-styles",
                             "layer-style", drawing);
      })) {
    return err;
  }
  if (auto err = Timed("RTOSketchFileDisassembler: extractSymbols", [&] {
        // From 3.7 on this step adds nothing, not even an empty collection: with "95.1" it ends
        // here. Masters found among the page's layers become symbol items in ExtractPagesAndLayers
        // instead.
        if (config::IsApplicationVersionGreaterThanOrEqualTo(*info.applicationVersion, "3.7")) return base::Error();
        return AddSharedData(utils_->SafeValueForKeyPath("layerSymbols.objects.array_do", graph), "symbols", "symbol",
                             drawing);
      })) {
    return err;
  }
  if (auto err = Timed("RTOSketchFileDisassembler: extractTextStyles", [&] {
        return AddSharedData(utils_->SafeValueForKeyPath("layerTextStyles.objects.array_do", graph), "text-styles",
                             "text-style", drawing);
      })) {
    return err;
  }
  // Follows the document's own layer styles because it extends the collection they were put in;
  // the foreign text styles below depend on theirs in the same way.
  if (auto err = Timed("RTOSketchFileDisassembler: extractForeignLayerStyles", [&] {
        return ExtractForeignStyles(graph, drawing, "foreignLayerStyles", "layer-styles", "foreignLayerStyle",
                                    "layer-style");
      })) {
    return err;
  }
  if (auto err = Timed("RTOSketchFileDisassembler: extractForeignSymbols",
                       [&] { return ExtractForeignSymbols(graph, drawing); })) {
    return err;
  }
  if (auto err = Timed("RTOSketchFileDisassembler: extractForeignTextStyles", [&] {
        return ExtractForeignStyles(graph, drawing, "foreignTextStyles", "text-styles", "foreignTextStyle",
                                    "text-style");
      })) {
    return err;
  }
  (void)Timed("RTOSketchFileDisassembler: slimLayers", [&] {
    // Has to come before the pages are extracted, as that step takes the "layers" entry off each
    // page and this one reaches the layers through their page.
    SlimLayers(graph);
    return base::Error();
  });
  if (auto err = Timed("RTOSketchFileDisassembler: extractPagesAndLayers",
                       [&] { return ExtractPagesAndLayers(graph, drawing); })) {
    return err;
  }
  (void)Timed("RTOSketchFileDisassembler: addSharedDataToManifest", [&] {
    // Needs the complete set of items and collections, so nothing may be added to either after
    // this.
    AddSharedDataToManifest(drawing);
    return base::Error();
  });
  return {};
}

base::Error SketchFileDisassembler::ExtractUserPreferences(const json::Value& graph, const json::Map& ui_metadata) {
  // Building the object loads what an earlier run saved, so settings not met this time are kept in
  // the file.
  container::SketchFileUserPreferences prefs(identifier_);
  for (std::string_view key : {"currentPageIndex", "enableLayerInteraction", "enableSliceInteraction", "userInfo"}) {
    auto value = utils_->SafeValueForKeyPath(key, graph);
    // The plug-in's own data is no user preference and stays out of the file.
    if (key == "userInfo" && value && value->IsMap()) value->AsMap().Erase(kPluginEntry);
    prefs.SetPrefValue(value, key);
  }
  // The callbacks below return nothing, so the first error is carried out through this variable.
  base::Error failure;
  utils_->EnumeratePages(graph, [&](const json::Value& page, size_t, bool& stop) {
    auto page_id = ObjectId(page);
    if (!page_id) {
      failure = page_id.error();
      stop = true;
      return;
    }
    for (std::string_view key : {"zoomValue", "scrollOrigin"}) {
      const auto* value = page.AsMap().Find(key);
      prefs.SetPrefValue(value ? std::optional(*value) : std::nullopt, key, *page_id);
      // The setting moves from the page to the preferences, under a key such as "P1.zoomValue".
      // When the page has none, a value loaded from the file stays as it was.
      page.AsMap().Erase(key);
    }
    utils_->EnumerateLayers(page, [&](const json::Value& layer) {
      // This callback has no stop flag, so after an error the remaining layers are passed over
      // here.
      if (failure || !layer.IsMap()) return;
      auto layer_id = ObjectId(layer);
      if (!layer_id) {
        failure = layer_id.error();
        return;
      }
      const auto* value = layer.AsMap().Find("layerListExpandedType");
      prefs.SetPrefValue(value ? std::optional(*value) : std::nullopt, "layerListExpandedType", *layer_id);
      layer.AsMap().Erase("layerListExpandedType");
    });
    if (failure) stop = true;
  });
  if (failure) return failure;
  // Each entry maps an object's id to its settings: "P1" with {"zoomValue": 2} is stored as
  // "P1.zoomValue" = 2. Coming after the graph's values, these win where both have the same key.
  // Entries that are not maps are ignored.
  for (const auto& entry : ui_metadata) {
    if (const auto* values = entry.value.IfMap()) {
      for (const auto& sub : *values) prefs.SetPrefValue(sub.value, sub.key, entry.key);
    }
  }
  return prefs.Save();
}

// Moves one image's bytes out of the graph and into resources, keyed by the digest in hex. True
// means the object now holds only that key. It expects the archived form, where sha1 is an object
// with base64 text; an image already converted no longer has that and gets the warning and false.
bool SketchFileDisassembler::AddResource(json::Map& resources, const json::Value& object) {
  const auto* image = object.IfMap();
  if (!image || TextAt(*image, "$class") != "MSImageData") return false;
  const auto* digest_text = MapOf(image->Find("sha1"));
  auto digest64 = digest_text ? TextAt(*digest_text, "$data$") : std::nullopt;
  std::optional<base::Result<std::string>> digest;
  if (digest64) digest = base::Base64Decode(*digest64);
  // Covers a digest that is absent, one that is not base64 and one of the wrong length.
  if (!digest || !digest->has_value() || (*digest)->size() != kSHA1Size) {
    // Without a digest the image cannot become a resource: its bytes stay in the object.
    Warn("missing sha data on disassemble for resource");
    return false;
  }
  const auto* data = MapOf(image->Find("data"));
  auto bytes64 = data ? TextAt(*data, "$data$") : std::nullopt;
  // The bytes were copied into bytes64 above, so the entry can go.
  image->Erase("data");
  auto hex = archiving::SketchInternalsUtils::ByteStringFromSHA1(**digest);
  image->Set("sha1", hex);
  // Images with the same digest share one entry and the last one met decides: one without bytes
  // takes the entry out again.
  if (bytes64) {
    resources.Set(hex, std::move(*bytes64));
  } else {
    resources.Erase(hex);
  }
  return true;
}

void SketchFileDisassembler::ExtractResourcesFromLayer(const json::Value& layer, json::Map& resources) {
  utils_->VisitLayerImages(layer, [&](const json::Value& image) { return AddResource(resources, image); });
}

void SketchFileDisassembler::AddResources(const json::Map& resources, Drawing& drawing) {
  auto timer = logging::Timer::StartTimer("RTOSketchFileDisassembler#extractResources: calculate keys");
  for (const auto& entry : resources) {
    auto bytes = base::Base64Decode(entry.value.AsText());
    // Text that does not decode gives a resource with empty content; the run goes on.
    drawing.resources.AddResource({entry.key, bytes ? std::move(*bytes) : std::string()});
  }
  timer.StopTimer();
}

void SketchFileDisassembler::ExtractResources(const json::Value& graph, Drawing& drawing) {
  // Collecting in a map first means an image used in many places is decoded and added once.
  json::Map resources;
  utils_->VisitDocumentImages(graph, [&](const json::Value& image) { return AddResource(resources, image); });
  AddResources(resources, drawing);
}

// Turns each object of a list into an item of the collection named key. A missing list still
// yields the collection, if only an empty one, so it shows up in the manifest. The first object
// without a usable id ends the step before the collection is handed over.
base::Error SketchFileDisassembler::AddSharedData(const std::optional<json::Value>& list, std::string_view key,
                                                  std::string_view type, Drawing& drawing) {
  const auto* existing = drawing.sharedData.SharedDataCollectionWithName(key);
  // Works on a copy of an existing collection, so items already under this name are kept.
  auto collection = existing ? *existing : DrawingSharedDataCollection::SharedDataCollection(std::string(key));
  for (const auto& object : Elements(list)) {
    // An object without an id is given one here, and it becomes part of the data stored in the
    // item.
    auto id = ObjectId(object);
    if (!id) return id.error();
    if (auto err = CheckItemId(*id)) return err;
    auto name = TextAt(object.AsMap(), "name").value_or(std::string(type));
    collection.AddItem(DrawingItem::DrawingItemWithIdentifier(*id, name, std::string(type), object));
  }
  drawing.sharedData.AddSharedDataCollection(std::move(collection));
  return {};
}

base::Error SketchFileDisassembler::ExtractAssets(const json::Value& graph, Drawing& drawing) {
  auto colors = DrawingSharedDataCollection::SharedDataCollection("colors");
  auto color_list = utils_->SafeValueForKeyPath("assets.colors.array_do", graph);
  // Colours have no items of their own: the whole list is the data of a single item with the fixed
  // id "colors", or null when the document has no such list.
  colors.AddItem(DrawingItem::DrawingItemWithIdentifier("colors", "colors", "colors", color_list.value_or(nullptr)));
  drawing.sharedData.AddSharedDataCollection(std::move(colors));
  if (auto err = AddSharedData(utils_->SafeValueForKeyPath("assets.gradients.array_do", graph), "gradients",
                               "gradient", drawing)) {
    return err;
  }
  return AddSharedData(utils_->SafeValueForKeyPath("assets.images.array_do", graph), "images", "image", drawing);
}

// The name in the project's libraries takes precedence over the one saved in the object, which
// serves when the library is not listed there or has no name.
std::optional<std::string> SketchFileDisassembler::LibraryName(const json::Map& object) const {
  auto library_id = TextAt(object, "libraryID");
  if (library_id && project_libraries_) {
    if (const auto* library = MapOf(project_libraries_->Find(*library_id))) {
      if (auto name = TextAt(*library, "name")) return name;
    }
  }
  return TextAt(object, "sourceLibraryName");
}

// Returns the list of references of one kind for a library, creating the library's record and the
// list when they are missing. The returned list shares its elements with the stored one, so what a
// caller appends ends up in the manifest.
json::List SketchFileDisassembler::LibraryRefCollection(const std::string& library_id, std::string_view kind) {
  auto it = std::ranges::find(manifest_libraries_, library_id, &std::pair<std::string, json::Map>::first);
  if (it == manifest_libraries_.end()) {
    manifest_libraries_.emplace_back(library_id, json::Map{{"id", library_id}});
    it = std::prev(manifest_libraries_.end());
  }
  if (auto* list = it->second.Find(kind); list && list->IsList()) return list->AsList();
  json::List list;
  // Stored before it is returned, so that both handles refer to the same elements.
  it->second.Set(kind, list);
  return list;
}

// Adds styles that come from libraries to the collection of the document's own styles. Each item
// holds the whole foreign object as data, while its id and name come from the local copy inside
// it.
base::Error SketchFileDisassembler::ExtractForeignStyles(const json::Value& graph, Drawing& drawing,
                                                         std::string_view sketch_key, std::string_view collection_key,
                                                         std::string_view meta_key, std::string_view type) {
  auto list = utils_->SafeValueForKeyPath(sketch_key, graph);
  if (!list) return {};
  const auto* existing = drawing.sharedData.SharedDataCollectionWithName(collection_key);
  auto collection = existing ? *existing : DrawingSharedDataCollection::SharedDataCollection(std::string(collection_key));
  for (const auto& style : Elements(list)) {
    const auto* map = style.IfMap();
    const auto* local = map ? MapOf(map->Find("localSharedStyle")) : nullptr;
    // The local id is the one to use because layers name their style by it in sharedObjectID,
    // which AddSharedDataToManifest looks up in these collections.
    auto id = local ? TextAt(*local, "do_objectID") : std::nullopt;
    if (!id) return base::Wrap(ErrNoIdentifier, "foreign style without localSharedStyle.do_objectID");
    if (auto err = CheckItemId(*id)) return err;
    auto library_id = TextAt(*map, "libraryID");
    auto library_name = LibraryName(*map);
    auto remote = TextAt(*map, "remoteStyleID");
    // All three go into the item's meta, so a style lacking one of them is an error, unlike a
    // foreign symbol, which may lack a library name.
    if (!library_id || !library_name || !remote) {
      return base::Wrap(ErrMissingValue, "foreign style without libraryID, library name or remoteStyleID");
    }
    auto item = DrawingItem::DrawingItemWithIdentifier(*id, TextAt(*local, "name").value_or(std::string(type)),
                                                       std::string(type), style);
    item.meta->Set(meta_key, json::Map{{"libraryId", *library_id},
                                       {"sourceLibraryName", *library_name},
                                       {"remoteStyleID", *remote}});
    collection.AddItem(std::move(item));
    LibraryRefCollection(*library_id, collection_key).Append(json::Map{{"id", *id}});
  }
  drawing.sharedData.AddSharedDataCollection(std::move(collection));
  return {};
}

// Drops the options when their list of formats is empty, missing or not a list; a layer with at
// least one format keeps them.
void SketchFileDisassembler::RemoveEmptyExportOptions(const json::Value& layer) {
  const auto* map = layer.IfMap();
  if (!map || !map->Contains("exportOptions")) return;
  if (Elements(utils_->SafeValueForKeyPath("exportOptions.exportFormats.array_do", layer)).empty()) {
    map->Erase("exportOptions");
  }
}

// Makes a symbol item from each master that comes from a library. The item takes the content of
// the original master but the symbolID of the local one, and its meta records the frame and where
// the symbol came from.
base::Error SketchFileDisassembler::ExtractForeignSymbols(const json::Value& graph, Drawing& drawing) {
  auto list = utils_->SafeValueForKeyPath("foreignSymbols", graph);
  if (!list) return {};
  json::Map resources;
  for (const auto& foreign : Elements(list)) {
    const auto* map = foreign.IfMap();
    const auto* original = map ? MapOf(map->Find("originalMaster")) : nullptr;
    const auto* local_master = map ? MapOf(map->Find("symbolMaster")) : nullptr;
    auto library_id = map ? TextAt(*map, "libraryID") : std::nullopt;
    if (!original || !library_id) return base::Wrap(ErrMissingValue, "foreign symbol without libraryID or master");
    auto library_name = LibraryName(*map);
    // A copy of the master's own entries; its descendants stay shared with the graph.
    json::Map copy;
    for (const auto& entry : *original) copy.Set(entry.key, entry.value);
    // master and copy are two handles on one map, so the changes made to copy below also show in
    // the item's data.
    json::Value master(copy);
    auto original_symbol_id = TextAt(copy, "symbolID");
    auto local_symbol_id = local_master ? TextAt(*local_master, "symbolID") : std::nullopt;
    // Instances in this document refer to the local id, and ObjectId below picks it up as the
    // item's id. The original id was read beforehand and goes into the record.
    if (local_symbol_id) copy.Set("symbolID", *local_symbol_id);
    copy.Erase("layerListExpandedType");
    RemoveEmptyExportOptions(master);
    ExtractResourcesFromLayer(master, resources);
    // The layers inside are shared with the graph, so these removals and the image changes take
    // effect there too.
    utils_->EnumerateLayers(master, [&](const json::Value& layer) {
      if (const auto* layer_map = layer.IfMap()) layer_map->Erase("layerListExpandedType");
      RemoveEmptyExportOptions(layer);
      ExtractResourcesFromLayer(layer, resources);
    });
    auto id = ObjectId(master);
    if (!id) return id.error();
    if (auto err = CheckItemId(*id)) return err;
    auto meta = FrameMeta(copy);
    if (!meta) return meta.error();
    json::Map record;
    for (auto [key, value] : {std::pair{"libraryId", library_id}, std::pair{"sourceLibraryName", library_name},
                              std::pair{"originalSymbolId", original_symbol_id}}) {
      // The record ends at the first missing value: without a library name, originalSymbolId is
      // left out as well, even if known. The library id was checked above and is therefore
      // present.
      if (!value) break;
      record.Set(key, *value);
    }
    if (auto own_id = TextAt(*map, "do_objectID")) record.Set("do_objectID", *own_id);
    meta->Set("foreignSymbol", record);
    auto item = DrawingItem::DrawingItemWithIdentifier(*id, TextAt(copy, "name").value_or(""), "symbol", master);
    item.meta = *meta;
    drawing.data.AddItem(std::move(item));
    LibraryRefCollection(*library_id, "symbols").Append(json::Map{{"id", *id}});
  }
  // Added once after the loop, so an image used by several foreign symbols becomes one resource.
  AddResources(resources, drawing);
  return {};
}

void SketchFileDisassembler::SlimLayers(const json::Value& graph) {
  utils_->EnumeratePages(graph, [&](const json::Value& page, size_t, bool&) {
    utils_->EnumerateLayers(page, [&](const json::Value& layer) {
      const auto* map = layer.IfMap();
      if (!map) return;
      // These entries are removed from artboards only; other layers keep their style, rotation and
      // lock state.
      if (TextAt(*map, "$class") == "MSImmutableArtboardGroup") {
        for (std::string_view key : {"isFlippedHorizontal", "isFlippedVertical", "style", "hasClickThrough",
                                     "rotation", "nameIsFixed", "isLocked"}) {
          map->Erase(key);
        }
      }
      RemoveEmptyExportOptions(layer);
    });
  });
}

base::Error SketchFileDisassembler::ExtractPagesAndLayers(const json::Value& graph, Drawing& drawing) {
  json::List pages;
  base::Error failure;
  utils_->EnumeratePages(graph, [&](const json::Value& page, size_t, bool& stop) {
    // The step is a lambda of its own so that it can return an error from any point, which the
    // callback cannot.
    auto step = [&]() -> base::Error {
      const auto* map = page.IfMap();
      if (!map) return base::Wrap(ErrMissingValue, "page");
      // These entries are dropped for pages, whose items also get no frame in their meta.
      for (std::string_view key : {"isFlippedHorizontal", "style", "frame", "hasClickThrough", "exportOptions",
                                   "layerListExpandedType", "rotation", "isFlippedVertical", "nameIsFixed",
                                   "isLocked", "shouldBreakMaskChain"}) {
        map->Erase(key);
      }
      if (const auto* user_info = MapOf(map->Find("userInfo"))) {
        user_info->Erase(kPluginEntry);
      } else {
        // Gives each page a userInfo map, empty if need be, so the stored pages have the entry in
        // common.
        map->Set("userInfo", json::Map());
      }
      json::List layers;
      base::Error layer_failure;
      utils_->EnumerateLayers(page, false, [&](const json::Value& layer) {
        // As there is no stop flag here, layers after the first error are skipped one by one.
        if (layer_failure) return;
        layer_failure = [&]() -> base::Error {
          auto id = ObjectId(layer);
          if (!id) return id.error();
          if (auto err = CheckItemId(*id)) return err;
          auto cls = TextAt(layer.AsMap(), "$class").value_or("");
          // Takes out each "Immutable", which is 9 letters long: "MSImmutableArtboardGroup"
          // becomes "MSArtboardGroup" and gets the type "artboard". Classes other than the two
          // named below become "layer".
          for (size_t at; (at = cls.find("Immutable")) != std::string::npos;) cls.erase(at, 9);
          std::string type = cls == "MSArtboardGroup" ? "artboard" : cls == "MSSymbolMaster" ? "symbol" : "layer";
          auto meta = FrameMeta(layer.AsMap());
          if (!meta) return meta.error();
          auto item = DrawingItem::DrawingItemWithIdentifier(*id, TextAt(layer.AsMap(), "name").value_or(""), type,
                                                             layer);
          item.meta = *meta;
          drawing.data.AddItem(std::move(item));
          layers.Append(json::Map{{"id", *id}});
          return {};
        }();
      });
      if (layer_failure) return layer_failure;
      // The layers are items by now, so the page is stored without them. Their order survives only
      // in the manifest's "layers" list.
      map->Erase("layers");
      auto id = ObjectId(page);
      if (!id) return id.error();
      if (auto err = CheckItemId(*id)) return err;
      drawing.data.AddItem(
          DrawingItem::DrawingItemWithIdentifier(*id, TextAt(*map, "name").value_or(""), "page", page));
      pages.Append(json::Map{{"id", *id}, {"layers", layers}});
      return {};
    };
    failure = step();
    if (failure) stop = true;
  });
  if (failure) return failure;
  // Reached only when all pages succeeded, so the manifest never lists part of them.
  drawing.manifest.infoDictionary->Set("pages", pages);
  return {};
}

// Builds an index from the id of a symbol or shared style to the items that use it, then writes
// the manifest's "shared", "symbols" and "libraries" lists from it. The lists are sorted by id so
// that they do not depend on the order of the document.
void SketchFileDisassembler::AddSharedDataToManifest(Drawing& drawing) {
  auto whole = logging::Timer::StartTimer("RTOSketchFileDisassembler: createSharedInstanceIndex");
  // The sets take care of repeats: an artboard with five uses of a symbol is listed once.
  std::map<std::string, std::set<std::string>> index;
  auto loop = logging::Timer::StartTimer("RTOSketchFileDisassembler#createSharedInstanceIndex: loop layer data");
  const auto* text_styles = drawing.sharedData.SharedDataCollectionWithName("text-styles");
  const auto* layer_styles = drawing.sharedData.SharedDataCollectionWithName("layer-styles");
  // Finds symbols swapped in by overrides, which come in two forms: a list of named values, or
  // nested maps. When the list is present the maps are not looked at.
  std::function<void(const json::Map&, const std::string&)> overrides = [&](const json::Map& object,
                                                                            const std::string& root) {
    if (const auto* values = object.Find("overrideValues")) {
      for (const auto& element : codec::ModelListElements(*values)) {
        const auto* map = element.IfMap();
        auto name = map ? TextAt(*map, "overrideName") : std::nullopt;
        auto value = map ? TextAt(*map, "value") : std::nullopt;
        // Under the item "R", a value "S2" with the name "A1_symbolID" puts "R" into the entry for
        // "S2". Names with other endings, such as texts, are left alone.
        if (name && name->ends_with("symbolID") && value) index[*value].insert(root);
      }
    } else if (const auto* nested = MapOf(object.Find("overrides"))) {
      for (const auto& entry : *nested) {
        if (entry.key == "symbolID") {
          if (entry.value.IsText()) index[entry.value.AsText()].insert(root);
        } else if (const auto* inner = entry.value.IfMap()) {
          // The nesting may go several levels deep, and the same root is credited at each of them.
          overrides(*inner, root);
        }
      }
    }
  };
  auto visit = [&](const json::Value& layer, const std::string& root) {
    const auto* map = layer.IfMap();
    if (!map) return;
    // Masters carry a symbolID as well as instances, so a symbol's own id appears among its
    // instances.
    if (auto symbol_id = TextAt(*map, "symbolID")) index[*symbol_id].insert(root);
    overrides(*map, root);
    const auto* style = MapOf(map->Find("style"));
    auto shared_id = style ? TextAt(*style, "sharedObjectID") : std::nullopt;
    // Ids that belong to neither style collection are left out of the index.
    if (shared_id && ((text_styles && text_styles->DataItemForIdentifier(*shared_id)) ||
                      (layer_styles && layer_styles->DataItemForIdentifier(*shared_id)))) {
      index[*shared_id].insert(root);
    }
  };
  for (const auto& item : drawing.data.Items()) {
    // Pages are skipped because their layers are items themselves and are visited as such.
    if (item.type == "page" || !item.data) continue;
    visit(*item.data, *item.identifier);
    // A use found inside an item is credited to the item, not to the nested layer.
    utils_->EnumerateLayers(*item.data, [&](const json::Value& layer) { visit(layer, *item.identifier); });
  }
  loop.StopTimer();
  whole.StopTimer();

  auto instances = [&](const std::string& id) {
    auto it = index.find(id);
    // An id that nothing refers to gets an empty list, so "instances" is present either way.
    return it == index.end() ? json::List() : SortedTexts(it->second);
  };
  auto& manifest = *drawing.manifest.infoDictionary;
  json::Map shared;
  for (const auto& [name, collection] : drawing.sharedData.collections) {
    json::List refs;
    bool styles = name == "layer-styles" || name == "text-styles";
    for (const auto& item : collection.Items()) {
      json::Map ref{{"id", *item.identifier}};
      // Only styles have their uses recorded here; colours, gradients and images are listed by id
      // alone.
      if (styles) ref.Set("instances", instances(*item.identifier));
      refs.Append(ref);
    }
    SortById(refs);
    shared.Set(name, refs);
  }
  manifest.Set("shared", shared);
  json::List symbols;
  // Takes in both the foreign masters and those found on the pages, since both are items of the
  // type "symbol".
  for (const auto& item : drawing.data.Items()) {
    if (item.type != "symbol") continue;
    symbols.Append(json::Map{{"id", *item.identifier}, {"instances", instances(*item.identifier)}});
  }
  SortById(symbols);
  manifest.Set("symbols", symbols);
  // Without references to a library the manifest has no "libraries" key at all.
  if (manifest_libraries_.empty()) return;
  json::List libraries;
  for (const auto& [id, ref] : manifest_libraries_) {
    for (std::string_view kind : {"layer-styles", "symbols", "text-styles"}) {
      // Sorts the lists inside the stored records, so this must happen before the record is added
      // to the manifest's list.
      if (auto* list = ref.Find(kind); list && list->IsList()) SortById(list->AsList());
    }
    libraries.Append(ref);
  }
  SortById(libraries);
  manifest.Set("libraries", libraries);
}

}  // namespace sketchplugin::disassembly
