// The manifest of an XD package: the document's identity, the folder tree of
// artboards, interactions and resources, XD's sharing settings, and the two
// texts of the program's own (plug-in metadata, modified-externally list).
#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>
#include <system_error>
#include <utility>

#include "base/json/encode.h"
#include "base/uuid.h"
#include "base/version.h"
#include "files/varnel/internal/digest.h"
#include "files/xd/internal/members.h"
#include "files/xd/internal/writer.h"
#include "foundation/logger/logger.h"

namespace files::xd {

namespace json = base::json;
using internal::ListAt;
using internal::MapAt;
using internal::TextAt;
using internal::TextOrEmpty;

namespace {

constexpr std::string_view kGraphicsTreeType = "application/vnd.adobe.agc.graphicsTree+json";
constexpr std::string_view kPluginMetadataKey = "com.varnelapp.xdplugin";
constexpr std::string_view kVarnelAppName = "Varnel";
// The format version written for a document that states none of its own.
constexpr std::string_view kDefaultFormatVersion = "0.47";

// XD's sharing, prototype and review settings, the same for every package;
// XD keeps them as texts.
constexpr std::pair<std::string_view, std::string_view> kSettings[] = {
    {"uxdesign#includeAssetsPrivate", "true"},
    {"uxdesign#includeAssets", "true"},
    {"uxdesign#specSharePublic", "true"},
    {"uxdesign#prototypeSharePublic", "true"},
    {"uxdesign#specHomeArtboardType", "Web"},
    {"uxdesign#homeArtboardType", "Web"},
    {"uxdesign#specHomeArtboardTypePrivate", "Web"},
    {"uxdesign#homeArtboardTypePrivate", "Web"},
    {"uxdesign#hotspotHintsPrivate", "true"},
    {"uxdesign#hotspotHints", "true"},
    {"uxdesign#userDidSetPrototypeName", "false"},
    {"uxdesign#userDidSetPrototypeNamePrivate", "false"},
    {"uxdesign#specAllowComments", "false"},
    {"uxdesign#allowComments", "true"},
    {"uxdesign#specAllowCommentsPrivate", "false"},
    {"uxdesign#allowCommentsPrivate", "true"},
    {"uxdesign#userDidSetSpecName", "false"},
    {"uxdesign#userDidSetSpecNamePrivate", "false"},
    {"uxdesign#specRequirePasswordPrivate", "false"},
    {"uxdesign#requirePasswordPrivate", "false"},
    {"uxdesign#specPasswordPublishedPrivate", "false"},
    {"uxdesign#passwordPublishedPrivate", "false"},
    {"uxdesign#specRequirePassword", "false"},
    {"uxdesign#requirePassword", "false"},
    {"uxdesign#specPasswordPublished", "false"},
    {"uxdesign#passwordPublished", "false"},
    {"uxdesign#fullscreen", "false"},
    {"uxdesign#fullscreenPrivate", "false"},
};

const json::Map* ByPath(const json::List* list, std::string_view path) {
  if (list == nullptr) return nullptr;
  for (const json::Value& element : *list) {
    const json::Map* node = element.IfMap();
    if (node != nullptr && TextOrEmpty(*node, {"path"}) == path) return node;
  }
  return nullptr;
}

// Gives every node and component below `node` (and `node` itself) an id
// derived from `seed` and the paths on the way to it.
void StableIDs(const json::Map& node, const std::string& seed) {
  if (node.Contains("id")) node.Set("id", stableUUID(seed));
  for (std::string_view list : {"children", "components"}) {
    const json::List* elements = ListAt(node, {list});
    if (elements == nullptr) continue;
    for (const json::Value& element : *elements) {
      if (const json::Map* child = element.IfMap()) {
        StableIDs(*child, seed + "/" + std::string(list) + "/" + TextOrEmpty(*child, {"path"}));
      }
    }
  }
}

// The node as the package had it, with the members the document gives
// (`derived`) taken from `built`: stored members take the place of built
// ones, and built members the package's node did not have are dropped.
void TakeStored(const json::Map& built, const json::Map& stored, std::initializer_list<std::string_view> derived) {
  auto is_derived = [&](std::string_view key) { return std::find(derived.begin(), derived.end(), key) != derived.end(); };
  for (const auto& [key, value] : stored) {
    if (!is_derived(key)) built.Set(key, value.Clone());
  }
  std::vector<std::string> added;
  for (const auto& [key, value] : built) {
    if (!is_derived(key) && !stored.Contains(key)) added.push_back(key);
  }
  for (const std::string& key : added) built.Erase(key);
}

json::Map Folder(std::string_view name) {
  return json::Map{{"id", base::NewUUID()}, {"name", name}, {"path", name}};
}

}  // namespace

json::Map newManifestResourceComponent(std::string_view rel, std::string_view type, std::string_view name,
                                       std::string_view path) {
  return json::Map{{"rel", rel},     {"type", type}, {"id", base::NewUUID()}, {"state", "unmodified"},
                   {"name", name},   {"path", path}};
}

json::Map newManifestArtboard(std::string_view id, std::string_view name, const std::optional<json::Map>& bounds) {
  json::Map graphics = Folder("graphics");
  graphics.Set("components", json::List{newManifestResourceComponent("primary", kGraphicsTreeType, "",
                                                                      "graphicContent.agc")});
  json::Map entry{{"id", base::NewUUID()},
                  {"name", name},
                  {"path", id == "pasteboard" ? std::string(id) : "artboard-" + std::string(id)},
                  {"children", json::List{graphics}}};
  if (bounds) {
    entry.Set("uxdesign#bounds", *bounds);
    const json::Value* height = bounds->Find("height");
    entry.Set("uxdesign#viewport", json::Map{{"height", height == nullptr ? json::Value() : *height}});
  }
  return entry;
}

json::Map newManifest(std::string_view id, std::string_view name, const json::List& artboards,
                      const json::List& resources) {
  json::Map artwork = Folder("artwork");
  artwork.Set("children", artboards);
  json::Map interactions = Folder("interactions");
  interactions.Set("components",
                   json::List{newManifestResourceComponent("primary", "application/vnd.adobe.uxdesign.interactions.json",
                                                           "interactions", "interactions.json")});
  json::Map graphics = Folder("graphics");
  graphics.Set("components",
               json::List{newManifestResourceComponent("primary", kGraphicsTreeType, "", "graphicContent.agc")});
  json::Map resources_folder = Folder("resources");
  resources_folder.Set("components", resources);
  resources_folder.Set("children", json::List{graphics});

  json::Map manifest{
      {"id", id},
      {"name", name},
      {"type", "application/vnd.adobe.sparkler.project+dcx"},
      {"state", "unmodified"},
      {"manifest-format-version", 6},
      {"components", json::List{newManifestResourceComponent("metadata", "application/rdf+xml", "xmp-metadata",
                                                             "META-INF/metadata.xml")}},
      {"children", json::List{artwork, interactions, resources_folder}},
      {"uxdesign#id", base::NewUUID()},
      {"uxdesign#serializationId", base::NewUUID()},
      {"uxdesign#version", kDefaultFormatVersion},
  };
  for (const auto& [key, value] : kSettings) manifest.Set(key, value);
  return manifest;
}

std::string stableUUID(std::string_view seed) {
  std::string hex = varnel::internal::SHA1Hex(seed).substr(0, 32);
  hex[12] = '5';
  hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

void writer::completeManifest(const json::Map& manifest) {
  // Ids the package did not hold are derived from the document's, so that
  // writing one document twice gives the same manifest.
  const std::string seed = "xd-manifest/" + file->ID();
  manifest.Set("uxdesign#id", stableUUID(seed + "/uxdesign#id"));
  manifest.Set("uxdesign#serializationId", stableUUID(seed + "/uxdesign#serializationId"));
  StableIDs(manifest, seed);
  manifest.Set("id", file->ID());
  // The format version is the document's own: a later version stamped
  // with an older one would be read as content of that older format.
  std::string version;
  if (const std::shared_ptr<fileapi::Info> info = file->Info()) version = info->AppFileVersion();
  if (!version.empty()) manifest.Set("uxdesign#version", version);
  const json::Map* stored = MapAt(fileData, {"manifest"});
  if (stored == nullptr) return;

  // The top-level members as the package had them (ids, format version,
  // settings and the others XD keeps), except the document's id and name.
  for (const auto& [key, value] : *stored) {
    if (key == "id" || key == "name" || key == "children" || key == "components") continue;
    if (key == "uxdesign#version" && !version.empty()) continue;
    manifest.Set(key, value.Clone());
  }
  // Settings and ids the package did not have are not added to it.
  std::vector<std::string> added;
  for (const auto& [key, value] : manifest) {
    if (key != "id" && key != "name" && key != "children" && key != "components" && key != "uxdesign#version" &&
        key != "uxdesign#docPluginMetadata" && !stored->Contains(key)) {
      added.push_back(key);
    }
  }
  for (const std::string& key : added) manifest.Erase(key);
  const json::List* built_children = ListAt(manifest, {"children"});
  const json::List* stored_children = ListAt(*stored, {"children"});
  // The folders the writer builds: artboards by their document's names and
  // bounds, resources by the document's resources.
  for (const json::Value& child : *built_children) {
    const json::Map& node = child.AsMap();
    const std::string folder = TextOrEmpty(node, {"path"});
    const json::Map* was = ByPath(stored_children, folder);
    if (was == nullptr) continue;
    if (folder == "artwork") {
      // Artboards by their document's names and bounds, the rest as stored.
      TakeStored(node, *was, {"children"});
      const json::List* entries = ListAt(node, {"children"});
      for (const json::Value& entry : entries != nullptr ? *entries : json::List()) {
        const json::Map* stored_entry = ByPath(ListAt(*was, {"children"}), TextOrEmpty(entry.AsMap(), {"path"}));
        if (stored_entry != nullptr) TakeStored(entry.AsMap(), *stored_entry, {"name", "path", "uxdesign#bounds"});
      }
    } else if (folder == "resources") {
      // Resource files by the document's resources, the rest as stored.
      // A copy that shares the elements: the node's members move as it changes.
      const json::List* listed = ListAt(node, {"components"});
      const json::List built_components = listed != nullptr ? *listed : json::List();
      TakeStored(node, *was, {"components"});
      if (built_components.Empty() && !was->Contains("components")) node.Erase("components");
      // In the package's order; files it did not have follow.
      if (const json::List* before = ListAt(*was, {"components"}); before != nullptr && !built_components.Empty()) {
        auto place = [&](const json::Value& component) {
          const std::string path = component.IsMap() ? TextOrEmpty(component.AsMap(), {"path"}) : "";
          for (size_t i = 0; i < before->Size(); ++i) {
            if ((*before)[i].IsMap() && TextOrEmpty((*before)[i].AsMap(), {"path"}) == path) return i;
          }
          return before->Size();
        };
        std::stable_sort(built_components.Items().begin(), built_components.Items().end(),
                         [&](const json::Value& a, const json::Value& b) { return place(a) < place(b); });
      }
      for (const json::Value& component : built_components) {
        const json::Map* c = component.IfMap();
        const json::Map* stored_c = c == nullptr ? nullptr : ByPath(ListAt(*was, {"components"}), TextOrEmpty(*c, {"path"}));
        if (stored_c == nullptr) continue;
        // A resource without a display name of its own is named by its
        // file, and XD gave it the empty name.
        const bool unnamed = TextOrEmpty(*stored_c, {"name"}).empty() && TextOrEmpty(*c, {"name"}) == TextOrEmpty(*c, {"path"});
        TakeStored(*c, *stored_c, {"name", "type", "path"});
        if (unnamed) c->Set("name", "");
      }
    } else {
      TakeStored(node, *was, {});
    }
  }
  // A stored file of the package is written back with the manifest entries
  // that name it: a folder all of whose components were written, and the
  // top-level components (the XMP metadata and the renditions). The folders
  // keep the package's order; those it did not have follow.
  auto written = [&](const std::string& path) { return packageFilesWritten.contains(path); };
  if (stored_children != nullptr) {
    json::List ordered;
    std::set<std::string, std::less<>> placed;
    for (const json::Value& child : *stored_children) {
      const json::Map* node = child.IfMap();
      if (node == nullptr) continue;
      const std::string folder = TextOrEmpty(*node, {"path"});
      if (const json::Map* built = ByPath(built_children, folder)) {
        if (placed.insert(folder).second) ordered.Append(*built);
        continue;
      }
      const json::List* components = ListAt(*node, {"components"});
      bool all = components != nullptr && !components->Empty() && !node->Contains("children");
      if (components != nullptr) {
        for (const json::Value& component : *components) {
          all = all && component.IsMap() && written(folder + "/" + TextOrEmpty(component.AsMap(), {"path"}));
        }
      }
      if (all) ordered.Append(node->Clone());
    }
    // A folder the package did not have follows the one built before it.
    std::string previous;
    for (const json::Value& child : *built_children) {
      const std::string folder = TextOrEmpty(child.AsMap(), {"path"});
      if (!placed.contains(folder)) {
        size_t at = 0;
        for (size_t i = 0; i < ordered.Size(); ++i) {
          if (ordered[i].IsMap() && TextOrEmpty(ordered[i].AsMap(), {"path"}) == previous) at = i + 1;
        }
        ordered.Insert(at, child);
        placed.insert(folder);
      }
      previous = folder;
    }
    manifest.Set("children", ordered);
  }
  if (const json::List* components = ListAt(*stored, {"components"})) {
    const json::List* built_components = ListAt(manifest, {"components"});
    const json::Value metadata = (*built_components)[0];
    json::List kept;
    bool has_metadata = false;
    for (const json::Value& component : *components) {
      const json::Map* c = component.IfMap();
      if (c == nullptr) continue;
      const std::string path = TextOrEmpty(*c, {"path"});
      if (path == TextOrEmpty(metadata.AsMap(), {"path"})) {
        TakeStored(metadata.AsMap(), *c, {});
        kept.Append(metadata);
        has_metadata = true;
      } else if (written(path)) {
        kept.Append(component.Clone());
      }
    }
    if (!has_metadata) kept.Insert(0, metadata);
    manifest.Set("components", kept);
  }
}

void writer::completeResources(const json::Map& document) {
  const json::Map* stored = MapAt(fileData, {"resources"});
  if (stored == nullptr) return;
  for (const auto& [key, value] : *stored) {
    if (key != "artboards" && key != "resources") document.Set(key, value.Clone());
  }
  // An artboard keeps what XD stored for it beside its place, size and name,
  // which are the document's: its viewport height only when it had one.
  if (const json::Map* artboards = MapAt(document, {"artboards"})) {
    for (const auto& [id, entry] : *artboards) {
      if (!entry.IsMap()) continue;
      entry.AsMap().Erase("viewportHeight");
      if (const json::Map* was = MapAt(*stored, {"artboards", id})) {
        for (const auto& [key, value] : *was) entry.AsMap().Set(key, value.Clone());
      }
    }
  }
  const json::Map* res = MapAt(document, {"resources"});
  const json::Map* res_was = MapAt(*stored, {"resources"});
  if (res == nullptr || res_was == nullptr) return;
  for (const auto& [key, value] : *res_was) {
    if (key != "meta" && key != "gradients" && key != "clipPaths") res->Set(key, value.Clone());
  }
  const json::Map* ux = MapAt(*res, {"meta", "ux"});
  const json::Map* ux_was = MapAt(*res_was, {"meta", "ux"});
  if (ux == nullptr || ux_was == nullptr) return;
  for (const auto& [key, value] : *ux_was) {
    if (key != "symbols" && key != "colorSwatches" && key != "documentLibrary") ux->Set(key, value.Clone());
  }
  const json::Map* library = MapAt(*ux, {"documentLibrary"});
  const json::Map* library_was = MapAt(*ux_was, {"documentLibrary"});
  if (library_was != nullptr && library != nullptr) {
    for (const auto& [key, value] : *library_was) {
      if (key != "elements") library->Set(key, value.Clone());
    }
  }
  // A package without a library had none written before either.
  if (library_was == nullptr && library != nullptr && ListAt(*library, {"elements"}) != nullptr &&
      ListAt(*library, {"elements"})->Empty()) {
    ux->Erase("documentLibrary");
  }
}

base::Result<std::string> pluginFileMetadataString(std::string_view path, const fileapi::Metadata& metadata) {
  const json::Value fields = metadata.Map();
  const json::Map object = fields.IsMap() ? fields.AsMap() : json::Map();
  std::filesystem::path absolute(path);
  if (!absolute.is_absolute()) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
      return std::unexpected(base::Wrap(base::Error::New("getwd: " + ec.message()), "get absolute path for writer path"));
    }
    absolute = cwd / absolute;
  }
  object.Set("filePath", cleanPath(absolute.string()));
  base::Result<std::string> inner = json::Encode(object);
  if (!inner) return std::unexpected(base::Wrap(inner.error(), "marshal metadata into json"));
  base::Result<std::string> outer = json::Encode(json::Map{{kPluginMetadataKey, *inner}});
  if (!outer) return std::unexpected(base::Wrap(outer.error(), "marshal plugin metadata into json"));
  return outer;
}

