/*
 * Checks the pattern row by row, with near misses beside the matches.
 */
#include "foundation/core/rate_limit.h"

#include <gtest/gtest.h>

namespace foundation::core {
namespace {

TEST(RateLimit, Pattern) {
  struct Case {
    std::string_view text;
    bool match;
  };
  // The double-space rows fail because each \s takes a single character: one is required before
  // "code" and at most one is allowed before "429".
  const Case kCases[] = {
      {"request failed: status code: 429 Too Many Requests", true},
      {"status code 429", true},
      {"xstatus code429y", true},
      {"status\tcode:\n429", true},
      {"Status Code: 429", false},
      {"status  code: 429", false},
      {"status code:  429", false},
      {"status code: 503", false},
      {"", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(IsRateLimited(c.text), c.match) << c.text;
}

}  // namespace
}  // namespace foundation::core
