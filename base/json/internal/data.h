// The shared element stores behind List and Map handles, for the decoder and
// encoder, which build and walk them without going through the handles.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json/internal/scan.h"
#include "base/json/value.h"

namespace base::json::internal {

// Drops one reference of a count, telling whether it was the last. A holder
// that finds the count at one holds the only reference, and no other task
// can take one then: what it counts is ended without an atomic step.
template <class Count>
bool DropLast(std::atomic<Count>& refs) noexcept {
  return refs.load(std::memory_order_acquire) == 1 || refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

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
    if (DropLast(refs)) delete this;
  }
};
static_assert(std::is_standard_layout_v<KeyData>, "a key must lead back to its block");

// Moves an element to raw storage, ending the one at `from`.
inline void Relocate(Value* to, Value* from) noexcept {
  new (to) Value(std::move(*from));
  from->~Value();
}
// A member's move takes over the key reference of the one it ends.
void Relocate(Map::Entry* to, Map::Entry* from) noexcept;

// The blocks that a large decoding's lists and maps are made in: stores
// taken one after another from 64 KiB blocks instead of one allocation each,
// which in a new process, whose heap still grows, cost about as much as the
// rest of the decoding. A
// block counts the stores made in it that are still alive and is freed with
// the last of them, on whichever task that happens; so a store of a decoded
// document is shared and freed as any other, while its block may outlive
// the rest of the document by one small store.
// A pool is used by one task, and holds its current block until it ends.
class StorePool {
  struct Block;

 public:
  StorePool() = default;
  StorePool(const StorePool&) = delete;
  StorePool& operator=(const StorePool&) = delete;
  ~StorePool() { Leave(); }

  // Room for a store of `bytes` bytes, or nullptr when it is too large for
  // a block (it is then allocated on its own).
  void* Take(size_t bytes) {
    bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
    if (bytes > kLargestStore) return nullptr;
    if (block_ == nullptr || used_ + bytes > kBlockSize) Open();
    void* at = reinterpret_cast<char*>(block_) + used_;
    used_ += bytes;
    ++made_;
    return at;
  }

  // Where a store taken from the pool stands in its block, never 0.
  uint16_t PlaceOf(const void* store) const {
    return static_cast<uint16_t>((static_cast<const char*>(store) - reinterpret_cast<const char*>(block_)) / kAlign);
  }
  // Ends stores taken from pools, each at its place in its block; a block
  // is freed once none of its stores is left. Ending a whole document ends
  // the stores of one block mostly in a row: they are counted off it
  // together, with one atomic step instead of one each.
  class Giving {
   public:
    Giving() = default;
    Giving(const Giving&) = delete;
    Giving& operator=(const Giving&) = delete;
    ~Giving() { Settle(); }
    void Give(void* store, uint16_t place) noexcept {
      Block* block = BlockOf(store, place);
      if (block != block_) {
        Settle();
        block_ = block;
      }
      ++count_;
    }

   private:
    void Settle() noexcept {
      if (block_ != nullptr) StorePool::Settle(block_, count_);
      count_ = 0;
    }
    Block* block_ = nullptr;
    uint32_t count_ = 0;
  };

 private:
  // A block and the allocator's word before it fill 64 KiB.
  static constexpr size_t kBlockSize = (size_t{64} << 10) - 16;
  static constexpr size_t kLargestStore = kBlockSize / 16;
  static constexpr size_t kAlign = 8;
  static_assert(kBlockSize / kAlign <= UINT16_MAX);
  // While the pool fills a block, the block counts this many more stores
  // than it has, so that none of them ending can free it; the pool settles
  // the count when it leaves the block, with one atomic step per block.
  static constexpr uint32_t kFilling = uint32_t{1} << 30;
  struct Block {
    std::atomic<uint32_t> live;
  };
  static constexpr size_t kFirstStore = (sizeof(Block) + 15) & ~size_t{15};

  void Open();
  void Leave() noexcept;
  static Block* BlockOf(void* store, uint16_t place) noexcept {
    return reinterpret_cast<Block*>(static_cast<char*>(store) - size_t{place} * kAlign);
  }
  // Counts `ended` stores off the block, freeing it with the last.
  static void Settle(Block* block, uint32_t ended) noexcept {
    if (block->live.fetch_sub(ended, std::memory_order_acq_rel) == ended) FreeBlock(block);
  }
  static void FreeBlock(Block* block) noexcept;

  Block* block_ = nullptr;
  size_t used_ = 0;
  uint32_t made_ = 0;  // stores taken from block_
};

// The elements of a list or the members of a map are stored right after this
// header when the store is made with room for them; one that outgrows that
// room moves them to a buffer of its own, whose address the room then holds.
// (A decoded document is mostly small maps and empty lists: a pointer to
// elements that nearly always follow the header would cost each of them
// eight bytes, and a buffer of their own an allocation.)
template <class T>
struct alignas(alignof(T)) Store {
  std::atomic<int32_t> refs{1};
  uint32_t size = 0;
  uint32_t capacity = 0;
  bool external = false;  // the elements are in a buffer of their own
  uint16_t place = 0;     // of a store taken from a StorePool, its PlaceOf

  T* begin() const {
    if (!external) return Inline();
    T* elements;
    std::memcpy(&elements, Room(), sizeof elements);
    return elements;
  }
  T* end() const { return begin() + size; }

