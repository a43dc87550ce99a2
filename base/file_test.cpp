/*
 * Tests the whole-file readers against real files in a temporary folder and one kernel file. The
 * contents must come back byte for byte whichever way the size is reported, and failures must
 * still carry the errno that tells a missing file from an unreadable one.
 */
#include "base/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "testutil/testutil.h"

namespace base {
namespace {

TEST(ReadFile, ReadsWholeFilesOfEverySizeAndThoseThatTellNone) {
  testutil::TempDir dir;
  struct Case {
    std::string name;
    size_t size;
  };
  const Case kCases[] = {{"empty", 0}, {"one byte", 1}, {"one read step", 32 * 1024}, {"many steps", 3 * 1024 * 1024 + 7}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bytes(c.size, '\0');
    // The second term shifts the pattern every 4096 bytes: byte 0 is 0 but byte 4096 is 1, so
    // swapped or repeated blocks do not compare equal.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 4096);
    testutil::WriteFileOrDie(dir / "f", bytes);
    Result<std::string> read = ReadFile(dir / "f");
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    EXPECT_EQ(*read, bytes);
  }
  // The kernel's files tell a size of 0 and still hold text.
  Result<std::string> status = ReadFile("/proc/self/status");
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  // Searching backwards from position 0 can match only at the very start.
  EXPECT_EQ(status->rfind("Name:", 0), 0u) << *status;

  Result<std::string> missing = ReadFile(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
}

// Only a missing file is an absence; any other failure stays one.
TEST(ReadFileIfExists, TellsAMissingFileFromOneThatCannotBeRead) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "f", "bytes");
  Result<std::optional<std::string>> present = ReadFileIfExists(dir / "f");
  ASSERT_TRUE(present.has_value()) << present.error().Message();
  EXPECT_EQ(*present, std::optional<std::string>("bytes"));

  Result<std::optional<std::string>> missing = ReadFileIfExists(dir / "missing");
  ASSERT_TRUE(missing.has_value()) << missing.error().Message();
  EXPECT_FALSE(missing->has_value());

  // The two fail at different steps: "f/x" already in open(), because f is no folder, while a
  // folder opens read-only and is refused only by read().
  const struct {
    const char* name;
    std::filesystem::path path;
    int err;
  } kFailures[] = {{"below a file", dir / "f" / "x", ENOTDIR}, {"a folder", dir.path(), EISDIR}};
  for (const auto& c : kFailures) {
    SCOPED_TRACE(c.name);
    Result<std::optional<std::string>> read = ReadFileIfExists(c.path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(ErrnoOf(read.error()), c.err);
  }
}

}  // namespace
}  // namespace base
