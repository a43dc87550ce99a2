// The file watcher over real inotify events in a watched editing folder:
// which writes reach the handlers, removals within the lifetime, backups,
// saves by rename, and the panic limit of the event loop.
#include "varneld/fwatcher/fwatcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/fwatcher/registry.h"
#include "plugin/client/internal/test_peer.h"
#include "testutil/testutil.h"
#include "zub/store.h"

namespace varneld::fwatcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugin::client::internal::LogRecorder;


size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Writes `content` and closes: one close-after-write event.
void Write(const fs::path& path, const std::string& content = "x") {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

class WatcherTest : public ::testing::Test {
 protected:
  void Begin(Settings settings = {}) {
    auto made = zub::NewStoreWithRemoteURL((dir_ / "store").string(), "https://git.example.com");
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    store_ = *made;
    fs::create_directories(folder_);
    ASSERT_FALSE(Start(store_, settings));
  }
  void Watch() { ASSERT_FALSE(foundation::fwatcher::WatchRelative("key", kRelative)); }
  void TearDown() override { Close(); }

  // A handler that notes every path it is called with.
  Handler Recording(std::set<std::string, std::less<>> exts) {
    return Handler{std::move(exts), [this](const std::shared_ptr<zub::Store>& store, const std::string& path) {
                     EXPECT_EQ(store, store_);
                     std::lock_guard lock(mu_);
                     seen_.push_back(fs::path(path).filename().string());
                     return base::Error();
                   }};
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Writes a sentinel and waits for the handler to see it: every event made
  // before it has been handled by then (one loop, in order).
  std::vector<std::string> SeenAfterSentinel() {
    const std::string name = "sentinel" + std::to_string(++sentinels_) + ".xd";
    Write(folder_ / name);
    EXPECT_TRUE(testutil::Eventually([&] {
      auto seen = Seen();
      return !seen.empty() && seen.back() == name;
    }));
    auto seen = Seen();
    if (!seen.empty()) seen.pop_back();
    std::lock_guard lock(mu_);
    seen_.clear();
    return seen;
  }

  static constexpr std::string_view kRelative = "Documents/com.adobe.xd/Edits/f1/latest";
  testutil::TempDir dir_;
  fs::path folder_ = dir_ / "store" / kRelative;
  std::shared_ptr<zub::Store> store_;
  LogRecorder log_;
  std::mutex mu_;  // guards seen_
  std::vector<std::string> seen_;
  int sentinels_ = 0;
};

TEST_F(WatcherTest, WritesRemovalsBackupsAndRenames) {
  Begin();
  Write(folder_ / "Existing.xd");
  Watch();
  ASSERT_FALSE(RegisterHandler(Recording({".xd"})));
  using Step = std::function<void()>;
  struct Case {
    const char* name;
    Step step;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"write", [&] { Write(folder_ / "Existing.xd"); }, {"Existing.xd"}},
      {"other extension", [&] { Write(folder_ / "Design.sketch"); }, {}},
      {"new file", [&] { Write(folder_ / "New.xd"); }, {"New.xd"}},  // its write, not its creation
      {"backup copy", [&] { Write(folder_ / "Design.varnelBackup.xd"); }, {}},
      {"attributes", [&] { fs::permissions(folder_ / "Existing.xd", fs::perms(0600)); }, {}},
      // Deleted and made again within the lifetime: the creation is a save,
      // and so is the write that follows.
      {"delete and create",
       [&] {
         fs::remove(folder_ / "Existing.xd");
         ASSERT_EQ(::close(::open((folder_ / "Existing.xd").c_str(), O_RDONLY | O_CREAT, 0644)), 0);
       },
       {"Existing.xd"}},
      {"save by rename",
       [&] {
         Write(folder_ / "Existing.xd.tmp");
         fs::rename(folder_ / "Existing.xd.tmp", folder_ / "Existing.xd");
       },
       {"Existing.xd"}},
      {"folder", [&] { fs::create_directory(folder_ / "sub.xd"); }, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.step();
    EXPECT_EQ(SeenAfterSentinel(), c.want);
  }
  // A creation of a file never removed is not handled, nor is one removed
  // before Start knew of it.
  EXPECT_NE(log_.Text().find("New file Event: CREATE: "), std::string::npos) << log_.Text();
}

TEST_F(WatcherTest, ARemovalIsForgottenAfterItsLifetime) {
  Begin(Settings{.DeletedFilesTTL = 50ms, .GCSchedule = 50ms});
  Write(folder_ / "Old.xd");
  Watch();
  ASSERT_FALSE(RegisterHandler(Recording({".xd"})));
  fs::remove(folder_ / "Old.xd");
  const std::string path = (folder_ / "Old.xd").string();
  ASSERT_TRUE(testutil::Eventually([&] { return log_.Text().find("GC deleted files: " + path) != std::string::npos; }));
  ASSERT_EQ(::close(::open(path.c_str(), O_RDONLY | O_CREAT, 0644)), 0);
  EXPECT_EQ(SeenAfterSentinel(), std::vector<std::string>{});
}

TEST_F(WatcherTest, AFailingHandlerDoesNotStopTheNext) {
  Begin();
  Watch();
  ASSERT_FALSE(RegisterHandler(Handler{{}, [](const std::shared_ptr<zub::Store>&, const std::string&) {
                                         return base::Error::New("broken handler");
                                       }}));
  ASSERT_FALSE(RegisterHandler(Recording({".xd", ".txt"})));
  Write(folder_ / "a.txt");
  EXPECT_EQ(SeenAfterSentinel(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Count(log_.Text(), "[fwatcher] Watcher: one handler failed with: broken handler"), 2u) << log_.Text();
}

TEST_F(WatcherTest, FivePanicsRestartTheLoopAndTheSixthStopsIt) {
  Begin();
  // Distinct names, made before watching (a creation is an event handled
  // cleanly): inotify folds identical events that wait together.
  auto boom = [&](int n) { return folder_ / ("boom" + std::to_string(n) + ".xd"); };
  for (int i = 0; i < 11; ++i) Write(boom(i));
  Watch();
  ASSERT_FALSE(RegisterHandler(Recording({".xd"})));
  ASSERT_FALSE(RegisterHandler(Handler{{".xd"}, [](const std::shared_ptr<zub::Store>&, const std::string& path) {
                                         if (path.find("boom") != std::string::npos) throw base::Panic("handler broke");
                                         return base::Error();
                                       }}));
  // A cleanly handled event in between resets the count.
  for (int i = 0; i < 5; ++i) Write(boom(i));
  EXPECT_EQ(SeenAfterSentinel().size(), 5u);
  for (int i = 5; i < 11; ++i) Write(boom(i));
  const std::string stopped = "watcher: too many panics occurred, stopping the watcher";
  ASSERT_TRUE(testutil::Eventually([&] { return log_.Text().find(stopped) != std::string::npos; })) << log_.Text();
  const std::string log = log_.Text();
  EXPECT_EQ(Count(log, "watcher: panic: handler broke"), 11u) << log;
  EXPECT_EQ(Count(log, "Recovering from panic"), 10u) << log;
  EXPECT_EQ(Count(log, stopped), 1u);
  // Stopped for good: later writes reach nobody.
  Write(folder_ / "after.xd");
  Close();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"boom5.xd", "boom6.xd", "boom7.xd", "boom8.xd", "boom9.xd", "boom10.xd"}))
      << log_.Text();
}

TEST(Watcher, NotStarted) {
  Close();
  EXPECT_TRUE(base::Is(RegisterHandler(Handler{}), foundation::fwatcher::ErrWatcherNotStarted));
  EXPECT_TRUE(base::Is(foundation::fwatcher::WatchRelative("k", "Documents"), foundation::fwatcher::ErrWatcherNotStarted));
  EXPECT_FALSE(Handler{}.NotifyChanges(nullptr, "/x.xd"));
  EXPECT_TRUE(Handler{}.MatchExt(".sketch"));
  const Handler xd{{".xd"}, {}};
  EXPECT_FALSE(xd.MatchExt(".XD"));
}

}  // namespace
}  // namespace varneld::fwatcher
