/*
 * Evens out decoded JSON values in place. FoldKeys renames keys that differ from a declared one
 * only in ASCII case, entering nested maps when asked to, and IntegersToDoubles walks lists and
 * maps down to each integer. EqualFold is the key comparison behind the first.
 */
#include "files/varnel/internal/stored_record.h"

#include <string>
#include <utility>
#include <vector>

namespace files::varnel::internal {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void FoldKeys(const base::json::Map& map, std::span<const std::string_view> keys, bool deep) {
  // Renames are gathered here and applied after the loop, so that this map is not changed while it
  // is iterated.
  std::vector<std::pair<std::string, std::string_view>> renames;
  for (const base::json::Map::Entry& e : map) {
    if (deep) {
      if (const base::json::Map* m = e.value.IfMap()) FoldKeys(*m, keys, deep);
      if (const base::json::List* l = e.value.IfList()) {
        for (const base::json::Value& v : *l) {
          if (const base::json::Map* m = v.IfMap()) FoldKeys(*m, keys, deep);
        }
      }
    }
    for (std::string_view key : keys) {
      if (key != e.key && EqualFold(key, e.key) && !map.Contains(key)) renames.emplace_back(e.key, key);
    }
  }
  for (const auto& [from, to] : renames) {
    if (map.Contains(to)) continue;  // two spellings of one key: keep the first in byte order
    // The value is taken out before Erase removes the entry that holds it.
    base::json::Value v = *map.Find(from);
    map.Erase(from);
    map.Set(to, std::move(v));
  }
}

void IntegersToDoubles(base::json::Value& v) {
  if (const int64_t* i = v.IfInt()) {
    // Beyond 2^53 a double cannot hold every integer: 9007199254740993 becomes 9007199254740992.
    v = static_cast<double>(*i);
  } else if (const base::json::List* l = v.IfList()) {
    for (base::json::Value& e : *l) IntegersToDoubles(e);
  } else if (const base::json::Map* m = v.IfMap()) {
    for (base::json::Map::Entry& e : *m) IntegersToDoubles(e.value);
  }
}

}  // namespace files::varnel::internal
