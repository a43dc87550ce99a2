/*
 * Checks the eviction rules of the buffer cache with scripted runs, then the keying and counting
 * of the object cache, then both under concurrent use. The scripted runs compare the bytes held
 * and the surviving keys after the last step. The concurrent run checks the bound after each step
 * and, once the threads have ended, that the counted total equals the sum of what can still be
 * fetched.
 */
#include "gitengine/plumbing/cache/cache.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "gitengine/plumbing/memory_object.h"

namespace gitengine::plumbing::cache {
namespace {

// Each call makes a distinct buffer of zero bytes, so comparing pointers tells two buffers of
// equal length apart.
Buffer Bytes(size_t n) { return std::make_shared<const std::vector<std::byte>>(n); }

// One step of a scripted run: put a buffer of `size` under `key`, or get `key`.
struct Step {
  char op;  // 'p' put, 'g' get, 'c' clear, 'r' remove
  int64_t key;
  size_t size;
};

TEST(BufferLRUTest, EvictsLeastRecentlyUsedWithinTheBound) {
  struct Case {
    std::string_view name;
    FileSize max;
    std::vector<Step> steps;
    std::vector<int64_t> kept;
    FileSize held;
  };
  // Sizes are in bytes against `max`. In "exactly the bound evicts the rest" the total reaches 5 +
  // 3 + 10 = 18, then falls to 13 and to 10 as keys 1 and 2 go. In "oversized replacement evicts
  // older ones" key 2 grows from 4 to 9, the total becomes 13, and dropping key 1 leaves 9.
  const std::vector<Case> kCases = {
      {"larger than the bound is not cached", 10, {{'p', 1, 5}, {'p', 2, 11}}, {1}, 5},
      {"exactly the bound evicts the rest", 10, {{'p', 1, 5}, {'p', 2, 3}, {'p', 3, 10}}, {3}, 10},
      {"oldest goes first", 10, {{'p', 1, 4}, {'p', 2, 4}, {'p', 3, 4}}, {2, 3}, 8},
      {"get refreshes", 10, {{'p', 1, 4}, {'p', 2, 4}, {'g', 1, 0}, {'p', 3, 4}}, {1, 3}, 8},
      {"replacement changes the count", 10, {{'p', 1, 4}, {'p', 2, 2}, {'p', 1, 6}}, {1, 2}, 8},
      {"replacement refreshes", 10, {{'p', 1, 4}, {'p', 2, 4}, {'p', 1, 4}, {'p', 3, 4}}, {1, 3}, 8},
      {"oversized replacement evicts itself", 10, {{'p', 1, 4}, {'p', 1, 12}}, {}, 0},
      {"oversized replacement evicts older ones", 10, {{'p', 1, 4}, {'p', 2, 4}, {'p', 2, 9}}, {2}, 9},
      {"bound 0 keeps empty buffers only", 0, {{'p', 1, 0}, {'p', 2, 1}}, {1}, 0},
      {"clear then put", 10, {{'p', 1, 4}, {'c', 0, 0}, {'p', 2, 3}}, {2}, 3},
      {"remove gives its room back", 10, {{'p', 1, 4}, {'p', 2, 4}, {'r', 1, 0}, {'r', 3, 0}, {'p', 3, 6}}, {2, 3}, 10},
      {"remove on an empty cache", 10, {{'r', 1, 0}, {'p', 1, 2}}, {1}, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BufferLRU lru(c.max);
    for (const auto& s : c.steps) {
      if (s.op == 'p') lru.Put(s.key, Bytes(s.size));
      if (s.op == 'g') {
        EXPECT_NE(lru.Get(s.key), nullptr);
      }
      if (s.op == 'c') lru.Clear();
      if (s.op == 'r') lru.Remove(s.key);
    }
    EXPECT_EQ(lru.ActualSize(), c.held);
    // The scripts store under keys 1 to 3 only, so this probes every possible entry. Get reorders
    // entries but evicts none, so an earlier probe cannot change a later one.
    for (int64_t key = 1; key <= 3; ++key) {
      bool want = std::find(c.kept.begin(), c.kept.end(), key) != c.kept.end();
      EXPECT_EQ(lru.Get(key) != nullptr, want) << key;
    }
  }
  BufferLRU lru(10);
  Buffer kept = Bytes(3);
  lru.Put(7, kept);
  EXPECT_EQ(lru.Get(7), kept) << "the caller's buffer itself, not a copy";
  lru.Clear();
  EXPECT_EQ(lru.Get(7), nullptr);
  // 96 * 1024 * 1024, written out so that a change to the constant shows up here.
  EXPECT_EQ(NewBufferLRUDefault()->MaxSize, 100663296);
}

std::shared_ptr<MemoryObject> Blob(size_t size, char fill) {
  auto obj = std::make_shared<MemoryObject>();
  obj->SetType(ObjectType::Blob);
  obj->SetContent(std::vector<std::byte>(size, std::byte(fill)));
  return obj;
}

TEST(ObjectLRUTest, KeysByHashAndCountsBySize) {
  ObjectLRU lru(100);
  auto a = Blob(40, 'a');
  auto b = Blob(40, 'b');
  lru.Put(a);
  lru.Put(b);
  EXPECT_EQ(lru.Get(a->Hash()), a);
  EXPECT_EQ(lru.ActualSize(), 80);

  // The same id again with another size: counted by the difference, and now
  // the most recently used, so b goes first.
  auto a_again = Blob(40, 'a');
  ASSERT_EQ(a_again->Hash(), a->Hash());
  a_again->SetSize(50);
  // The entry's 40 bytes are replaced by 50, so the total goes from 80 to 90.
  lru.Put(a_again);
  EXPECT_EQ(lru.ActualSize(), 90);
  EXPECT_EQ(lru.Get(a->Hash()), a_again);
  // 90 + 20 = 110 is over the bound of 100; dropping b's 40 bytes leaves 70.
  lru.Put(Blob(20, 'c'));
  EXPECT_EQ(lru.Get(b->Hash()), nullptr);
  EXPECT_EQ(lru.ActualSize(), 70);
  EXPECT_EQ(NewObjectLRUDefault()->MaxSize, DefaultMaxSize);
}

TEST(ObjectLRUTest, KeepsItsBoundUnderConcurrentUse) {
  constexpr FileSize kMax = 64 * KiByte;
  ObjectLRU objects(kMax);
  BufferLRU buffers(kMax);
  // A shared pool of objects so that threads also replace each other's entries.
  std::vector<std::shared_ptr<MemoryObject>> pool;
  // Sizes run from 0 to 63 * 512 = 32256 bytes and add up to 1032192, far above the bound of
  // 65536, so the threads keep forcing evictions.
  for (int i = 0; i < 64; ++i) pool.push_back(Blob(static_cast<size_t>(i) * 512, static_cast<char>(i)));
  for (const auto& obj : pool) obj->Hash();

  // Threads only raise this flag; the expectation itself runs once, after they have ended.
  std::atomic<bool> over{false};
  {
    // Leaving this scope joins the threads, so the checks after it see caches that no longer
    // change.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        // Seeding by thread number repeats each thread's choices from run to run; only the
        // interleaving differs.
        std::mt19937 rng(t);
        for (int i = 0; i < 5000; ++i) {
          auto& obj = pool[rng() % pool.size()];
          int64_t key = rng() % 64;
          switch (rng() % 5) {
            case 0:
              objects.Put(obj);
              break;
            case 1:
              objects.Get(obj->Hash());
              break;
            case 2:
              buffers.Put(key, Bytes(static_cast<size_t>(key) * 512));
              break;
            case 3:
              buffers.Get(key);
              break;
            default:
              // About one step in 500 clears the object cache, seldom enough for it to fill up in
              // between.
              if (rng() % 100 == 0) objects.Clear();
              break;
          }
          // Put adds and evicts under one lock, so another thread must not see a total over the
          // bound even for a moment.
          if (objects.ActualSize() > kMax || buffers.ActualSize() > kMax) over = true;
        }
      });
    }
  }
  EXPECT_FALSE(over);
  // What is held is exactly what is counted.
  FileSize held = 0;
  for (const auto& obj : pool) {
    if (auto got = objects.Get(obj->Hash())) held += got->Size();
  }
  EXPECT_EQ(held, objects.ActualSize());
  held = 0;
  for (int64_t key = 0; key < 64; ++key) {
    if (auto got = buffers.Get(key)) held += static_cast<FileSize>(got->size());
  }
  EXPECT_EQ(held, buffers.ActualSize());
}

}  // namespace
}  // namespace gitengine::plumbing::cache
