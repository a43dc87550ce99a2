#include "files/xd/reader.h"

#include <utility>
#include <vector>

#include "base/json/decode.h"
#include "base/text.h"
#include "base/version.h"
#include "files/package/invalid.h"
#include "files/package/zip_check.h"
#include "files/serializer/json.h"
#include "files/varnel/varnelv3/file.h"
#include "files/varnel/varnelv3/metadata.h"
#include "files/xd/bounds.h"
#include "files/xd/internal/members.h"
#include "files/xd/internal/reader.h"
#include "files/xd/version_bounds.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "foundation/zip/reader.h"

namespace files::xd {

namespace json = base::json;
namespace stdfs = std::filesystem;
using internal::At;
using internal::ListAt;
using internal::TextAt;
using internal::TextOrEmpty;

namespace {

constexpr std::string_view kManifestEntry = "manifest";
constexpr std::string_view kArtworkPrefix = "artwork";
constexpr std::string_view kResourcesObjectPrefix = "resources/graphics";
constexpr std::string_view kResourcesPrefix = "resources";
constexpr std::string_view kInteractionsPrefix = "interactions/interactions.json";
constexpr std::string_view kPasteboardPath = "pasteboard";
constexpr std::string_view kPluginMetadataKey = "com.varnelapp.xdplugin";
constexpr std::string_view kVarnelAppName = "Varnel";

// The base name without its last extension ("a.b.xd" gives "a.b").
std::string DocumentName(const stdfs::path& path) {
  const std::string base = path.filename().string();
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

// "artwork/<p>/graphics/graphicContent.agc", with empty, "." and ".."
// elements resolved.
std::string ArtworkEntryName(std::string_view artwork_path) {
  std::string joined = std::string(kArtworkPrefix) + "/" + std::string(artwork_path) + "/graphics/graphicContent.agc";
  std::string clean = stdfs::path(joined).lexically_normal().generic_string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// The modified-externally list with the program's own entry: kept as
// decoded, later entries of that name dropped, one added when missing.
json::List ModifiedExternally(const json::Map& manifest) {
  json::List decoded;
  if (const std::string* text = TextAt(manifest, {"uxdesign#modifiedExternally"})) {
    base::Error err;
    base::Result<json::Value> value = json::Decode(*text);
    if (!value) {
      err = value.error();
    } else if (!value->IsList()) {
      err = base::Error::New("not a list of objects");
    } else {
      for (const json::Value& entry : value->AsList()) {
        if (!entry.IsMap()) err = base::Error::New("not a list of objects");
      }
    }
    if (err) {
      foundation::logger::Default()->Error(base::Wrap(err, "failed to parse modified externally property").Message());
    } else {
      decoded = value->AsList();
    }
  }
  json::List list;
  bool seen = false;
  for (const json::Value& entry : decoded) {
    const json::Value* name = entry.Find("name");
    const bool ours = name != nullptr && name->IsText() && name->AsText() == kVarnelAppName;
    if (ours && seen) continue;
    seen = seen || ours;
    list.Append(entry);
  }
  if (!seen) list.Append(json::Map{{"name", kVarnelAppName}, {"version", base::kVersion}});
  return list;
}

}  // namespace

std::shared_ptr<fileapi::Reader> NewPathReader(const stdfs::path& path) {
  std::shared_ptr<fileapi::File> file = varnel::varnelv3::NewFile();
  file->SetSerializer(std::make_shared<serializer::JSONSerializer>());
  return std::make_shared<reader>(path, std::move(file));
}

reader::reader(stdfs::path path, std::shared_ptr<fileapi::File> file) : path(std::move(path)), file(std::move(file)) {}

std::shared_ptr<fileapi::Reader> reader::WithRefHelper(std::shared_ptr<fileapi::RefHelper> helper) {
  refHelper = std::move(helper);
  return shared_from_this();
}

std::shared_ptr<fileapi::Reader> reader::WithSerializer(std::shared_ptr<fileapi::Serializer> serializer) {
  file->SetSerializer(std::move(serializer));
  return shared_from_this();
}

base::Error reader::checkSafeToRead(std::string_view version) {
  if (CheckFileBounds(version)) return {};
  return base::Errorf("unsupported file version: {}", version);
}

base::Result<std::shared_ptr<fileapi::File>> reader::Read(const base::Context& ctx) {
  auto [span, span_ctx] = foundation::tracing::StartLoggedSpan(ctx, "files.xd.Read");
  foundation::tracing::FinishOnExit finish(span);

  // Attribute metadata is a convenience of the working copy: unreadable or
  // incomplete attributes do not stop the read.
  if (base::Result<std::shared_ptr<fileapi::Metadata>> metadata = varnelv3::ReadMetadataFromXattrs(path);
      metadata && *metadata != nullptr && (*metadata)->Valid()) {
    file->SetMetadata(*metadata);
  }
  RETURN_IF_ERROR(readEntries(path));
  file->SetType("xd");
  file->SetName(DocumentName(path));
  RETURN_IF_ERROR(base::Wrap(readManifest(), "read manifest"));
  RETURN_IF_ERROR(base::Wrap(readAssets(), "read resources"));
  RETURN_IF_ERROR(base::Wrap(readArtboards(), "read artboards"));
  RETURN_IF_ERROR(base::Wrap(readInteractions(), "failed to read interactions"));
  return file;
}

// Takes in every entry the reader knows, in archive order; the archive is
// closed again on every way out.
base::Error reader::readEntries(const stdfs::path& package) {
  base::Result<std::unique_ptr<foundation::zip::ReadCloser>> archive = foundation::zip::OpenReader(package);
  if (!archive) return base::Wrap(archive.error(), "failed to read zip file");
  base::Error err = files::package::CheckZipDirectory(**archive);
  bool has_manifest = false;
  for (const foundation::zip::File& zipped : (*archive)->File()) {
    if (err) break;
    has_manifest = has_manifest || zipped.Name == kManifestEntry;
    const zipFile entry(zipped);
    const std::string& name = entry.Name();
    if (name == kManifestEntry) {
      base::Result<json::Map> object = parseZippedJSONObject(entry);
      if (!object) err = base::Wrap(object.error(), "failed to read manifest");
      else manifest = *object;
    } else if (name.starts_with(kArtworkPrefix)) {
      foundation::logger::Default()->Logf("artwork path: {}", name);
      base::Result<json::Map> object = parseZippedJSONObject(entry);
      if (!object) err = base::Wrap(object.error(), "failed to read artwork");
      else artworks.insert_or_assign(name, *object);
    } else if (name.starts_with(kResourcesObjectPrefix)) {
      base::Result<json::Map> object = parseZippedJSONObject(entry);
      if (!object) err = base::Wrap(object.error(), "failed to read resources");
      else resources = *object;
    } else if (name.starts_with(kResourcesPrefix)) {
      err = base::Wrap(readResourceFile(entry), "failed to read reasource file");
    } else if (name.starts_with(kInteractionsPrefix)) {
      base::Result<json::Map> object = parseZippedJSONObject(entry);
      if (!object) err = base::Wrap(object.error(), "failed to read interactions file");
      else interactions = *object;
    }
    err = files::package::AtEntry(name, std::move(err));
  }
  if (!err && !has_manifest) err = files::package::AtEntry(kManifestEntry, "the package holds no manifest");
  return base::First(std::move(err), (*archive)->Close());
}

base::Error reader::readResourceFile(const ZipFile& entry) {
  base::Result<std::string> bytes = readZippedFile(entry);
  if (!bytes) return base::Wrap(bytes.error(), "failed to read resource");
  const std::string& name = entry.Name();
  const std::string id = name.substr(name.rfind('/') + 1);
  std::shared_ptr<fileapi::Resource> resource = file->NewResource();
  resource->SetName(id).SetBytes(std::move(*bytes));
  identifierToHashIndex[id] = resource->ID();
  file->AddResource(std::move(resource));
  return {};
}

base::Error reader::readManifest() {
  if (const std::string* version = TextAt(manifest, {"uxdesign#version"})) {
    RETURN_IF_ERROR(checkSafeToRead(*version));
    file->SetAppFileVersion(*version);
  }
  std::shared_ptr<fileapi::SharedItem> file_data = file->NewSharedItem();
  file_data->SetID("file-data").SetName("File Data").SetType("file-data");
  file_data->SetData(json::Map{{"uxdesign#modifiedExternally", ModifiedExternally(manifest)}});
  file->AddSharedItem(std::move(file_data));

  bool found = false;
  if (const json::List* children = ListAt(manifest, {"children"})) {
    for (const json::Value& child : *children) {
      const json::Map* object = child.IfMap();
      if (object == nullptr) continue;
      const std::string name = TextOrEmpty(*object, {"name"});
      if (name == "artwork") {
        manifestArtwork = *object;
        found = true;
      } else if (name == "resources") {
        const json::List* components = ListAt(*object, {"components"});
        if (components == nullptr) continue;
        for (const json::Value& component : *components) {
          const json::Map* c = component.IfMap();
          if (c == nullptr) continue;
          auto sha = identifierToHashIndex.find(TextOrEmpty(*c, {"path"}));
          if (sha == identifierToHashIndex.end()) continue;
          base::Result<std::shared_ptr<fileapi::Resource>> resource = file->Resource(sha->second);
          if (!resource || *resource == nullptr) continue;
          (*resource)->SetType(TextOrEmpty(*c, {"type"}));
          if (std::string display = TextOrEmpty(*c, {"name"}); !display.empty()) (*resource)->SetName(display);
        }
      }
    }
  }
  if (!found) return base::Error::New("no artwork found");
  return {};
}

base::Error reader::readArtboards() {
  std::shared_ptr<fileapi::Page> page = file->NewPage();
  page->SetID("artboards").SetName("Artboards");
  if (const json::List* children = ListAt(manifestArtwork, {"children"})) {
    for (const json::Value& child : *children) {
      const json::Map* element = child.IfMap();
      if (element == nullptr) return base::Error::New("artwork child is not a map");
      const std::string p = TextOrEmpty(*element, {"path"});
      const std::string entry = ArtworkEntryName(p);
      auto content_it = artworks.find(entry);
      if (content_it == artworks.end()) return base::Errorf("no artboard data for {} - {}", entry, p);
      const json::Map& content = content_it->second;
      if (p == kPasteboardPath) {
        RETURN_IF_ERROR(base::Wrap(readPasteboard(content), "read pasteboard"));
        continue;
      }
      const json::List* items = ListAt(content, {"children"});
      if (items == nullptr || items->Empty()) continue;
      const json::Value& first = (*items)[0];
      stripAudioFileData(first);
      const std::string* id = first.IsMap() ? TextAt(first.AsMap(), {"id"}) : nullptr;
      if (id == nullptr) return base::Errorf("no artboard graphics content id for {} - {}", entry, p);
      const std::string artboard_id = *id;
      if (const json::Value* artboard = first.Find("artboard"); artboard != nullptr && artboard->IsMap()) {
        artboard->AsMap().Erase("ref");
        readShape(artboard->AsMap(), artboard_id);
      }
      std::shared_ptr<fileapi::PageItem> item = file->NewPageItem();
      item->SetID(artboard_id).SetType("artboard").SetName(TextOrEmpty(*element, {"name"}));
      if (const json::Value* bounds = element->Find("uxdesign#bounds"); bounds != nullptr && bounds->IsMap()) {
        item->SetMetaExtra(bounds->AsMap());
      }
      item->SetAppFileVersion(TextOrEmpty(content, {"version"})).SetData(content);
      page->AddItem(std::move(item));
    }
  }
  file->AddPage(std::move(page));
  return {};
}

base::Error reader::readPasteboard(const json::Map& content) {
  json::List children;
  if (const json::List* list = ListAt(content, {"children"})) children = *list;
  content.Erase("children");
  const std::string version = TextOrEmpty(content, {"version"});
  std::shared_ptr<fileapi::Page> page = file->NewPage();
  page->SetID("pasteboard").SetName("Pasteboard").SetData(content);
  for (const json::Value& child : children) {
    const json::Map* element = child.IfMap();
    if (element == nullptr) return base::Error::New("pasteboard child is not a map");
    const std::string type = TextOrEmpty(*element, {"type"});
    const std::string name = TextOrEmpty(*element, {"name"});
    const std::string id = TextOrEmpty(*element, {"id"});
    if (type == "group") {
      const json::List* members = ListAt(*element, {"group", "children"});
      if (members == nullptr || members->Empty()) continue;
    }
    json::Map extra;
    if (BoundsResult measured = parseShapeBounds(*element); measured && *measured) extra = (*measured)->Map();
    readShape(*element, id);
    std::shared_ptr<fileapi::PageItem> item = file->NewPageItem();
    item->SetID(id).SetType(type).SetName(name).SetMetaExtra(extra).SetAppFileVersion(version).SetData(*element);
    page->AddItem(std::move(item));
  }
  file->AddPage(std::move(page));
  return {};
}

base::Error reader::readInteractions() {
  const std::string version = TextOrEmpty(interactions, {"version"});
  // Parents in id order, so that one package always gives the same items.
  std::map<std::string, json::Map> groups;
  if (const json::Value* by_shape = interactions.Find("interactions"); by_shape != nullptr && by_shape->IsMap()) {
    for (const auto& [shape, value] : by_shape->AsMap()) {
      if (const json::List* list = value.IfList()) {
        for (const json::Value& interaction : *list) stripAudioFileData(interaction);
      }
      std::string parent = shape;
      if (!file->Object(shape)) {
        auto it = shapeParentIndex.find(shape);
        if (it == shapeParentIndex.end()) return base::Errorf("unknown shape parent, id: {}", shape);
        parent = it->second;
      }
      groups[parent].Set(shape, value);
    }
  }
  for (const auto& [parent, group] : groups) {
    base::Result<std::shared_ptr<fileapi::Object>> object = file->Object(parent);
    if (!object) continue;
    ASSIGN_OR_RETURN(std::shared_ptr<fileapi::ObjectMeta> meta, (*object)->Meta());
    std::shared_ptr<fileapi::SharedItem> item = file->NewSharedItem();
    item->SetID("interaction-" + parent).SetType("interaction").SetName(meta->Name() + " Interaction");
    item->SetAppFileVersion(version).SetData(group);
    file->AddSharedItem(std::move(item));
  }
  if (const std::string* home = TextAt(interactions, {"homeArtboard"})) {
    std::shared_ptr<fileapi::SharedItem> item = file->NewSharedItem();
    item->SetID("home-artboard").SetType("interaction").SetName("Home Artboard").SetAppFileVersion(version);
    item->SetData(json::Map{{"id", *home}});
    file->AddSharedItem(std::move(item));
  }
  return {};
}

base::Result<std::shared_ptr<fileapi::Metadata>> readEmbeddedMetadata(const json::Map& manifest) {
  const std::string* outer = TextAt(manifest, {"uxdesign#docPluginMetadata"});
  if (outer == nullptr) return nullptr;
  auto decode_object = [](std::string_view text) -> base::Result<json::Map> {
    base::Result<json::Value> value = json::Decode(text);
    if (!value) return std::unexpected(base::Wrap(value.error(), "failed to read manifest plugin metadata"));
    if (!value->IsMap()) {
      return std::unexpected(base::Wrap(base::Error::New("not a JSON object"), "failed to read manifest plugin metadata"));
    }
    return value->AsMap();
  };
  ASSIGN_OR_RETURN(json::Map plugins, decode_object(*outer));
  for (const auto& [key, value] : plugins) {
    if (!value.IsText()) {
      return std::unexpected(base::Wrap(base::Errorf("value of {} is not a string", base::Quote(key)),
                                        "failed to read manifest plugin metadata"));
    }
  }
  const json::Value* ours = plugins.Find(kPluginMetadataKey);
  if (ours == nullptr) return nullptr;
  ASSIGN_OR_RETURN(json::Map fields, decode_object(ours->AsText()));
  return varnelv3::Wrap(varnelv3::NewMetadataFromMap(fields));
}

}  // namespace files::xd
