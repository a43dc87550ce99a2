/*
 * Pins down the helpers and flag sets of the repository interfaces with fixed inputs; no
 * repository or backend is needed. Error classification runs from a table of named cases, while
 * the bit sets and the text helpers are checked by direct expectations on edge cases such as empty
 * sets, missing separators and repeated prefixes.
 */
#include "store/storeapi/storeapi.h"

#include <gtest/gtest.h>

namespace store::storeapi {
namespace {

TEST(IsNotFound, CountsOnlyTheMissingObjectFamilyAtTheInnermostCause) {
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  };
  // The last case has the same text as ErrTreeNotFound but is a separate error, so matching by
  // message would fail here.
  const Case kCases[] = {
      {"null", base::Error(), false},
      {"commit wrapped twice", base::Wrap(base::Wrap(ErrCommitNotFound, "reading"), "loading"), true},
      {"ref", ErrRefNotFound, true},
      {"blob", ErrBlobNotFound, true},
      {"meta wrapped", base::Wrap(ErrMetaNotFound, "x"), false},
      {"repository wrapped", base::Wrap(ErrRepositoryNotFound, "x"), false},
      {"object missing wrapped", base::Wrap(ErrObjectMissing, "x"), false},
      {"other", base::Error::New("tree not found"), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsNotFound(c.err), c.want);
  }
}

TEST(BitSets, HasMeansASharedBit) {
  // 6 is 2 | 4, the text and binary flags together, without bit 1.
  EXPECT_TRUE(DiffFlags{6}.Has(DiffForceText));
  EXPECT_TRUE(DiffFlags{6}.Has(DiffForceBinary));
  EXPECT_FALSE(DiffFlags{6}.Has(DiffIgnoreCase));
  EXPECT_FALSE(DiffFlags{6}.Has(DiffFlags{0}));
  EXPECT_FALSE(WalkSort{0}.Has(WalkSortTopological | WalkSortTime | WalkSortReverse));
  EXPECT_TRUE((WalkSortTime | WalkSortReverse).Has(WalkSortReverse));
}

TEST(Names, MessagesEmailsAndReferences) {
  EXPECT_EQ(MessageTitle("one\n\ntwo\n\nthree"), "one");
  EXPECT_EQ(MessageDescription("one\n\ntwo\n\nthree"), "two\n\nthree");
  // A single trailing newline is no blank line, so the title keeps it and the description is
  // empty.
  EXPECT_EQ(MessageTitle("only line\n"), "only line\n");
  EXPECT_EQ(MessageDescription("only line\n"), "");
  EXPECT_EQ(AuthorIDFromEmail("u1@a@b"), "u1");
  EXPECT_EQ(AuthorIDFromEmail("nobody"), "nobody");

  EXPECT_EQ(BranchNameFromShorthand("varnel/origin/b1"), "b1");
  EXPECT_EQ(BranchNameFromShorthand("varnel/b1"), "b1");
  EXPECT_EQ(BranchNameFromShorthand("origin/varnel/b1"), "varnel/b1");
  EXPECT_EQ(MetaNameFromRefName("refs/meta-remote/b1"), "b1");
  EXPECT_TRUE(IsBranchRefName("refs/remotes/varnel/b1"));
  // Only the "varnel" remote's prefix counts as a remote branch.
  EXPECT_FALSE(IsBranchRefName("refs/remotes/origin/b1"));
  EXPECT_TRUE(IsRemoteRefName("refs/meta-remote/b1"));
  EXPECT_FALSE(IsRemoteRefName("refs/meta/b1"));
  EXPECT_TRUE(IsMetaRefName("refs/meta/b1"));
}

}  // namespace
}  // namespace store::storeapi
