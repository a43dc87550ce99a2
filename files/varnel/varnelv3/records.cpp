/*
 * Turns stored bytes into the version-3 records and makes the info record of a new document. Info
 * and meta records go through the shared decoder with their key lists. The manifest is decoded to
 * a generic value first, gets its keys folded level by level, and only then fills the struct. The
 * key lists repeat the names in JSONFields of records.h, so a field added there needs its key here
 * to be matched without regard to case.
 */
#include "files/varnel/varnelv3/records.h"

#include <array>
#include <span>

#include "base/uuid.h"
#include "files/varnel/internal/stored_record.h"

namespace files::varnel::varnelv3 {
namespace {

namespace json = base::json;
using internal::FoldKeys;

constexpr std::array<std::string_view, 8> kInfoKeys = {
    "appFileCompatVersion", "appFileVersion", "appVersion", "id", "originalId", "name", "type", "version"};
constexpr std::array<std::string_view, 4> kManifestKeys = {"dependencies", "pages", "resources", "shared"};
constexpr std::array<std::string_view, 2> kPageKeys = {"id", "layers"};
// Serves both a page's layers and the items of a shared collection.
constexpr std::array<std::string_view, 1> kItemKeys = {"id"};
constexpr std::array<std::string_view, 3> kResourceKeys = {"id", "name", "type"};
constexpr std::array<std::string_view, 5> kDependencyKeys = {"dependentIds", "id", "objectType", "rel", "type"};
constexpr std::array<std::string_view, 6> kMetaKeys = {"appFileVersion", "id", "meta", "name", "type", "version"};

// A missing list, a value of another kind and elements that are not maps are passed over without
// an error.
void FoldEach(const json::Value* list, std::span<const std::string_view> keys) {
  if (const json::List* l = list ? list->IfList() : nullptr) {
    for (const json::Value& v : *l) {
      if (const json::Map* m = v.IfMap()) FoldKeys(*m, keys, false);
    }
  }
}

// Only the records inside are folded, not the map's own keys: in {"AbC": {"ID": "AbC"}} the inner
// "ID" becomes "id" while the outer "AbC" stays.
void FoldValues(const json::Value* map, std::span<const std::string_view> keys) {
  if (const json::Map* m = map ? map->IfMap() : nullptr) {
    for (const json::Map::Entry& e : *m) {
      if (const json::Map* record = e.value.IfMap()) FoldKeys(*record, keys, false);
    }
  }
}

}  // namespace

Info NewInfo() {
  Info info;
  info.ID = base::NewUUID();
  info.Name = "Untitled";
  info.Version = 3;
  return info;
}

base::Result<Info> DecodeInfo(std::string_view bytes) { return internal::DecodeStored<Info>(bytes, kInfoKeys, false); }

base::Result<Manifest> DecodeManifest(std::string_view bytes) {
  // Folded record by record: the keys of "dependencies", "resources" and
  // "shared" are ids and collection names, never renamed.
  ASSIGN_OR_RETURN(json::Value value, json::Decode(bytes, json::DecodeOptions{.keep_integers = true}));
  if (const json::Map* top = value.IfMap()) {
    // Must come before the lookups below, which ask for exact names: "Pages" is found only once
    // folded. The same holds for each page and its "layers".
    FoldKeys(*top, kManifestKeys, false);
    if (const json::List* pages = top->Find("pages") ? top->Find("pages")->IfList() : nullptr) {
      for (const json::Value& page : *pages) {
        if (const json::Map* m = page.IfMap()) {
          FoldKeys(*m, kPageKeys, false);
          FoldEach(m->Find("layers"), kItemKeys);
        }
      }
    }
    FoldValues(top->Find("dependencies"), kDependencyKeys);
    FoldValues(top->Find("resources"), kResourceKeys);
    if (const json::Map* shared = top->Find("shared") ? top->Find("shared")->IfMap() : nullptr) {
      for (const json::Map::Entry& e : *shared) FoldEach(&e.value, kItemKeys);
    }
  }
  Manifest out;
  // Values of the wrong kind, skipped while folding, are judged here.
  RETURN_IF_ERROR(json::FromValue(value, out));
  return out;
}

base::Result<ObjectMeta> DecodeObjectMeta(std::string_view bytes) {
  ASSIGN_OR_RETURN(ObjectMeta meta, internal::DecodeStored<ObjectMeta>(bytes, kMetaKeys, false));
  // Only the free-form map is handed over, so the record's own Version remains an integer.
  json::Value extra(meta.Meta);
  internal::IntegersToDoubles(extra);
  return meta;
}

}  // namespace files::varnel::varnelv3
