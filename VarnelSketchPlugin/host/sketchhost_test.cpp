/*
 * Builds an application bundle around a copy of sketchhost, reads it back, and lets a Python
 * driver run that executable with the test plug-in and a corpus file.
 */
#include <gtest/gtest.h>

#include "platform/apps/bundles.h"
#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;

// sketchhost as the executable of a stand-in Sketch bundle, served by a
// python3 driver.
TEST(SketchHost, ServesADriverFromItsBundle) {
  testutil::TempDir dir;
  auto app = dir / "Sketch.app";
  fs::create_directories(app / "Contents/MacOS");
  // The copy's name must match CFBundleExecutable below, since the driver is given the executable
  // path found by reading the bundle, not SKETCHHOST_PATH.
  fs::copy_file(SKETCHHOST_PATH, app / "Contents/MacOS/sketchhost");
  testutil::WriteFileOrDie(app / "Contents/Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.bohemiancoding.sketch3</string>
<key>CFBundleShortVersionString</key><string>95.3</string>
<key>CFBundleExecutable</key><string>sketchhost</string>
</dict></plist>
)");
  auto bundle = platform::apps::ReadBundle(app);
  ASSERT_TRUE(bundle.has_value());
  fs::path corpus = testutil::SharedDir() / "corpus/sketch/Geranium--icon.sketch";
  auto driver = testutil::SourceDir() / "VarnelSketchPlugin/host/testdata/drive_sketchhost.py";
  auto run = testutil::Run("/usr/bin/python3 '" + driver.string() + "' '" + bundle->executable.string() + "' '" +
                           TEST_PLUGIN_PATH + "' '" + corpus.string() + "' '" + dir.path().string() + "'");
  EXPECT_EQ(run.exit_code, 0);
  // An exact match, so extra output from the driver fails the test even with exit code 0.
  EXPECT_EQ(run.out, "ok\n");
}

}  // namespace
