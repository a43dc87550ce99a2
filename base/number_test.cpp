#include "base/number.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base
