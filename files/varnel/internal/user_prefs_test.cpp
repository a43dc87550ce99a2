#include "files/varnel/internal/user_prefs.h"

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json/encode.h"
#include "foundation/fileutil/path_segment.h"
#include "testutil/testutil.h"

namespace files::varnel::internal {
namespace {

namespace json = base::json;

TEST(UserPrefs, AtomicWriteModeAndReadBack) {
  testutil::TempDir dir;
  const std::string folder = (dir / "a" / "UserPreferences").string();
  auto missing = ReadUserPrefs(folder, "F");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->Empty());

  const mode_t old = ::umask(022);
  ASSERT_FALSE(WriteUserPrefs(folder, "F", json::Map{{"b", 1}, {"a", "<x>"}}));
  ASSERT_FALSE(WriteUserPrefs(folder, "F", json::Map{{"b", 2}, {"a", "<x>"}}));
  ::umask(old);
  EXPECT_EQ(testutil::ReadFileOrDie(UserPrefsPath(folder, "F")), R"({"a":"\u003cx\u003e","b":2})");
  struct stat st {};
  ASSERT_EQ(::stat(UserPrefsPath(folder, "F").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file is left behind

  auto back = ReadUserPrefs(folder, "F");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Find("b")->AsNumber(), 2);
  testutil::WriteFileOrDie(UserPrefsPath(folder, "G"), "[1]");
  EXPECT_FALSE(ReadUserPrefs(folder, "G").has_value());
  EXPECT_TRUE(base::Is(WriteUserPrefs(folder, "../F", json::Map{{"a", 1}}), foundation::fileutil::ErrUnsafePathSegment));
}

// The file is written a piece at a time; its bytes are still the map's own
// encoding, across pieces too, and a value that cannot be encoded leaves the
// old file as it was and no temporary file.
TEST(UserPrefs, WrittenFileIsTheMapsEncoding) {
  testutil::TempDir dir;
  const std::string folder = (dir / "UserPreferences").string();
  json::Map large;
  for (int i = 0; i < 3000; ++i) {
    large.Set("page-" + std::to_string(i) + "<&>",
              json::Map{{"zoom", 0.5 + i}, {"origin", "{" + std::to_string(i) + ", 12}"}, {"rulers", json::List{1, 2}}});
  }
  const struct {
    const char* name;
    json::Map prefs;
  } cases[] = {
      {"empty", json::Map()},
      {"escapes in keys and values",
       json::Map{{"k\u2028<\"", "v\xff\x01&"}, {"plain", json::Map{{"n", nullptr}, {"b", true}, {"i", -3}}}}},
      {"larger than a piece", large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(WriteUserPrefs(folder, "F", c.prefs));
    auto want = json::Encode(json::Value(c.prefs));
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(testutil::ReadFileOrDie(UserPrefsPath(folder, "F")), *want);
  }

  json::Map bad = large.Clone();  // maps share their entries when copied
  bad.Set("zz", std::numeric_limits<double>::infinity());
  EXPECT_TRUE(WriteUserPrefs(folder, "F", bad));
  EXPECT_EQ(testutil::ReadFileOrDie(UserPrefsPath(folder, "F")), *json::Encode(json::Value(large)));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace files::varnel::internal
