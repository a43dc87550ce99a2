/*
 * Checks that a full pool drops further objects and hands the kept ones back newest first.
 */
#include "base/pool.h"

#include <gtest/gtest.h>

#include <memory>

namespace base {
namespace {

TEST(Pool, HandsBackWhatWasPutUpToItsLimit) {
  Pool<int> pool(2);
  EXPECT_EQ(pool.Take(), nullptr);

  auto a = std::make_unique<int>(1);
  auto b = std::make_unique<int>(2);
  // The raw pointers let the test compare identity after ownership has moved into the pool.
  int* kept_a = a.get();
  int* kept_b = b.get();
  pool.Put(std::move(a));
  pool.Put(std::move(b));
  pool.Put(std::make_unique<int>(3));  // beyond the limit: dropped

  auto first = pool.Take();
  auto second = pool.Take();
  EXPECT_EQ(first.get(), kept_b);
  EXPECT_EQ(second.get(), kept_a);
  EXPECT_EQ(pool.Take(), nullptr);
}

}  // namespace
}  // namespace base
