// The shared element stores behind List and Map handles, for the decoder and
// encoder, which build and walk them without going through the handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/internal/scan.h"
#include "base/json/value.h"

namespace base::json::internal {

struct ListData {
  std::atomic<int32_t> refs{1};
  std::vector<Value> items;
};

// A map key, shared by the members that have it, or a text value's
// characters, shared by the copies of the value; never changed once made. The
// text comes first, so that a member's key or a value's text leads back to its
// block.
struct KeyData {
  std::string text;
  std::atomic<uint32_t> refs{1};
  bool plain;  // the encoder writes the text as it stands

  static KeyData* New(std::string text) {
    const bool plain = EncodesPlain(text);
    return new KeyData{std::move(text), 1, plain};
  }

  static KeyData* Of(const std::string& key) { return reinterpret_cast<KeyData*>(const_cast<std::string*>(&key)); }
  void Retain() { refs.fetch_add(1, std::memory_order_relaxed); }
  // A block no other task can see yet (the decoder's) needs no atomic step.
  void RetainUnshared() { refs.store(refs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};
static_assert(std::is_standard_layout_v<KeyData>, "a key must lead back to its block");

// The members, sorted by key bytes with unique keys, are stored right after
// this header when the map is made with room for them; a map that outgrows
// that room moves them to a buffer of their own, whose address the room then
// holds. (A decoded document is mostly small maps: a pointer to members that
// nearly always follow the header would cost each of them eight bytes.)
struct alignas(alignof(Map::Entry)) MapData {
  std::atomic<int32_t> refs{1};
  uint32_t size = 0;
  uint32_t capacity = 0;
  bool external = false;  // the members are in a buffer of their own

  // A map with room for `capacity` members.
  static MapData* New(size_t capacity);
  static void Delete(MapData* d) noexcept;

  Map::Entry* begin() const {
    if (!external) return Inline();
    Map::Entry* entries;
    std::memcpy(&entries, Room(), sizeof entries);
    return entries;
  }
  Map::Entry* end() const { return begin() + size; }
  // Appends a member that takes over one reference to `key`; there must be
  // room for it.
  void AppendUnchecked(KeyData* key, Value value) noexcept;
  // Makes room for a member at `pos`, moving the ones after it, and puts
  // it there.
  Map::Entry& InsertAt(size_t pos, KeyData* key, Value value);
  void EraseAt(size_t pos) noexcept;
  void Clear() noexcept;
  void Grow(size_t capacity);

 private:
  void* Room() const { return const_cast<MapData*>(this) + 1; }
  Map::Entry* Inline() const { return static_cast<Map::Entry*>(Room()); }
};
static_assert(sizeof(MapData) == 16 && sizeof(MapData) % alignof(Map::Entry) == 0);

struct Access {
  static ListData& Data(const List& l) { return *l.data_; }
  static MapData& Data(const Map& m) { return *m.data_; }
  static List AdoptList(ListData* d) { return List(d); }
  static Map AdoptMap(MapData* d) { return Map(d); }
  // Makes `v` a text that takes over one reference to `text`.
  static void AdoptText(Value& v, KeyData* text) noexcept {
    v.Destroy();
    v.text_ = &text->text;
    v.kind_ = ValueKind::kText;
  }
  // Builds a member in raw storage from a key reference it takes over.
  static Map::Entry* ConstructEntry(void* at, KeyData* key, Value&& value) noexcept {
    return new (at) Map::Entry(key->text, std::move(value));
  }
};

}  // namespace base::json::internal
