/*
 * Checks DependentList through its public calls, comparing the resulting lists in full, order
 * included. A table of short cases covers how Add, Set, Put and Sort combine, a long run makes the
 * index grow many times, and a last test follows copies and moves that are then changed
 * separately. Most cases add IDs after another change, because a stale or missing index would show
 * there as a lost or doubled ID.
 */
#include "files/varnel/internal/dependents.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace files::varnel::internal {
namespace {

using Strings = std::vector<std::string>;

// Long enough that the ids are not kept inside their strings, and that the
// list's storage moves as it grows.
std::string LongID(int n) { return "0000000000-0000-0000-0000-" + std::to_string(1000000 + n); }

TEST(DependentList, KeepsEachIDOnceInTheOrderFirstGiven) {
  struct Case {
    const char* name;
    std::function<void(DependentList&)> change;
    // Null stands for a list never set, which must stay distinct from an empty one.
    std::optional<Strings> want;
  };
  const Case cases[] = {
      {"never set", [](DependentList&) {}, std::nullopt},
      {"set empty", [](DependentList& l) { l.Set({}); }, Strings{}},
      {"added with repeats",
       [](DependentList& l) {
         for (const char* id : {"b", "a", "b", "c", "a"}) l.Add(id);
       },
       Strings{"b", "a", "c"}},
      {"set with repeats",
       [](DependentList& l) {
         l.Set({"b", "a", "b", "c", "a"});
       },
       Strings{"b", "a", "c"}},
      {"set, then added",
       [](DependentList& l) {
         l.Set({"b", "a"});
         for (const char* id : {"a", "c", "b", "c"}) l.Add(id);
       },
       Strings{"b", "a", "c"}},
      {"put as stored, then added",
       [](DependentList& l) {
         // Put builds no index, so the first Add has to build it from the stored IDs; otherwise
         // "a" would be appended again.
         l.Put(Strings{"b", "a"});
         for (const char* id : {"a", "c", "b"}) l.Add(id);
       },
       Strings{"b", "a", "c"}},
      {"put as stored with repeats, then added",
       [](DependentList& l) {
         // The stored second "b" stays, as only new IDs are checked: "b" and "a" are found, and
         // "c" goes in as the fourth entry.
         l.Put(Strings{"b", "a", "b"});
         for (const char* id : {"b", "c", "a"}) l.Add(id);
       },
       Strings{"b", "a", "b", "c"}},
      {"put as never set", [](DependentList& l) { l.Put(std::nullopt); }, std::nullopt},
      {"added, then put as never set",
       [](DependentList& l) {
         l.Add("a");
         // Putting null also has to undo the listed state that the Add before it set.
         l.Put(std::nullopt);
       },
       std::nullopt},
      // Sorting moves the ids: what was listed stays listed.
      {"sorted between adds",
       [](DependentList& l) {
         for (const char* id : {"c", "b", "a"}) l.Add(id);
         l.Sort();
         for (const char* id : {"c", "d", "a", "b", "d"}) l.Add(id);
       },
       Strings{"a", "b", "c", "d"}},
      {"put as stored between adds",
       [](DependentList& l) {
         for (const char* id : {"a", "b"}) l.Add(id);
         // "a" and "b" leave with the old list, so both must be accepted again after "x".
         l.Put(Strings{"x"});
         for (const char* id : {"a", "x", "b"}) l.Add(id);
       },
       Strings{"x", "a", "b"}},
      // UUIDs are held packed in their case; the same UUID in another case,
      // or in mixed case, is another id, and is given back as it was given.
      {"UUIDs in either case and others",
       [](DependentList& l) {
         // Seven adds leave five IDs, as the upper-case and the lower-case UUID each come twice.
         // The one ending in G is not hexadecimal, and the empty ID counts as an ID like the
         // others.
         for (const char* id : {"0A1B2C3D-4E5F-6789-ABCD-EF0123456789", "0a1b2c3d-4e5f-6789-abcd-ef0123456789",
                                "0A1b2c3d-4e5f-6789-abcd-ef0123456789", "0A1B2C3D-4E5F-6789-ABCD-EF0123456789",
                                "0A1B2C3D-4E5F-6789-ABCD-EF012345678G", "0a1b2c3d-4e5f-6789-abcd-ef0123456789", ""}) {
           l.Add(id);
         }
         // Byte order puts upper case before lower case, so "0A1B" comes before "0A1b", and that
         // before "0a1b".
         l.Sort();
       },
       Strings{"", "0A1B2C3D-4E5F-6789-ABCD-EF0123456789", "0A1B2C3D-4E5F-6789-ABCD-EF012345678G",
               "0A1b2c3d-4e5f-6789-abcd-ef0123456789", "0a1b2c3d-4e5f-6789-abcd-ef0123456789"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DependentList list;
    c.change(list);
    EXPECT_EQ(list.Listed(), c.want);
    // IDs() gives an empty list for null too, so only the check of Listed() tells the two apart.
    EXPECT_EQ(list.IDs(), c.want.value_or(Strings{}));
  }
}

TEST(DependentList, ManyIDsRepeatedOutOfOrderAreEachListedOnce) {
  DependentList list;
  Strings want;
  for (int i = 0; i < 2000; ++i) {
    list.Add(LongID(i));
    want.push_back(LongID(i));
    // Both i / 2 and (i * 7) % (i + 1) are at most i, so these two adds always repeat a listed ID.
    // For i = 5 they name 2 and 35 % 6 = 5.
    list.Add(LongID(i / 2));
    list.Add(LongID((i * 7) % (i + 1)));
  }
  EXPECT_EQ(list.IDs(), want);
}

// A copy and a move take the list alone: each list goes on from its own ids.
TEST(DependentList, CopiesAndMovesGoOnFromTheirOwnIDs) {
  DependentList first;
  for (int i = 0; i < 50; ++i) first.Add(LongID(i));
  DependentList copy(first);
  // The copy has no index yet; this repeat makes it build one from its own IDs.
  copy.Add(LongID(3));
  copy.Add(LongID(50));
  first.Add(LongID(51));
  // The copy's 50 must not count here: `first` takes it as new, after 51.
  first.Add(LongID(50));
  DependentList moved(std::move(copy));
  moved.Add(LongID(50));
  moved.Add(LongID(52));
  DependentList assigned;
  // Gives `assigned` an index of its own before the assignment, which has to discard it. The "z"
  // added again at the end is then new and must be listed.
  assigned.Add("z");
  assigned = first;
  assigned.Add(LongID(0));
  assigned.Add("z");

  Strings base;
  for (int i = 0; i < 50; ++i) base.push_back(LongID(i));
  Strings want_first = base, want_moved = base, want_assigned = base;
  want_first.insert(want_first.end(), {LongID(51), LongID(50)});
  want_moved.insert(want_moved.end(), {LongID(50), LongID(52)});
  want_assigned.insert(want_assigned.end(), {LongID(51), LongID(50), "z"});
  EXPECT_EQ(first.IDs(), want_first);
  EXPECT_EQ(moved.IDs(), want_moved);
  EXPECT_EQ(assigned.IDs(), want_assigned);
}

}  // namespace
}  // namespace files::varnel::internal
