// The counting shared by the colour index and the text-style index: entries
// kept under a key with the number of times the key was added.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace zub::inspect::internal {

// Counts `value` under `key`; the first value added under a key is kept.
template <class T>
void CountUnder(std::map<std::string, T>& index, std::map<std::string, int64_t>& count, const std::string& key,
                const T& value) {
  if (auto it = count.find(key); it != count.end()) {
    ++it->second;
    return;
  }
  index.emplace(key, value);
  count.emplace(key, 1);
}

// A list with one object per key: the kept record's members, then "count";
// highest count first, equal counts in key order.
template <class T>
void EncodeCounted(base::json::Encoder& enc, const std::map<std::string, T>& index,
                   const std::map<std::string, int64_t>& count) {
  std::vector<const std::pair<const std::string, int64_t>*> entries;
  entries.reserve(count.size());
  for (const auto& entry : count) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->second > b->second; });
  enc.BeginList();
  for (const auto* entry : entries) {
    enc.BeginMap();
    if (auto it = index.find(entry->first); it != index.end()) base::json::EncodeMembers(enc, it->second);
    enc.Key("count");
    enc.Int(entry->second);
    enc.EndMap();
  }
  enc.EndList();
}

}  // namespace zub::inspect::internal
