// The plug-in as Sketch runs it: the built module loaded by sketchhost from a
// Sketch bundle, reached by the real varnel-cli, over a store with one
// tracked file (a python3 driver plays the user).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "VarnelSketchPlugin/api/fixtures_test.h"
#include "VarnelSketchPlugin/host/defaults.h"
#include "base/uuid.h"
#include "testutil/testutil.h"

namespace sketchplugin {
namespace {

namespace fs = std::filesystem;

void WriteInfoPlist(const fs::path& bundle, const std::string& entries) {
  testutil::WriteFileOrDie(bundle / "Contents/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n" + entries +
                               "</dict></plist>\n");
}

TEST(PluginModule, SketchhostServesVarnelCliAndRestartsForAnUpdate) {
  testutil::TempDir dir;
  const fs::path home = dir / "home";
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);

  const std::string project_id = base::NewUUID(), file_id = base::NewUUID();
  auto made = testsupport::MakeRealStore(home, project_id, file_id);
  ASSERT_FALSE(made.repo.empty());
  constexpr std::string_view kSketch = "com.bohemiancoding.sketch3";
  ASSERT_FALSE(host::PlistDefaults(std::string(kSketch))
                   .SetObjectForKey("varnel-config", base::json::Map{{"cliPath", std::string(VARNEL_CLI_PATH)},
                                                                     {"env", std::string("release")}}));
  const fs::path copy = testsupport::CreateEditingFile(made.store, project_id, file_id, std::string(kSketch), true);
  ASSERT_FALSE(copy.empty());
  setenv("HOME", old_home.c_str(), 1);

  const fs::path app = dir / "apps/Sketch.app";
  fs::create_directories(app / "Contents/MacOS");
  fs::copy_file(SKETCHHOST_PATH, app / "Contents/MacOS/sketchhost");
  WriteInfoPlist(app, "<key>CFBundleIdentifier</key><string>com.bohemiancoding.sketch3</string>\n"
                      "<key>CFBundleShortVersionString</key><string>95.3</string>\n"
                      "<key>CFBundleExecutable</key><string>sketchhost</string>\n");
  // The plug-in's code in a bundle of build 7.
  const fs::path framework = dir / "VarnelSketchPlugin.framework";
  fs::create_directories(framework / "Contents/MacOS");
  fs::create_symlink(VARNEL_SKETCH_PLUGIN_MODULE, framework / "Contents/MacOS/VarnelSketchPlugin.so");
  WriteInfoPlist(framework, "<key>CFBundleIdentifier</key><string>com.varnelapp.sketchplugin</string>\n"
                            "<key>CFBundleVersion</key><string>7</string>\n");
  const fs::path manifest =
      home / "Library/Application Support/com.bohemiancoding.sketch3/Plugins/Varnel.sketchplugin/Contents/Sketch/"
             "manifest.json";

  auto driver = testutil::SourceDir() / "VarnelSketchPlugin/module/testdata/drive_plugin.py";
  auto run = testutil::Run("env HOME='" + home.string() + "' VARNEL_APPLICATIONS_PATH='" + (dir / "apps").string() +
                           "' VARNEL_SKETCH_PLUGIN='" + (framework / "Contents/MacOS/VarnelSketchPlugin.so").string() +
                           "' RAVEN_DSN= APP_ENV= JAEGER_AGENT_HOST= /usr/bin/python3 '" + driver.string() + "' '" +
                           (app / "Contents/MacOS/sketchhost").string() + "' '" VARNEL_CLI_PATH "' '" +
                           copy.string() + "' '" + manifest.string() + "' 2>&1");
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, "ok\n");
}

}  // namespace
}  // namespace sketchplugin
