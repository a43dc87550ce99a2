/*
 * Checks the paths that the URL manager builds, the folders it makes and the reports it sends,
 * inside a temporary home with an applications folder of its own. The fixture can put a minimal
 * Sketch bundle there; this must happen before a manager is made, because the constructor decides
 * then whether to create the folders. The layout is also compared with the functions that
 * varnel-cli uses for the same ids, so that both sides agree on where an editing copy lies. File
 * names and modification times are checked against tables.
 */
#include "VarnelSketchPlugin/sdk/url_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "VarnelSketchPlugin/config/varnel_config.h"
#include "VarnelSketchPlugin/host/defaults.h"
#include "files/registry/editing.h"
#include "foundation/cache/cache.h"
#include "testutil/testutil.h"

namespace sketchplugin::sdk {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kSketch = "com.bohemiancoding.sketch3";

// A home and an applications folder of their own with Sketch installed, the
// store in the home, and every report kept.
class URLManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pairs each variable's name with the address of the member that keeps its old value, so one
    // loop saves both before they are overwritten.
    for (auto [name, old] : {std::pair{"HOME", &old_home_}, std::pair{"VARNEL_APPLICATIONS_PATH", &old_apps_}}) {
      if (const char* value = getenv(name)) *old = value;
    }
    setenv("HOME", home_.path().c_str(), 1);
    // The joined path is a temporary, but it lives until the call ends and setenv keeps its own
    // copy of the text.
    setenv("VARNEL_APPLICATIONS_PATH", (home_ / "apps").c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    setenv("VARNEL_APPLICATIONS_PATH", old_apps_.c_str(), 1);
  }
  void InstallSketch() {
    testutil::WriteFileOrDie(home_ / "apps/Sketch.app/Contents/Info.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                             "<key>CFBundleIdentifier</key><string>" +
                                 std::string(kSketch) + "</string></dict></plist>\n");
  }
  std::unique_ptr<SketchURLManager> Manager() {
    // Takes the config from the user defaults and lays the test's store path over it, so that
    // nothing is written outside the temporary home.
    auto config = config::VarnelConfig::ConfigFromConfig(*config::VarnelConfig::ConfigFromUserDefaults(defaults_),
                                                         {{"storePath", store_.string()}});
    return std::make_unique<SketchURLManager>(
        sketch::SketchInstance(std::string(kSketch)), config,
        [this](const std::string& message, const std::vector<std::string>& fingerprint) {
          reports_.push_back({message, fingerprint});
        });
  }

  testutil::TempDir home_;
  std::string old_home_, old_apps_;
  host::PlistDefaults defaults_{std::string(kSketch)};
  // Built from home_, which must therefore stay declared above it.
  fs::path store_ = home_ / "store";
  struct Report {
    std::string message;
    std::vector<std::string> fingerprint;
  };
  std::vector<Report> reports_;
};

TEST(SketchFilename, Names) {
  // The extension goes wherever it stands, so "x.sketchy" keeps its "y" and a doubled extension
  // shrinks to one. An empty name leaves the bare extension.
  const std::pair<const char*, const char*> kCases[] = {
      {"My.Design.sketch", "My-Design.sketch"}, {"a/b:c", "a-b-c.sketch"}, {"x.sketchy", "xy.sketch"},
      {"a\\b", "a-b.sketch"},                   {"..", "--.sketch"},      {"", ".sketch"},
      {"s.sketch.sketch", "s.sketch"},
  };
  for (const auto& [in, out] : kCases) {
    SCOPED_TRACE(in);
    std::string once = SketchURLManager::SketchFilename(in);
    EXPECT_EQ(once, out);
    // Naming a finished name again must not change it: "My-Design.sketch" loses its extension, has
    // nothing left to replace and gets the extension back.
    EXPECT_EQ(SketchURLManager::SketchFilename(once), once);
  }
}

// The layout, and the folders that varnel-cli's editing copies and cache
// clean-up use for the same ids.
TEST_F(URLManagerTest, LayoutMatchesTheCommandLineProgram) {
  InstallSketch();
  auto m = Manager();
  const fs::path docs = store_ / "Documents" / kSketch;
  EXPECT_EQ(m->EditingURL(), docs / "Edits");
  EXPECT_EQ(m->TmpURL(), docs / ".tmp");
  EXPECT_TRUE(fs::is_directory(m->EditingURL()));
  EXPECT_TRUE(fs::is_directory(m->TmpURL()));
  EXPECT_EQ(m->ReposURL(), store_ / "repos");
  EXPECT_EQ(m->RepoURL("p1"), store_ / "repos/p1");
  EXPECT_EQ(m->TmpFileURL("t.sketch"), docs / ".tmp/t.sketch");

  const std::string file = "8f0c7b5e-0d55-4c53-9a38-2b4a8d1e6a10", branch = "master";
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  // The plug-in uses the sha as given, here cut to "0123456", whereas the registry function below
  // gets all 40 characters and has to arrive at the same folder.
  auto copy = m->EditFileURL("Home.sketch", file, branch, sha.substr(0, 7));
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, docs / "Edits" / file / branch / "0123456" / "Home.sketch");
  EXPECT_TRUE(fs::is_directory(copy->parent_path()));
  auto per_sha = files::registry::LegacyEditingFileRelativeDir("p1", branch, file, sha, true, kSketch);
  ASSERT_TRUE(per_sha.has_value());
  // The registry's answer is relative to the store, so the store is put in front before comparing.
  EXPECT_EQ(copy->parent_path(), store_ / *per_sha);
  // Without a sha the copy lies directly in the branch's folder, which is what the registry
  // function answers when its flag is false.
  auto working = m->EditFileURL("Home", file, branch);
  auto latest = files::registry::LegacyEditingFileRelativeDir("p1", branch, file, sha, false, kSketch);
  ASSERT_TRUE(working && latest);
  EXPECT_EQ(working->parent_path(), store_ / *latest);

  auto bare = m->EditFileURL("Home", file);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, docs / "Edits" / file / "Home.sketch");
  EXPECT_TRUE(fs::is_directory(docs / "Edits" / file));

  // The branch's copies are where varnel-cli clears them.
  ASSERT_FALSE(foundation::cache::ClearBranchEdits(store_, "p1", branch, {file}));
  // The whole branch folder is gone, and with it the sha folder that was made inside it.
  EXPECT_FALSE(fs::exists(docs / "Edits" / file / branch));

  auto cached = m->CachedFileURL("p1", "abc");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, docs / "Edits/.fileCache/p1/abc.sketch");
  // Only the project's cache folder is made; the cached file itself is left to whoever writes it.
  EXPECT_TRUE(fs::is_directory(cached->parent_path()));
  // None of the valid ids above may have caused a report.
  EXPECT_TRUE(reports_.empty());
}

