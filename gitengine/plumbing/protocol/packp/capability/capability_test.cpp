/*
 * Checks parsing, printing and validation of capability lists through their public methods. Each
 * table row decodes one text and compares the printed list, which shows both the stored values and
 * their order. Failure rows also check what was kept from before the bad token.
 */
#include "gitengine/plumbing/protocol/packp/capability/capability.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace gitengine::plumbing::protocol::packp::capability {
namespace {

TEST(CapabilityListTest, DecodesAndPrints) {
  struct Case {
    std::string_view name, text, printed;
    std::vector<std::string_view> names;
  };
  // The second symref joins the first one's entry, so it moves ahead of thin-pack when printed.
  // The double space produces an empty name that survives the round trip.
  const Case kCases[] = {
      {"trimmed", " ofs-delta side-band-64k\n", "ofs-delta side-band-64k", {"ofs-delta", "side-band-64k"}},
      {"empty", " \n", "", {}},
      {"symrefs stay at their place",
       "symref=HEAD:refs/heads/main thin-pack symref=refs/remotes/o/HEAD:refs/remotes/o/main agent=git/2.39",
       "symref=HEAD:refs/heads/main symref=refs/remotes/o/HEAD:refs/remotes/o/main thin-pack agent=git/2.39",
       {"symref", "thin-pack", "agent"}},
      {"unknown with several values", "x=1 x=2 y=a=b", "x=1 x=2 y=a=b", {"x", "y"}},
      {"double space", "a  b", "a  b", {"a", "", "b"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    List l;
    ASSERT_FALSE(l.Decode(base::AsBytes(c.text)));
    EXPECT_EQ(l.All(), c.names);
    EXPECT_EQ(l.String(), c.printed);
  }
  List l;
  ASSERT_FALSE(l.Decode(base::AsBytes("symref=HEAD:refs/heads/main symref=a:b")));
  ASSERT_EQ(l.Get(kSymRef).size(), 2u);
  EXPECT_EQ(l.Get(kSymRef)[1], "a:b");
  EXPECT_TRUE(l.Get(kAgent).empty());
}

TEST(CapabilityListTest, ValidatesValues) {
  struct Case {
    std::string_view name, text;
    const base::Error* err;
    std::string_view kept;  // what stays in the list after the failure
  };
  // Tokens are added from left to right, so "ofs-delta agent" keeps ofs-delta, while a failure on
  // the first token leaves nothing.
  const Case kCases[] = {
      {"agent without value", "ofs-delta agent", &ErrArgumentsRequired, "ofs-delta"},
      {"value not allowed", "ofs-delta=1", &ErrArguments, ""},
      {"second agent", "agent=a agent=b", &ErrMultipleArguments, "agent=a"},
      {"empty agent", "agent=", &ErrEmptyArgument, ""},
      {"empty unknown value", "frob=", &ErrEmptyArgument, ""},
      {"push-cert needs a value", "push-cert", &ErrArgumentsRequired, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    List l;
    EXPECT_TRUE(base::Is(l.Decode(base::AsBytes(c.text)), *c.err));
    EXPECT_EQ(l.String(), c.kept);
  }
  List l;
  // Two values in one call are refused by the validation itself; "agent=a agent=b" above is
  // refused against the stored entry.
  EXPECT_TRUE(base::Is(l.Add(kAgent, {"a", "b"}), ErrMultipleArguments));
  EXPECT_TRUE(l.IsEmpty());
}

TEST(CapabilityListTest, SetAndDeleteKeepTheOrder) {
  List l;
  ASSERT_FALSE(l.Decode(base::AsBytes("agent=a ofs-delta symref=HEAD:x shallow")));
  ASSERT_FALSE(l.Set(kAgent, {"b"}));
  // Set removes the old entry and appends a new one, so agent moves from first to last.
  EXPECT_EQ(l.String(), "ofs-delta symref=HEAD:x shallow agent=b");
  l.Delete(kSymRef);
  // Deleting a name that is not in the list changes nothing.
  l.Delete("absent");
  EXPECT_EQ(l.String(), "ofs-delta shallow agent=b");
  EXPECT_TRUE(l.Supports(kShallow));
  EXPECT_FALSE(l.Supports(kSymRef));
  // The missing value is noticed before the old entry is deleted, so agent=b must still be there.
  EXPECT_TRUE(base::Is(l.Set(kAgent), ErrArgumentsRequired));
  EXPECT_EQ(l.String(), "ofs-delta shallow agent=b");
  EXPECT_EQ(DefaultAgent().size(), 10u);
}

}  // namespace
}  // namespace gitengine::plumbing::protocol::packp::capability
