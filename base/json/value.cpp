#include "base/json/value.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <span>

#include "base/error.h"
#include "base/json/internal/data.h"

namespace base::json {

namespace {

using internal::Access;
using internal::KeyData;
using internal::ListData;
using internal::MapData;

template <class D>
void Retain(D* d) {
  d->refs.fetch_add(1, std::memory_order_relaxed);
}

// The references that ending a list or map drops to keys and texts. A
// decoded document's members share a few hundred keys, and its short texts
// a few more: the references dropped to each are counted here and settled
// with one atomic step per key when the ending is over (or when another key
// takes its slot), instead of one per member.
class KeyReleases {
 public:
  KeyReleases() = default;
  KeyReleases(const KeyReleases&) = delete;
  KeyReleases& operator=(const KeyReleases&) = delete;
  ~KeyReleases() {
    if (direct_ != 0) return;
    for (Slot& s : slots_) Settle(s);
  }

  void Release(KeyData* key) noexcept {
    if (key->refs.load(std::memory_order_acquire) == 1) {
      delete key;  // the only reference, so none is counted in a slot
    } else if (direct_ != 0) {
      // A small value ends as it always did: the slots are worth setting
      // up only for a larger one.
      if (--direct_ == 0) std::fill(std::begin(slots_), std::end(slots_), Slot{nullptr, 0});
      key->Release();
    } else {
      Slot& s = slots_[(reinterpret_cast<uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15u >> (64 - kSlotBits)];
      if (s.key != key) {
        Settle(s);
        s.key = key;
      }
      ++s.count;
    }
  }

 private:
  static constexpr int kSlotBits = 8;
  struct Slot {
    KeyData* key;
    uint32_t count;
  };
  static void Settle(Slot& s) noexcept {
    if (s.key != nullptr && s.key->refs.fetch_sub(s.count, std::memory_order_acq_rel) == s.count) delete s.key;
    s = {nullptr, 0};
  }

  uint32_t direct_ = 64;  // keys released one by one before the slots are used
  Slot slots_[size_t{1} << kSlotBits];
};

// The ending of a list or map that lost its last reference, with everything
// that only it held. Its elements are ended in place: nothing can reach them
// any more, so they are not taken out one by one.
//
// Ending a large decoded document reads all of it once more. Its stores were
// made one after another in the pool's blocks as their lists and maps
// closed, each after everything it holds; so ending each store before what
// it holds, and what it holds from the last made to the first, reads the
// blocks downwards in one run that the processor can fetch ahead, where the
// order of the keys hopped about the blocks and waited on memory at nearly
// every store (ending a 50 MB document took twice as long).
struct Ending {
  KeyReleases keys;
  internal::StorePool::Giving stores;
  // The lists and maps of the maps being ended that wait for their turn,
  // innermost map's last; past this many, a map ends its own in key order.
  static constexpr size_t kWaiting = 128;
  const Value* waiting[kWaiting];
  size_t waited = 0;
};

void End(ListData* d, Ending& ending) noexcept;
void End(MapData* d, Ending& ending) noexcept;

// Ends what a value held that no one else holds.
void EndHeld(const Value& v, Ending& ending) noexcept {
  switch (v.Kind()) {
    case ValueKind::kText: ending.keys.Release(KeyData::Of(*v.IfText())); break;
    case ValueKind::kList:
      if (ListData& d = Access::Data(*v.IfList()); internal::DropLast(d.refs)) End(&d, ending);
      break;
    case ValueKind::kMap:
      if (MapData& d = Access::Data(*v.IfMap()); internal::DropLast(d.refs)) End(&d, ending);
      break;
    default: break;
  }
}

// The address of the store a list or map value holds; 0 for other values.
uintptr_t StoreOf(const Value& v) {
  if (const List* l = v.IfList()) return reinterpret_cast<uintptr_t>(l->Identity());
  if (const Map* m = v.IfMap()) return reinterpret_cast<uintptr_t>(m->Identity());
  return 0;
}

// The stores ended next lie just below this one.
void FetchBelow(const void* store) {
  const char* at = static_cast<const char*>(store) - 1024;
  __builtin_prefetch(at);
  __builtin_prefetch(at + 64);
  __builtin_prefetch(at + 128);
  __builtin_prefetch(at + 192);
}

void End(ListData* d, Ending& ending) noexcept {
  FetchBelow(d);
  for (size_t i = d->size; i-- > 0;) EndHeld(d->begin()[i], ending);
  ListData::Delete(d, ending.stores);
}

void End(MapData* d, Ending& ending) noexcept {
  FetchBelow(d);
  // The members' lists and maps wait from `first` on, the highest store
  // last, so that it is ended first.
  const size_t first = ending.waited;
  for (const Map::Entry& e : std::span(d->begin(), d->size)) {
    ending.keys.Release(KeyData::Of(e.key));
    const uintptr_t store = StoreOf(e.value);
    if (store == 0 || ending.waited == Ending::kWaiting) {
      EndHeld(e.value, ending);
      continue;
    }
    size_t i = ending.waited++;
    for (; i > first && StoreOf(*ending.waiting[i - 1]) > store; --i) ending.waiting[i] = ending.waiting[i - 1];
    ending.waiting[i] = &e.value;
  }
  while (ending.waited > first) EndHeld(*ending.waiting[--ending.waited], ending);
  MapData::Delete(d, ending.stores);
}

template <class D>
void Release(D* d) {
  if (d == nullptr || !internal::DropLast(d->refs)) return;
  Ending ending;
  End(d, ending);
}

// Bytewise order: std::string_view compares with char_traits<char>, which
// compares as unsigned char.
bool KeyLess(const Map::Entry& e, std::string_view key) { return std::string_view(e.key) < key; }

Map::Entry* LowerBound(const MapData& d, std::string_view key) {
  return std::lower_bound(d.begin(), d.end(), key, KeyLess);
}

[[noreturn]] void WrongKind(const char* wanted) { throw Panic(std::string("json value is not ") + wanted); }

}  // namespace

// List

List::List() : data_(ListData::New(0)) {}
List::List(std::initializer_list<Value> values) : data_(ListData::New(values.size())) {
  for (const Value& v : values) data_->AppendUnchecked(v);
}
List::List(const List& other) noexcept : data_(other.data_) { Retain(data_); }
List::List(List&& other) noexcept : data_(other.data_) { Retain(data_); }
List& List::operator=(const List& other) noexcept {
  Retain(other.data_);
  Release(data_);
  data_ = other.data_;
  return *this;
}
List& List::operator=(List&& other) noexcept { return *this = static_cast<const List&>(other); }
List::~List() { Release(data_); }
bool List::IsShared() const { return data_->refs.load(std::memory_order_acquire) > 1; }

size_t List::Size() const { return data_->size; }
bool List::Empty() const { return data_->size == 0; }
Value& List::operator[](size_t i) const { return data_->begin()[i]; }
Value& List::At(size_t i) const {
  if (i >= data_->size) throw Panic("json list index out of range");
  return data_->begin()[i];
}
void List::Append(Value value) const {
  data_->GrowForOne();
  data_->AppendUnchecked(std::move(value));
}
void List::Insert(size_t pos, Value value) const {
  ListData& d = *data_;
  if (pos > d.size) throw Panic("json list index out of range");
  d.GrowForOne();
  d.OpenAt(pos);
  new (d.begin() + pos) Value(std::move(value));
  ++d.size;
}
void List::Erase(size_t pos) const {
  if (pos >= data_->size) throw Panic("json list index out of range");
  data_->EraseAt(pos);
}
void List::Resize(size_t size) const {
  ListData& d = *data_;
  if (size <= d.size) return d.Truncate(size);
  d.Grow(size);
  while (d.size < size) d.AppendUnchecked(Value());
}
void List::Reserve(size_t size) const { data_->Grow(size); }
void List::Clear() const { data_->Clear(); }
Value* List::begin() const { return data_->begin(); }
Value* List::end() const { return data_->end(); }
std::span<Value> List::Items() const { return {data_->begin(), data_->size}; }

List List::Clone() const {
  List copy(ListData::New(data_->size));
  for (const Value& v : *this) copy.data_->AppendUnchecked(v.Clone());
  return copy;
}

bool operator==(const List& a, const List& b) {
  return a.SameAs(b) || std::ranges::equal(a.Items(), b.Items());
}

// Map

template <class T>
void internal::Store<T>::TooLarge() {
  throw Panic("json list or map too large");
}
template struct internal::Store<Value>;
template struct internal::Store<Map::Entry>;

void internal::StorePool::Open() {
  Leave();
  block_ = new (::operator new(kBlockSize)) Block{kFilling};
  used_ = kFirstStore;
  made_ = 0;
}

void internal::StorePool::Leave() noexcept {
  if (block_ == nullptr) return;
  Settle(block_, kFilling - made_);
  block_ = nullptr;
}

void internal::StorePool::FreeBlock(Block* block) noexcept {
  block->~Block();
  ::operator delete(block);
}

void internal::Relocate(Map::Entry* to, Map::Entry* from) noexcept {
  Access::ConstructEntry(to, KeyData::Of(from->key), std::move(from->value));
}

Map::Entry& MapData::InsertAt(size_t pos, KeyData* key, Value value) {
  try {
    GrowForOne();
  } catch (...) {
    key->Release();
    throw;
  }
  OpenAt(pos);
  Access::ConstructEntry(begin() + pos, key, std::move(value));
  ++size;
  return begin()[pos];
}

Map::Entry::Entry(const Entry& other) : key(other.key), value(other.value) { KeyData::Of(key)->Retain(); }
Map::Entry::Entry(Entry&& other) noexcept : key(other.key), value(std::move(other.value)) {
  KeyData::Of(key)->Retain();
}
Map::Entry::~Entry() { KeyData::Of(key)->Release(); }

Map::Map() : data_(MapData::New(0)) {}
Map::Map(std::initializer_list<std::pair<std::string_view, Value>> members) : data_(MapData::New(members.size())) {
  for (const auto& [k, v] : members) Set(k, v);
}
Map::Map(const Map& other) noexcept : data_(other.data_) { Retain(data_); }
Map::Map(Map&& other) noexcept : data_(other.data_) { Retain(data_); }
Map& Map::operator=(const Map& other) noexcept {
  Retain(other.data_);
  Release(data_);
  data_ = other.data_;
  return *this;
}
Map& Map::operator=(Map&& other) noexcept { return *this = static_cast<const Map&>(other); }
Map::~Map() { Release(data_); }
bool Map::IsShared() const { return data_->refs.load(std::memory_order_acquire) > 1; }

size_t Map::Size() const { return data_->size; }
bool Map::Empty() const { return data_->size == 0; }

Value* Map::Find(std::string_view key) const {
  Entry* it = LowerBound(*data_, key);
  if (it == data_->end() || it->key != key) return nullptr;
  return &it->value;
}

Value& Map::operator[](std::string_view key) const {
  MapData& d = *data_;
  // Keys added in order go to the end without a search.
  size_t pos = d.size;
  if (d.size != 0 && !(std::string_view(d.begin()[d.size - 1].key) < key)) {
    Entry* it = LowerBound(d, key);
    if (it != d.end() && it->key == key) return it->value;
    pos = static_cast<size_t>(it - d.begin());
  }
  return d.InsertAt(pos, KeyData::New(std::string(key)), Value()).value;
}

void Map::Set(std::string_view key, Value value) const { (*this)[key] = std::move(value); }

bool Map::Erase(std::string_view key) const {
  Entry* it = LowerBound(*data_, key);
  if (it == data_->end() || it->key != key) return false;
  data_->EraseAt(static_cast<size_t>(it - data_->begin()));
  return true;
}

void Map::Clear() const { data_->Clear(); }
Map::Entry* Map::begin() const { return data_->begin(); }
Map::Entry* Map::end() const { return data_->end(); }

Map Map::Clone() const {
  Map copy(MapData::New(data_->size));
  for (const Entry& e : *this) {
    Value v = e.value.Clone();
    KeyData* key = KeyData::Of(e.key);
    key->Retain();
    copy.data_->AppendUnchecked(key, std::move(v));
  }
  return copy;
}

bool operator==(const Map& a, const Map& b) {
  if (a.SameAs(b)) return true;
  if (a.Size() != b.Size()) return false;
  return std::equal(a.begin(), a.end(), b.begin(),
                    [](const Map::Entry& x, const Map::Entry& y) { return x.key == y.key && x.value == y.value; });
}

// Value

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    Destroy();
    MoveFrom(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    if (kind_ < ValueKind::kText) {
      MoveFrom(other);
    } else {
      // `other` may live inside what this value holds; move it out first.
      Value keep(std::move(other));
      Destroy();
      MoveFrom(keep);
    }
  }
  return *this;
}

void Value::DestroyHeld() noexcept {
  switch (kind_) {
    case ValueKind::kText: KeyData::Of(*text_)->Release(); break;
    case ValueKind::kList: list_.~List(); break;
    case ValueKind::kMap: map_.~Map(); break;
    default: break;
  }
}

void Value::CopyFrom(const Value& other) {
  switch (other.kind_) {
    case ValueKind::kText:
      text_ = other.text_;
      KeyData::Of(*text_)->Retain();
      break;
    case ValueKind::kList: new (&list_) List(other.list_); break;
    case ValueKind::kMap: new (&map_) Map(other.map_); break;
    default: int_ = other.int_; break;  // the scalars share the same eight bytes
  }
  kind_ = other.kind_;
}

const std::string* Value::NewText(std::string&& s) { return &KeyData::New(std::move(s))->text; }

bool Value::AsBool() const {
  if (!IsBool()) WrongKind("a bool");
  return bool_;
}
int64_t Value::AsInt() const {
  if (!IsInt()) WrongKind("an integer");
  return int_;
}
double Value::AsDouble() const {
  if (!IsDouble()) WrongKind("a double");
  return double_;
}
double Value::AsNumber() const {
  if (IsInt()) return static_cast<double>(int_);
  if (!IsDouble()) WrongKind("a number");
  return double_;
}
const std::string& Value::AsText() const {
  if (!IsText()) WrongKind("a text");
  return *text_;
}
const List& Value::AsList() const {
  if (!IsList()) WrongKind("a list");
  return list_;
}
const Map& Value::AsMap() const {
  if (!IsMap()) WrongKind("a map");
  return map_;
}

Value* Value::Find(std::string_view key) const { return IsMap() ? map_.Find(key) : nullptr; }

Value* Value::FindPath(std::span<const std::string_view> keys) const {
  const Value* v = this;
  for (std::string_view key : keys) {
    v = v->Find(key);
    if (v == nullptr) return nullptr;
  }
  return const_cast<Value*>(v);
}

Value Value::Clone() const {
  switch (kind_) {
    case ValueKind::kList: return Value(list_.Clone());
    case ValueKind::kMap: return Value(map_.Clone());
    default: return *this;
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case ValueKind::kNull: return true;
    case ValueKind::kBool: return a.bool_ == b.bool_;
    case ValueKind::kInt: return a.int_ == b.int_;
    case ValueKind::kDouble: return a.double_ == b.double_;
    case ValueKind::kText: return a.text_ == b.text_ || *a.text_ == *b.text_;
    case ValueKind::kList: return a.list_ == b.list_;
    case ValueKind::kMap: return a.map_ == b.map_;
  }
  return false;
}

}  // namespace base::json
