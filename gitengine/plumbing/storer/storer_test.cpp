/*
 * Checks reference resolution and the iterators against the in-memory storages. The resolution
 * tests build chains of symbolic references and probe the dangling, cyclic and longest cases,
 * counting look-ups through a subclass of the storage. The iterator tests drain, stop, filter and
 * chain small lists, and use ErrEOF from Next() as the sign that an iterator is exhausted or
 * closed.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/memory_object.h"
#include "gitengine/plumbing/storer/storer.h"
#include "gitengine/storage/memory/storage.h"

namespace gitengine::plumbing::storer {
namespace {

using storage::memory::ReferenceStorage;

// Only references carry this id; no object is stored under it, as resolving a name does not read
// objects.
const Hash kId = NewHash("6ecf0ef2c2dffb796033e5a02219af86ec6584e5");

// Counts the look-ups made through it.
class CountingStorage : public ReferenceStorage {
 public:
  // ResolveReference calls this through ReferenceStorer, so the virtual override sees each step it
  // takes. Counting comes before the look-up, so failed ones count too.
  base::Result<std::shared_ptr<const plumbing::Reference>> Reference(const ReferenceName& name) override {
    ++lookups;
    return ReferenceStorage::Reference(name);
  }
  int lookups = 0;
};

std::shared_ptr<const plumbing::Reference> Sym(std::string_view name, std::string_view target) {
  return NewSymbolicReference(ReferenceName(name), ReferenceName(target));
}

TEST(ResolveReferenceTest, FollowsSymbolicReferences) {
  CountingStorage s;
  ASSERT_TRUE(s.SetReference(NewHashReference(ReferenceName("refs/heads/main"), kId)).ok());
  ASSERT_TRUE(s.SetReference(Sym("HEAD", "refs/heads/main")).ok());
  // The target is never stored: setting a symbolic reference succeeds all the same, and the gap
  // shows only on resolving.
  ASSERT_TRUE(s.SetReference(Sym("refs/heads/gone", "refs/heads/missing")).ok());
  ASSERT_TRUE(s.SetReference(Sym("refs/a", "refs/b")).ok());
  ASSERT_TRUE(s.SetReference(Sym("refs/b", "refs/a")).ok());

  auto head = ResolveReference(s, HEAD);
  ASSERT_TRUE(head.has_value());
  // The result is the reference at the end of the chain, so it bears that one's name and not HEAD.
  EXPECT_EQ((*head)->Name(), ReferenceName("refs/heads/main"));
  EXPECT_EQ((*head)->Hash(), kId);

  // Here the second look-up fails, on the target; in the next check the first one fails, on the
  // name itself. Both give the storage's own error.
  EXPECT_TRUE(base::Is(ResolveReference(s, ReferenceName("refs/heads/gone")).error(), ErrReferenceNotFound));
  EXPECT_TRUE(base::Is(ResolveReference(s, ReferenceName("refs/nothing")).error(), ErrReferenceNotFound));

  // The resolutions above have already made five look-ups: two for HEAD, two for refs/heads/gone
  // and one for refs/nothing.
  s.lookups = 0;
  auto loop = ResolveReference(s, ReferenceName("refs/a"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_TRUE(base::Is(loop.error(), ErrMaxResolveRecursion));
  EXPECT_EQ(loop.error().Message(), "max. recursion level reached");
  EXPECT_EQ(s.lookups, 1 + kMaxResolveRecursion + 1) << "the name, then 1025 targets";
}

TEST(ResolveReferenceTest, ChainLengthAtTheLimit) {
  // A chain r0 -> r1 -> ... -> rN where rN holds a hash: N symbolic references.
  struct Case {
    int symbolic;
    bool resolves;
  };
  // With 1025 symbolic references, r0 to r1024, the last permitted step lands on r1025, which
  // holds the hash. With 1026, that same step lands on r1025 while it is still symbolic, and the
  // limit is hit.
  const Case kCases[] = {{1, true}, {kMaxResolveRecursion + 1, true}, {kMaxResolveRecursion + 2, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.symbolic);
    ReferenceStorage s;
    for (int i = 0; i < c.symbolic; ++i) {
      ASSERT_TRUE(s.SetReference(Sym(fmt::format("r{}", i), fmt::format("r{}", i + 1))).ok());
    }
    ASSERT_TRUE(s.SetReference(NewHashReference(ReferenceName(fmt::format("r{}", c.symbolic)), kId)).ok());
    auto got = ResolveReference(s, ReferenceName("r0"));
    EXPECT_EQ(got.has_value(), c.resolves);
    if (!c.resolves) {
      EXPECT_TRUE(base::Is(got.error(), ErrMaxResolveRecursion));
    }
  }
}

TEST(ReferenceIterTest, SliceFilterAndForEach) {
  // The tag stands between the two branches, so the filter has to skip an item and then carry on.
  // Each iterator below gets its own copy of this list, so closing one does not affect the others.
  std::vector<std::shared_ptr<const plumbing::Reference>> refs = {NewHashReference(ReferenceName("refs/heads/a"), kId),
                                                                  NewHashReference(ReferenceName("refs/tags/t"), kId),
                                                                  NewHashReference(ReferenceName("refs/heads/b"), kId)};

  // ErrStop on the first item ends with success and the iterator closed.
  ReferenceSliceIter stopped(refs);
  int calls = 0;
  EXPECT_TRUE(stopped
                  .ForEach([&](const auto&) {
                    ++calls;
                    return ErrStop;
                  })
                  .ok());
  EXPECT_EQ(calls, 1);
  // Two of the three items were still unread, so ErrEOF here can only come from the iterator
  // having been closed.
  EXPECT_TRUE(base::Is(stopped.Next().error(), base::ErrEOF)) << "closed";

  // Any other callback failure comes back unchanged.
  const base::Error boom = base::Error::New("boom");
  EXPECT_EQ(NewReferenceSliceIter(refs)->ForEach([&](const auto&) { return boom; }), boom);

  auto branches = NewReferenceFilteredIter([](const plumbing::Reference& r) { return r.Name().IsBranch(); },
                                           NewReferenceSliceIter(refs));
  std::vector<std::string> names;
  EXPECT_TRUE(branches
                  ->ForEach([&](const auto& r) {
                    names.push_back(r->Name().String());
                    return base::Error();
                  })
                  .ok());
  EXPECT_EQ(names, (std::vector<std::string>{"refs/heads/a", "refs/heads/b"}));

  // A filter that refuses everything runs through all three items within one Next() and ends on
  // the inner iterator's ErrEOF.
  auto none = NewReferenceFilteredIter([](const plumbing::Reference&) { return false; }, NewReferenceSliceIter(refs));
  EXPECT_TRUE(base::Is(none->Next().error(), base::ErrEOF));
}

std::shared_ptr<EncodedObject> Blob(std::string_view content) {
  auto obj = std::make_shared<MemoryObject>();
  // The look-ups below ask for blobs, and an object of another type would count as not found.
  obj->SetType(ObjectType::Blob);
  (void)base::WriteString(*obj, content);
  return obj;
}

TEST(EncodedObjectIterTest, LookupAndMultiIterators) {
  storage::memory::ObjectStorage s;
  Hash a = *s.SetEncodedObject(Blob("a"));
  Hash b = *s.SetEncodedObject(Blob("b"));
  Hash missing = NewHash("01");

  // A failing id is asked again, not skipped.
  EncodedObjectLookupIter lookup(&s, ObjectType::Blob, {a, missing, b});
  EXPECT_EQ((*lookup.Next())->Hash(), a);
  EXPECT_TRUE(base::Is(lookup.Next().error(), ErrObjectNotFound));
  EXPECT_TRUE(base::Is(lookup.Next().error(), ErrObjectNotFound));
  // Close() moves the position past both the failing id and `b`, which was never reached.
  lookup.Close();
  EXPECT_TRUE(base::Is(lookup.Next().error(), base::ErrEOF));

  EXPECT_TRUE(base::Is(NewMultiEncodedObjectIter({})->Next().error(), base::ErrEOF));
  std::vector<std::unique_ptr<EncodedObjectIter>> empties;
  empties.push_back(NewEncodedObjectLookupIter(&s, ObjectType::Blob, {}));
  empties.push_back(NewEncodedObjectLookupIter(&s, ObjectType::Any, {}));
  EXPECT_TRUE(base::Is(NewMultiEncodedObjectIter(std::move(empties))->Next().error(), base::ErrEOF));

  // The empty iterator in the middle must not end the walk, and `a` is expected twice because the
  // chain does not drop duplicates.
  std::vector<std::unique_ptr<EncodedObjectIter>> parts;
  parts.push_back(NewEncodedObjectLookupIter(&s, ObjectType::Blob, {a}));
  parts.push_back(NewEncodedObjectLookupIter(&s, ObjectType::Blob, {}));
  parts.push_back(NewEncodedObjectLookupIter(&s, ObjectType::Any, {b, a}));
  std::vector<Hash> seen;
  EXPECT_TRUE(NewMultiEncodedObjectIter(std::move(parts))
                  ->ForEach([&](std::shared_ptr<EncodedObject> obj) {
                    seen.push_back(obj->Hash());
                    return base::Error();
                  })
                  .ok());
  EXPECT_EQ(seen, (std::vector<Hash>{a, b, a}));
}

}  // namespace
}  // namespace gitengine::plumbing::storer
