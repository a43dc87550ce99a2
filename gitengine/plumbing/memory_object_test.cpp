/*
 * Checks how a MemoryObject ties its id to its declared size and its content: no id until the two
 * agree, then one that stays, even when several threads ask for it first.
 */
#include "gitengine/plumbing/memory_object.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"

namespace gitengine::plumbing {
namespace {

TEST(MemoryObjectTest, HashFollowsDeclaredSizeAndIsKept) {
  MemoryObject obj;
  obj.SetType(ObjectType::Blob);
  obj.SetSize(5);
  EXPECT_TRUE(obj.Hash().IsZero()) << "content shorter than declared";

  auto w = obj.Writer();
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(base::WriteString(**w, "ab").ok());
  ASSERT_TRUE(base::WriteString(**w, "c").ok());
  EXPECT_TRUE((*w)->Close().ok());
  EXPECT_EQ(obj.Size(), 3) << "writes set the size to the content length";

  Hash h = obj.Hash();
  EXPECT_EQ(h, ComputeHash(ObjectType::Blob, base::AsBytes("abc")));
  ASSERT_TRUE(base::WriteString(obj, "d").ok());
  EXPECT_EQ(obj.Hash(), h) << "the first hash is kept";
  EXPECT_EQ(obj.Size(), 4);

  auto r = obj.Reader();
  ASSERT_TRUE(r.has_value());
  auto all = base::ReadAll(**r);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, "abcd");
  EXPECT_TRUE((*r)->Close().ok());
}

TEST(MemoryObjectTest, SetSizeLeavesContentAndConcurrentHashAgrees) {
  MemoryObject obj;
  obj.SetType(ObjectType::Tree);
  obj.SetContent({std::byte{1}, std::byte{2}});
  // Declaring 7 bytes over a content of 2 holds back the id, so nothing is cached yet when the
  // threads start.
  obj.SetSize(7);
  EXPECT_EQ(obj.Content().size(), 2u);
  EXPECT_TRUE(obj.Hash().IsZero());
  obj.SetSize(2);
  std::vector<Hash> got(8);
  {
    // The jthreads join as this block ends, so got is complete before it is read. It already has
    // its eight elements, so the references stay valid.
    std::vector<std::jthread> threads;
    for (auto& g : got) threads.emplace_back([&obj, &g] { g = obj.Hash(); });
  }
  for (const auto& g : got) EXPECT_EQ(g, ComputeHash(ObjectType::Tree, obj.Content()));
}

}  // namespace
}  // namespace gitengine::plumbing
