// The manifest of an XD package: the document's identity, the folder tree of
// artboards, interactions and resources, XD's sharing settings, and the two
// texts of the program's own (plug-in metadata, modified-externally list).
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/json/encode.h"
#include "base/uuid.h"
#include "base/version.h"
#include "files/xd/internal/members.h"
#include "files/xd/internal/writer.h"
#include "foundation/logger/logger.h"

namespace files::xd {

namespace json = base::json;
using internal::TextAt;

namespace {

constexpr std::string_view kGraphicsTreeType = "application/vnd.adobe.agc.graphicsTree+json";
constexpr std::string_view kPluginMetadataKey = "com.varnelapp.xdplugin";
constexpr std::string_view kVarnelAppName = "Varnel";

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
      {"components", json::List{json::Map{{"rel", "metadata"},
                                          {"type", "application/rdf+xml"},
                                          {"name", "xmp-metadata"},
                                          {"path", "META-INF/metadata.xml"}}}},
      {"children", json::List{artwork, interactions, resources_folder}},
      {"uxdesign#id", base::NewUUID()},
      {"uxdesign#serializationId", base::NewUUID()},
      {"uxdesign#version", "0.47"},
  };
  for (const auto& [key, value] : kSettings) manifest.Set(key, value);
  return manifest;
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
