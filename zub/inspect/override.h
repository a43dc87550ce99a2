// The nested map of a symbol instance's overrides, keyed by the ids of the
// overridden layers.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "base/json/value.h"
#include "zub/inspect/link.h"
#include "zub/inspect/style.h"
#include "zub/inspect/text.h"

namespace zub::inspect {

class OverrideMap;

// A map held in a map is always itself an OverrideMap, shared rather than
// copied, so that Merge recognises it and reaches into it. Absent shadows
// are written as null.
using OverrideValue = std::variant<std::shared_ptr<OverrideMap>, std::string, double, TextProperties, LayerLink,
                                   std::vector<Border>, std::vector<Fill>, std::optional<Shadows>>;

// Written as a JSON object, members in byte order of their keys.
class OverrideMap : public std::map<std::string, OverrideValue, std::less<>> {
 public:
  // Merges `other` into this map: a nested map here takes in the nested map
  // there and is never replaced by a plain value; every other member of
  // `other` is set here. Nested maps placed here are shared with `other`,
  // which must not be changed afterwards.
  void Merge(const OverrideMap& other);
};

// One override as a map: a text override ("…stringValue", a string) gives
// {"properties": {"textContent": text}}, a symbol swap ("…symbolID", a string)
// {"symbolId": id}, an image ("…image", an object whose "_ref" holds a "/")
// {"properties": {"imageId": second piece of the reference}}; anything else an
// empty map.
OverrideMap NewOverride(std::string_view name, const base::json::Value& value);

}  // namespace zub::inspect

namespace base::json {

template <>
struct Codec<zub::inspect::OverrideMap> {
  static void Encode(Encoder& enc, const zub::inspect::OverrideMap& map);
  static bool IsEmpty(const zub::inspect::OverrideMap& map) { return map.empty(); }
};

}  // namespace base::json
