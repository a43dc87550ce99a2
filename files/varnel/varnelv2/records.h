// The records a stored document is made of: the document's "info", its
// "manifest" and the "meta" record beside each object's data. Their key
// orders are part of the stored bytes (and so of every tree id), so each is
// declared once here and encoded through base::json's record codec.
//
// The store's own Sketch document model keeps documents in the same records
// with two differences in what it writes: every info key is left out when
// empty (EncodeSparseInfo), and a manifest list that was absent when read
// stays null (the lists are NullableLists: made in code they are present, so
// this format's writers still write [] for none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "files/varnel/internal/stored_record.h"

namespace files::varnel::varnelv2 {

struct Info {
  std::string Name;
  int64_t AppBuildNumber = 0;
  int64_t AppLegacyBuildNumber = 0;
  int64_t AppFileVersion = 0;
  int64_t AppCompatFileVersion = 0;
  std::string AppVersion;
  std::string ID;
  std::string OriginalID;
  std::string Type;
  int64_t Version = 0;
  // What the design application's package holds beside the objects and that
  // no other member carries, kept as read so that it is written back: for
  // Sketch, "meta" (the members of meta.json other than the versions and the
  // page list) and "files" (package path to the name of the resource that
  // holds the file, for previews and the like).
  base::json::Map AppPackage;
};

constexpr auto JSONFields(const Info*) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  return base::json::Fields(
      Field{"name", &Info::Name}, Field{"applicationBuildNumber", &Info::AppBuildNumber, kOmitEmpty},
      Field{"applicationBuildNNumber", &Info::AppLegacyBuildNumber, kOmitEmpty},
      Field{"applicationDocumentVersion", &Info::AppFileVersion, kOmitEmpty},
      Field{"applicationCompatibilityVersion", &Info::AppCompatFileVersion, kOmitEmpty},
      Field{"applicationVersion", &Info::AppVersion, kOmitEmpty}, Field{"id", &Info::ID},
      Field{"originalId", &Info::OriginalID, kOmitEmpty}, Field{"type", &Info::Type},
      Field{"version", &Info::Version, kOmitEmpty}, Field{"applicationPackage", &Info::AppPackage, kOmitEmpty});
}

// A fresh random id, name "Untitled", version 2, nothing else.
Info NewInfo();

// The info record with every key left out when empty.
[[nodiscard]] base::Result<std::string> EncodeSparseInfo(const Info& info);

using ItemRef = internal::ItemRef;

struct SharedItemRef {
  std::string ID;
  // The ids of the objects that use the item; absent (null) when no
  // dependency record names them, [] when one does with no dependents.
  std::optional<std::vector<std::string>> InstanceIDs;
};
constexpr auto JSONFields(const SharedItemRef*) {
  using base::json::Field;
  return base::json::Fields(Field{"id", &SharedItemRef::ID}, Field{"instances", &SharedItemRef::InstanceIDs});
}

struct LibraryRef {
  std::string ID;
  base::json::NullableList<ItemRef> LayerStyleRefs;
  base::json::NullableList<ItemRef> SwatchRefs;
  base::json::NullableList<ItemRef> SymbolRefs;
  base::json::NullableList<ItemRef> TextStyleRefs;
};
constexpr auto JSONFields(const LibraryRef*) {
  using base::json::Field;
  return base::json::Fields(Field{"id", &LibraryRef::ID}, Field{"layer-styles", &LibraryRef::LayerStyleRefs},
                            Field{"swatches", &LibraryRef::SwatchRefs, base::json::kOmitEmpty},
                            Field{"symbols", &LibraryRef::SymbolRefs},
                            Field{"text-styles", &LibraryRef::TextStyleRefs});
}

struct PageRef {
  std::string ID;
  base::json::NullableList<ItemRef> Items;
};
constexpr auto JSONFields(const PageRef*) {
  using base::json::Field;
  return base::json::Fields(Field{"id", &PageRef::ID}, Field{"layers", &PageRef::Items});
}

struct SharedRefs {
  base::json::NullableList<SharedItemRef> AssistantRefs;
  base::json::NullableList<SharedItemRef> AssistantsSettingsRefs;
  base::json::NullableList<ItemRef> ColorRefs;
  base::json::NullableList<SharedItemRef> FontRefs;
  base::json::NullableList<SharedItemRef> GradientRefs;
  base::json::NullableList<SharedItemRef> ImageRefs;
  base::json::NullableList<SharedItemRef> LayerStyleRefs;
  base::json::NullableList<SharedItemRef> SwatchRefs;
  base::json::NullableList<SharedItemRef> TextStyleRefs;
};
constexpr auto JSONFields(const SharedRefs*) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  return base::json::Fields(Field{"assistants", &SharedRefs::AssistantRefs, kOmitEmpty},
                            Field{"assistants-settings", &SharedRefs::AssistantsSettingsRefs, kOmitEmpty},
                            Field{"colors", &SharedRefs::ColorRefs}, Field{"fonts", &SharedRefs::FontRefs, kOmitEmpty},
                            Field{"gradients", &SharedRefs::GradientRefs}, Field{"images", &SharedRefs::ImageRefs},
                            Field{"layer-styles", &SharedRefs::LayerStyleRefs},
                            Field{"swatches", &SharedRefs::SwatchRefs, kOmitEmpty},
                            Field{"text-styles", &SharedRefs::TextStyleRefs});
}

// The reference list of a shared collection type in the record ("font" gives
// the "fonts" list...); null for "colors" (ids only), "symbol" (kept at the
// top level) and types the record has no list for.
std::vector<SharedItemRef>* SharedRefList(SharedRefs& refs, std::string_view type);

struct Manifest {
  int64_t ColorSpace = 0;
  base::json::NullableList<LibraryRef> LibraryRefs;
  base::json::NullableList<PageRef> PageRefs;
  std::optional<varnelv2::SharedRefs> SharedRefs;  // always written; a stored record may lack it
  base::json::NullableList<SharedItemRef> SymbolRefs;
};
constexpr auto JSONFields(const Manifest*) {
  using base::json::Field;
  return base::json::Fields(Field{"colorSpace", &Manifest::ColorSpace}, Field{"libraries", &Manifest::LibraryRefs},
                            Field{"pages", &Manifest::PageRefs}, Field{"shared", &Manifest::SharedRefs},
                            Field{"symbols", &Manifest::SymbolRefs});
}

// The meta record: "id", "meta", "name", "type", "version".
using ObjectMeta = internal::ObjectMetaRecord;

// The meta record of an object that has none stored: the given id, no
// extras, "Untitled", the given type and version 2.
ObjectMeta NewObjectMeta(std::string id, std::string type);

// Stored records are read leniently: unknown keys are ignored, keys match
// without regard to case, and numbers inside dynamic values (the "meta" map)
// come back as doubles, as every decoded number does.
[[nodiscard]] base::Result<Info> DecodeInfo(std::string_view bytes);
[[nodiscard]] base::Result<Manifest> DecodeManifest(std::string_view bytes);
[[nodiscard]] base::Result<ObjectMeta> DecodeObjectMeta(std::string_view bytes);
// The same over a record: members present replace its fields, the others
// keep theirs.
[[nodiscard]] base::Error DecodeInfoInto(std::string_view bytes, Info& info);
[[nodiscard]] base::Error DecodeManifestInto(std::string_view bytes, Manifest& manifest);

// A fresh version-4 UUID in lower-case canonical form.
std::string NewID();

}  // namespace files::varnel::varnelv2
