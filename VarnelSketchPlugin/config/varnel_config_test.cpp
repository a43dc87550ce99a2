#include "VarnelSketchPlugin/config/varnel_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "VarnelSketchPlugin/config/general_utils.h"
#include "VarnelSketchPlugin/config/plugin_utils.h"
#include "VarnelSketchPlugin/host/defaults.h"
#include "VarnelSketchPlugin/sketch/sketch_instance.h"
#include "testutil/testutil.h"

namespace sketchplugin::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInside =
    "Contents/Resources/app.asar.unpacked/node_modules/@kelvane/varnel-cli/bin/varnel-cli";

// A home and an applications folder of their own; suites written by plistlib.
class VarnelConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [name, old] : {std::pair{"HOME", &old_home_}, std::pair{"VARNEL_APPLICATIONS_PATH", &old_apps_}}) {
      if (const char* value = getenv(name)) *old = value;
    }
    setenv("HOME", home_.path().c_str(), 1);
    setenv("VARNEL_APPLICATIONS_PATH", (home_ / "apps").c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    setenv("VARNEL_APPLICATIONS_PATH", old_apps_.c_str(), 1);
  }

  void WriteSuite(std::string_view domain, std::string_view python_dict) {
    testutil::MustRun(
        "/usr/bin/python3 -c \"import plistlib,sys,os; os.makedirs(os.path.dirname(sys.argv[1]), "
        "exist_ok=True); plistlib.dump(" +
        std::string(python_dict) + ", open(sys.argv[1],'wb'))\" '" + host::PlistDefaults::PathOf(domain).string() +
        "'");
  }
  // A desktop application bundle with its command-line program.
  fs::path InstallApp(std::string_view name, std::string_view bundle_id) {
    const fs::path app = home_ / "apps" / (std::string(name) + ".app");
    testutil::WriteFileOrDie(app / "Contents/Info.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                             "<key>CFBundleIdentifier</key><string>" +
                                 std::string(bundle_id) +
                                 "</string>"
                                 "<key>CFBundleExecutable</key><string>Varnel</string></dict></plist>\n");
    testutil::WriteFileOrDie(app / kInside, "#!/bin/sh\n");
    return app;
  }

  testutil::TempDir home_;
  std::string old_home_, old_apps_;
  host::PlistDefaults defaults_{"com.bohemiancoding.sketch3"};
};

TEST_F(VarnelConfigTest, EmptyDefaults) {
  auto config = VarnelConfig::ConfigFromUserDefaults(defaults_);
  EXPECT_EQ(config->Env(), "release");
  EXPECT_EQ(config->StorePath(), home_.path().string() + "/Library/Application Support/Varnel");
  EXPECT_EQ(config->CliPath(), "/Applications/Varnel.app/" + std::string(kInside));
  EXPECT_TRUE(config->LibrariesEnabled());
  EXPECT_FALSE(config->TracingEnabled());
  EXPECT_FALSE(config->VarneldEnabled());
  EXPECT_FALSE(config->QuickCommitInPluginEnabled());
  EXPECT_FALSE(config->MasterToMainEnabled());
  EXPECT_TRUE(config->EnabledFeatures().empty());
  // Sketch's own domain gets the open-panel preference.
  EXPECT_EQ(testutil::MustRun("/usr/bin/python3 -c \"import plistlib,sys; "
                              "print(plistlib.load(open(sys.argv[1],'rb'))"
                              "['NSShowAppCentricOpenPanelInsteadOfUntitledFile'])\" '" +
                              defaults_.Path().string() + "'"),
            "True\n");
}

