// The system's one dynamic JSON value.
//
// A Value is null, a bool, an int64, a double, a text, a List or a Map, and
// keeps these kinds apart: decoded numbers are doubles, integers stored by
// code stay integers. Lists and Maps are handles with reference semantics:
// copying a List, a Map or a Value that holds one shares the same elements, so
// a reader or writer that changes a list or map found inside a document
// changes the document. Clone() makes a deep copy.
// A value takes sixteen bytes; a text's characters live in a block of their
// own, which is never changed in place: copies of the value share it, and a
// decoded document holds each short text that recurs (class names, enumerated
// values) once.
//
// A Map keeps its members sorted by the unsigned byte order of their keys;
// iteration, encoding and equality follow that order. Lookups are binary
// searches; inserting a new key moves the members after it. Keys cannot be
// changed in place, and maps share the blocks that hold them: a decoded
// document holds each distinct key once, and a clone shares its original's.
//
// const applies to a handle, not to what it shares: the elements of a const
// List or Map can still be changed, as through any other copy of the handle.
// A list or map that holds itself is never freed (the encoder refuses it).
//
// Handles are safe to copy from several tasks at once (the share count is
// atomic); the elements themselves are not locked.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base::json {

class Value;

namespace internal {
struct ListData;
struct MapData;
struct KeyData;
struct Access;
}  // namespace internal

// How deeply lists and maps may nest in decoded input and encoded values; a
// value that refers to itself through its handles is refused this way too.
inline constexpr int kMaxDepth = 10000;

enum class ValueKind : uint8_t { kNull, kBool, kInt, kDouble, kText, kList, kMap };

// An ordered list of values with reference semantics. A default-made List is
// a new, empty list of its own.
class List {
 public:
  List();
  List(std::initializer_list<Value> values);
  List(const List& other) noexcept;
  List(List&& other) noexcept;
  List& operator=(const List& other) noexcept;
  List& operator=(List&& other) noexcept;
  ~List();

  size_t Size() const;
  bool Empty() const;
  // Element access without bounds checks; At() panics when out of range.
  Value& operator[](size_t i) const;
  Value& At(size_t i) const;

  void Append(Value value) const;
  void Insert(size_t pos, Value value) const;
  void Erase(size_t pos) const;
  void Resize(size_t size) const;
  void Reserve(size_t size) const;
  void Clear() const;

  Value* begin() const;
  Value* end() const;

  // The elements, for changes in place (sort, rotate...).
  std::span<Value> Items() const;

  // A deep copy: nested lists and maps are copied too.
  List Clone() const;
  // Whether both handles share the same elements.
  bool SameAs(const List& other) const { return data_ == other.data_; }
  // The shared elements' address: equal for handles of the same list.
  const void* Identity() const { return data_; }
  // Whether another handle shares the elements at this moment.
  bool IsShared() const;

 private:
  friend class Value;
  friend struct internal::Access;
  explicit List(internal::ListData* data) noexcept : data_(data) {}
  internal::ListData* data_;
};

// A text-keyed map with reference semantics, sorted by unsigned byte order of
// its keys. A default-made Map is a new, empty map of its own.
class Map {
 public:
  struct Entry;  // {const std::string& key; Value value;}, defined below
  Map();
  Map(std::initializer_list<std::pair<std::string_view, Value>> members);
  Map(const Map& other) noexcept;
  Map(Map&& other) noexcept;
  Map& operator=(const Map& other) noexcept;
  Map& operator=(Map&& other) noexcept;
  ~Map();

  size_t Size() const;
  bool Empty() const;

