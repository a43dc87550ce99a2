// Members of decoded Sketch objects by path, taken only when they have the
// kind asked for.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace files::sketch::internal {

// The value at the path of keys through nested maps, or nullptr.
inline const base::json::Value* At(const base::json::Map& obj, std::initializer_list<std::string_view> path) {
  return base::json::Value(obj).FindPath(path);
}

inline const std::string* TextAt(const base::json::Map& obj, std::initializer_list<std::string_view> path) {
  const base::json::Value* v = At(obj, path);
  return v == nullptr ? nullptr : v->IfText();
}

inline const base::json::Map* MapAt(const base::json::Map& obj, std::initializer_list<std::string_view> path) {
  const base::json::Value* v = At(obj, path);
  return v == nullptr ? nullptr : v->IfMap();
}

inline const base::json::List* ListAt(const base::json::Map& obj, std::initializer_list<std::string_view> path) {
  const base::json::Value* v = At(obj, path);
  return v == nullptr ? nullptr : v->IfList();
}

// The text at the path, or empty text when it is missing or not a text.
inline std::string TextOrEmpty(const base::json::Map& obj, std::initializer_list<std::string_view> path) {
  const std::string* text = TextAt(obj, path);
  return text == nullptr ? std::string() : *text;
}

// Calls `fn` with each map element of the list at the path, when that is a
// list; elements of other kinds are passed over.
template <class Fn>
void ForEachObject(const base::json::Map& obj, std::initializer_list<std::string_view> path, Fn&& fn) {
  const base::json::List* list = ListAt(obj, path);
  if (list == nullptr) return;
  for (const base::json::Value& element : *list) {
    if (const base::json::Map* m = element.IfMap()) fn(*m);
  }
}

}  // namespace files::sketch::internal
