/*
 * Turns a container's file-wrapper tree into a Drawing and back again. Reading goes from
 * FromFileWrapper through ReadItems to ReadItem and forgives much: absent parts take defaults and
 * JSON that does not parse is logged, but an item without an id ends the read. Writing goes from
 * ToFileWrapper through CollectionWrapper to ItemWrapper and is strict: an unset field or an unfit
 * name fails the whole call. Because of that difference, a drawing that was read without error can
 * still be refused when written.
 */
#include "VarnelSketchPlugin/container/drawing.h"

#include <spdlog/spdlog.h>

#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/logging/timer.h"
#include "VarnelSketchPlugin/sdk/json_coder.h"
#include "base/json/decode.h"
#include "base/text.h"
#include "foundation/fileutil/path_segment.h"

namespace sketchplugin::container {

namespace json = base::json;

namespace {

constexpr std::string_view kMetaFile = "meta";
constexpr std::string_view kDataFile = "data";

// The info, the manifest and the items' meta and data are all turned into bytes here, so they
// share the coder's output form. Resource bytes do not pass through it.
base::Result<std::string> CodedBytes(json::Value tree) {
  return sdk::JSONCoder::ArchivedDataWithRootObject(sdk::GraphValue::Json(std::move(tree)));
}

base::Error MissingField(std::string_view what) { return base::Wrap(ErrMissingField, std::string(what)); }

// None means either that the key is absent or that its value is not text; callers cannot tell the
// two apart.
std::optional<std::string> TextMember(const json::Map& map, std::string_view key) {
  const auto* value = map.Find(key);
  const auto* text = value ? value->IfText() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// A whole number may arrive as an integer or as a floating value, so both are taken. The cast cuts
// toward zero: 47100.0 gives 47100 and 2.9 gives 2. Text that looks like a number gives none.
std::optional<int64_t> NumberMember(const json::Map& map, std::string_view key) {
  const auto* value = map.Find(key);
  if (!value) return std::nullopt;
  if (const auto* i = value->IfInt()) return *i;
  if (const auto* d = value->IfDouble()) return static_cast<int64_t>(*d);
  return std::nullopt;
}

// The info file as read by the coder, as a plain map; an empty one when the
// file is missing or holds no dictionary.
json::Map InfoMembers(const FileWrapper* file) {
  json::Map members;
  if (!file || file->is_directory) return members;
  // The info file is decoded by the coder, while item metas and the manifest go through
  // ParsedJSON. A decoding failure is only logged, so the caller sees an empty map and every info
  // field falls back to its default.
  auto graph = sdk::JSONCoder::UnarchiveObjectWithData(file->contents);
  if (!graph) {
    logging::Logger()->error("error reading info: {}", graph.error().Message());
    return members;
  }
  if (graph->kind != sdk::GraphValue::Kind::kDictionary) return members;
  for (const auto& entry : *graph->dictionary) {
    if (entry.key.kind != sdk::GraphKey::Kind::kText) continue;
    const auto& value = entry.value;
    using Kind = sdk::GraphValue::Kind;
    // Text and numbers are copied and values of any other kind are dropped, so a nested value
    // under a known key reads as if the key were absent.
    if (value.kind == Kind::kText || value.kind == Kind::kMutableText) members.Set(entry.key.text, value.text);
    if (value.kind == Kind::kInt) members.Set(entry.key.text, value.integer);
    if (value.kind == Kind::kFloat || value.kind == Kind::kDouble) members.Set(entry.key.text, value.number);
  }
  return members;
}

// The format is chosen by the caller at run time, hence fmt::runtime, which gives up the
// compile-time check. It needs one {} for the decoder's message.
std::optional<json::Value> ParsedJSON(const FileWrapper& file, std::string_view error_format) {
  auto value = json::Decode(file.contents);
  if (!value) {
    logging::Logger()->error(fmt::runtime(error_format), value.error().Message());
    return std::nullopt;
  }
  return std::move(*value);
}

// One item folder; none when it is no folder or lacks meta or data.
base::Result<std::optional<DrawingItem>> ReadItem(const FileWrapper& node) {
  if (!node.is_directory) return std::nullopt;
  const auto* meta_file = node.Child(kMetaFile);
  if (!meta_file) return std::nullopt;
  DrawingItem item;
  // A new item starts with an empty map here. Clearing it lets none stand for a file without an
  // inner "meta" map, and ItemWrapper refuses to write such an item.
  item.meta.reset();
  if (auto meta = ParsedJSON(*meta_file, "error parsing drawing item {}"); meta && meta->IsMap()) {
    const auto& members = meta->AsMap();
    item.identifier = TextMember(members, "id");
    item.name = TextMember(members, "name");
    item.type = TextMember(members, "type");
    if (const auto* inner = members.Find("meta"); inner && inner->IsMap()) item.meta = inner->AsMap();
    item.version = NumberMember(members, "version").value_or(1);
  }
  // This test comes before the one for the identifier, so a folder without data is skipped even
  // when its meta has no id.
  const auto* data_file = node.Child(kDataFile);
  if (!data_file) return std::nullopt;
  // Data that does not parse leaves none here and the item is still kept.
  item.data = ParsedJSON(*data_file, "error parsing drawing item {}");
  // Reached with no identifier when the meta lacks a text "id", and also when the meta did not
  // parse or is not a map.
  if (!item.identifier) return std::unexpected(ErrItemWithoutID);
  return item;
}

// A null folder counts as an empty one. The first bad item ends the loop with its folder name in
// the error; items added before it stay in the collection, which FromFileWrapper then discards.
base::Error ReadItems(const FileWrapper* folder, DrawingItemCollection& collection) {
  if (!folder) return {};
  for (const auto& [name, child] : folder->children) {
    auto item = ReadItem(child);
    if (!item) return base::Wrap(item.error(), "reading item folder " + base::Quote(name));
    if (!*item) continue;
    (*item)->fileWrapperKey = name;
    // The result is ignored on purpose of the rule in AddItem: if folders A1 and A2 both hold id
    // "A", the one visited first stays and the other is dropped without an error.
    collection.AddItem(std::move(**item));
  }
  return {};
}

// The four checks come before any dereference below. Data is the one optional part that may be
// unset: a default Value is written in its place.
base::Result<FileWrapper> ItemWrapper(const DrawingItem& item) {
  if (!item.identifier) return std::unexpected(MissingField("item id"));
  if (!item.name) return std::unexpected(MissingField("item name"));
  if (!item.type) return std::unexpected(MissingField("item type"));
  if (!item.meta) return std::unexpected(MissingField("item meta"));
  auto folder = FileWrapper::Directory();
  auto data = CodedBytes(item.data.value_or(json::Value()));
  if (!data) return std::unexpected(data.error());
  folder.AddChild(std::string(kDataFile), FileWrapper::RegularFile(std::move(*data)));
  // The item's version is not among the four members, so an item read with version 3 reads back as
  // 1 after being written.
  json::Map meta{{"id", *item.identifier}, {"meta", *item.meta}, {"name", *item.name}, {"type", *item.type}};
  auto meta_bytes = CodedBytes(meta);
  if (!meta_bytes) return std::unexpected(meta_bytes.error());
  folder.AddChild(std::string(kMetaFile), FileWrapper::RegularFile(std::move(*meta_bytes)));
  return folder;
}

base::Result<FileWrapper> CollectionWrapper(const DrawingItemCollection& collection) {
  auto folder = FileWrapper::Directory();
  for (const auto& item : collection.Items()) {
    // ItemWrapper has to run first: it proves that the identifier is set, and PreferredFilename
    // dereferences it without a check.
    auto node = ItemWrapper(item);
    if (!node) return node;
    // The identifier becomes the folder name, whatever folder the item was read from: id "A" read
    // from "A1" is written to "A".
    if (auto err = foundation::fileutil::CheckPathSegment("item id", item.PreferredFilename())) {
      return std::unexpected(err);
    }
    folder.AddChild(item.PreferredFilename(), std::move(*node));
  }
  return folder;
}

// Runs one part's writing under the stopwatch.
template <typename Fn>
base::Error Timed(std::string_view name, Fn&& write) {
  auto timer = logging::Timer::StartTimer(std::string(name));
  // The error is held until the timer has stopped, so a failed part is timed too. It is logged
  // here and returned unchanged.
  auto err = write();
  timer.StopTimer();
  if (err) logging::Logger()->error("Exception creating file wrapper {}, {}", err.Message(), err.Stack());
  return err;
}

}  // namespace

// The first unset field in this order is the one reported. The application version and the name
// start as empty strings, so on a fresh object only the id, the type and varnelVersion stand in
// the way.
base::Result<json::Map> DrawingInfo::ToDictionary() const {
  if (!documentIdentifier) return std::unexpected(MissingField("info id"));
  if (!documentType) return std::unexpected(MissingField("info type"));
  if (!applicationVersion) return std::unexpected(MissingField("info applicationVersion"));
  if (!varnelVersion) return std::unexpected(MissingField("info varnelVersion"));
  if (!name) return std::unexpected(MissingField("info name"));
  return json::Map{{"id", *documentIdentifier},
                   {"type", *documentType},
                   {"applicationVersion", *applicationVersion},
                   {"applicationBuildNNumber", applicationBuildNumber},
                   {"applicationDocumentVersion", applicationDocumentVersion},
                   {"varnelVersion", *varnelVersion},
                   {"name", *name}};
}

// The meta keeps its empty map, so the item can be written at once. The version and the folder key
// stay unset, as the item was not read from a container.
DrawingItem DrawingItem::DrawingItemWithIdentifier(std::string identifier, std::string name, std::string type,
                                                   json::Value data) {
  DrawingItem item;
  item.identifier = std::move(identifier);
  item.name = std::move(name);
  item.type = std::move(type);
  item.data = std::move(data);
  return item;
}

bool DrawingItemCollection::AddItem(DrawingItem item) {
  if (!item.identifier || by_identifier_.contains(*item.identifier)) return false;
  // The index entry must be made before the move, which would take the identifier away. The size
  // before the push is the position the item will get, 0 for the first. Positions stay right
  // because items are only appended, whereas pointers would break when the vector grows.
  by_identifier_.emplace(*item.identifier, items_.size());
  items_.push_back(std::move(item));
  return true;
}

// The pointer leads into the vector, so a later AddItem may invalidate it.
const DrawingItem* DrawingItemCollection::DataItemForIdentifier(std::string_view identifier) const {
  auto it = by_identifier_.find(identifier);
  return it == by_identifier_.end() ? nullptr : &items_[it->second];
}

// The path uses the folder name, not the id: item "A" read from folder "A1" gives "data/A1". An
// item built in memory has no folder and gives none.
std::optional<std::string> DrawingDataCollection::FilePathForIdentifier(std::string_view identifier) const {
  const auto* item = DataItemForIdentifier(identifier);
  if (!item || !item->fileWrapperKey) return std::nullopt;
  return std::string(kWrapperKey) + "/" + *item->fileWrapperKey;
}

DrawingSharedDataCollection DrawingSharedDataCollection::SharedDataCollection(std::string name) {
  DrawingSharedDataCollection collection;
  collection.name = std::move(name);
  return collection;
}

void DrawingSharedData::AddSharedDataCollection(DrawingSharedDataCollection collection) {
  // The key is a copy because the collection must keep its own name, which becomes its folder name
  // on writing.
  auto name = collection.name;
  collections.insert_or_assign(std::move(name), std::move(collection));
}

const DrawingSharedDataCollection* DrawingSharedData::SharedDataCollectionWithName(std::string_view name) const {
  auto it = collections.find(name);
  return it == collections.end() ? nullptr : &it->second;
}

// The names come in the map's sorted order, not in the order of adding.
std::vector<std::string> DrawingSharedData::CollectionNames() const {
  std::vector<std::string> names;
  for (const auto& [name, collection] : collections) names.push_back(name);
  return names;
}

void DrawingResourcesCollection::AddResource(DrawingResource resource) {
  // Copied for the same reason: ToFileWrapper names the file after the resource's own key.
  auto key = resource.key;
  resources.insert_or_assign(std::move(key), std::move(resource));
}

const DrawingResource* DrawingResourcesCollection::ResourceWithKey(std::string_view key) const {
  auto it = resources.find(key);
  return it == resources.end() ? nullptr : &it->second;
}

base::Result<Drawing> Drawing::FromFileWrapper(const FileWrapper& tree) {
  Drawing drawing;
  auto info = InfoMembers(tree.Child(DrawingInfo::kWrapperKey));
  drawing.info.documentIdentifier = TextMember(info, "id");
  drawing.info.documentType = TextMember(info, "type");
  drawing.info.applicationVersion = TextMember(info, "applicationVersion");
  // A missing build number reads as 78, while a DrawingInfo built in memory starts at 0.
  drawing.info.applicationBuildNumber = NumberMember(info, "applicationBuildNNumber").value_or(78);
  drawing.info.applicationDocumentVersion = NumberMember(info, "applicationDocumentVersion").value_or(0);
  drawing.info.varnelVersion = TextMember(info, "varnelVersion");
  drawing.info.version = NumberMember(info, "version").value_or(1);
  drawing.info.name = TextMember(info, "name");

  if (const auto* shared = tree.Child(DrawingSharedData::kWrapperKey)) {
    for (const auto& [name, child] : shared->children) {
      // Stray files under "shared" are passed over; a folder's name becomes the collection's name.
      if (!child.is_directory) continue;
      auto collection = DrawingSharedDataCollection::SharedDataCollection(name);
      if (auto err = ReadItems(&child, collection)) return std::unexpected(err);
      drawing.sharedData.AddSharedDataCollection(std::move(collection));
    }
  }

  if (const auto* manifest = tree.Child(DrawingManifest::kWrapperKey)) {
    // An absent manifest leaves the default empty map, which can be written again. One that is
    // there but does not parse to a map leaves none, and ToFileWrapper then fails.
    drawing.manifest.infoDictionary.reset();
    if (auto parsed = ParsedJSON(*manifest, "error parsing json! {}")) {
      if (parsed->IsMap()) drawing.manifest.infoDictionary = parsed->AsMap();
    }
  }

  if (auto err = ReadItems(tree.Child(DrawingDataCollection::kWrapperKey), drawing.data)) return std::unexpected(err);

  if (const auto* resources = tree.Child(DrawingResourcesCollection::kWrapperKey)) {
    for (const auto& [name, child] : resources->children) {
      // A folder among the resources is kept under its name with empty bytes, so it would be
      // written back as an empty file.
      drawing.resources.AddResource({name, child.is_directory ? std::string() : child.contents});
    }
  }

  // The drawing's version becomes the highest of the info's and the items' versions: info 2 with
  // an item at 3 gives 3. It must run after both the data and the shared items are read, since
  // IsLegacy depends on the result.
  auto raise = [&](const DrawingItemCollection& collection) {
    for (const auto& item : collection.Items()) {
      if (item.version && *item.version > drawing.info.version) drawing.info.version = *item.version;
    }
  };
  raise(drawing.data);
  for (const auto& [name, collection] : drawing.sharedData.collections) raise(collection);
  return drawing;
}

// Each part runs only if those before it succeeded, and the first error is returned in place of
// the tree, so a caller never gets a partly filled one.
base::Result<FileWrapper> Drawing::ToFileWrapper() const {
  auto top = FileWrapper::Directory();
  auto err = Timed("RTODrawing: info wrapper", [&]() -> base::Error {
    auto dictionary = info.ToDictionary();
    if (!dictionary) return dictionary.error();
    auto bytes = CodedBytes(*dictionary);
    if (!bytes) return bytes.error();
    top.AddChild(std::string(DrawingInfo::kWrapperKey), FileWrapper::RegularFile(std::move(*bytes)));
    return {};
  });
  if (!err) err = Timed("RTODrawing: shared data wrapper", [&]() -> base::Error {
    auto shared = FileWrapper::Directory();
    for (const auto& [name, collection] : sharedData.collections) {
      // The name is checked before the items are built, so even an empty collection with an unfit
      // name fails.
      if (auto bad = foundation::fileutil::CheckPathSegment("shared collection", collection.PreferredFilename())) {
        return bad;
      }
      auto node = CollectionWrapper(collection);
      if (!node) return node.error();
      shared.AddChild(std::string(collection.PreferredFilename()), std::move(*node));
    }
    top.AddChild(std::string(DrawingSharedData::kWrapperKey), std::move(shared));
    return {};
  });
  if (!err) err = Timed("RTODrawing: resources wrapper", [&]() -> base::Error {
    auto folder = FileWrapper::Directory();
    for (const auto& [key, resource] : resources.resources) {
      if (auto bad = foundation::fileutil::CheckPathSegment("resource", resource.key)) return bad;
      folder.AddChild(resource.key, FileWrapper::RegularFile(resource.resourceData));
    }
    top.AddChild(std::string(DrawingResourcesCollection::kWrapperKey), std::move(folder));
    return {};
  });
  if (!err) err = Timed("RTODrawing: manifest wrapper", [&]() -> base::Error {
    // An empty map passes and is written; only an unset one is refused.
    if (!manifest.infoDictionary) return MissingField("manifest");
    auto bytes = CodedBytes(*manifest.infoDictionary);
    if (!bytes) return bytes.error();
    top.AddChild(std::string(DrawingManifest::kWrapperKey), FileWrapper::RegularFile(std::move(*bytes)));
    return {};
  });
  if (!err) err = Timed("RTODrawing: data wrapper", [&]() -> base::Error {
    auto node = CollectionWrapper(data);
    if (!node) return node.error();
    top.AddChild(std::string(data.PreferredFilename()), std::move(*node));
    return {};
  });
  if (err) return std::unexpected(err);
  return top;
}

}  // namespace sketchplugin::container
