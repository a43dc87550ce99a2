/*
 * Checks the memory tree's listings, read counts, sizes and subtrees, then the builder's removal
 * record and its copying of whole trees. A subclass that fails on one path shows how far a copy
 * gets.
 */
#include "store/mock/tree.h"

#include <gtest/gtest.h>

namespace store::mock {
namespace {

using Names = std::vector<std::string>;

TEST(MemoryTree, ListsEveryDirectoryOnceInOrderOfFirstAddition) {
  auto t = Tree::New();
  t->AddEntry("top/mid/file", "1");
  EXPECT_EQ(*t->Entries(""), Names{"top"});
  EXPECT_EQ(*t->Entries("top"), Names{"mid"});
  EXPECT_EQ(*t->Entries("top/mid"), Names{"file"});
  // Writing "top/mid/file" again replaces its bytes but keeps its single place in the listing.
  t->AddEntry("top/mid/second", "2").AddEntry("top/mid/file", "3").AddEntry("another", "");
  EXPECT_EQ(*t->Entries("top/mid"), (Names{"file", "second"}));
  EXPECT_EQ(*t->Entries("."), (Names{"top", "another"}));
  EXPECT_EQ(*t->EntryBytes("top/mid/file"), "3");
  EXPECT_EQ(*t->Entries("missing"), Names{});
  EXPECT_EQ(t->Entry("top/mid")->Name, "top/mid");
  EXPECT_EQ(t->Entry("top/mid")->Type, storeapi::ObjectTree);
  // Entry looks only for a directory listing, so a path that was never added comes back as a blob.
  EXPECT_EQ(t->Entry("nothing")->Type, storeapi::ObjectBlob);
}

TEST(MemoryTree, CountsReadsAndReportsMissingSizes) {
  auto t = Tree::New();
  t->AddEntry("d/a", "abc").AddEntry("d/b", "defgh");
  EXPECT_EQ(*t->EntryBytes("missing"), "");
  EXPECT_EQ(t->ReadCount("missing"), 1);
  (void)t->EntryBytes("d/a");
  (void)t->EntryBytes("d/a");
  EXPECT_EQ(t->ReadCount("d/a"), 2);
  EXPECT_EQ(t->ReadCount("d/b"), 0);
  // The directory's size is the sum of its blobs: "abc" and "defgh" give 3 + 5 = 8.
  EXPECT_EQ(*t->EntrySize("d"), 8);
  EXPECT_TRUE(base::Is(t->EntrySize("missing").error(), ErrEntryNotFound));
}

TEST(MemoryTree, TreeAtTakesOnlyTheNamedDirectory) {
  auto t = Tree::New();
  // Two near misses for the prefix "dir/": a sibling whose name starts alike, and a blob stored at
  // the directory's own path.
  t->AddEntry("dir/a", "1").AddEntry("dirx/b", "2").AddEntry("dir", "exact");
  auto sub = t->TreeAt("dir");
  EXPECT_EQ(*sub->Entries(""), Names{"a"});
  EXPECT_FALSE(*sub->EntryExists("b"));
  EXPECT_EQ(*t->TreeAt("")->EntryBytes("dirx/b"), "2");
}

TEST(MemoryBuilder, RemoveRecordsEveryPathAndCopiesStayApart) {
  auto t = Tree::New();
  t->AddEntry("d/a", "1").AddEntry("d/e/b", "2").AddEntry("keep", "3");
  auto b = std::static_pointer_cast<MemTreeBuilder>(t->TreeBuilder());
  ASSERT_TRUE(b->Remove("d").ok());
  ASSERT_TRUE(b->Remove("never/was").ok());
  // Removing "d" records the directory, its subdirectory and both blobs; a path that never existed
  // is recorded as well.
  EXPECT_EQ(b->Removed(), (std::unordered_set<std::string>{"d", "d/a", "d/e", "d/e/b", "never/was"}));
  EXPECT_FALSE(b->MockTree()->Data().contains("d/a"));
  EXPECT_FALSE(*b->EntryExists("d"));
  EXPECT_TRUE(*t->EntryExists("d/e/b"));  // the source tree is untouched

  ASSERT_TRUE(b->WriteBlob("d/a", "again").ok());
  // Writing a removed path again takes it off the record.
  EXPECT_FALSE(b->Removed().contains("d/a"));
  EXPECT_TRUE(base::Is(b->WriteEntry("x", "sha", storeapi::ObjectBlob), ErrNotImplemented));
  EXPECT_FALSE(*b->EntryExists("x"));
  // A builder asked for a builder returns itself, unlike a tree, which returns one over a copy.
  EXPECT_EQ(b->TreeBuilder().get(), b.get());
  EXPECT_EQ(b->Tree()->get(), b->MockTree().get());
}

// Fails reading one path; reads the rest from a memory tree.
class FailingTree : public Tree {
 public:
  // WriteTree reads blobs through this virtual method, so the error reaches it as a failed read of
  // the source.
  base::Result<std::string> EntryBytes(std::string_view path) override {
    if (path == "bad") return std::unexpected(base::Error::New("unreadable"));
    return Tree::EntryBytes(path);
  }
};

TEST(MemoryBuilder, WriteTreeCopiesUntilTheFirstFailure) {
  auto source = std::make_shared<FailingTree>();
  // The root listing keeps this order, so "good" is copied before "bad" fails and "later" is never
  // reached.
  source->AddEntry("good", "g").AddEntry("bad", "b").AddEntry("later", "l").AddEntry("sub/deep", "d");
  auto b = MemTreeBuilder::New();
  base::Error err = b->WriteTree("copy", source);
  EXPECT_EQ(err.Message(), "unreadable");
  EXPECT_EQ(*b->EntryBytes("copy/good"), "g");
  EXPECT_FALSE(*b->EntryExists("copy/later"));

  auto whole = MemTreeBuilder::New();
  auto plain = Tree::New();
  plain->AddEntry("a", "1").AddEntry("sub/deep", "d");
  // An empty target is the root, so names are stored without a leading slash.
  ASSERT_TRUE(whole->WriteTree("", plain).ok());
  EXPECT_EQ(*whole->EntryBytes("sub/deep"), "d");
  EXPECT_EQ(*whole->Entries(""), (Names{"a", "sub"}));
}

}  // namespace
}  // namespace store::mock
