/*
 * Checks the type codes against a table of names and predicates, then the client error wrappers
 * for their messages, lookup by type and handling of an empty error.
 */
#include "gitengine/plumbing/object_type.h"

#include <gtest/gtest.h>

#include "gitengine/plumbing/error.h"

namespace gitengine::plumbing {
namespace {

TEST(ObjectTypeTest, NamesAndProperties) {
  struct Case {
    int code;
    std::string_view name;
    bool valid, delta, parses;
  };
  // Code 5 is the odd row: valid by range, yet without a name of its own and not parsable. Codes 0
  // and 8 sit just outside the range on either side.
  const Case kCases[] = {
      {0, "unknown", false, false, false}, {1, "commit", true, false, true},     {2, "tree", true, false, true},
      {3, "blob", true, false, true},      {4, "tag", true, false, true},        {5, "unknown", true, false, false},
      {6, "ofs-delta", true, true, true},  {7, "ref-delta", true, true, true},   {8, "unknown", false, false, false},
      {-127, "any", false, false, false},  {-1, "unknown", false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    // The enum has a fixed underlying type, so codes without an enumerator, such as 8 and -1, are
    // still well-defined values.
    auto t = static_cast<ObjectType>(c.code);
    EXPECT_EQ(String(t), c.name);
    EXPECT_EQ(Bytes(t), c.name);
    EXPECT_EQ(fmt::format("{}", t), c.name);
    EXPECT_EQ(Valid(t), c.valid);
    EXPECT_EQ(IsDelta(t), c.delta);
    auto parsed = ParseObjectType(c.name);
    EXPECT_EQ(parsed.has_value(), c.parses);
    if (parsed) {
      // Names must round-trip: "tree" from code 2 has to parse back to code 2.
      EXPECT_EQ(*parsed, t);
    }
  }
  // Matching is exact: letter case, a trailing space and empty text each make it fail.
  for (std::string_view bad : {"any", "unknown", "Blob", "blob ", ""}) {
    auto parsed = ParseObjectType(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_TRUE(base::Is(parsed.error(), ErrInvalidType));
    EXPECT_EQ(parsed.error().Message(), "invalid object type");
  }
}

TEST(ErrorTest, ClientErrorsWrapByType) {
  base::Error cause = base::Error::New("boom");
  base::Error permanent = NewPermanentError(cause);
  EXPECT_EQ(permanent.Message(), "permanent client error: boom");
  // The type must still be found beneath the added context.
  ASSERT_NE(base::As<PermanentError>(base::Wrap(permanent, "fetching")), nullptr);
  EXPECT_EQ(base::As<PermanentError>(permanent)->Err, cause);
  EXPECT_EQ(base::As<UnexpectedError>(permanent), nullptr);

  base::Error unexpected = NewUnexpectedError(cause);
  EXPECT_EQ(unexpected.Message(), "unexpected client error: boom");
  EXPECT_NE(base::As<UnexpectedError>(unexpected), nullptr);

  // Wrapping an empty error must stay a success, not become a failure without a cause.
  EXPECT_TRUE(NewPermanentError({}).ok());
  EXPECT_TRUE(NewUnexpectedError({}).ok());
}

}  // namespace
}  // namespace gitengine::plumbing
