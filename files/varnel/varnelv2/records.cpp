/*
 * Makes, encodes and decodes the info, manifest and object meta records of a stored document. Each
 * decoder hands the stored-record codec the key table of its record type and a flag, and the Into
 * forms pass the same pair along with a record the caller already holds. New infos and metas start
 * as "Untitled" at version 2. SharedRefList ties a shared item type to its list inside a
 * manifest's shared references.
 */
#include "files/varnel/varnelv2/records.h"

#include <array>
#include <span>

#include "base/uuid.h"
#include "files/varnel/internal/stored_record.h"

namespace files::varnel::varnelv2 {
namespace {

namespace json = base::json;
using internal::DecodeStored;

constexpr std::array<std::string_view, 11> kInfoKeys = {
    "name",       "applicationBuildNumber", "applicationBuildNNumber", "applicationDocumentVersion",
    "applicationCompatibilityVersion", "applicationVersion", "id", "originalId", "type", "version",
    "applicationPackage"};
// One flat list serves the manifest and the records nested in it: "layers" comes from a page,
// "instances" from a shared item, "gradients" from the shared lists. A key added to one of those
// records belongs here too.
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

base::Result<std::string> EncodeSparseInfo(const Info& info) {
  // Plain encoding writes "name", "id" and "type" even when empty. The wrapper drops those too, so
  // the result of NewInfo is written without a "type" key.
  return json::EncodeRecord(json::OmitEmptyFields<Info>{info});
}

ObjectMeta NewObjectMeta(std::string id, std::string type) {
  return ObjectMeta{.ID = std::move(id), .Meta = {}, .Name = "Untitled", .Type = std::move(type), .Version = 2};
}

// The result points into refs, so it must not be used after refs is gone.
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

base::Error DecodeInfoInto(std::string_view bytes, Info& info) {
  return internal::DecodeStoredInto(bytes, kInfoKeys, false, info);
}

base::Error DecodeManifestInto(std::string_view bytes, Manifest& manifest) {
  return internal::DecodeStoredInto(bytes, kManifestKeys, true, manifest);
}

base::Result<ObjectMeta> DecodeObjectMeta(std::string_view bytes) {
  ASSIGN_OR_RETURN(ObjectMeta meta, DecodeStored<ObjectMeta>(bytes, kMetaKeys, false));
  json::Value extra(meta.Meta);
  internal::IntegersToDoubles(extra);
  return meta;
}

std::string NewID() { return base::NewUUID(); }

}  // namespace files::varnel::varnelv2
