// Members of decoded XD objects by path of keys, taken only when they have
// the kind asked for: a missing key, a value of another kind or a non-object
// on the way all give nothing.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/value.h"

namespace files::xd::internal {

using KeyPath = std::initializer_list<std::string_view>;

inline const base::json::Value* At(const base::json::Map& obj, KeyPath path) {
  return base::json::Value(obj).FindPath(path);
}

inline std::optional<double> NumberAt(const base::json::Map& obj, KeyPath path) {
  const base::json::Value* v = At(obj, path);
  if (v == nullptr || !v->IsNumber()) return std::nullopt;
  return v->AsNumber();
}

inline const std::string* TextAt(const base::json::Map& obj, KeyPath path) {
  const base::json::Value* v = At(obj, path);
  return v == nullptr ? nullptr : v->IfText();
}

// The text at the path, or the empty text when it is missing or not a text.
inline std::string TextOrEmpty(const base::json::Map& obj, KeyPath path) {
  const std::string* text = TextAt(obj, path);
  return text == nullptr ? std::string() : *text;
}

inline const base::json::List* ListAt(const base::json::Map& obj, KeyPath path) {
  const base::json::Value* v = At(obj, path);
  return v == nullptr ? nullptr : v->IfList();
}

inline const base::json::Map* MapAt(const base::json::Map& obj, KeyPath path) {
  const base::json::Value* v = At(obj, path);
  return v == nullptr ? nullptr : v->IfMap();
}

// Sets `key` in the object at the path; nothing when there is none there.
inline void SetAt(const base::json::Map& obj, KeyPath path, std::string_view key, base::json::Value value) {
  if (const base::json::Map* target = path.size() == 0 ? &obj : MapAt(obj, path)) target->Set(key, std::move(value));
}

// The number at the path, or 0 when it is missing or not a number.
inline double NumberOrZero(const base::json::Map& obj, KeyPath path) { return NumberAt(obj, path).value_or(0); }

}  // namespace files::xd::internal
