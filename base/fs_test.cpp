/*
 * Exercises the folder and file-replacement helpers against the real file system, reading the
 * outcome back through stat, file contents and errno values. An Error is true when it holds a
 * failure, so EXPECT_FALSE around a call means that it must succeed. Each test works in a TempDir
 * of its own, so they share no files; the umask changed by the MkdirAll test belongs to the whole
 * process.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/file.h"
#include "testutil/testutil.h"

namespace base {
namespace {

TEST(MkdirAll, MakesParentsWithModeAndRefusesFiles) {
  testutil::TempDir dir;
  // The umask would strip bits from the requested mode (077 turns 0750 into 0700), so it is
  // cleared for the call and put back before the first ASSERT, which could leave the test early.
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
  // The link inside the tree points at the folder above it; following it would delete the whole
  // temporary folder instead of just `t`.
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
  // 0600 differs from what the default 0666 gives under a usual umask, so finding it again after
  // the second write shows that it came from the old file.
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
  // -A lists hidden names too, and TempPathBeside makes hidden names, so a leftover temporary
  // would show up here.
  EXPECT_EQ(testutil::MustRun("ls -A " + dir.path().string()), "f\n");

  Error missing = WriteFileByRename(dir / "no/such/f", "x");
  ASSERT_TRUE(missing);
  EXPECT_EQ(ErrnoOf(missing), ENOENT);
}

// Replacements written unflushed, flushed together and renamed afterwards:
// more files than are opened at once, the target's mode taken over, an
// existing temporary never written through, a missing file failing the flush.
TEST(WriteReplacement, FlushedTogetherThenRenamed) {
  testutil::TempDir dir;
  // Only f0 exists beforehand, with a mode of its own; the other 299 targets are new, so both
  // cases run.
  ASSERT_FALSE(WriteFileByRename(dir / "f0", "old"));
  ASSERT_EQ(chmod((dir / "f0").c_str(), 0600), 0);
  std::vector<std::filesystem::path> temps;
  for (int i = 0; i < 300; ++i) {
    temps.push_back(dir / (".t" + std::to_string(i)));
    const auto target = dir / ("f" + std::to_string(i));
    ASSERT_FALSE(WriteReplacement(target, temps.back(), [&](File& f) { return WriteString(f, target.filename().string()); }));
  }
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "f0"), "old") << "nothing renamed yet";
  ASSERT_FALSE(SyncFiles(temps));
  for (int i = 0; i < 300; ++i) ASSERT_EQ(rename(temps[i].c_str(), (dir / ("f" + std::to_string(i))).c_str()), 0);
  ASSERT_FALSE(SyncFolder(dir.path()));
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "f0"), "f0");
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "f299"), "f299");
  struct stat st;
  ASSERT_EQ(stat((dir / "f0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Cleaning up after a failure must not reach a file that the call did not create.
  testutil::WriteFileOrDie(dir / ".there", "mine");
  EXPECT_EQ(ErrnoOf(WriteReplacement(dir / "f1", dir / ".there", [](File& f) { return WriteString(f, "x"); })), EEXIST);
  EXPECT_EQ(testutil::ReadFileOrDie(dir / ".there"), "mine");
  EXPECT_TRUE(WriteReplacement(dir / "f1", dir / ".t", [](File&) { return Error::New("writer failed"); }));
  EXPECT_FALSE(std::filesystem::exists(dir / ".t")) << "a failed write leaves no temporary";

  const std::vector<std::filesystem::path> missing{dir / "f1", dir / "gone"};
  EXPECT_EQ(ErrnoOf(SyncFiles(missing)), ENOENT);
  EXPECT_EQ(ErrnoOf(SyncFolder(dir / "gone")), ENOENT);
}

}  // namespace
}  // namespace base
