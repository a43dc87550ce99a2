// Members of decoded Sketch objects by path, taken only when they have the
// kind asked for.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json/members.h"
#include "base/json/value.h"

namespace files::sketch::internal {

using base::json::At;
using base::json::ListAt;
using base::json::MapAt;
using base::json::TextAt;
using base::json::TextOrEmpty;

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
