#include "zub/project_lock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/uuid.h"
#include "testutil/testutil.h"
#include "zub/leftovers.h"
#include "zub/store.h"

namespace zub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProjectLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NewStore((dir_ / "store").string());
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    store_ = *made;
  }
  testutil::TempDir dir_;
  std::shared_ptr<Store> store_;
  const std::string project_ = base::NewUUID();
};

TEST_F(ProjectLockTest, OneHolderAtATimeReentrantOnItsTaskBusyAfterTheWait) {
  auto first = LockProject(base::Context::Background(), *store_, project_, 1s);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // The holder's own task takes it again at once, and keeps it until the last
  // of its holds goes.
  auto again = LockProject(base::Context::Background(), *store_, project_, 0ms);
  ASSERT_TRUE(again.has_value()) << again.error().Message();

  const std::string path = *ProjectLockPath(*store_, project_);
  auto other_task = [&](std::chrono::milliseconds wait) {
    return std::async(std::launch::async, [&, wait] {
      return LockProject(base::Context::Background(), *store_, project_, wait);
    }).get();
  };
  auto refused = other_task(50ms);
  ASSERT_FALSE(refused.has_value());
  const auto* busy = base::As<ProjectBusyError>(refused.error());
  ASSERT_NE(busy, nullptr) << refused.error().Message();
  EXPECT_EQ(busy->ProjectID, project_);
  EXPECT_EQ(busy->Lock, path);
  EXPECT_NE(refused.error().Message().find(path), std::string::npos) << refused.error().Message();

  // Another process (flock(1) on the same file) waits as well.
  *first = ProjectLock();
  EXPECT_EQ(testutil::Run("flock -n -E 9 '" + path + "' true").exit_code, 9);
  *again = ProjectLock();
  EXPECT_EQ(testutil::Run("flock -n -E 9 '" + path + "' true").exit_code, 0);

  // A waiter takes the lock as soon as the other process lets it go.
  auto holder = std::async(std::launch::async, [&] {
    return testutil::Run("flock '" + path + "' sh -c 'touch " + (dir_ / "held").string() + "; sleep 0.3'");
  });
  ASSERT_TRUE(testutil::Eventually([&] { return fs::exists(dir_ / "held"); }));
  auto waited = other_task(60s);
  EXPECT_TRUE(waited.has_value()) << waited.error().Message();
  EXPECT_EQ(holder.get().exit_code, 0);
}

// Readers hold the lock together and never beside a writer, in this process
// and against another one; a writer that waits for readers holds off the
// readers that come after it; a task keeps what it holds in either way.
TEST_F(ProjectLockTest, ReadersShareItWritersWaitForThemAndGoFirst) {
  const std::string path = *ProjectLockPath(*store_, project_);
  const auto on_other_task = [](auto take) { return std::async(std::launch::async, take).get(); };
  const auto read = [&](std::chrono::milliseconds wait) {
    return LockProjectForRead(base::Context::Background(), *store_, project_, wait);
  };
  const auto write = [&](std::chrono::milliseconds wait) {
    return LockProject(base::Context::Background(), *store_, project_, wait);
  };

  auto reading = read(0ms);
  ASSERT_TRUE(reading.has_value()) << reading.error().Message();
  EXPECT_TRUE(on_other_task([&] { return read(0ms); }).has_value());
  auto refused = on_other_task([&] { return write(50ms); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(base::As<ProjectBusyError>(refused.error()), nullptr) << refused.error().Message();
  // Another process reads beside it, and cannot write.
  EXPECT_EQ(testutil::Run("flock -s -n -E 9 '" + path + "' true").exit_code, 0);
  EXPECT_EQ(testutil::Run("flock -n -E 9 '" + path + "' true").exit_code, 9);
  // Its own task reads again at once, but does not start to write under it.
  EXPECT_TRUE(read(0ms).has_value());
  EXPECT_FALSE(write(0ms).has_value());

  // A writer that waits keeps a reader that comes after it waiting, and
  // takes the lock once the first reader is gone.
  const std::string turn = path.substr(0, path.rfind(".write-lock")) + ".write-turn";
  auto writer = std::async(std::launch::async, [&] {
    auto taken = LockProject(base::Context::Background(), *store_, project_, 60s);
    if (taken) std::this_thread::sleep_for(100ms);
    return taken.has_value();
  });
  ASSERT_TRUE(testutil::Eventually([&] {
    return testutil::Run("flock -n -E 9 '" + turn + "' true").exit_code == 9;
  }));
  auto late = on_other_task([&] { return read(30ms); });
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(base::As<ProjectBusyError>(late.error()), nullptr) << late.error().Message();
  *reading = ProjectLock();
  EXPECT_TRUE(writer.get());
  EXPECT_TRUE(on_other_task([&] { return read(0ms); }).has_value());

  // A task that writes also reads what it writes.
  auto writing = write(0ms);
  ASSERT_TRUE(writing.has_value()) << writing.error().Message();
  EXPECT_TRUE(read(0ms).has_value());
  EXPECT_FALSE(on_other_task([&] { return read(30ms); }).has_value());
  EXPECT_EQ(testutil::Run("flock -s -n -E 9 '" + path + "' true").exit_code, 9);
}

TEST_F(ProjectLockTest, TheWaitEndsWithTheContext) {
  auto held = LockProject(base::Context::Background(), *store_, project_);
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto refused = std::async(std::launch::async, [&] { return LockProject(ctx, *store_, project_); }).get();
  canceller.join();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), base::ErrCanceled)) << refused.error().Message();
  EXPECT_FALSE(LockProject(base::Context::Background(), *store_, "../x").has_value());
}

