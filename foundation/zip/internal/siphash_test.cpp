#include "foundation/zip/internal/siphash.h"

#include <gtest/gtest.h>

#include <vector>

namespace foundation::zip::internal {
namespace {

// The reference vectors of SipHash-2-4: key 00 01 .. 0f, messages 00 01 .. of
// each length.
TEST(SipHash, GivesTheReferenceDigests) {
  const std::array<uint64_t, 2> key = {0x0706050403020100, 0x0f0e0d0c0b0a0908};
  std::vector<std::byte> message;
  for (int i = 0; i < 64; ++i) message.push_back(static_cast<std::byte>(i));
  struct Case {
    size_t length;
    uint64_t digest;
  };
  const Case kCases[] = {{0, 0x726fdb47dd0e0e31}, {1, 0x74f839c593dc67fd}, {15, 0xa129ca6149be45e5}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    // Fed whole and fed at each split, the same digest.
    for (size_t split = 0; split <= c.length; ++split) {
      SipHash h(key);
      h.Update(std::span(message).first(split));
      h.Update(std::span(message).subspan(split, c.length - split));
      EXPECT_EQ(h.Final(), c.digest) << split;
    }
  }
}

}  // namespace
}  // namespace foundation::zip::internal
