/*
 * Table-driven checks of how reference names are shortened and classified, and how a name and
 * value pair becomes a symbolic or hash reference and is turned back into text. Each row holds an
 * input with its expected results, and one loop runs all the checks on it.
 */
#include "gitengine/plumbing/reference.h"

#include <gtest/gtest.h>

namespace gitengine::plumbing {
namespace {

constexpr std::string_view kId = "6ecf0ef2c2dffb796033e5a02219af86ec6584e5";

TEST(ReferenceNameTest, ShortAndPrefixTests) {
  struct Case {
    std::string_view name, short_name;
    bool branch, tag, remote, note;
  };
  // Shortening and classifying are separate: "refs/notes/commits" is a note but loses only
  // "refs/", and "refs/heads/" counts as a branch yet shortens to "heads/", since dropping the
  // whole prefix would leave nothing.
  const Case kCases[] = {
      {"refs/heads/master", "master", true, false, false, false},
      {"refs/tags/release-1", "release-1", false, true, false, false},
      {"refs/remotes/origin/main", "origin/main", false, false, true, false},
      {"refs/remotes/origin/HEAD", "origin/HEAD", false, false, true, false},
      {"refs/notes/commits", "notes/commits", false, false, false, true},
      {"refs/meta/x", "meta/x", false, false, false, false},
      {"HEAD", "HEAD", false, false, false, false},
      {"refs/heads/", "heads/", true, false, false, false},
      {"refs/", "refs/", false, false, false, false},
      {"refs/head", "head", false, false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ReferenceName n(c.name);
    EXPECT_EQ(n.Short(), c.short_name);
    EXPECT_EQ(n.IsBranch(), c.branch);
    EXPECT_EQ(n.IsTag(), c.tag);
    EXPECT_EQ(n.IsRemote(), c.remote);
    EXPECT_EQ(n.IsNote(), c.note);
    EXPECT_EQ(n.String(), c.name);
  }
  EXPECT_EQ(NewBranchReferenceName("main"), ReferenceName("refs/heads/main"));
}

TEST(ReferenceTest, FromStringsAndTextForms) {
  struct Case {
    std::string_view name, value;
    ReferenceType type;
    std::string_view target;
    // Owned strings, because some rows build these by concatenation and a view would outlive the
    // temporary.
    std::string hash, text;
  };
  const std::string zero(40, '0');
  // The symbolic marker is "ref: " with its one space. Without the space the value is taken as a
  // hash and gives the zero one; a second space stays in the target.
  const Case kCases[] = {
      {"HEAD", "ref: refs/heads/main", ReferenceType::Symbolic, "refs/heads/main", zero, "ref: refs/heads/main HEAD"},
      {"HEAD", "ref:refs/heads/main", ReferenceType::Hash, "", zero, zero + " HEAD"},
      {"HEAD", "ref:  refs/heads/main", ReferenceType::Symbolic, " refs/heads/main", zero,
       "ref:  refs/heads/main HEAD"},
      {"refs/heads/main", kId, ReferenceType::Hash, "", std::string(kId), std::string(kId) + " refs/heads/main"},
  };
  for (const auto& c : kCases) {
    // Traced by value, as several rows share the name HEAD.
    SCOPED_TRACE(c.value);
    auto ref = NewReferenceFromStrings(c.name, c.value);
    EXPECT_EQ(ref->Type(), c.type);
    EXPECT_EQ(ref->Name(), c.name);
    EXPECT_EQ(ref->Target(), c.target);
    EXPECT_EQ(ref->Hash().String(), c.hash);
    EXPECT_EQ(ref->String(), c.text);
    EXPECT_EQ(ref->Strings().first, c.name);
  }
  Reference invalid;
  // The separating space is written even when nothing stands on either side.
  EXPECT_EQ(invalid.String(), " ");
  EXPECT_EQ(Reference(ReferenceType::Invalid, ReferenceName("x"), Hash(), ReferenceName()).String(), " x");
}

TEST(ReferenceTest, TypeNames) {
  EXPECT_EQ(String(ReferenceType::Invalid), "invalid-reference");
  EXPECT_EQ(String(ReferenceType::Hash), "hash-reference");
  EXPECT_EQ(String(ReferenceType::Symbolic), "symbolic-reference");
  // A number matching none of the three types above yields an empty name.
  EXPECT_EQ(String(static_cast<ReferenceType>(3)), "");
}

}  // namespace
}  // namespace gitengine::plumbing