TEST_F(VarnelConfigTest, TheDesktopSuitesAreReadFromTheSecondConfigurationOn) {
  WriteSuite("com.kelvane.varnel-desktop",
             "{'varnel-config': {'env': 'test', 'storePath': '/store', 'cliPath': '/opt/varnel-cli', "
             "'librariesEnabled': False, 'trace': True, 'cliFileCreationEnabled': True}, "
             "'varnel-features': {'varnel-daemon': True, 'master-to-main': False, 'quick-commit-in-plugin': 1}}");
  auto first = VarnelConfig::ConfigFromUserDefaults(defaults_);
  EXPECT_EQ(first->Env(), "release") << "the suites are added after the first read";
  EXPECT_TRUE(first->VarneldEnabled()) << "switches are read afresh";

  auto config = VarnelConfig::ConfigFromUserDefaults(defaults_);
  EXPECT_EQ(config->Env(), "test");
  EXPECT_TRUE(config->IsTestEnvironment());
  EXPECT_EQ(config->StorePath(), "/store");
  EXPECT_EQ(config->CliPath(), "/opt/varnel-cli");
  EXPECT_FALSE(config->LibrariesEnabled());
  EXPECT_TRUE(config->TracingEnabled());
  EXPECT_FALSE(config->Dict().Contains("cliFileCreationEnabled")) << "only the five keys are read";
  EXPECT_TRUE(config->VarneldEnabled());
  EXPECT_FALSE(config->MasterToMainEnabled());
  EXPECT_TRUE(config->QuickCommitInPluginEnabled());
  EXPECT_EQ(config->EnabledFeatures(), (std::vector<std::string>{"quick-commit-in-plugin", "varnel-daemon"}));

  // A switch changed by the desktop application counts at the next query.
  WriteSuite("com.kelvane.varnel-desktop", "{'varnel-features': 'not a dictionary'}");
  EXPECT_FALSE(config->VarneldEnabled());
  EXPECT_TRUE(config->EnabledFeatures().empty());
}

TEST_F(VarnelConfigTest, MistypedEntriesFallBackToTheDefaults) {
  WriteSuite("com.bohemiancoding.sketch3",
             "{'varnel-config': {'env': 5, 'storePath': ['x'], 'librariesEnabled': 'no', 'trace': 1}}");
  auto config = VarnelConfig::ConfigFromUserDefaults(defaults_);
  EXPECT_EQ(config->Env(), "release");
  EXPECT_EQ(config->StorePath(), VarnelConfig::DefaultVarnelStorePath().string());
  EXPECT_TRUE(config->LibrariesEnabled());
  EXPECT_TRUE(config->TracingEnabled());
}

TEST_F(VarnelConfigTest, TheDevelopmentProgramPathCountsOnlyInDev) {
  const fs::path cli = home_ / "dev/varnel-cli";
  testutil::WriteFileOrDie(cli, "");
  for (auto [env, want] :
       {std::pair{"dev", cli.string()}, std::pair{"release", "/Applications/Varnel.app/" + std::string(kInside)}}) {
    SCOPED_TRACE(env);
    WriteSuite("com.bohemiancoding.sketch3",
               "{'varnel-cli-path': '" + cli.string() + "', 'varnel-config': {'env': '" + std::string(env) + "'}}");
    EXPECT_EQ(VarnelConfig::ConfigFromUserDefaults(defaults_)->CliPath(), want);
  }
}

TEST_F(VarnelConfigTest, ConfigurationRequestsWriteOverTheOldKeys) {
  auto old = VarnelConfig::ConfigFromUserDefaults(defaults_);
  old->SetCliPath("/adopted/varnel-cli");
  auto config = VarnelConfig::ConfigFromConfig(
      *old, base::json::Map{{"env", "dev"}, {"librariesEnabled", false}, {"cliFileCreationEnabled", true}});
  EXPECT_EQ(config->CliPath(), "/adopted/varnel-cli");
  EXPECT_FALSE(config->LibrariesEnabled());
  EXPECT_TRUE(config->IsDevelopmentEnvironment());
  EXPECT_TRUE(config->Dict().Find("cliFileCreationEnabled")->AsBool());
  EXPECT_TRUE(old->LibrariesEnabled()) << "the old one is unchanged";
  EXPECT_EQ(old->Env(), "release");
}

