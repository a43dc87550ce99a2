#include "files/varnel/internal/user_prefs.h"

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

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

// A spool gives what the map of the same members gives, whether it held
// them or sorted them into runs of a few members each: keys in byte order,
// the last value added for a key winning, within a run and across runs.
TEST(UserPrefs, SpoolWritesTheMapOfItsMembers) {
  std::vector<std::pair<std::string, json::Value>> members;
  for (int i = 0; i < 2000; ++i) {
    // Keys out of order, some added again later with another value, some
    // with bytes above 0x7f and characters the encoder escapes.
    const int k = (i * 7919) % 1500;
    members.emplace_back("layer-" + std::to_string(k) + (k % 5 == 0 ? "Ã©<" : ".layerListExpandedType"),
                         k % 3 == 0 ? json::Value(json::Map{{"zoom", 0.25 * i}, {"at", "{1, 2}"}}) : json::Value(i));
  }
  members.emplace_back("", json::List{nullptr, true});
  const struct {
    const char* name;
    size_t held_limit;
    size_t count;
  } cases[] = {
      {"none", 64, 0},
      {"held only", UserPrefsSpool::kHeldLimit, members.size()},
      {"one member a run", 1, 300},
      {"runs of a few members", 512, members.size()},
  };
  testutil::TempDir dir;
  const std::string folder = (dir / "UserPreferences").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserPrefsSpool spool(c.held_limit);
    json::Map want;
    for (size_t i = 0; i < c.count; ++i) {
      spool.Add(members[i].first, members[i].second);
      want.Set(members[i].first, members[i].second);
    }
    EXPECT_EQ(spool.Empty(), c.count == 0);
    ASSERT_FALSE(WriteUserPrefs(folder, "F", spool));
    EXPECT_EQ(testutil::ReadFileOrDie(UserPrefsPath(folder, "F")), *json::Encode(json::Value(want)));
    // Written twice, and read back as the map.
    ASSERT_FALSE(WriteUserPrefs(folder, "G", spool));
    EXPECT_EQ(testutil::ReadFileOrDie(UserPrefsPath(folder, "G")), *json::Encode(json::Value(want)));
    auto map = spool.Map();
    ASSERT_TRUE(map.has_value()) << map.error().Message();
    EXPECT_EQ(*json::Encode(json::Value(*map)), *json::Encode(json::Value(want)));
  }

  // A value that cannot be encoded fails the write and leaves no file.
  UserPrefsSpool bad(64);
  bad.Add("a", 1);
  bad.Add("b", std::numeric_limits<double>::infinity());
  EXPECT_TRUE(WriteUserPrefs(folder, "H", bad));
  EXPECT_FALSE(std::filesystem::exists(UserPrefsPath(folder, "H")));
}

}  // namespace
}  // namespace files::varnel::internal
