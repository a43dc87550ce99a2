/*
 * Checks decoding of escapes in either case and the error for malformed ones.
 */
#include "base/path_unescape.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(PathUnescape, DecodesPercentEscapesOnly) {
  const std::pair<const char*, const char*> kDecoded[] = {
      {"a%20b", "a b"}, {"%41%2f%2F", "A//"}, {"a+b", "a+b"}, {"", ""}, {"%e2%82%ac", "\xe2\x82\xac"},
  };
  // A failed decode yields "?", which no row expects, so it shows up as a mismatch.
  for (const auto& [in, out] : kDecoded) EXPECT_EQ(PathUnescape(in).value_or("?"), out) << in;
  for (const char* bad : {"lone%", "%2", "%zz", "a%g1"}) {
    auto r = PathUnescape(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(Is(r.error(), ErrInvalidEscape)) << bad;
  }
}

}  // namespace
}  // namespace base
