/*
 * Checks git modes against tables of their text, classification and operating-system forms, then
 * compares the conversion of real files with what git itself records. The first table also parses
 * each text back, so String and New are held to a round trip. The last test creates a file, an
 * executable, a symlink and a directory, and runs the whole path from lstat to git mode.
 */
#include "gitengine/plumbing/filemode/filemode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testutil/testutil.h"

namespace gitengine::plumbing::filemode {
namespace {

TEST(FileModeTest, ModesAndTheirForms) {
  struct Case {
    FileMode mode;
    std::string_view text;
    bool malformed, regular, file;
    uint32_t os_bits;  // 0: no operating-system equivalent
  };
  // Empty and 0100600 are well-formed numbers that are not git modes: they print and parse, yet
  // count as malformed and have no equivalent.
  const Case kCases[] = {
      {Empty, "0000000", true, false, false, 0},
      {Dir, "0040000", false, false, false, OSFileMode::Dir | 0777},
      {Regular, "0100644", false, true, true, 0644},
      {Deprecated, "0100664", false, true, true, 0644},
      {Executable, "0100755", false, false, true, 0755},
      {Symlink, "0120000", false, false, true, OSFileMode::Symlink | 0777},
      {Submodule, "0160000", false, false, false, OSFileMode::Dir | 0777},
      {FileMode(0100600), "0100600", true, false, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.mode.String(), c.text);
    EXPECT_EQ(c.mode.IsMalformed(), c.malformed);
    EXPECT_EQ(c.mode.IsRegular(), c.regular);
    EXPECT_EQ(c.mode.IsFile(), c.file);
    auto os = c.mode.ToOSFileMode();
    // Zero can mark the error cases because every mode that converts yields at least some
    // permission bits.
    if (c.os_bits == 0) {
      ASSERT_FALSE(os.has_value());
      EXPECT_EQ(os.error().Message(), "malformed mode (" + std::string(c.text) + ")");
    } else {
      ASSERT_TRUE(os.has_value());
      EXPECT_EQ(os->bits, c.os_bits);
    }
    auto parsed = New(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.mode);
  }
  auto bytes = Regular.Bytes();
  // 0100644 octal is 0x81a4, and the low byte comes first.
  EXPECT_EQ(bytes, (std::array<std::byte, 4>{std::byte{0xa4}, std::byte{0x81}, std::byte{0}, std::byte{0}}));
  // The last text has eleven octal digits, 33 bits in all, one more than New accepts.
  for (std::string_view bad : {"9", "", "-1", "100644x", "77777777777"}) {
    EXPECT_FALSE(New(bad).has_value()) << bad;
  }
  EXPECT_EQ(New("9").error().Message(), "parsing \"9\": invalid syntax");
}

TEST(FileModeTest, FromOperatingSystemModes) {
  struct Case {
    std::string_view name;
    uint32_t bits;
    FileMode want;  // Empty: an error
    std::string_view error_text;
  };
  // The error texts also pin OSFileMode::String: the flag letters come first, then nine permission
  // places.
  const Case kCases[] = {
      {"owner may execute", 0744, Executable, ""},
      {"only group may execute", 0655, Regular, ""},
      {"directory", OSFileMode::Dir | 0755, Dir, ""},
      {"symlink", OSFileMode::Symlink | 0777, Symlink, ""},
      {"temporary", OSFileMode::Temporary | 0644, Empty, "no equivalent git mode for Trw-r--r--"},
      {"named pipe", OSFileMode::NamedPipe | 0600, Empty, "no equivalent git mode for prw-------"},
      {"character device", OSFileMode::Device | OSFileMode::CharDevice | 0666, Empty,
       "no equivalent git mode for Dcrw-rw-rw-"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = NewFromOSFileMode(OSFileMode{c.bits});
    // Empty can stand for an error because NewFromOSFileMode never returns it as a mode.
    if (c.want == Empty) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error_text);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The modes of real files, as git records them.
TEST(FileModeTest, MatchesGitForRealFiles) {
  testutil::TempRepo repo;
  repo.Git(
      "printf a > plain && printf b > run && chmod 755 run && ln -s plain link && mkdir d && printf c > d/f"
      " && git add -A");
  for (std::string_view path : {"plain", "run", "link", "d"}) {
    SCOPED_TRACE(path);
    struct stat st;
    // lstat describes the link itself; stat would follow it and report the mode of "plain".
    ASSERT_EQ(lstat((repo.path() / path).c_str(), &st), 0);
    auto mode = NewFromOSFileMode(OSFileMode::FromStat(st.st_mode));
    ASSERT_TRUE(mode.has_value());
    // The index lists files and not directories, so the mode of "d" is written here by hand. For
    // the others the first field of `git ls-files -s` is the mode.
    std::string want = path == "d" ? "040000" : repo.Git("git ls-files -s " + std::string(path) + " | cut -d' ' -f1");
    while (!want.empty() && want.back() == '\n') want.pop_back();
    // Comparing parsed values makes the number of leading zeros irrelevant: "040000" equals Dir,
    // which prints as "0040000".
    EXPECT_EQ(*New(want), *mode);
  }
}

}  // namespace
}  // namespace gitengine::plumbing::filemode
