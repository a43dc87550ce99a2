// The shared element stores behind List and Map handles, for the decoder and
// encoder, which build and walk them without going through the handles.
#pragma once

#include <atomic>
#include <vector>

#include "base/json/value.h"

namespace base::json::internal {

struct ListData {
  std::atomic<int32_t> refs{1};
  std::vector<Value> items;
};

struct MapData {
  std::atomic<int32_t> refs{1};
  std::vector<Map::Entry> entries;  // sorted by key bytes, keys unique
};

struct Access {
  static ListData& Data(const List& l) { return *l.data_; }
  static MapData& Data(const Map& m) { return *m.data_; }
  static List AdoptList(ListData* d) { return List(d); }
  static Map AdoptMap(MapData* d) { return Map(d); }
  // Values made in place by the decoder; the caller fills the value.
  static std::string& EmplaceText(Value& v) {
    v.kind_ = ValueKind::kText;
    return *new (&v.text_) std::string();
  }
};

}  // namespace base::json::internal
