// For benchmark programs: the peak of the heap that C++ allocations hold,
// which, unlike the resident memory, leaves out the code pages a run touches
// and the room the allocator keeps after a free.
//
// This header replaces the global operator new and delete: include it in
// the one source file of a benchmark program. The counting is off until
// StartHeapPeak, so that the runs a program times pay for it only with a
// flag's test.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench {

namespace heap_peak_internal {
inline std::atomic<bool> counting{false};
inline std::atomic<int64_t> held{0};  // bytes held by what was allocated since counting began
inline std::atomic<int64_t> peak{0};

inline void* Allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    const auto size_held = static_cast<int64_t>(malloc_usable_size(p));
    const int64_t now = held.fetch_add(size_held, std::memory_order_relaxed) + size_held;
    int64_t seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
  return p;
}

inline void Free(void* p) {
  if (p == nullptr) return;
  if (counting.load(std::memory_order_relaxed)) {
    held.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  std::free(p);
}
}  // namespace heap_peak_internal

// Counts from now on: what is freed of the memory allocated before lowers
// the figure, so the peak is the most held above this moment's heap (at
// least zero).
inline void StartHeapPeak() {
  heap_peak_internal::held = 0;
  heap_peak_internal::peak = 0;
  heap_peak_internal::counting = true;
}

// The most held above StartHeapPeak's heap so far, in bytes.
inline int64_t HeapPeakBytes() { return heap_peak_internal::peak.load(); }

}  // namespace bench

void* operator new(std::size_t size) { return bench::heap_peak_internal::Allocate(size); }
void* operator new[](std::size_t size) { return bench::heap_peak_internal::Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return bench::heap_peak_internal::Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { bench::heap_peak_internal::Free(p); }
void operator delete[](void* p) noexcept { bench::heap_peak_internal::Free(p); }
void operator delete(void* p, std::size_t) noexcept { bench::heap_peak_internal::Free(p); }
void operator delete[](void* p, std::size_t) noexcept { bench::heap_peak_internal::Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { bench::heap_peak_internal::Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { bench::heap_peak_internal::Free(p); }
