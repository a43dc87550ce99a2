// The records a stored version-3 document is made of: its "info", its
// "manifest" and the "meta" record beside each object's data. Their key
// orders are part of the stored bytes (and so of every tree id), so each is
// declared once here and encoded through base::json's record codec.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "files/varnel/internal/stored_record.h"

namespace files::varnel::varnelv3 {

struct Info {
  std::string AppCompatFileVersion;
  std::string AppFileVersion;
  std::string AppVersion;
  std::string ID;
  std::string OriginalID;
  std::string Name;
  std::string Type;
  int64_t Version = 0;
};

constexpr auto JSONFields(const Info*) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  return base::json::Fields(Field{"appFileCompatVersion", &Info::AppCompatFileVersion, kOmitEmpty},
                            Field{"appFileVersion", &Info::AppFileVersion, kOmitEmpty},
                            Field{"appVersion", &Info::AppVersion, kOmitEmpty}, Field{"id", &Info::ID},
                            Field{"originalId", &Info::OriginalID, kOmitEmpty}, Field{"name", &Info::Name},
                            Field{"type", &Info::Type}, Field{"version", &Info::Version});
}

// A fresh random id, the name "Untitled", version 3, nothing else.
Info NewInfo();

using ItemRef = internal::ItemRef;

struct PageRef {
  std::string ID;
  std::vector<ItemRef> Layers;  // [] when the page has none
};
constexpr auto JSONFields(const PageRef*) {
  using base::json::Field;
  return base::json::Fields(Field{"id", &PageRef::ID}, Field{"layers", &PageRef::Layers});
}

struct ResourceRef {
  std::string ID;
  std::string Name;
  std::string Type;
};
constexpr auto JSONFields(const ResourceRef*) {
  using base::json::Field;
  return base::json::Fields(Field{"id", &ResourceRef::ID}, Field{"name", &ResourceRef::Name},
                            Field{"type", &ResourceRef::Type});
}

struct Dependency {
  // Null when no dependent was ever recorded, [] when the list was set empty.
  std::optional<std::vector<std::string>> DependentIDs;
  std::string ID;
  std::string ObjectType;
  // The place kind ("data", "shared", "resource") met in older manifests;
  // read, never written.
  std::string Rel;
  std::string Type;
};
constexpr auto JSONFields(const Dependency*) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  return base::json::Fields(Field{"dependentIds", &Dependency::DependentIDs}, Field{"id", &Dependency::ID},
                            Field{"objectType", &Dependency::ObjectType, kOmitEmpty},
                            Field{"rel", &Dependency::Rel, kOmitEmpty}, Field{"type", &Dependency::Type, kOmitEmpty});
}

struct Manifest {
  std::map<std::string, varnelv3::Dependency> Dependencies;
  std::vector<PageRef> PageRefs;
  std::map<std::string, ResourceRef> ResourceRefs;
  std::map<std::string, std::vector<ItemRef>> SharedRefs;
};
constexpr auto JSONFields(const Manifest*) {
  using base::json::Field;
  return base::json::Fields(Field{"dependencies", &Manifest::Dependencies}, Field{"pages", &Manifest::PageRefs},
                            Field{"resources", &Manifest::ResourceRefs}, Field{"shared", &Manifest::SharedRefs});
}

// The meta record: "appFileVersion" before the members every version keeps.
struct ObjectMeta : internal::ObjectMetaRecord {
  std::string AppFileVersion;
};
constexpr auto JSONFields(const ObjectMeta*) {
  return std::tuple_cat(base::json::Fields(base::json::Field{"appFileVersion", &ObjectMeta::AppFileVersion,
                                                             base::json::kOmitEmpty}),
                        internal::ObjectMetaFields<ObjectMeta>());
}

// Stored records are read leniently: keys in any order, unknown keys
// ignored, keys matched without regard to case (map keys of ids and
// collections excepted), null taken as empty, and numbers inside the "meta"
// map come back as doubles, as every decoded number does.
[[nodiscard]] base::Result<Info> DecodeInfo(std::string_view bytes);
[[nodiscard]] base::Result<Manifest> DecodeManifest(std::string_view bytes);
[[nodiscard]] base::Result<ObjectMeta> DecodeObjectMeta(std::string_view bytes);

}  // namespace files::varnel::varnelv3
