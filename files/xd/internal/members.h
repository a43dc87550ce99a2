// Members of decoded XD objects by path of keys, taken only when they have
// the kind asked for: a missing key, a value of another kind or a non-object
// on the way all give nothing.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/members.h"
#include "base/json/value.h"

namespace files::xd::internal {

using base::json::At;
using base::json::KeyPath;
using base::json::ListAt;
using base::json::MapAt;
using base::json::NumberAt;
using base::json::TextAt;
using base::json::TextOrEmpty;

// Sets `key` in the object at the path; nothing when there is none there.
inline void SetAt(const base::json::Map& obj, KeyPath path, std::string_view key, base::json::Value value) {
  if (const base::json::Map* target = path.size() == 0 ? &obj : MapAt(obj, path)) target->Set(key, std::move(value));
}

// The number at the path, or 0 when it is missing or not a number.
inline double NumberOrZero(const base::json::Map& obj, KeyPath path) { return NumberAt(obj, path).value_or(0); }

// The objects nested directly in a shape, in the order the walks visit
// them: its "children", "group"."children", "shape"."children" (the members
// of a boolean group, whose fills name gradients and images as any shape's
// do) and "meta"."ux"."states" lists.
inline std::vector<base::json::Map> NestedShapes(const base::json::Map& object) {
  std::vector<base::json::Map> nested;
  for (const base::json::List* list : {ListAt(object, {"children"}), ListAt(object, {"group", "children"}),
                                       ListAt(object, {"shape", "children"}), ListAt(object, {"meta", "ux", "states"})}) {
    if (list == nullptr) continue;
    for (const base::json::Value& child : *list) {
      if (child.IsMap()) nested.push_back(child.AsMap());
    }
  }
  return nested;
}

}  // namespace files::xd::internal
