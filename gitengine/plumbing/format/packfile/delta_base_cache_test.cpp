/*
 * Tests the cache's eviction order and byte count, first with short scripted cases and then with a
 * long random run against a simple list. Both go through the public calls only, so the probe table
 * and the links are checked by what can still be found.
 */
#include "gitengine/plumbing/format/packfile/delta_base_cache.h"

#include <gtest/gtest.h>

#include <list>
#include <random>
#include <utility>

namespace gitengine::plumbing::format::packfile {
namespace {

std::shared_ptr<MemoryObject> Object(size_t size) {
  auto obj = std::make_shared<MemoryObject>();
  obj->SetType(ObjectType::Blob);
  obj->SetContent(std::vector<std::byte>(size));
  return obj;
}

TEST(DeltaBaseCacheTest, KeepsTheMostRecentlyUsedWithinTheBound) {
  // `put` entries are {pack, offset, size}; a get refreshes an entry.
  struct Step {
    char op;  // 'p' put, 'g' get
    uint64_t pack;
    int64_t offset;
    size_t size;
  };
  struct Case {
    std::string_view name;
    cache::FileSize max;
    std::vector<Step> steps;
    std::vector<std::pair<uint64_t, int64_t>> kept, dropped;
  };
  // In the replacement case 4 + 4 becomes 4 + 7 = 11, above 10, so offset 2, now the oldest, goes
  // and 7 bytes remain.
  const std::vector<Case> kCases = {
      {"larger than the bound is not kept", 10, {{'p', 0, 1, 11}}, {}, {{0, 1}}},
      {"oldest goes first", 10, {{'p', 0, 1, 4}, {'p', 0, 2, 4}, {'p', 0, 3, 4}}, {{0, 2}, {0, 3}}, {{0, 1}}},
      {"get refreshes", 10, {{'p', 0, 1, 4}, {'p', 0, 2, 4}, {'g', 0, 1, 0}, {'p', 0, 3, 4}}, {{0, 1}, {0, 3}}, {{0, 2}}},
      {"packs are apart", 10, {{'p', 0, 7, 4}, {'p', 1, 7, 4}}, {{0, 7}, {1, 7}}, {{2, 7}}},
      {"replacement counts anew", 10, {{'p', 0, 1, 4}, {'p', 0, 2, 4}, {'p', 0, 1, 7}}, {{0, 1}}, {{0, 2}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DeltaBaseCache bases(c.max);
    for (const auto& s : c.steps) {
      if (s.op == 'p') {
        bases.Put(s.pack, s.offset, Object(s.size));
      } else {
        (void)bases.Get(s.pack, s.offset);
      }
    }
    // These lookups change the use order, but Get drops nothing, so they cannot disturb each
    // other.
    for (const auto& [pack, offset] : c.kept) EXPECT_NE(bases.Get(pack, offset), nullptr) << pack << "/" << offset;
    for (const auto& [pack, offset] : c.dropped) EXPECT_EQ(bases.Get(pack, offset), nullptr) << pack << "/" << offset;
  }
}

// Many puts and gets against a plain list of the same bound: the entries
// dropped from the middle of probe runs must leave every other one findable.
TEST(DeltaBaseCacheTest, AgreesWithAPlainLeastRecentlyUsedList) {
  constexpr cache::FileSize kMax = 4000;
  DeltaBaseCache bases(kMax);
  struct Entry {
    int64_t offset;
    std::shared_ptr<MemoryObject> obj;
  };
  std::list<Entry> model;  // most recently used first
  cache::FileSize held = 0;
  // A fixed seed gives the same steps on every run, so a reported step number can be replayed.
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; ++step) {
    // 600 offsets compete for 4000 bytes; at about 50 bytes an object some 80 fit, so drops are
    // frequent.
    const int64_t offset = static_cast<int64_t>(rng() % 600) * 12;
    auto it = model.begin();
    while (it != model.end() && it->offset != offset) ++it;
    if (rng() % 3 == 0) {
      auto got = bases.Get(0, offset);
      // Compares pointers, not contents: the cache must return the very object that was put last.
      ASSERT_EQ(got, it == model.end() ? nullptr : it->obj) << "step " << step;
      if (it != model.end()) model.splice(model.begin(), model, it);
      continue;
    }
    auto obj = Object(rng() % 100);
    if (it != model.end()) {
      held -= static_cast<cache::FileSize>(it->obj->Content().size());
      model.erase(it);
    }
    model.push_front({offset, obj});
    held += static_cast<cache::FileSize>(obj->Content().size());
    // Objects are at most 99 bytes, so the list never runs empty here and Put never refuses one as
    // too large.
    while (held > kMax) {
      held -= static_cast<cache::FileSize>(model.back().obj->Content().size());
      model.pop_back();
    }
    bases.Put(0, offset, std::move(obj));
    ASSERT_EQ(bases.ActualSize(), held) << "step " << step;
  }
  // Gives each survivor a last lookup, including those that the random gets missed.
  for (const auto& e : model) EXPECT_EQ(bases.Get(0, e.offset), e.obj);
}

}  // namespace
}  // namespace gitengine::plumbing::format::packfile
