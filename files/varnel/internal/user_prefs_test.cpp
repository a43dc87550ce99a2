#include "files/varnel/internal/user_prefs.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace files::varnel::internal
