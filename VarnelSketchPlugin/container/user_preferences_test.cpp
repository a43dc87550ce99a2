/*
 * Checks, through real files in a throwaway home folder, that preferences are keyed, saved and
 * loaded again as a JSON object on disk. The fixture points HOME at the temporary folder before a
 * test builds its preferences, since the constructor already loads from there. The written file is
 * read back with Python's JSON parser and the command-line program's reader as well as with the
 * class itself.
 */
#include "VarnelSketchPlugin/container/user_preferences.h"

#include <gtest/gtest.h>

#include "base/json/decode.h"
#include "files/varnel/internal/user_prefs.h"
#include "testutil/testutil.h"

namespace sketchplugin::container {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

class UserPreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept so that TearDown can put it back for tests that run later in the same process.
    if (const char* home = getenv("HOME")) old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }

  // Must stay declared before folder_, whose initializer builds on its path.
  testutil::TempDir home_;
  std::string old_home_;
  fs::path folder_ = home_ / "Library/Application Support/Varnel/UserPreferences";
};

TEST_F(UserPreferencesTest, KeysFileAndIndentedContent) {
  SketchFileUserPreferences prefs("ABC");
  EXPECT_TRUE(fs::is_directory(folder_));  // made by loading
  EXPECT_TRUE(prefs.preferences().Empty());
  EXPECT_EQ(prefs.FileURL(), folder_ / "ABC.json");

  prefs.SetPrefValue(json::Value(1.5), "zoomValue", "P1");
  prefs.SetPrefValue(json::Value("P1"), "currentPage");
  prefs.SetPrefValue(std::nullopt, "currentPage");  // none changes nothing
  prefs.SetPrefValue(std::nullopt, "zoomValue", "P1");
  EXPECT_EQ(prefs.PrefValueForKey("P1.zoomValue"), json::Value(1.5));
  EXPECT_EQ(prefs.PrefValueForKey("zoomValue", "P1"), json::Value(1.5));
  EXPECT_EQ(prefs.PrefValueForKey("currentPage"), json::Value("P1"));
  EXPECT_EQ(prefs.PrefValueForKey("absent"), std::nullopt);
  // An error converts to true, so false means that the save succeeded.
  ASSERT_FALSE(prefs.Save());

  auto text = testutil::ReadFileOrDie(folder_ / "ABC.json");
  EXPECT_NE(text.find("\n  \""), std::string::npos) << text;  // indented
  // The count of 2 shows that the calls with none added no key.
  EXPECT_EQ(testutil::MustRun("/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                              "print(d[\"P1.zoomValue\"], d[\"currentPage\"], len(d))' ABC.json",
                              folder_),
            "1.5 P1 2\n");
  // Nothing else in the folder: the write went through a temporary renamed over the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);

  SketchFileUserPreferences again("ABC");
  EXPECT_EQ(again.PrefValueForKey("zoomValue", "P1"), json::Value(1.5));
  // The command-line program's reader shares the file.
  auto shared = files::varnel::internal::ReadUserPrefs(folder_.string(), "ABC");
  ASSERT_TRUE(shared.has_value()) << shared.error().Message();
  EXPECT_EQ(*shared, prefs.preferences());
}

TEST_F(UserPreferencesTest, FilesThatAreNoObjectLoadEmpty) {
  // Three ways to end up empty: an object without entries, text that is not JSON, and valid JSON
  // whose top level is an array.
  for (std::string_view content : {"{}", "no json at all", "[1,2]"}) {
    SCOPED_TRACE(content);
    fs::create_directories(folder_);
    testutil::WriteFileOrDie(folder_ / "DOC.json", content);
    SketchFileUserPreferences prefs("DOC");
    EXPECT_TRUE(prefs.preferences().Empty());
    prefs.SetPrefValue(json::Value(2), "k");
    ASSERT_FALSE(prefs.Save());  // overwrites what did not parse
    EXPECT_EQ(testutil::MustRun("/usr/bin/python3 -c 'import json; print(json.load(open(\"DOC.json\")))'", folder_),
              "{'k': 2}\n");
  }
}

// An identifier becomes a file name only as one safe segment.
TEST_F(UserPreferencesTest, UnsafeIdentifierWritesNothing) {
  // One climbs out of the folder, one names a subfolder, and one is empty.
  for (std::string id : {"../escape", "a/b", ""}) {
    SCOPED_TRACE(id);
    SketchFileUserPreferences prefs(id);
    prefs.SetPrefValue(json::Value(1), "k");
    EXPECT_EQ(prefs.FileURL(), std::nullopt);
    EXPECT_TRUE(prefs.Save());
  }
  // Joined to the preferences folder, "../escape" would have landed one level up, here.
  EXPECT_FALSE(fs::exists(home_ / "Library/Application Support/Varnel/escape.json"));
}

}  // namespace
}  // namespace sketchplugin::container