TEST_F(VarnelConfigTest, TheDesktopProgramComesOnlyFromTheDesktopBundle) {
  const std::string fallback = "/Applications/Varnel.app/" + std::string(kInside);
  EXPECT_EQ(VarnelConfig::DefaultCLIPathOfInstalledApp(), fallback);

  const fs::path other = InstallApp("Varnel", "com.example.impostor");
  EXPECT_EQ(VarnelConfig::DefaultCLIPathOfInstalledApp(), fallback) << "another identifier";
  fs::remove_all(other);

  const fs::path app = InstallApp("Varnel Desktop", kDesktopBundleId);
  EXPECT_EQ(VarnelConfig::DefaultCLIPathOfInstalledApp(), app.string() + "/" + std::string(kInside));
  EXPECT_TRUE(VarnelConfig::CliExistsAtAppPath(app));

  fs::remove(app / kInside);
  fs::create_directories(app / kInside);
  EXPECT_FALSE(VarnelConfig::CliExistsAtAppPath(app)) << "not a regular file";
  EXPECT_EQ(VarnelConfig::DefaultCLIPathOfInstalledApp(), fallback);

  if (geteuid() == 0) {
    fs::remove(app / kInside);
    testutil::WriteFileOrDie(app / kInside, "#!/bin/sh\n");
    ASSERT_EQ(chown((app / kInside).c_str(), 65534, 65534), 0);
    EXPECT_FALSE(VarnelConfig::CliExistsAtAppPath(app)) << "owned by another user";
  }
}

TEST(GeneralUtils, VersionsCompareAsJoinedNumbers) {
  struct Case {
    std::string_view version, minimum;
    bool at_least;
  };
  const Case kCases[] = {
      {"52.1", "3.7", true},   {"3.7.2", "39", false},
      {"39", "39", true},      {"3.10", "4.0", true},  // joined, not part by part
      {"95", "95.0.1", false}, {"", "0", true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsApplicationVersionGreaterThanOrEqualTo(c.version, c.minimum), c.at_least)
        << c.version << " >= " << c.minimum;
  }
  EXPECT_EQ(NormalizeVersionArray({"1", "2"}), (std::vector<std::string>{"1", "2", "0", "0", "0"}));
  EXPECT_EQ(NormalizeVersionArray({"1", "2", "3", "4", "5", "6"}).size(), 6u);
}

TEST_F(VarnelConfigTest, APluginUpdateIsReadyOnlyForALargerBuildNumber) {
  sketch::SketchInstance sketch("com.bohemiancoding.sketch3");
  const fs::path manifest = sketch.SketchPluginsDirectory() / "Varnel.sketchplugin/Contents/Sketch/manifest.json";
  EXPECT_FALSE(IsPluginUpdateReady(sketch, "100")) << "no manifest";
  struct Case {
    std::string_view manifest, bundle_version;
    bool ready;
  };
  const Case kCases[] = {
      {R"({"version":101})", "100", true}, {R"({"version":100})", "100", false}, {R"({"version":"120"})", "100", true},
      {R"({"version":99})", "100", false}, {R"({"name":"x"})", "100", false},    {"not json", "1", false},
  };
  for (const auto& c : kCases) {
    testutil::WriteFileOrDie(manifest, c.manifest);
    EXPECT_EQ(IsPluginUpdateReady(sketch, c.bundle_version), c.ready) << c.manifest;
  }

  const fs::path framework = home_ / "VarnelSketchPlugin.framework";
  testutil::WriteFileOrDie(framework / "Contents/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>CFBundleVersion</key><string>137</string></dict></plist>\n");
  EXPECT_EQ(BundleVersionAround(framework / "Contents/MacOS/libVarnelSketchPlugin.so"), "137");
  EXPECT_EQ(BundleVersionAround(home_ / "elsewhere/lib.so"), "");
}

}  // namespace
}  // namespace sketchplugin::config
