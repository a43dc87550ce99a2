/*
 * Exercises edition naming, host detection, bundle lookup, relaunching and the plug-in list edit
 * against real files and processes. The fixture points HOME and VARNEL_APPLICATIONS_PATH into a
 * temporary directory before each test and puts the saved values back afterwards. Tests that need
 * an application write a small bundle with InstallSketch, and those that need a running host
 * describe it through a StandInSketch passed to HostSketch.
 */
#include "VarnelSketchPlugin/sketch/sketch_instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "VarnelSketchPlugin/host/sketch.h"
#include "plugin/sketch/enable.h"
#include "testutil/testutil.h"

namespace sketchplugin::sketch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SketchInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each pair carries a pointer to the member, so the loop stores the old value where TearDown
    // reads it.
    for (auto [name, old] : {std::pair{"HOME", &old_home_}, std::pair{"VARNEL_APPLICATIONS_PATH", &old_apps_}}) {
      if (const char* value = getenv(name)) *old = value;
    }
    // The last argument makes setenv replace a value that is already there; with 0 an existing
    // HOME would stay in force.
    setenv("HOME", home_.path().c_str(), 1);
    setenv("VARNEL_APPLICATIONS_PATH", (home_ / "apps").c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    setenv("VARNEL_APPLICATIONS_PATH", old_apps_.c_str(), 1);
  }

  // A Sketch bundle whose executable is a shell script.
  fs::path InstallSketch(const fs::path& app, std::string_view bundle_id, std::string_view script) {
    // CFBundleExecutable must name the file written below under Contents/MacOS, because Relaunch
    // executes the path read from the bundle.
    testutil::WriteFileOrDie(app / "Contents/Info.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                             "<key>CFBundleIdentifier</key><string>" +
                                 std::string(bundle_id) +
                                 "</string>"
                                 "<key>CFBundleExecutable</key><string>Sketch</string></dict></plist>\n");
    // The "#!" line is needed: execv, unlike execvp, does not fall back to a shell for a plain
    // text file.
    testutil::WriteFileOrDie(app / "Contents/MacOS/Sketch", "#!/bin/sh\n" + std::string(script));
    // Without the execute bit execv would fail and the waiting process would end with 127.
    fs::permissions(app / "Contents/MacOS/Sketch", fs::perms::owner_all);
    return app;
  }

  testutil::TempDir home_;
  std::string old_home_, old_apps_;
};

TEST_F(SketchInstanceTest, Editions) {
  struct Case {
    std::string_view bundle_id, name, variant;
  };
  // The last row has an unknown suffix and takes the constructor's final branch, so it counts as
  // stable.
  const Case kCases[] = {
      {"com.bohemiancoding.sketch3", "Sketch", "stable"},
      {"com.bohemiancoding.sketch3.beta", "Sketch Beta", "beta"},
      {"com.bohemiancoding.sketch3.private", "Sketch Private", "private"},
      {"com.bohemiancoding.sketch3.other", "Sketch", "stable"},
  };
  for (const auto& c : kCases) {
    SketchInstance instance{std::string(c.bundle_id)};
    EXPECT_EQ(instance.AppName(), c.name) << c.bundle_id;
    EXPECT_EQ(instance.AppVariant(), c.variant) << c.bundle_id;
    // The support folder is the stable edition's for every edition.
    EXPECT_EQ(instance.SketchPluginsDirectory(),
              home_.path() / "Library/Application Support/com.bohemiancoding.sketch3/Plugins");
  }
}

TEST_F(SketchInstanceTest, TheHostMustBeSketch) {
  host::StandInSketch sketch;
  EXPECT_EQ(SketchInstance::HostSketch(sketch)->BundleId(), "com.bohemiancoding.sketch3");
  sketch.SetMainBundle({"com.bohemiancoding.sketch3.beta", "/Applications/Sketch Beta.app"});
  EXPECT_EQ(SketchInstance::HostSketch(sketch)->AppName(), "Sketch Beta");
  // The name contains "sketch" but lacks the "com.bohemiancoding" prefix, which is all HostSketch
  // looks at.
  sketch.SetMainBundle({"com.example.notsketch", "/Applications/Other.app"});
  auto other = SketchInstance::HostSketch(sketch);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(base::Is(other.error(), ErrSketchRequired));
}

