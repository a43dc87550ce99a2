/*
 * Checks the in-memory storages through their public calls. The reference tests cover the compare
 * before a store, the skipping of null references, iteration over a snapshot, and entries shared
 * between copies. The object tests store blobs and a tree, then look them up by type and id, and
 * finally run reader threads against a writer. Each test builds its own storage, so the tests
 * share only the constant ids and name below.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/memory_object.h"
#include "gitengine/storage/memory/storage.h"

namespace gitengine::storage::memory {
namespace {

using plumbing::NewHash;
using plumbing::NewHashReference;
using plumbing::ReferenceName;

// The three ids only have to differ from one another. kA also serves the object tests as an id
// under which nothing is stored.
const plumbing::Hash kA = NewHash("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const plumbing::Hash kB = NewHash("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
const plumbing::Hash kC = NewHash("cccccccccccccccccccccccccccccccccccccccc");
const ReferenceName kMain("refs/heads/main");

TEST(ReferenceStorageTest, CheckAndSetComparesIds) {
  struct Case {
    std::string_view name;
    const plumbing::Hash* stored;  // nullptr: nothing stored
    bool ok;
  };
  // Every case tries to replace kA by kB. With kA stored the ids agree and kB goes in; with kC
  // stored the call must fail and leave kC; with nothing stored there is nothing to compare, so kB
  // goes in as well.
  const Case kCases[] = {
      {"old matches", &kA, true}, {"changed meanwhile", &kC, false}, {"nothing stored", nullptr, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh storage for each case, since an entry left by the case before would defeat "nothing
    // stored".
    ReferenceStorage s;
    if (c.stored) {
      ASSERT_TRUE(s.SetReference(NewHashReference(kMain, *c.stored)).ok());
    }
    base::Error err = s.CheckAndSetReference(NewHashReference(kMain, kB), NewHashReference(kMain, kA));
    auto now = s.Reference(kMain);
    ASSERT_TRUE(now.has_value());
    if (c.ok) {
      EXPECT_TRUE(err.ok());
      EXPECT_EQ((*now)->Hash(), kB);
    } else {
      EXPECT_TRUE(base::Is(err, plumbing::storer::ErrReferenceHasChanged));
      EXPECT_EQ(err.Message(), "reference has changed concurrently");
      EXPECT_EQ((*now)->Hash(), kC) << "nothing stored";
    }
  }
  ReferenceStorage s;
  // A null new reference is a successful no-op even when an old one is given, so the count below
  // is still 0.
  EXPECT_TRUE(s.CheckAndSetReference(nullptr, NewHashReference(kMain, kA)).ok());
  EXPECT_TRUE(s.SetReference(nullptr).ok());
  EXPECT_EQ(*s.CountLooseRefs(), 0);
  // A null old reference turns the comparison off, and the call acts as a plain SetReference.
  EXPECT_TRUE(s.CheckAndSetReference(NewHashReference(kMain, kA), nullptr).ok());
  EXPECT_EQ(*s.CountLooseRefs(), 1);
}

TEST(ReferenceStorageTest, RemoveSnapshotAndSharedCopies) {
  ReferenceStorage s;
  ASSERT_TRUE(s.SetReference(NewHashReference(kMain, kA)).ok());
  // The iterator is taken while only kMain is stored. The reference added afterwards must not show
  // up in it, hence one visit and not two.
  auto iter = s.IterReferences();
  ASSERT_TRUE(iter.has_value());
  ASSERT_TRUE(s.SetReference(NewHashReference(ReferenceName("refs/heads/new"), kB)).ok());
  int seen = 0;
  EXPECT_TRUE((*iter)->ForEach([&](const auto&) { return ++seen, base::Error(); }).ok());
  EXPECT_EQ(seen, 1) << "the snapshot does not see later references";

  ReferenceStorage copy = s;  // shares the entries
  ASSERT_TRUE(copy.RemoveReference(kMain).ok());
  // The removal went through the copy, yet the original misses the name too, because both point at
  // one map.
  EXPECT_TRUE(base::Is(s.Reference(kMain).error(), plumbing::ErrReferenceNotFound));
  EXPECT_TRUE(s.RemoveReference(kMain).ok()) << "removing a missing name is fine";
  // Of the two references stored, only refs/heads/new is left.
  EXPECT_EQ(*s.CountLooseRefs(), 1);
  EXPECT_TRUE(s.PackRefs().ok());
}

// Builds an object but does not store it; the caller passes it to SetEncodedObject. A failed write
// is reported with EXPECT because the ASSERT macros return without a value and cannot be used in a
// function that returns one.
std::shared_ptr<plumbing::EncodedObject> NewObject(Storage& s, plumbing::ObjectType t, std::string_view content) {
  auto obj = s.NewEncodedObject();
  obj->SetType(t);
  auto w = obj->Writer();
  EXPECT_TRUE(base::WriteString(**w, content).ok());
  return obj;
}

TEST(ObjectStorageTest, StoresAndFindsByType) {
  Storage s;
  auto blob = NewObject(s, plumbing::ObjectType::Blob, "content");
  auto tree = NewObject(s, plumbing::ObjectType::Tree, "");
  auto h = s.SetEncodedObject(blob);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, plumbing::ComputeHash(plumbing::ObjectType::Blob, base::AsBytes("content")));
  ASSERT_TRUE(s.SetEncodedObject(tree).has_value());

  struct Case {
    plumbing::ObjectType t;
    plumbing::Hash h;
    bool found;
  };
  // The third row has the right id but the wrong type, the fourth an id that was never stored.
  // Both must give the same not-found error.
  const Case kCases[] = {
      {plumbing::ObjectType::Blob, *h, true},
      {plumbing::ObjectType::Any, *h, true},
      {plumbing::ObjectType::Commit, *h, false},
      {plumbing::ObjectType::Any, kA, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(String(c.t));
    auto got = s.EncodedObject(c.t, c.h);
    ASSERT_EQ(got.has_value(), c.found);
    if (!c.found) {
      EXPECT_TRUE(base::Is(got.error(), plumbing::ErrObjectNotFound));
    }
  }
  EXPECT_TRUE(s.HasEncodedObject(*h).ok());
  EXPECT_TRUE(base::Is(s.HasEncodedObject(kA), plumbing::ErrObjectNotFound));
  // The size is that of the content alone: "content" has 7 bytes.
  EXPECT_EQ(*s.EncodedObjectSize(*h), 7);
  EXPECT_TRUE(base::Is(s.EncodedObjectSize(kA).error(), plumbing::ErrObjectNotFound));

  // The refused delta must leave no trace: the count for Any below stays at 2, the blob and the
  // tree.
  auto delta = NewObject(s, plumbing::ObjectType::OFSDelta, "x");
  EXPECT_TRUE(base::Is(s.SetEncodedObject(delta).error(), plumbing::ErrInvalidType));

  // A type with no objects, here Tag, still yields a working iterator that visits nothing.
  for (auto [t, want] :
       {std::pair{plumbing::ObjectType::Any, 2}, {plumbing::ObjectType::Tree, 1}, {plumbing::ObjectType::Tag, 0}}) {
    int n = 0;
    EXPECT_TRUE((*s.IterEncodedObjects(t))->ForEach([&](auto) { return ++n, base::Error(); }).ok());
    EXPECT_EQ(n, want) << String(t);
  }
}

TEST(ObjectStorageTest, TasksReadWhileAnotherWrites) {
  Storage s;
  ASSERT_TRUE(s.ConcurrentReads());
  std::vector<std::shared_ptr<plumbing::EncodedObject>> objects;
  // The numbers 0 to 3999 as text give 4000 different contents, so no object takes the place of
  // another.
  for (int i = 0; i < 4000; ++i) objects.push_back(NewObject(s, plumbing::ObjectType::Blob, std::to_string(i)));
  // The first half is there from the start; the second comes while the
  // readers run, through the table's growth.
  for (size_t i = 0; i < objects.size() / 2; ++i) ASSERT_TRUE(s.SetEncodedObject(objects[i]).has_value());
  std::atomic<int> misses = 0;
  {
    // Leaving this block joins the threads, also when the ASSERT in the writing loop returns
    // early. That is why misses can be read right after it, and why the storage, the objects and
    // the counter are declared outside.
    std::vector<std::jthread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        for (size_t i = 0; i < objects.size() / 2; ++i) {
          // Readers ask only for the first half, which was stored before they started, so any miss
          // means that a concurrent write disturbed a look-up.
          if (!s.EncodedObject(plumbing::ObjectType::Blob, objects[i]->Hash())) ++misses;
        }
      });
    }
    for (size_t i = objects.size() / 2; i < objects.size(); ++i) ASSERT_TRUE(s.SetEncodedObject(objects[i]).has_value());
  }
  EXPECT_EQ(misses, 0);
  for (const auto& o : objects) EXPECT_TRUE(s.HasEncodedObject(o->Hash()).ok());
}

}  // namespace
}  // namespace gitengine::storage::memory
