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

// A home with a store holding one tracked file, whose Sketch defaults name
// the real varnel-cli; a Sketch bundle running sketchhost; the plug-in's code
// in a bundle of build 7.
struct PluginWorld {
  testutil::TempDir dir;
  fs::path home = dir / "home";
  std::string project_id = base::NewUUID(), file_id = base::NewUUID();
  testsupport::RealStore made;
  fs::path app = dir / "apps/Sketch.app";
  fs::path module = dir / "VarnelSketchPlugin.framework/Contents/MacOS/VarnelSketchPlugin.so";

  PluginWorld() {
    std::string old_home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    made = testsupport::MakeRealStore(home, project_id, file_id);
    EXPECT_FALSE(host::PlistDefaults(std::string(kSketch))
                     .SetObjectForKey("varnel-config", base::json::Map{{"cliPath", std::string(VARNEL_CLI_PATH)},
                                                                       {"env", std::string("release")}}));
    setenv("HOME", old_home.c_str(), 1);

    fs::create_directories(app / "Contents/MacOS");
    fs::copy_file(SKETCHHOST_PATH, app / "Contents/MacOS/sketchhost");
    WriteInfoPlist(app, "<key>CFBundleIdentifier</key><string>com.bohemiancoding.sketch3</string>\n"
                        "<key>CFBundleShortVersionString</key><string>95.3</string>\n"
                        "<key>CFBundleExecutable</key><string>sketchhost</string>\n");
    const fs::path framework = dir / "VarnelSketchPlugin.framework";
    fs::create_directories(framework / "Contents/MacOS");
    fs::create_symlink(VARNEL_SKETCH_PLUGIN_MODULE, module);
    WriteInfoPlist(framework, "<key>CFBundleIdentifier</key><string>com.varnelapp.sketchplugin</string>\n"
                              "<key>CFBundleVersion</key><string>7</string>\n");
  }

  // The tracked file's editable copy in Sketch's editing folder.
  fs::path EditingCopy() const {
    std::string old_home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    fs::path copy = testsupport::CreateEditingFile(made.store, project_id, file_id, std::string(kSketch), true);
    setenv("HOME", old_home.c_str(), 1);
    return copy;
  }

  // Runs a python3 driver of this folder's testdata with the plug-in's
  // environment, sketchhost and varnel-cli before `args`. Without
  // `leak_checked`, an address-sanitized sketchhost runs with the leak check
  // off: the leak checker of this toolchain crashes in its own tracer
  // ("Tracer caught signal 11") reading the dynamic TLS of the plug-in
  // module's threads when sketchhost quits with them running; memory errors
  // are still caught.
  testutil::CommandResult Drive(const std::string& driver, const std::vector<std::string>& args,
                                bool leak_checked = true) const {
    std::string sanitizer;
#if defined(__SANITIZE_ADDRESS__)
    if (!leak_checked) {
      const char* options = getenv("ASAN_OPTIONS");
      sanitizer = "ASAN_OPTIONS='" + std::string(options != nullptr ? options : "") + ":detect_leaks=0' ";
    }
#else
    (void)leak_checked;
#endif
    std::string command = "env " + sanitizer + "HOME='" + home.string() + "' VARNEL_APPLICATIONS_PATH='" + (dir / "apps").string() +
                          "' VARNEL_SKETCH_PLUGIN='" + module.string() +
                          "' RAVEN_DSN= APP_ENV= JAEGER_AGENT_HOST= /usr/bin/python3 '" +
                          (testutil::SourceDir() / "VarnelSketchPlugin/module/testdata" / driver).string() + "' '" +
                          (app / "Contents/MacOS/sketchhost").string() + "' '" VARNEL_CLI_PATH "'";
    for (const auto& arg : args) command += " '" + arg + "'";
    return testutil::Run(command + " 2>&1");
  }

  static constexpr std::string_view kSketch = "com.bohemiancoding.sketch3";
};

TEST(PluginModule, SketchhostServesVarnelCliAndRestartsForAnUpdate) {
  PluginWorld world;
  ASSERT_FALSE(world.made.repo.empty());
  const fs::path copy = world.EditingCopy();
  ASSERT_FALSE(copy.empty());
  const fs::path manifest =
      world.home /
      "Library/Application Support/com.bohemiancoding.sketch3/Plugins/Varnel.sketchplugin/Contents/Sketch/"
      "manifest.json";
  auto run = world.Drive("drive_plugin.py", {copy.string(), manifest.string()}, /*leak_checked=*/false);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, "ok\n");
}

// A save of an edit in sketchhost records a version, which a commit of the
// file makes the branch's newest commit.
TEST(PluginModule, ASavedEditIsCommittedAndListed) {
  PluginWorld world;
  ASSERT_FALSE(world.made.repo.empty());
  const fs::path copy = world.EditingCopy();
  ASSERT_FALSE(copy.empty());
  auto run =
      world.Drive("drive_save_commit.py", {copy.string(), world.project_id, world.file_id, world.made.repo.string()});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, "ok\n");
}

// files open of a stored file with a layer on its second page.
TEST(PluginModule, FilesOpenShowsTheStoredFileFocusedOnItsLayer) {
  PluginWorld world;
  ASSERT_FALSE(world.made.repo.empty());
  auto run = world.Drive("drive_files_open.py", {world.project_id, world.file_id,
                                                 "D91B0617-760C-4ED3-A18C-95D7CF2ABA49", "icon_hyper_light"});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, "ok\n");
}

}  // namespace
}  // namespace sketchplugin
