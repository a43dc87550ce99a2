#include "files/varnel/varnelv2/records.h"

#include <array>
#include <span>

#include "base/uuid.h"

namespace files::varnel::varnelv2 {
namespace {

namespace json = base::json;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Renames members whose key matches one of `keys` only without regard to case
// to that key, unless the exact key is present too (the exact one wins).
// Nested maps and lists are folded too when `deep`.
void FoldKeys(const json::Map& map, std::span<const std::string_view> keys, bool deep) {
  std::vector<std::pair<std::string, std::string_view>> renames;
  for (const json::Map::Entry& e : map) {
    if (deep) {
      if (const json::Map* m = e.value.IfMap()) FoldKeys(*m, keys, deep);
      if (const json::List* l = e.value.IfList()) {
        for (const json::Value& v : *l) {
          if (const json::Map* m = v.IfMap()) FoldKeys(*m, keys, deep);
        }
      }
    }
    for (std::string_view key : keys) {
      if (key != e.key && EqualFold(key, e.key) && !map.Contains(key)) renames.emplace_back(e.key, key);
    }
  }
  for (const auto& [from, to] : renames) {
    if (map.Contains(to)) continue;  // two spellings of one key: keep the first in byte order
    json::Value v = *map.Find(from);
    map.Erase(from);
    map.Set(to, std::move(v));
  }
}

// Decoded numbers are doubles everywhere in dynamic values; the records are
// decoded keeping integers so that their integer fields refuse fractions.
void IntegersToDoubles(json::Value& v) {
  if (const int64_t* i = v.IfInt()) {
    v = static_cast<double>(*i);
  } else if (const json::List* l = v.IfList()) {
    for (json::Value& e : *l) IntegersToDoubles(e);
  } else if (const json::Map* m = v.IfMap()) {
    for (json::Map::Entry& e : *m) IntegersToDoubles(e.value);
  }
}

template <class T>
base::Result<T> DecodeStored(std::string_view bytes, std::span<const std::string_view> keys, bool deep) {
  ASSIGN_OR_RETURN(json::Value value, json::Decode(bytes, json::DecodeOptions{.keep_integers = true}));
  if (const json::Map* m = value.IfMap()) FoldKeys(*m, keys, deep);
  T out{};
  RETURN_IF_ERROR(json::FromValue(value, out));
  return out;
}

constexpr std::array<std::string_view, 10> kInfoKeys = {
    "name",       "applicationBuildNumber", "applicationBuildNNumber", "applicationDocumentVersion",
    "applicationCompatibilityVersion", "applicationVersion", "id", "originalId", "type", "version"};
constexpr std::array<std::string_view, 17> kManifestKeys = {
    "colorSpace", "libraries", "pages",  "shared", "symbols",   "id",     "instances",    "layers",     "assistants",
    "assistants-settings",     "colors", "fonts",  "gradients", "images", "layer-styles", "swatches",   "text-styles"};
constexpr std::array<std::string_view, 5> kMetaKeys = {"id", "meta", "name", "type", "version"};

}  // namespace

Info NewInfo() {
  Info info;
  info.ID = NewID();
  info.Name = "Untitled";
  info.Version = 2;
  return info;
}

ObjectMeta NewObjectMeta(std::string id, std::string type) {
  return ObjectMeta{.ID = std::move(id), .Meta = {}, .Name = "Untitled", .Type = std::move(type), .Version = 2};
}

std::vector<SharedItemRef>* SharedRefList(SharedRefs& refs, std::string_view type) {
  if (type == "font") return &refs.FontRefs;
  if (type == "image") return &refs.ImageRefs;
  if (type == "swatch") return &refs.SwatchRefs;
  if (type == "gradient") return &refs.GradientRefs;
  if (type == "assistant") return &refs.AssistantRefs;
  if (type == "text-style") return &refs.TextStyleRefs;
  if (type == "layer-style") return &refs.LayerStyleRefs;
  if (type == "assistants-settings") return &refs.AssistantsSettingsRefs;
  return nullptr;
}

base::Result<Info> DecodeInfo(std::string_view bytes) { return DecodeStored<Info>(bytes, kInfoKeys, false); }

base::Result<Manifest> DecodeManifest(std::string_view bytes) {
  return DecodeStored<Manifest>(bytes, kManifestKeys, true);
}

base::Result<ObjectMeta> DecodeObjectMeta(std::string_view bytes) {
  ASSIGN_OR_RETURN(ObjectMeta meta, DecodeStored<ObjectMeta>(bytes, kMetaKeys, false));
  json::Value extra(meta.Meta);
  IntegersToDoubles(extra);
  return meta;
}

std::string NewID() { return base::NewUUID(); }

}  // namespace files::varnel::varnelv2
