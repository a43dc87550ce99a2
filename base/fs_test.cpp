#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"
#include "testutil/testutil.h"

namespace base {
namespace {

TEST(MkdirAll, MakesParentsWithModeAndRefusesFiles) {
  testutil::TempDir dir;
  mode_t old = umask(0);
  Error err = MkdirAll(dir / "a/b/c", 0750);
  umask(old);
  ASSERT_FALSE(err) << err.Message();
  struct stat st;
  ASSERT_EQ(stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_FALSE(MkdirAll(dir / "a/b/c", 0755)) << "an existing folder is success";

  testutil::WriteFileOrDie(dir / "file", "x");
  Error on_file = MkdirAll(dir / "file/sub", 0755);
  ASSERT_TRUE(on_file);
  EXPECT_EQ(ErrnoOf(on_file), ENOTDIR);
  EXPECT_EQ(on_file.Message().rfind("mkdir ", 0), 0u) << on_file.Message();
}

TEST(RemoveAll, RemovesTreesAndAcceptsMissingPaths) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "t/x/y.txt", "y");
  ASSERT_EQ(symlink(dir.path().c_str(), (dir / "t/up").c_str()), 0);
  EXPECT_FALSE(RemoveAll(dir / "t"));
  EXPECT_FALSE(std::filesystem::exists(dir / "t"));
  EXPECT_TRUE(std::filesystem::exists(dir.path())) << "a link is removed, not followed";
  EXPECT_FALSE(RemoveAll(dir / "missing"));
}

TEST(WriteFileByRename, ReplacesWholeKeepsModeAndLeavesNothingOnFailure) {
  testutil::TempDir dir;
  const auto target = dir / "f";
  ASSERT_FALSE(WriteFileByRename(target, "first"));
  EXPECT_EQ(testutil::ReadFileOrDie(target), "first");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  ASSERT_FALSE(WriteFileByRename(target, "second"));
  EXPECT_EQ(testutil::ReadFileOrDie(target), "second");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the new file takes the old one's mode";

  // A writer failing midway leaves the old content and no temporary.
  Error failed = ReplaceFile(target, TempPathBeside(target), [](File& f) {
    if (Error err = WriteString(f, "half")) return err;
    return Error::New("writer failed");
  });
  ASSERT_TRUE(failed);
  EXPECT_EQ(testutil::ReadFileOrDie(target), "second");
  EXPECT_EQ(testutil::MustRun("ls -A " + dir.path().string()), "f\n");

  Error missing = WriteFileByRename(dir / "no/such/f", "x");
  ASSERT_TRUE(missing);
  EXPECT_EQ(ErrnoOf(missing), ENOENT);
}

}  // namespace
}  // namespace base