// Ids and SHAs that are not one safe segment give nothing and a report;
// missing inputs of the cache operations are reported.
TEST_F(URLManagerTest, RefusalsAndReports) {
  InstallSketch();
  auto m = Manager();
  struct Case {
    const char* name;
    std::function<bool()> answered;
    const char* message;
    const char* fingerprint;
  };
  // The lambdas put off each call until the loop, where the old reports have been cleared. A sha
  // of "." is refused as well, although it would merely name the same folder. The last two cases
  // carry the fingerprint of CachedFileURL, which tests its inputs itself before it asks for the
  // project's folder.
  const Case kCases[] = {
      {"file id up", [&] { return m->EditFileURL("n", "..").has_value(); },
       "file id \"..\": not a single safe path segment", "RTOSketchURLManager#editFileURL"},
      {"branch with slash", [&] { return m->EditFileURL("n", "f", "a/../../x").has_value(); },
       "branch id \"a/../../x\": not a single safe path segment", "RTOSketchURLManager#editFileURL"},
      {"sha dot", [&] { return m->EditFileURL("n", "f", "b", ".").has_value(); },
       "sha \".\": not a single safe path segment", "RTOSketchURLManager#editFileURL"},
      {"repo", [&] { return m->RepoURL("../etc").has_value(); }, "project id \"../etc\": not a single safe path segment",
       "RTOSketchURLManager#repoURL"},
      {"cache project", [&] { return m->CacheURLForProject("").has_value(); }, "projectId nil",
       "RTOSketchURLManager#cacheURLForProject"},
      {"cached sha", [&] { return m->CachedFileURL("p", "").has_value(); }, "fileSha nil",
       "RTOSketchURLManager#cachedFileURL"},
      {"cached project", [&] { return m->CachedFileURL("", "s").has_value(); }, "projectId nil",
       "RTOSketchURLManager#cachedFileURL"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    EXPECT_FALSE(c.answered());
    // Exactly one report for each refusal. This stops the test when it fails, since the next lines
    // read the first element.
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].message, c.message);
    EXPECT_EQ(reports_[0].fingerprint, std::vector<std::string>{c.fingerprint});
  }
  // The ids are checked before a folder is made, so the refused branch "a/../../x" must not have
  // left even its first part on disk.
  EXPECT_FALSE(fs::exists(store_ / "Documents" / kSketch / "Edits/f/a"));
  EXPECT_FALSE(fs::exists(home_ / "x"));
}

TEST_F(URLManagerTest, NoFoldersWithoutSketch) {
  // Sketch is not installed in this test, so the constructor logs an error and makes nothing.
  // Asking for the two paths afterwards creates nothing either, so the checks do not disturb what
  // they look at.
  auto m = Manager();
  EXPECT_FALSE(fs::exists(m->EditingURL()));
  EXPECT_FALSE(fs::exists(m->TmpURL()));
}

TEST_F(URLManagerTest, Timestamps) {
  const fs::path file = home_ / "f";
  testutil::WriteFileOrDie(file, "x");
  // The second time is 0.9 ms after the reference date and is cut to 0, not rounded to 1. In the
  // third, the part beyond 123 ms is dropped in the same way.
  const std::pair<const char*, int64_t> kCases[] = {
      {"2001-01-01 00:00:01.5 UTC", 1500},
      {"2001-01-01 00:00:00.0009 UTC", 0},
      {"2024-05-06 07:08:09.123456 UTC", 736672089123},
  };
  for (const auto& [when, expected] : kCases) {
    SCOPED_TRACE(when);
    // The times name UTC themselves, so the machine's time zone has no effect on the result.
    testutil::MustRun("touch -d '" + std::string(when) + "' '" + file.string() + "'");
    EXPECT_EQ(Timestamp(file), expected);
  }
  EXPECT_EQ(Timestamp(home_ / "absent"), -1);
}

}  // namespace
}  // namespace sketchplugin::sdk
