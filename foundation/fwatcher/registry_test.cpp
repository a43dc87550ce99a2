/*
 * Tests the registry against a fake platform watcher and a recording logger, then the inotify
 * watcher against a real folder. The fixture's DefaultWatcher shares both fakes with the test,
 * which can thus inspect the watched folders and the log lines, or inject failures, between calls.
 * A base::Error is true when it holds a failure, so ASSERT_FALSE and EXPECT_FALSE on a call mean
 * that it succeeded.
 */
#include "foundation/fwatcher/registry.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <set>
#include <unistd.h>

#include "foundation/fileutil/path_segment.h"
#include "foundation/fwatcher/inotify_watcher.h"
#include "testutil/testutil.h"

namespace foundation::fwatcher {
namespace {

namespace fs = std::filesystem;

// Holds the watched folders as a set, so adding one twice leaves a single entry and removing an
// unknown one succeeds. While add_error or remove_error is set, the matching call returns it and
// leaves the set alone.
class FakeFolderWatcher final : public FolderWatcher {
 public:
  base::Error Add(const fs::path& folder) override {
    if (add_error) return add_error;
    watched.insert(folder);
    return {};
  }
  base::Error Remove(const fs::path& folder) override {
    if (remove_error) return remove_error;
    watched.erase(folder);
    return {};
  }
  std::set<fs::path> watched;
  base::Error add_error, remove_error;
};

// Records Info and Error lines with their level in front, in the order they arrive. Debug and Log
// lines are dropped, so the tests can compare the list exactly.
class Lines final : public logger::Logger {
 public:
  base::Error Close() override { return {}; }
  void Debug(std::string_view) override {}
  void Error(std::string_view t) override { lines.push_back("ERROR " + std::string(t)); }
  void Info(std::string_view t) override { lines.push_back("INFO " + std::string(t)); }
  void Log(std::string_view) override {}
  std::string Name() const override { return "lines"; }
  std::vector<std::string> lines;
};

class Registry : public ::testing::Test {
 protected:
  // The member initialisers for folders_ and lines_ have run before this body, so both can be
  // handed on here although watcher_ is the one built last.
  Registry() {
    auto manager = std::make_shared<logger::DefaultManager>("[fw]", nullptr);
    manager->AddLogger(lines_);
    watcher_ = std::make_shared<DefaultWatcher>(folders_, store_.path(), manager);
  }
  testutil::TempDir store_;
  std::shared_ptr<FakeFolderWatcher> folders_ = std::make_shared<FakeFolderWatcher>();
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::shared_ptr<DefaultWatcher> watcher_;
};

TEST_F(Registry, NotStarted) {
  SetProcessWatcher(nullptr);
  EXPECT_EQ(WatchRelative("k", "Edits"), ErrWatcherNotStarted);
  EXPECT_EQ(UnwatchByKey("k"), ErrWatcherNotStarted);
  EXPECT_TRUE(folders_->watched.empty());

  fs::create_directories(store_ / "Edits");
  SetProcessWatcher(watcher_);
  EXPECT_FALSE(WatchRelative("k", "Edits"));
  EXPECT_FALSE(UnwatchByKey("k"));
  // The process-wide pointer outlives the fixture, so it is cleared lest later tests find this
  // watcher.
  SetProcessWatcher(nullptr);
  for (std::string_view name : {"", ".", ".."}) EXPECT_TRUE(IsIgnoredName(name));
  EXPECT_FALSE(IsIgnoredName("doc.sketch"));
}

TEST_F(Registry, WatchesOnlyTheFolder) {
  fs::path folder = store_ / "Edits/f/b";
  fs::create_directories(folder / "one");
  fs::create_directories(folder / "two");
  testutil::WriteFileOrDie(folder / "doc.sketch", "x");
  ASSERT_FALSE(watcher_->WatchRelative("key1", "Edits/f/b"));
  EXPECT_EQ(folders_->watched, std::set<fs::path>{folder});
  EXPECT_EQ(watcher_->WatchedDirs(), (std::map<std::string, fs::path>{{"key1", folder}}));
  std::vector<std::string> lines = lines_->lines;
  // The "watching" line must come first; the rest is sorted so that the test doesn't depend on the
  // order in which the sub-folders are listed.
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "INFO [fw] watching " + folder.string() + " as key1\n",
                       "INFO [fw] watched directory contains subdirectory one that will not be watched\n",
                       "INFO [fw] watched directory contains subdirectory two that will not be watched\n",
                   }));

  lines_->lines.clear();
  EXPECT_FALSE(watcher_->Unwatch("never"));
  EXPECT_TRUE(lines_->lines.empty()) << "no line for an unknown key";
  ASSERT_FALSE(watcher_->Unwatch("key1"));
  EXPECT_TRUE(folders_->watched.empty());
  EXPECT_TRUE(watcher_->WatchedDirs().empty());
  EXPECT_EQ(lines_->lines, std::vector<std::string>{"INFO [fw] unwatching key1\n"});
}