TEST(Leftovers, WriteTemporariesAndOldGitLeftoversGoOthersStay) {
  struct Case {
    const char* name;
    bool leftover;
  };
  const Case kCases[] = {
      {".0b8a4d4e-6a0e-4d1c-9d7e-2f8a6c1e1a11.varnel.5f0c2b1e-3c4d-4e5f-8a9b-0c1d2e3f4a5b.tmp", true},
      {".commit.json.5f0c2b1e-3c4d-4e5f-8a9b-0c1d2e3f4a5b.tmp", true},
      {"0b8a4d4e-6a0e-4d1c-9d7e-2f8a6c1e1a11.varnel", false},
      {".gitignore", false},
      {".notes.tmp", false},
      {".x.not-a-uuid-at-all-not-a-uuid-at-all!.tmp", false},
  };
  testutil::TempDir dir;
  const fs::path repo = dir / "repo";
  fs::create_directories(repo / ".git/objects/ab");
  fs::create_directories(repo / ".git/refs/heads");
  fs::create_directories(repo / ".git/refs/remotes/varnel");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsWriteLeftover(c.name), c.leftover);
    fs::create_directories(repo / c.name);
  }
  EXPECT_TRUE(RemoveWriteLeftovers(repo.string()).empty());
  for (const Case& c : kCases) EXPECT_EQ(fs::exists(repo / c.name), !c.leftover) << c.name;

  const auto age = [](const fs::path& path, std::chrono::seconds by) {
    testutil::WriteFileOrDie(path, "x");
    const time_t then = time(nullptr) - by.count();
    const utimbuf times{then, then};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  };
  age(repo / ".git/objects/ab/tmp_object_git2_old", std::chrono::hours(1));
  age(repo / ".git/objects/ab/tmp_object_git2_new", 0s);
  age(repo / ".git/refs/heads/master.lock", std::chrono::hours(1));
  age(repo / ".git/refs/remotes/varnel/master.lock", 0s);
  age(repo / ".git/index.lock", 0s);
  age(repo / ".git/objects/ab/cdef", std::chrono::hours(1));
  EXPECT_TRUE(RemoveGitLeftovers(repo.string()).empty());
  EXPECT_FALSE(fs::exists(repo / ".git/objects/ab/tmp_object_git2_old"));
  EXPECT_FALSE(fs::exists(repo / ".git/refs/heads/master.lock"));
  EXPECT_TRUE(fs::exists(repo / ".git/objects/ab/tmp_object_git2_new"));
  EXPECT_TRUE(fs::exists(repo / ".git/objects/ab/cdef"));
  EXPECT_TRUE(fs::exists(repo / ".git/index.lock"));

  // The holder of the write lock removes the writers' own locks at any age,
  // never the remote-tracking ones that a fetch takes beside it.
  age(repo / ".git/refs/heads/master.lock", 0s);
  EXPECT_TRUE(RemoveStaleGitLocks(repo.string()).empty());
  EXPECT_FALSE(fs::exists(repo / ".git/index.lock"));
  EXPECT_FALSE(fs::exists(repo / ".git/refs/heads/master.lock"));
  EXPECT_TRUE(fs::exists(repo / ".git/refs/remotes/varnel/master.lock"));
}

// Beside a file written out of the store, only an old unfinished write of that
// file goes: a young one may be another export still writing.
TEST(Leftovers, AnOldUnfinishedWriteBesideAFileGoesOthersStay) {
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool gone;
  };
  const Case kCases[] = {
      {".out.sketch.5f0c2b1e-3c4d-4e5f-8a9b-0c1d2e3f4a5b.tmp", std::chrono::hours(1), true},
      {".out.sketch.6a1d3c2f-4d5e-4f60-9bac-1d2e3f4a5b6c.tmp", 0s, false},
      {".other.sketch.5f0c2b1e-3c4d-4e5f-8a9b-0c1d2e3f4a5b.tmp", std::chrono::hours(1), false},
      {".out.sketch.x.5f0c2b1e-3c4d-4e5f-8a9b-0c1d2e3f4a5b.tmp", std::chrono::hours(1), false},
      {".out.sketch.not-a-uuid-at-all-not-a-uuid-at-all!.tmp", std::chrono::hours(1), false},
      {"out.sketch", std::chrono::hours(1), false},
  };
  testutil::TempDir dir;
  for (const Case& c : kCases) {
    const fs::path path = dir / c.name;
    testutil::WriteFileOrDie(path, "x");
    const time_t then = time(nullptr) - c.age.count();
    const utimbuf times{then, then};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }
  EXPECT_TRUE(RemoveWriteLeftoversBeside(dir / "out.sketch").empty());
  for (const Case& c : kCases) EXPECT_EQ(fs::exists(dir / c.name), !c.gone) << c.name;
  EXPECT_TRUE(RemoveWriteLeftoversBeside(dir / "absent" / "out.sketch").empty());
}

}  // namespace
}  // namespace zub
