#include "platform/apps/bundles.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testutil/testutil.h"

namespace platform::apps {
namespace {

namespace fs = std::filesystem;

void WriteBundle(const fs::path& app, std::string_view id, std::string_view body_extra = "") {
  testutil::WriteFileOrDie(app / "Contents/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                           "<key>CFBundleIdentifier</key><string>" + std::string(id) + "</string>\n" +
                               std::string(body_extra) + "</dict>\n</plist>\n");
}

TEST(Bundles, SearchOrderAndInfo) {
  testutil::TempDir dir;
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("VARNEL_APPLICATIONS_PATH", ((dir / "first").string() + "::" + (dir / "second").string()).c_str(), 1);
  EXPECT_EQ(SearchFolders(), (std::vector<fs::path>{dir / "first", dir / "second", dir / "home/Applications",
                                                    "/Applications"}));

  WriteBundle(dir / "home/Applications/Tool.app", "com.example.tool");
  WriteBundle(dir / "second/Tool.app", "com.example.tool",
              "<key>CFBundleExecutable</key><string>run</string><key>VarnelSignalsLaunch</key><true/>"
              "<key>LSMinimumSystemVersion</key><integer>11</integer>");
  WriteBundle(dir / "first/B.app", "com.example.other");
  testutil::WriteFileOrDie(dir / "first/A.app/Contents/Info.plist", "not a property list");
  WriteBundle(dir / "first/NotABundle", "com.example.tool");

  auto found = FindBundle("com.example.tool");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, dir / "second/Tool.app") << "the earlier search folder wins";
  EXPECT_EQ(found->executable, dir / "second/Tool.app/Contents/MacOS/run");
  EXPECT_TRUE(found->signals_launch);
  EXPECT_EQ(found->info.count("LSMinimumSystemVersion"), 0u) << "only text values";

  auto defaulted = ReadBundle(dir / "first/B.app");
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->executable, dir / "first/B.app/Contents/MacOS/B") << "named after the bundle by default";
  EXPECT_FALSE(defaulted->signals_launch);
  EXPECT_FALSE(ReadBundle(dir / "first/A.app"));
  EXPECT_FALSE(FindBundle("com.example.missing"));
  EXPECT_FALSE(FindBundle(""));
  unsetenv("VARNEL_APPLICATIONS_PATH");
}

}  // namespace
}  // namespace platform::apps
