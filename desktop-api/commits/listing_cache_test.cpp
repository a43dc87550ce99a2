/*
 * Checks the cache's lookups, its replacement and eviction, and its byte count. Hits are compared
 * by pointer, so a test passes only when the cache hands back the very listing it was given.
 * Bounds are either far above what a test keeps or computed from BytesOf, so they don't depend on
 * the size of a commit.
 */
#include "desktop-api/commits/listing_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace desktopapi::commits {
namespace {

// Leaves the first commit and the end empty and the limit at 0, so two such keys differ only by
// branch and head.
ListingKey Key(std::string branch, std::string head) {
  return ListingKey{.StorePath = "/store", .ProjectID = "p", .BranchID = std::move(branch), .HeadSHA = std::move(head)};
}

// A listing of `n` commits whose texts live outside the commits.
std::shared_ptr<const Listing> ListingOf(int n) {
  auto commits = std::make_shared<Listing>(n);
  // Forty characters are more than a string holds in its own room, so these texts count as heap
  // bytes.
  for (auto& c : *commits) c.SHA = std::string(40, 'a');
  return commits;
}

TEST(ListingCache, FindsAListingOnlyUnderAllOfItsKey) {
  ListingCache cache(size_t{1} << 20);
  const ListingKey key{.StorePath = "/store",
                       .ProjectID = "p",
                       .BranchID = "b",
                       .HeadSHA = "h",
                       .StartedAtSHA = "s",
                       .EndSHA = "e",
                       .Limit = 5};
  const auto listing = ListingOf(3);
  cache.Keep(key, listing);
  EXPECT_EQ(cache.Find(key), listing);
  struct Case {
    const char* name;
    void (*change)(ListingKey&);
  };
  // Each case changes one field of the kept key, so a field left out of the comparison would fail
  // under its own name.
  for (const Case& c : {Case{"store", [](ListingKey& k) { k.StorePath = "/other"; }},
                        Case{"project", [](ListingKey& k) { k.ProjectID = "q"; }},
                        Case{"branch", [](ListingKey& k) { k.BranchID = "c"; }},
                        Case{"head", [](ListingKey& k) { k.HeadSHA = "h2"; }},
                        Case{"first commit", [](ListingKey& k) { k.StartedAtSHA = ""; }},
                        Case{"end", [](ListingKey& k) { k.EndSHA = ""; }},
                        Case{"limit", [](ListingKey& k) { k.Limit = 0; }}}) {
    SCOPED_TRACE(c.name);
    ListingKey other = key;
    c.change(other);
    EXPECT_EQ(cache.Find(other), nullptr);
  }
}

TEST(ListingCache, KeepsOneListingPerBranchWithinItsBound) {
  const size_t one = ListingCache::BytesOf(*ListingOf(100));
  // Room for two and a half listings of 100 commits: two fit, a third pushes one out, and one of
  // 300 commits is above the bound by itself.
  ListingCache cache(2 * one + one / 2);
  cache.Keep(Key("a", "1"), ListingOf(100));
  cache.Keep(Key("a", "2"), ListingOf(100));
  EXPECT_EQ(cache.Find(Key("a", "1")), nullptr) << "a branch's new listing replaces its last";
  EXPECT_NE(cache.Find(Key("a", "2")), nullptr);

  cache.Keep(Key("b", "1"), ListingOf(100));
  // This lookup is part of the setup: it moves a's listing ahead of b's, which leaves b's at the
  // back for the next Keep to evict.
  ASSERT_NE(cache.Find(Key("a", "2")), nullptr);  // now used after b's
  cache.Keep(Key("c", "1"), ListingOf(100));
  EXPECT_EQ(cache.Find(Key("b", "1")), nullptr) << "the least recently used goes first";
  EXPECT_NE(cache.Find(Key("a", "2")), nullptr);
  EXPECT_NE(cache.Find(Key("c", "1")), nullptr);

  cache.Keep(Key("c", "2"), ListingOf(300));
  EXPECT_EQ(cache.Find(Key("c", "2")), nullptr) << "a listing above the whole bound is not kept";
  EXPECT_EQ(cache.Find(Key("c", "1")), nullptr) << "nor the one it replaced";
  // The refused listing evicted nothing from other branches.
  EXPECT_NE(cache.Find(Key("a", "2")), nullptr);
}

// Only a whole line of the same branch from the same first commit is one a
// walk from another head can finish with.
TEST(ListingCache, FindsAWholeLineBelowOnlyForAWholeLine) {
  const ListingKey whole{.StorePath = "/store", .ProjectID = "p", .BranchID = "b", .HeadSHA = "h", .StartedAtSHA = "s",
                         .Limit = -1};
  struct Case {
    const char* name;
    void (*kept)(ListingKey&);
    void (*asked)(ListingKey&);
    bool found;
  };
  // The base key has a limit of -1, and the second case keeps under 0: both mean no limit. The
  // rows that find nothing each break one condition, on the kept or on the asked side.
  const Case cases[] = {
      {"whole from another head", [](ListingKey&) {}, [](ListingKey& k) { k.HeadSHA = "h2"; }, true},
      {"no limit given as zero", [](ListingKey& k) { k.Limit = 0; }, [](ListingKey& k) { k.HeadSHA = "h2"; }, true},
      {"kept with a limit", [](ListingKey& k) { k.Limit = 5; }, [](ListingKey&) {}, false},
      {"kept to an end", [](ListingKey& k) { k.EndSHA = "e"; }, [](ListingKey&) {}, false},
      {"asked with a limit", [](ListingKey&) {}, [](ListingKey& k) { k.Limit = 5; }, false},
      {"asked to an end", [](ListingKey&) {}, [](ListingKey& k) { k.EndSHA = "e"; }, false},
      {"another first commit", [](ListingKey&) {}, [](ListingKey& k) { k.StartedAtSHA = "t"; }, false},
      {"another branch", [](ListingKey&) {}, [](ListingKey& k) { k.BranchID = "c"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache for each case, so no listing kept by an earlier row can answer.
    ListingCache cache(size_t{1} << 20);
    ListingKey kept = whole, asked = whole;
    c.kept(kept);
    c.asked(asked);
    const auto listing = ListingOf(3);
    cache.Keep(kept, listing);
    EXPECT_EQ(cache.FindWholeLineBelow(asked), c.found ? listing : nullptr);
  }
}

TEST(ListingCache, CountsTheTextsOfItsCommits) {
  Listing listing(2);
  const size_t empty = ListingCache::BytesOf(listing);
  listing[0].Title = std::string(1000, 't');
  listing[1].Parents = {std::string(40, 'p'), std::string(40, 'q')};
  // At least, not exactly: the title adds 1000 characters and the two parents 80, while closing
  // nulls, vector slots and spare capacity come on top.
  EXPECT_GE(ListingCache::BytesOf(listing), empty + 1000 + 80);
}

}  // namespace
}  // namespace desktopapi::commits