TEST_F(SketchInstanceTest, InstalledWhenABundleHasTheIdentifier) {
  SketchInstance beta("com.bohemiancoding.sketch3.beta");
  // The same instance answers differently before and after the install, since IsInstalled searches
  // on every call.
  EXPECT_FALSE(beta.IsInstalled());
  InstallSketch(home_ / "apps/Sketch Beta.app", "com.bohemiancoding.sketch3.beta", "exit 0\n");
  EXPECT_TRUE(beta.IsInstalled());
  // The stable identifier is a prefix of the installed beta's, so a lookup by prefix would wrongly
  // succeed here.
  EXPECT_FALSE(SketchInstance("com.bohemiancoding.sketch3").IsInstalled());
}

TEST_F(SketchInstanceTest, RelaunchRunsTheBundleAndNothingElse) {
  // Quotes and ";" in the path run no command of their own.
  const fs::path app = home_ / "apps" / "Sketch\"; touch injected; echo \".app";
  const fs::path marker = home_ / "relaunched";
  // The shell creates the marker when it opens the redirection, so the file's existence proves
  // that the script was started.
  InstallSketch(app, "com.bohemiancoding.sketch3", "echo $$ > '" + marker.string() + "'\n");
  host::StandInSketch sketch;
  // Only HostSketch fills in the bundle path; an instance built from an identifier alone would
  // make Relaunch return at once.
  sketch.SetMainBundle({"com.bohemiancoding.sketch3", app});
  auto instance = SketchInstance::HostSketch(sketch);
  ASSERT_TRUE(instance.has_value());
  const auto start = std::chrono::steady_clock::now();
  // Relaunch splits this into 0 seconds and 300,000,000 nanoseconds for nanosleep.
  instance->Relaunch(300ms);
  // The caller waits only for the first child, which exits right after the second fork; the wide
  // bound leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "returns without waiting for the launch";
  // The script runs in a grandchild that this process cannot wait for, so the test polls until the
  // marker appears or 60 seconds have passed.
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !fs::exists(marker) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(fs::exists(marker));
  for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
    EXPECT_NE(entry.path().filename(), "injected") << entry.path();
  }
  // A relative "touch injected" would write to the working directory inherited through fork, which
  // lies outside the tree searched above.
  EXPECT_FALSE(fs::exists("injected"));
}

TEST_F(SketchInstanceTest, EnablingRemovesOnlyThePluginsEntryInTheFilesFormat) {
  SketchInstance instance("com.bohemiancoding.sketch3");
  const fs::path plist = instance.SketchApplicationSupportDirectory() / "plugins.plist";
  instance.EnsurePluginEnabled();  // no file: nothing happens
  EXPECT_FALSE(fs::exists(plist));

  const std::string id(plugin::sketch::kPluginIdentifier);
  // Both formats go through the same steps; the second round overwrites the plist left by the
  // first.
  for (std::string_view format : {"bin", "xml"}) {
    SCOPED_TRACE(format);
    // Two entries: the plug-in's own, which must go, and an unrelated one whose nested integer
    // must survive.
    testutil::WriteFileOrDie(plist.string() + ".src.xml",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                             "<key>" +
                                 id +
                                 "</key><dict><key>disabled</key><true/></dict>"
                                 "<key>com.example.other</key><dict><key>n</key><integer>7</integer></dict>"
                                 "</dict></plist>\n");
    testutil::MustRun("plistutil -i '" + plist.string() + ".src.xml' -o '" + plist.string() + "' -f " +
                      std::string(format));
    instance.EnsurePluginEnabled();
    const std::string data = testutil::ReadFileOrDie(plist);
    // Binary property lists begin with "bplist00", so one comparison demands the marker for "bin"
    // and its absence for "xml".
    EXPECT_EQ(data.starts_with("bplist00"), format == "bin");
    // tr strips all blanks, tabs and newlines, so layout does not matter and the expected text
    // reads "<?xmlversion".
    EXPECT_EQ(testutil::MustRun("plistutil -i '" + plist.string() + "' -f xml | tr -d ' \\t\\n'"),
              "<?xmlversion=\"1.0\"encoding=\"UTF-8\"?><!DOCTYPEplistPUBLIC\"-//Apple//DTDPLIST1.0//EN\""
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"><plistversion=\"1.0\"><dict>"
              "<key>com.example.other</key><dict><key>n</key><integer>7</integer></dict></dict></plist>");
    // Without the entry the file is left as it is.
    const auto written = fs::last_write_time(plist);
    // The pause lets a rewrite show up as a later modification time; the content check below could
    // not reveal a rewrite with identical bytes.
    std::this_thread::sleep_for(20ms);
    instance.EnsurePluginEnabled();
    EXPECT_EQ(fs::last_write_time(plist), written);
    EXPECT_EQ(testutil::ReadFileOrDie(plist), data);
  }
}

}  // namespace
}  // namespace sketchplugin::sketch
