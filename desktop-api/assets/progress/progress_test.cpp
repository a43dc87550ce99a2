/*
 * Checks the percentages reported for generating assets and which file types export them. Each
 * case expects exactly one callback, with the counts passed through unchanged.
 */
#include "desktop-api/assets/progress/progress.h"

#include <gtest/gtest.h>

#include "desktop-api/assets/assetsutil/file_types.h"

namespace desktopapi::assets::progress {
namespace {

struct Case {
  int64_t done, total;
  double percentage;
};

TEST(ChangesetCacheAssetProgress, GenerateCoversTheFirstQuarter) {
  // Exact comparison of doubles works here because 3 / 12 * 25 is exactly 6.25 in binary. A total
  // of 0 gives 100 whatever the done count is.
  const Case kCases[] = {{3, 12, 6.25}, {12, 12, 25}, {0, 5, 0}, {0, 0, 100}, {4, 0, 100}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.done) + " of " + std::to_string(c.total));
    int calls = 0;
    Generate(c.done, c.total, [&](const std::string& step, int64_t done, int64_t total, double percentage) {
      ++calls;
      EXPECT_EQ(step, "generate-assets");
      EXPECT_EQ(done, c.done);
      EXPECT_EQ(total, c.total);
      EXPECT_EQ(percentage, c.percentage);
    });
    EXPECT_EQ(calls, 1);
  }
}

TEST(ChangesetCacheAssetProgress, OnlySketchFilesExportAssets) {
  EXPECT_TRUE(assetsutil::AssetFileTypes("sketch"));
  for (std::string_view other : {"xd", "ai", "Sketch", ""}) EXPECT_FALSE(assetsutil::AssetFileTypes(other)) << other;
}

}  // namespace
}  // namespace desktopapi::assets::progress
