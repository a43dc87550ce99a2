/*
 * Fills an IdMap and a std::map with the same ids, many sharing a home slot, and checks that both
 * end up equal after probing and growth.
 */
#include "gitengine/plumbing/id_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace gitengine::plumbing {
namespace {

// Ids that share their first eight bytes fall on one home slot and probe on.
Hash Id(uint8_t last, uint8_t first = 0) {
  Hash h;
  h.MutableBytes()[0] = std::byte{first};
  h.MutableBytes()[19] = std::byte{last};
  return h;
}

TEST(IdMap, KeepsValuesThroughCollisionsAndGrowth) {
  IdMap<std::string> m;
  std::map<Hash, std::string> want;
  struct Case {
    std::string_view name;
    Hash id;
  };
  const Case kCases[] = {
      {"the zero id", ZeroHash},
      {"same home as zero", Id(1)},
      {"same home again", Id(2)},
      {"another home", Id(1, 7)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(m.Contains(c.id));
    auto [value, added] = m.Emplace(c.id);
    EXPECT_TRUE(added);
    *value = std::string(c.name);
    want[c.id] = c.name;
    EXPECT_FALSE(m.Emplace(c.id).second);
  }
  // Enough to grow the table several times.
  for (int i = 0; i < 5000; ++i) {
    // Each first byte is shared by up to 256 ids, all with one home. The 0xff in byte 10 keeps
    // them apart from the cases above: i = 1 would otherwise repeat Id(1). With 5004 entries the
    // table grows from 1024 slots to 8192.
    Hash h = Id(static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8));
    h.MutableBytes()[10] = std::byte{0xff};
    *m.Emplace(h).first = std::to_string(i);
    want[h] = std::to_string(i);
  }
  EXPECT_EQ(m.Size(), want.size());
  std::map<Hash, std::string> got;
  m.ForEach([&](const Hash& h, const std::string& v) { got[h] = v; });
  EXPECT_EQ(got, want);
  for (const auto& [h, v] : want) EXPECT_EQ(*m.Find(h), v);
  // Shares its home with the zero id but was never added, so the look-up must probe past the
  // others to a free slot.
  EXPECT_EQ(m.Find(Id(3)), nullptr);
}

}  // namespace
}  // namespace gitengine::plumbing
