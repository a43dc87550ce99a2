/*
 * Checks the text-to-number parsers and the clamping conversion between number types. Both parser
 * tests walk a table in which a null `err` means the row must parse to `want`, and any other `err`
 * names the sentinel the failure must match. The last test probes SaturatingCast at and beyond the
 * limits of its target types.
 */
#include "base/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base {
namespace {

TEST(NumberTest, ParseIntAndUint) {
  struct Case {
    std::string_view text;
    int base, bits;
    bool is_signed;
    int64_t want;
    const Error* err;
  };
  // The two rows around 2^63 differ on purpose: -9223372036854775808 is INT64_MIN and fits, while
  // the same digits without the sign are one above INT64_MAX and must be a range error.
  const Case kCases[] = {
      {"42", 10, 64, true, 42, nullptr},
      {"-1", 10, 64, true, -1, nullptr},
      {"+7", 10, 64, true, 7, nullptr},
      {"-9223372036854775808", 10, 64, true, INT64_MIN, nullptr},
      {"9223372036854775808", 10, 64, true, 0, &ErrNumberRange},
      {"100644", 8, 64, true, 0100644, nullptr},
      {"8", 8, 64, true, 0, &ErrNumberSyntax},
      {"", 10, 64, true, 0, &ErrNumberSyntax},
      {"-", 10, 64, true, 0, &ErrNumberSyntax},
      {"1 ", 10, 64, true, 0, &ErrNumberSyntax},
      {"4294967295", 10, 32, false, 4294967295, nullptr},
      {"4294967296", 10, 32, false, 0, &ErrNumberRange},
      {"-1", 10, 32, false, 0, &ErrNumberSyntax},
      {"+1", 10, 32, false, 0, &ErrNumberSyntax},
      {"abc", 10, 32, false, 0, &ErrNumberSyntax},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> got = ParseInt(c.text, c.base, c.bits);
    // For an unsigned row ParseUint's outcome replaces ParseInt's. The largest unsigned value here
    // is 4294967295, so the cast to int64_t keeps it intact.
    if (!c.is_signed) {
      auto u = ParseUint(c.text, c.base, c.bits);
      got = u ? Result<int64_t>(static_cast<int64_t>(*u)) : std::unexpected(u.error());
    }
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), *c.err));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(ParseUint("abc").error().Message(), "parsing \"abc\": invalid syntax");
}

TEST(NumberTest, ParseFloat) {
  struct Case {
    std::string_view text;
    int bits;
    double want;
    const Error* err;
  };
  // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218, and the tie goes to
  // the even one. 3.5e38 lies above the largest float (about 3.4e38) but well inside double, so
  // only the 32-bit width makes it fail.
  const Case kCases[] = {
      {"1.5", 64, 1.5, nullptr},
      {"+2e-3", 64, 2e-3, nullptr},
      {"-.5", 64, -0.5, nullptr},
      {"1E3", 64, 1000, nullptr},
      {"0.1", 32, static_cast<double>(0.1f), nullptr},
      {"16777217", 32, 16777216, nullptr},  // rounded once, to the nearest float
      {"1e-400", 64, 0, nullptr},            // too small: zero
      {"-1e-50", 32, -0.0, nullptr},
      {"1e400", 64, 0, &ErrNumberRange},
      {"3.5e38", 32, 0, &ErrNumberRange},
      {"", 64, 0, &ErrNumberSyntax},
      {"+", 64, 0, &ErrNumberSyntax},
      {"++1", 64, 0, &ErrNumberSyntax},
      {" 1", 64, 0, &ErrNumberSyntax},
      {"1 ", 64, 0, &ErrNumberSyntax},
      {"1,5", 64, 0, &ErrNumberSyntax},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<double> got = ParseFloat(c.text, c.bits);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), *c.err));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      // EXPECT_EQ takes -0.0 and 0.0 as equal, so the sign bit is compared on its own; the -1e-50
      // row depends on this.
      EXPECT_EQ(std::signbit(*got), std::signbit(c.want));
    }
  }
  EXPECT_TRUE(std::isinf(*ParseFloat("-Inf")));
  EXPECT_TRUE(std::isnan(*ParseFloat("nan")));
}

TEST(NumberTest, SaturatingCast) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(SaturatingCast<int64_t>(-2.9), -2);
  EXPECT_EQ(SaturatingCast<int64_t>(1e300), INT64_MAX);
  // 2^63 is exact as a double but one above INT64_MAX, so the result must be clamped. Its negative
  // on the next line is exactly INT64_MIN and needs no clamping.
  EXPECT_EQ(SaturatingCast<int64_t>(9223372036854775808.0), INT64_MAX);
  EXPECT_EQ(SaturatingCast<int64_t>(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(SaturatingCast<int64_t>(-kInf), INT64_MIN);
  EXPECT_EQ(SaturatingCast<int64_t>(kNaN), 0);
  EXPECT_EQ(SaturatingCast<uint64_t>(-1), 0u);
  EXPECT_EQ(SaturatingCast<uint64_t>(kInf), UINT64_MAX);
  // The fraction is dropped before the limit matters: 255.9 becomes 255, which still fits.
  EXPECT_EQ(SaturatingCast<uint8_t>(255.9), 255);
  EXPECT_EQ(SaturatingCast<int32_t>(-3e9), INT32_MIN);
}

}  // namespace
}  // namespace base