  // Makes room for at least `wanted` elements, moving them to a buffer of
  // their own if they do not fit.
  void Grow(size_t wanted) {
    if (wanted <= capacity) return;
    if (wanted > UINT32_MAX) TooLarge();
    auto* moved = static_cast<T*>(::operator new(wanted * sizeof(T)));
    T* elements = begin();
    for (uint32_t i = 0; i < size; ++i) Relocate(moved + i, elements + i);
    if (external) ::operator delete(elements);
    std::memcpy(Room(), &moved, sizeof moved);
    external = true;
    capacity = static_cast<uint32_t>(wanted);
  }
  // Room for one more at the end, doubling the room when it is full.
  void GrowForOne() {
    if (size == capacity) Grow(std::max<size_t>(4, size_t{capacity} * 2));
  }
  // Moves the elements from `pos` on one place up; there must be room.
  void OpenAt(size_t pos) noexcept {
    T* elements = begin();
    for (size_t i = size; i > pos; --i) Relocate(elements + i, elements + i - 1);
  }
  void EraseAt(size_t pos) noexcept {
    T* elements = begin();
    elements[pos].~T();
    for (size_t i = pos + 1; i < size; ++i) Relocate(elements + i - 1, elements + i);
    --size;
  }
  // Ends the elements from `n` on.
  void Truncate(size_t n) noexcept {
    // Shortened before the elements go, as their values may lead back here.
    T* elements = begin();
    const uint32_t old = std::exchange(size, static_cast<uint32_t>(n));
    for (uint32_t i = static_cast<uint32_t>(n); i < old; ++i) elements[i].~T();
  }
  void Clear() noexcept { Truncate(0); }

 protected:
  // A store of type `D` (a Store of its own, with no members of its own)
  // with room for `capacity` elements, taken from `pool` when one is given.
  template <class D>
  static D* Make(size_t capacity, StorePool* pool) {
    static_assert(sizeof(D) == sizeof(Store) && sizeof(Store) == 16 && sizeof(Store) % alignof(T) == 0);
    if (capacity > UINT32_MAX) TooLarge();
    // The room holds at least the address of a buffer the elements may move to.
    const size_t room = std::max(capacity * sizeof(T), sizeof(T*));
    void* at = pool != nullptr ? pool->Take(sizeof(D) + room) : nullptr;
    auto* d = new (at != nullptr ? at : ::operator new(sizeof(D) + room)) D;
    d->capacity = static_cast<uint32_t>(capacity);
    if (at != nullptr) d->place = pool->PlaceOf(at);
    return d;
  }
  // Gives back the memory of a store whose elements have been ended.
  template <class D>
  static void Free(D* d, StorePool::Giving& giving) noexcept {
    if (d->external) ::operator delete(d->begin());
    const uint16_t place = d->place;
    d->~D();
    if (place != 0) {
      giving.Give(d, place);
    } else {
      ::operator delete(d);
    }
  }

 private:
  [[noreturn]] static void TooLarge();
  void* Room() const { return const_cast<Store*>(this) + 1; }
  T* Inline() const { return static_cast<T*>(Room()); }
};

struct ListData : Store<Value> {
  static ListData* New(size_t capacity, StorePool* pool = nullptr) { return Make<ListData>(capacity, pool); }
  // Frees a store whose elements the caller has ended.
  static void Delete(ListData* d, StorePool::Giving& giving) noexcept { Free(d, giving); }
  // Appends a value; there must be room for it.
  void AppendUnchecked(Value value) noexcept {
    new (end()) Value(std::move(value));
    ++size;
  }
};

// The members are sorted by key bytes, with unique keys.
struct MapData : Store<Map::Entry> {
  static MapData* New(size_t capacity, StorePool* pool = nullptr) { return Make<MapData>(capacity, pool); }
  // Frees a store whose members the caller has ended.
  static void Delete(MapData* d, StorePool::Giving& giving) noexcept { Free(d, giving); }
  // Appends a member that takes over one reference to `key`; there must be
  // room for it.
  inline void AppendUnchecked(KeyData* key, Value value) noexcept;
  // Makes room for a member at `pos`, moving the ones after it, and puts
  // it there.
  Map::Entry& InsertAt(size_t pos, KeyData* key, Value value);
};

struct Access {
  static ListData& Data(const List& l) { return *l.data_; }
  static MapData& Data(const Map& m) { return *m.data_; }
  static List AdoptList(ListData* d) { return List(d); }
  static Map AdoptMap(MapData* d) { return Map(d); }
  // Makes `v` a list or a map of the store `d`, taking over its reference
  // (a handle's move would count it up and down again).
  static void AdoptList(Value& v, ListData* d) noexcept {
    v.Destroy();
    new (&v.list_) List(d);
    v.kind_ = ValueKind::kList;
  }
  static void AdoptMap(Value& v, MapData* d) noexcept {
    v.Destroy();
    new (&v.map_) Map(d);
    v.kind_ = ValueKind::kMap;
  }
  // Puts `from` in `to` without the checks of an assignment: `from` must not
  // live inside what `to` holds.
  static void Assign(Value& to, Value&& from) noexcept {
    to.Destroy();
    to.MoveFrom(from);
  }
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

inline void MapData::AppendUnchecked(KeyData* key, Value value) noexcept {
  Access::ConstructEntry(begin() + size, key, std::move(value));
  ++size;
}

}  // namespace base::json::internal
