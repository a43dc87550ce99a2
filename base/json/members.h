// Members of decoded documents by a path of keys through nested maps, taken
// only when they have the kind asked for: a missing key, a step that is not a
// map or a final value of another kind all give nothing.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace base::json {

using KeyPath = std::initializer_list<std::string_view>;

// The value at the path, or nullptr (also for an empty path). Pointers stay
// valid while the document's maps keep their keys. The walk takes no copy of
// the maps it passes, as this is the inspectors' hottest lookup.
inline const Value* At(const Map& obj, KeyPath path) {
  const Map* map = &obj;
  const Value* v = nullptr;
  for (std::string_view key : path) {
    if (map == nullptr) return nullptr;
    v = map->Find(key);
    if (v == nullptr) return nullptr;
    map = v->IfMap();
  }
  return v;
}

// A number, integer or not, as a double.
inline std::optional<double> NumberAt(const Map& obj, KeyPath path) {
  const Value* v = At(obj, path);
  if (v == nullptr || !v->IsNumber()) return std::nullopt;
  return v->AsNumber();
}

inline std::optional<bool> BoolAt(const Map& obj, KeyPath path) {
  const Value* v = At(obj, path);
  if (v == nullptr || !v->IsBool()) return std::nullopt;
  return v->AsBool();
}

inline const std::string* TextAt(const Map& obj, KeyPath path) {
  const Value* v = At(obj, path);
  return v == nullptr ? nullptr : v->IfText();
}

// The text at the path, or the empty text.
inline std::string TextOrEmpty(const Map& obj, KeyPath path) {
  const std::string* text = TextAt(obj, path);
  return text == nullptr ? std::string() : *text;
}

inline const Map* MapAt(const Map& obj, KeyPath path) {
  const Value* v = At(obj, path);
  return v == nullptr ? nullptr : v->IfMap();
}

inline const List* ListAt(const Map& obj, KeyPath path) {
  const Value* v = At(obj, path);
  return v == nullptr ? nullptr : v->IfList();
}

}  // namespace base::json
