// The temporary folders of the tests: removed with their object, and by a
// later program when their own was killed first.
#include "testutil/testutil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace testutil {
namespace {

namespace fs = std::filesystem;

// A child process that makes a TempDir under `parent` and tells its path,
// then is killed at once or, when `live`, waits until its standard input
// closes.
struct Child {
  pid_t pid = -1;
  fs::path dir;
  int hold = -1;  // the write end of the child's wait
};

Child MakeTempDirInChild(const fs::path& parent, bool live) {
  int told[2];
  int wait_on[2];
  if (::pipe(told) != 0 || ::pipe(wait_on) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TMPDIR", parent.c_str(), 1);
    auto* dir = new TempDir();
    const std::string path = dir->path().string();
    (void)!::write(told[1], path.data(), path.size());
    ::close(told[1]);
    if (live) {
      char byte;
      (void)!::read(wait_on[0], &byte, 1);
      ::_exit(0);
    }
    ::kill(::getpid(), SIGKILL);
  }
  ::close(told[1]);
  ::close(wait_on[0]);
  std::string path;
  char buf[512];
  for (ssize_t n; (n = ::read(told[0], buf, sizeof buf)) > 0;) path.append(buf, static_cast<size_t>(n));
  ::close(told[0]);
  if (!live) ::waitpid(pid, nullptr, 0);
  return {pid, path, wait_on[1]};
}

TEST(TempDir, AFolderOfAKilledProgramIsSweptLaterOthersAreKept) {
  TempDir parent;
  const Child killed = MakeTempDirInChild(parent.path(), false);
  const Child living = MakeTempDirInChild(parent.path(), true);
  ASSERT_FALSE(killed.dir.empty());
  ASSERT_FALSE(living.dir.empty());
  ASSERT_TRUE(fs::is_directory(killed.dir));
  ASSERT_TRUE(fs::exists(killed.dir.string() + ".lock"));
  // A folder of the same name without a lock file beside it: a program that
  // does not lock its folders may still use it.
  const fs::path unlocked = parent / "varnel-test-nolock";
  fs::create_directories(unlocked / "inside");

  // A lock file younger than the sweep's age may not be locked yet.
  EXPECT_EQ(SweepAbandonedTempDirs(parent.path()), 0);
  EXPECT_TRUE(fs::is_directory(killed.dir));

  EXPECT_EQ(SweepAbandonedTempDirs(parent.path(), std::chrono::seconds(0)), 1);
  EXPECT_FALSE(fs::exists(killed.dir));
  EXPECT_FALSE(fs::exists(killed.dir.string() + ".lock"));
  EXPECT_TRUE(fs::is_directory(living.dir));
  EXPECT_TRUE(fs::is_directory(unlocked / "inside"));

  // Once the living one has ended as a killed one would, its folder goes too.
  ::kill(living.pid, SIGKILL);
  ::waitpid(living.pid, nullptr, 0);
  ::close(living.hold);
  EXPECT_EQ(SweepAbandonedTempDirs(parent.path(), std::chrono::seconds(0)), 1);
  EXPECT_FALSE(fs::exists(living.dir));
  EXPECT_TRUE(fs::is_directory(unlocked / "inside"));
}

TEST(TempDir, RemovesItsFolderAndLockWithTheObject) {
  fs::path path;
  {
    TempDir dir;
    path = dir.path();
    WriteFileOrDie(dir / "a/b", "x");
    EXPECT_TRUE(fs::exists(path.string() + ".lock"));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path.string() + ".lock"));
}

}  // namespace
}  // namespace testutil