base::Result<std::string> writer::manifestModifiedExternally() {
  json::List list;
  if (base::Result<std::shared_ptr<fileapi::Object>> object = file->Object("file-data"); object && *object != nullptr) {
    base::Result<json::Map> data = (*object)->DataAsMap();
    if (!data) {
      foundation::logger::Default()->Error(base::Wrap(data.error(), "failed to read xd file-data").Message());
    } else if (const json::Value* found = data->Find("uxdesign#modifiedExternally"); found && found->IsList()) {
      list = found->AsList();
    }
  }
  bool ours = false;
  for (const json::Value& entry : list) {
    const json::Map* object = entry.IfMap();
    if (object == nullptr) continue;
    const std::string* name = TextAt(*object, {"name"});
    const std::string* version = TextAt(*object, {"version"});
    if (name != nullptr && *name == kVarnelAppName && version != nullptr && *version == base::kVersion) ours = true;
  }
  // Appended to a copy: the document's own list stays as it was read.
  json::List written = list.Clone();
  if (!ours) written.Append(json::Map{{"name", kVarnelAppName}, {"version", base::kVersion}});
  base::Result<std::string> text = json::Encode(written);
  if (!text) return std::unexpected(base::Wrap(text.error(), "failed to marshal modifiedExternally to json"));
  return text;
}

}  // namespace files::xd
