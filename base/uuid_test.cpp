/*
 * Checks which texts pass as a UUID and that generated ids carry the version and variant digits.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(UUID, AcceptsOnlyTheCanonicalForm) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The rows with "x" and "/" keep the right length of 36, so only the check of each character can
  // refuse them.
  const Case kCases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"", false},
      {"..", false},
      {"../../etc", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"0f8fad5bxd9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-7086772895/e", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950}", false},
      {"g f8fad5b-d9cb-469f-a165-70867728950e", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsUUID(c.text), c.valid);
    Error err = ValidateUUID(c.text);
    EXPECT_EQ(err.ok(), c.valid);
    if (!c.valid) {
      EXPECT_TRUE(Is(err, ErrInvalidUUID));
    }
  }
}

TEST(UUID, NewIsRandomVersionFour) {
  std::string a = NewUUID(), b = NewUUID();
  EXPECT_TRUE(IsUUID(a)) << a;
  EXPECT_NE(a, b);
  // Position 14 starts the third group and holds the version. Position 19 starts the fourth, where
  // the variant's top bits 10 leave only 8, 9, a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string_view("89ab").find(a[19]), std::string_view::npos);
}

}  // namespace
}  // namespace base