TEST_F(Registry, Failures) {
  base::Error missing = watcher_->Watch("k", store_ / "missing");
  EXPECT_EQ(missing.Message().rfind("could not read dir " + (store_ / "missing").string() + " (as k): ", 0), 0u)
      << missing.Message();
  EXPECT_EQ(lines_->lines.back(), "ERROR [fw] " + missing.Message() + "\n");
  EXPECT_TRUE(watcher_->WatchedDirs().empty());

  // In turn: climbing out of the store, an absolute path, climbing out from inside a folder, an
  // empty path and an empty middle part.
  for (std::string_view bad : {"../outside", "/etc", "a/../../b", "", "a//b"}) {
    EXPECT_TRUE(base::Is(watcher_->WatchRelative("k", bad), fileutil::ErrUnsafePathSegment)) << bad;
  }
  // The refused paths never reached the platform watcher.
  EXPECT_TRUE(folders_->watched.empty());

  fs::create_directories(store_ / "a");
  folders_->add_error = base::Error::New("too many watches");
  EXPECT_EQ(watcher_->Watch("k", store_ / "a").Message(),
            "could not watch the directory " + (store_ / "a").string() + " (as k): too many watches");
  EXPECT_TRUE(watcher_->WatchedDirs().empty());
  folders_->add_error = {};

  ASSERT_FALSE(watcher_->Watch("k", store_ / "a"));
  folders_->remove_error = base::Error::New("gone");
  EXPECT_EQ(watcher_->Unwatch("k").Message(), "could not unwatch " + (store_ / "a").string() + " (as k): gone");
  EXPECT_EQ(watcher_->WatchedDirs().count("k"), 1u) << "a failed unwatch keeps the key";
}

TEST_F(Registry, ReregisteringMovesTheKey) {
  for (std::string_view name : {"a", "b"}) fs::create_directories(store_ / name);
  ASSERT_FALSE(watcher_->Watch("k", store_ / "a"));
  ASSERT_FALSE(watcher_->Watch("k", store_ / "b"));
  EXPECT_EQ(folders_->watched, std::set<fs::path>{store_ / "b"}) << "the old folder is unwatched";

  // A folder that two keys use stays watched until the last one goes.
  ASSERT_FALSE(watcher_->Watch("other", store_ / "b"));
  // k leaves b for a, but "other" still maps to b, so both folders stay watched.
  ASSERT_FALSE(watcher_->Watch("k", store_ / "a"));
  EXPECT_EQ(folders_->watched, (std::set<fs::path>{store_ / "a", store_ / "b"}));
  ASSERT_FALSE(watcher_->Watch("again", store_ / "a"));
  // "again" also maps to a, so dropping k removes nothing; the two calls after the next check each
  // drop a folder's last key.
  ASSERT_FALSE(watcher_->Unwatch("k"));
  EXPECT_EQ(folders_->watched, (std::set<fs::path>{store_ / "a", store_ / "b"}));
  ASSERT_FALSE(watcher_->Unwatch("again"));
  ASSERT_FALSE(watcher_->Unwatch("other"));
  EXPECT_TRUE(folders_->watched.empty());
}

TEST(InotifyWatcher, ReportsEntriesOfAddedFolders) {
  testutil::TempDir dir;
  auto inotify = InotifyWatcher::New();
  ASSERT_TRUE(inotify);
  EXPECT_TRUE((*inotify)->Add(dir / "missing"));
  ASSERT_FALSE((*inotify)->Add(dir.path()));
  testutil::WriteFileOrDie(dir / "saved.sketch", "x");
  pollfd pfd{(*inotify)->fd(), POLLIN, 0};
  // The descriptor is non-blocking, so a read before any event would fail; poll first waits,
  // without a time limit, until one is there.
  ASSERT_EQ(poll(&pfd, 1, -1), 1);
  // The bytes are read back as an inotify_event, so the buffer needs that type's alignment.
  alignas(inotify_event) char buffer[4096];
  ssize_t n = read((*inotify)->fd(), buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  // Only the first event is examined. Creating and closing the file may queue several, but each
  // carries the same name.
  EXPECT_STREQ(reinterpret_cast<inotify_event*>(buffer)->name, "saved.sketch");
  ASSERT_FALSE((*inotify)->Remove(dir.path()));
  EXPECT_TRUE((*inotify)->Remove(dir.path())) << "not watched any more";
}

}  // namespace
}  // namespace foundation::fwatcher
