/*
 * Checks the path functions under a temporary HOME, first where the folders can be made, then with
 * a plain file in the place of a folder.
 */
#include "foundation/desktop/config/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testutil/testutil.h"

namespace foundation::desktop::config {
namespace {

TEST(Paths, LiveUnderHome) {
  testutil::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  auto app_data = AppDataPath();
  ASSERT_TRUE(app_data);
  EXPECT_EQ(*app_data, home / "Library/Application Support");

  auto log = LogFilePath("cli.log");
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_EQ(*log, home / "Library/Application Support/Varnel/logs/cli.log");
  EXPECT_TRUE(std::filesystem::is_directory(log->parent_path()));
  EXPECT_FALSE(std::filesystem::exists(*log)) << "the file itself is not created";

  std::filesystem::remove_all(home / "Library/Application Support/Varnel/logs");
  testutil::WriteFileOrDie(home / "Library/Application Support/Varnel/logs", "a file");
  auto blocked = LogFilePath("cli.log");
  ASSERT_FALSE(blocked);
  // rfind with start position 0 can match only at the beginning, so this compares the prefix and
  // leaves the system's own wording open.
  EXPECT_EQ(blocked.error().Message().rfind("Cannot create logs directory: " + (home / "Library/Application Support/Varnel/logs").string() + ": mkdir ", 0), 0u)
      << blocked.error().Message();

  // Blocking at Library makes the earlier step fail, so the message carries the prefixes of both
  // VarnelDirectory and LogFilePath.
  std::filesystem::remove_all(home / "Library");
  testutil::WriteFileOrDie(home / "Library", "a file");
  auto no_dir = LogFilePath("cli.log");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().Message().rfind("Cannot get Varnel data directory: cannot create the Varnel directory: mkdir ", 0), 0u)
      << no_dir.error().Message();
}

}  // namespace
}  // namespace foundation::desktop::config
