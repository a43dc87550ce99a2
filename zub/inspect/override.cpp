/*
 * Turns the name and value of one document override into a small nested map, joins such maps, and
 * writes them as JSON. NewOverride gives a map of at most one entry, and Merge gathers several of
 * them under shared keys such as "properties". Nested maps are held by shared pointer, so copying
 * or merging a map shares them.
 */
#include "zub/inspect/override.h"

#include <utility>

#include "base/json/members.h"
#include "zub/inspect/internal/image_ref.h"

namespace zub::inspect {

namespace {

OverrideMap Properties(std::string_view key, std::string value) {
  auto properties = std::make_shared<OverrideMap>();
  properties->emplace(key, std::move(value));
  OverrideMap map;
  map.emplace("properties", std::move(properties));
  return map;
}

}  // namespace

void OverrideMap::Merge(const OverrideMap& other) {
  for (const auto& [key, value] : other) {
    auto it = find(key);
    if (it == end()) {
      // A nested map is entered as the same pointer, so a later merge into it is seen through both
      // maps.
      emplace(key, value);
      continue;
    }
    // A null pointer does not count as a nested map and is overwritten below like a plain value.
    if (const auto* nested = std::get_if<std::shared_ptr<OverrideMap>>(&it->second); nested && *nested) {
      const auto* incoming = std::get_if<std::shared_ptr<OverrideMap>>(&value);
      if (incoming && *incoming) (*nested)->Merge(**incoming);
      continue;
    }
    it->second = value;
  }
}

// The end of the name picks the member and the value's kind must fit it; otherwise the result is
// an empty map, which changes nothing when merged.
OverrideMap NewOverride(std::string_view name, const base::json::Value& value) {
  if (const std::string* text = value.IfText()) {
    if (name.ends_with("stringValue")) return Properties("textContent", *text);
    if (name.ends_with("symbolID")) {
      OverrideMap map;
      map.emplace("symbolId", *text);
      return map;
    }
  }
  if (const base::json::Map* obj = value.IfMap(); obj && name.ends_with("image")) {
    if (const std::string* ref = base::json::TextAt(*obj, {"_ref"})) {
      if (std::optional<std::string> id = internal::ImageIDOf(*ref)) return Properties("imageId", std::move(*id));
    }
  }
  return {};
}

}  // namespace zub::inspect

namespace base::json {

void Codec<zub::inspect::OverrideMap>::Encode(Encoder& enc, const zub::inspect::OverrideMap& map) {
  enc.BeginMap();
  for (const auto& [key, value] : map) {
    enc.Key(key);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::shared_ptr<zub::inspect::OverrideMap>>) {
            // A null pointer is written as {}, the same as an empty map.
            Codec<zub::inspect::OverrideMap>::Encode(enc, v ? *v : zub::inspect::OverrideMap());
          } else {
            EncodeInto(enc, v);
          }
        },
        value);
  }
  enc.EndMap();
}

}  // namespace base::json