  // The member's value, or nullptr when the key is absent. The pointer is
  // valid until the map's keys change.
  Value* Find(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // The member's value, inserting null when the key is absent. Inserting
  // moves members, so earlier references into the map are then invalid.
  Value& operator[](std::string_view key) const;
  // Sets or replaces a member.
  void Set(std::string_view key, Value value) const;
  // Removes a member; false when the key was absent.
  bool Erase(std::string_view key) const;
  void Clear() const;

  // Members in key order. Keys must not be changed through these.
  Entry* begin() const;
  Entry* end() const;

  Map Clone() const;
  bool SameAs(const Map& other) const { return data_ == other.data_; }
  // The shared members' address: equal for handles of the same map.
  const void* Identity() const { return data_; }
  // Whether another handle shares the members at this moment.
  bool IsShared() const;

 private:
  friend class Value;
  friend struct internal::Access;
  explicit Map(internal::MapData* data) noexcept : data_(data) {}
  internal::MapData* data_;
};

class Value {
 public:
  Value() noexcept : kind_(ValueKind::kNull), int_(0) {}
  Value(std::nullptr_t) noexcept : kind_(ValueKind::kNull), int_(0) {}  // NOLINT: implicit by design
  Value(bool b) noexcept : kind_(ValueKind::kBool) { bool_ = b; }
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) noexcept : kind_(ValueKind::kInt) {  // NOLINT
    // An unsigned 64-bit number beyond int64 keeps its magnitude as a double.
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (i > static_cast<T>(INT64_MAX)) {
        kind_ = ValueKind::kDouble;
        double_ = static_cast<double>(i);
        return;
      }
    }
    int_ = static_cast<int64_t>(i);
  }
  Value(double d) noexcept : kind_(ValueKind::kDouble) { double_ = d; }
  Value(float f) noexcept : Value(static_cast<double>(f)) {}
  Value(std::string s) noexcept : kind_(ValueKind::kText) { text_ = NewText(std::move(s)); }
  Value(std::string_view s) : kind_(ValueKind::kText) { text_ = NewText(std::string(s)); }
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(List l) noexcept : kind_(ValueKind::kList) { new (&list_) List(std::move(l)); }
  Value(Map m) noexcept : kind_(ValueKind::kMap) { new (&map_) Map(std::move(m)); }

  Value(const Value& other) : kind_(ValueKind::kNull) { CopyFrom(other); }
  Value(Value&& other) noexcept : kind_(ValueKind::kNull) { MoveFrom(other); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (kind_ >= ValueKind::kText) DestroyHeld();
  }

  ValueKind Kind() const { return kind_; }
  bool IsNull() const { return kind_ == ValueKind::kNull; }
  bool IsBool() const { return kind_ == ValueKind::kBool; }
  bool IsInt() const { return kind_ == ValueKind::kInt; }
  bool IsDouble() const { return kind_ == ValueKind::kDouble; }
  bool IsNumber() const { return IsInt() || IsDouble(); }
  bool IsText() const { return kind_ == ValueKind::kText; }
  bool IsList() const { return kind_ == ValueKind::kList; }
  bool IsMap() const { return kind_ == ValueKind::kMap; }

  // The held value when it has that kind, else nullptr.
  const bool* IfBool() const { return IsBool() ? &bool_ : nullptr; }
  const int64_t* IfInt() const { return IsInt() ? &int_ : nullptr; }
  const double* IfDouble() const { return IsDouble() ? &double_ : nullptr; }
  const std::string* IfText() const { return IsText() ? text_ : nullptr; }
  const List* IfList() const { return IsList() ? &list_ : nullptr; }
  const Map* IfMap() const { return IsMap() ? &map_ : nullptr; }

  // The held value; base::Panic when the kind differs.
  bool AsBool() const;
  int64_t AsInt() const;
  double AsDouble() const;
  // An int or a double, as a double.
  double AsNumber() const;
  const std::string& AsText() const;
  const List& AsList() const;
  const Map& AsMap() const;

  // A member of a map value; nullptr when this is not a map or lacks the key.
  Value* Find(std::string_view key) const;
  // Follows keys through nested maps; nullptr as soon as one is missing or a
  // value on the way is not a map. A path kept for later (a table of paths)
  // belongs in a container: an initializer_list's keys end with the
  // expression that wrote them.
  Value* FindPath(std::span<const std::string_view> keys) const;
  Value* FindPath(std::initializer_list<std::string_view> keys) const {
    return FindPath(std::span<const std::string_view>(keys.begin(), keys.size()));
  }

  // A deep copy (lists and maps are copied, not shared).
  Value Clone() const;

  // Deep equality: same kinds and equal contents (1 and 1.0 differ).
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct internal::Access;
  void Destroy() noexcept {
    if (kind_ >= ValueKind::kText) DestroyHeld();
    kind_ = ValueKind::kNull;
  }
  void DestroyHeld() noexcept;
  // A shared text block holding `s`, with one reference for the caller.
  static const std::string* NewText(std::string&& s);
  void CopyFrom(const Value& other);
  // Takes what `other` holds and leaves it null; this value must be null.
  void MoveFrom(Value& other) noexcept {
    switch (other.kind_) {
      case ValueKind::kText: text_ = other.text_; break;
      case ValueKind::kList: new (&list_) List(std::exchange(other.list_.data_, nullptr)); break;
      case ValueKind::kMap: new (&map_) Map(std::exchange(other.map_.data_, nullptr)); break;
      default: int_ = other.int_; break;  // the scalars share the same eight bytes
    }
    kind_ = other.kind_;
    other.kind_ = ValueKind::kNull;
  }

  ValueKind kind_;
  union {
    bool bool_;
    int64_t int_;
    double double_;
    const std::string* text_;  // one reference to its shared block
    List list_;
    Map map_;
  };
};

// A member of a map. Copies share the key's block.
struct Map::Entry {
  const std::string& key;
  Value value;

  Entry(const Entry& other);
  Entry(Entry&& other) noexcept;
  Entry& operator=(const Entry&) = delete;
  ~Entry();

 private:
  friend struct internal::Access;
  // Takes over one reference to the block that holds `shared_key`.
  Entry(const std::string& shared_key, Value v) noexcept : key(shared_key), value(std::move(v)) {}
};

bool operator==(const List& a, const List& b);
bool operator==(const Map& a, const Map& b);

}  // namespace base::json
