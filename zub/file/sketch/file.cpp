/*
 * Turns raw Sketch layer data into the model's objects and answers small questions about types,
 * library links and versions. NewObjectWithType is the centre: it takes the id from Identifier,
 * derives a type through SetType when asked to, and copies the frame into the meta record. The
 * data map is shared with its parent layer, so an id written by Identifier also shows up in the
 * document's tree. Library relies on the type already being set, since the type selects the key it
 * looks under.
 */
#include "zub/file/sketch/file.h"

#include <array>

#include "base/uuid.h"
#include "files/sketch/identity.h"

namespace zub::file::sketch {

namespace json = base::json;

namespace {

// Null for a missing member and for one that is not text, so callers treat a value of the wrong
// kind as absent.
const std::string* TextMember(const json::Map& data, std::string_view key) {
  const json::Value* v = data.Find(key);
  return v == nullptr ? nullptr : v->IfText();
}

}  // namespace

std::shared_ptr<File> NewFile() {
  auto file = std::make_shared<File>();
  file->Info.Type = "sketch";
  // The shared references must exist before the fonts list inside them can be marked absent, which
  // keeps "fonts" out of the written manifest.
  file->Manifest.SharedRefs.emplace();
  file->Manifest.SharedRefs->FontRefs.SetAbsent();
  return file;
}

std::string Identifier(const json::Map& data) {
  // Masters return before the write at the end, so their own "do_objectID" stays as stored.
  if (const std::string* cls = TextMember(data, "_class"); cls != nullptr && *cls == "symbolMaster") {
    const std::string* symbol_id = TextMember(data, "symbolID");
    return symbol_id == nullptr ? std::string() : *symbol_id;
  }
  std::string id;
  if (const std::string* v = TextMember(data, "do_objectID"); v != nullptr && !v->empty()) {
    id = *v;
  } else if (const std::string* sha = TextMember(data, "sha1"); sha != nullptr && !sha->empty()) {
    id = *sha;
  } else if (const std::string* ref = TextMember(data, "_ref")) {
    id = files::sketch::RefLastElement(*ref);
  }
  // Also reached when the reference yields an empty last element.
  if (id.empty()) id = base::NewUUID();
  // Storing the id makes a second call on the same data return the same one, which matters most
  // for a new UUID.
  data.Set("do_objectID", id);
  return id;
}

ObjectPtr NewObjectWithType(const json::Map& data, std::string_view type) {
  auto object = std::make_shared<Object>();
  const std::string* name = TextMember(data, "name");
  object->Meta.Name = name != nullptr ? *name : std::string(type);
  object->Meta.ID = Identifier(data);
  object->Meta.Type = std::string(type);
  // Data without a text "_class" keeps the type "unknown".
  if (type == kUnknownType) {
    if (const std::string* cls = TextMember(data, "_class")) SetType(object->Meta, *cls);
  }
  // The type is tested after it was derived, so a page passed in as kUnknownType is left without a
  // frame too.
  if (const json::Value* frame = data.Find("frame"); frame != nullptr && frame->IsMap() && object->Meta.Type != "page") {
    for (std::string_view key : {"x", "y", "width", "height"}) {
      const json::Value* v = frame->AsMap().Find(key);
      // A missing side is stored as null: a frame with x 1 and width 5 also gets y and height,
      // both null.
      object->Meta.Meta.Set(key, v == nullptr ? json::Value() : *v);
    }
  }
  object->Data = data;
  return object;
}

void SetType(ObjectMeta& meta, std::string_view cls) { meta.Type = files::sketch::TypeForClass(cls); }

std::string_view LibraryKey(const ObjectMeta& meta) {
  if (meta.Type == "swatch") return "foreignSwatch";
  if (meta.Type == "symbol") return "foreignSymbol";
  if (meta.Type == "text-style") return "foreignTextStyle";
  if (meta.Type == "layer-style") return "foreignLayerStyle";
  return {};
}

std::optional<json::Map> Library(const ObjectMeta& meta) {
  const std::string_view key = LibraryKey(meta);
  if (key.empty()) return std::nullopt;
  const json::Value* link = meta.Meta.Find(key);
  if (link == nullptr || !link->IsMap()) return std::nullopt;
  return link->AsMap();
}

std::optional<int64_t> DocumentVersionForSketchVersion(std::string_view version) {
  // The size must match the number of rows: with fewer rows the remaining entries would be empty
  // texts with version 0, and an empty version text would then match.
  static constexpr std::array<std::pair<std::string_view, int64_t>, 23> kVersions = {{
      {"46", 92},    {"46.1", 93},  {"46.2", 93},  {"47", 95},    {"47.1", 95},  {"48", 97},
      {"48.1", 97},  {"48.2", 97},  {"49", 101},   {"49.1", 101}, {"49.2", 101}, {"50", 103},
      {"51", 105},   {"51.1", 105}, {"51.2", 105}, {"51.3", 105}, {"52", 111},   {"52.1", 112},
      {"52.2", 112}, {"52.3", 112}, {"52.4", 112}, {"52.5", 112}, {"53", 116},
  }};
  for (const auto& [text, document_version] : kVersions) {
    if (text == version) return document_version;
  }
  return std::nullopt;
}

}  // namespace zub::file::sketch
