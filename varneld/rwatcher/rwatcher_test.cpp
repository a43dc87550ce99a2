#include "varneld/rwatcher/rwatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace varneld::rwatcher {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kGiB = uint64_t{1} << 30;

uint64_t GiB(double n) { return static_cast<uint64_t>(n * static_cast<double>(kGiB)); }

// The texts of the log file's lines, without their time, process id and level.
std::vector<std::string> Texts(const fs::path& path) {
  std::vector<std::string> out;
  // Read as it stands: the file may be moved aside meanwhile.
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const std::string& line : testutil::Lines(text)) {
    size_t level = line.find("\tINFO\t");
    out.push_back(level == std::string::npos ? "unexpected: " + line : line.substr(level + 6));
  }
  return out;
}

TEST(ResourceWatcher, EachRoundLogsTheCrossingsAndReachesTheFile) {
  testutil::TempDir dir;
  const fs::path log = dir / "logs" / std::string(kLogFileName);
  uint64_t memory = 0, tasks = 1;
  Settings settings;
  settings.Interval = std::chrono::hours(1);  // the loop never runs here; rounds are driven by hand
  settings.MemoryThreshold = kGiB;
  settings.TaskThreshold = 4;
  settings.Memory = [&] { return memory; };
  settings.Tasks = [&] { return tasks; };
  settings.LogPath = [&]() -> base::Result<fs::path> { return log; };
  Watcher watcher(settings);
  std::thread loop([&] { watcher.Start(); });
  while (!watcher.IsWatching()) std::this_thread::yield();

  const std::string p = "[Varnel][resource watcher] ";
  struct Case {
    std::string name;
    uint64_t memory, tasks;
    std::vector<std::string> lines;  // what the round adds to the file
  };
  const Case kCases[] = {
      {"below both thresholds", GiB(0.5), 3, {}},
      {"1.2 GiB reaches", GiB(1.2), 3,
       {p + "memory consumption reached threshold. current: 1288490188, threshold: 1073741824"}},
      {"1.5 GiB goes up", GiB(1.5), 3,
       {p + "memory consumption went up 25%. current: 1610612736, previous: 1288490188, threshold: 1073741824"}},
      {"1.3 GiB eases off from the peak", GiB(1.3), 3,
       {p + "memory consumption went down 13.333333%, but still over the threshold. current: 1395864371, max: "
            "1610612736, threshold: 1073741824"}},
      {"1.4 GiB still compared with the peak", GiB(1.4), 3,
       {p + "memory consumption went down 6.666667%, but still over the threshold. current: 1503238553, max: "
            "1610612736, threshold: 1073741824"}},
      {"0.9 GiB falls below", GiB(0.9), 3,
       {p + "memory consumption went down below the threshold. current: 966367641, threshold: 1073741824"}},
      {"still below", GiB(0.9), 3, {}},
      {"above again reaches again, threads reach", GiB(1.1), 4,
       {p + "memory consumption reached threshold. current: 1181116006, threshold: 1073741824",
        p + "threads consumption reached threshold. current: 4, threshold: 4"}},
      {"the same amount goes up 0", GiB(1.1), 9,
       {p + "memory consumption went up 0%. current: 1181116006, previous: 1181116006, threshold: 1073741824",
        p + "threads consumption went up 125%. current: 9, previous: 4, threshold: 4"}},
      {"threads fall below", GiB(1.1), 1,
       {p + "memory consumption went up 0%. current: 1181116006, previous: 1181116006, threshold: 1073741824",
        p + "threads consumption went down below the threshold. current: 1, threshold: 4"}},
  };
  std::vector<std::string> expected;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    memory = c.memory;
    tasks = c.tasks;
    watcher.Round();
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    // On disk after the round, not left in the buffer.
    EXPECT_EQ(Texts(log), expected);
  }
  watcher.Stop();
  loop.join();
  EXPECT_EQ(Texts(log), expected);
  watcher.Stop();  // a second stop returns
}

TEST(ResourceWatcher, StartMovesAFullLogAsideAndStopEndsTheLoop) {
  testutil::TempDir dir;
  const fs::path log = dir / "logs" / std::string(kLogFileName);
  testutil::WriteFileOrDie(log, std::string(kLogLimit, 'o'));
  Settings settings;
  settings.Interval = std::chrono::milliseconds(1);
  settings.MemoryThreshold = 0;  // every round is over it
  settings.TaskThreshold = 100000;
  settings.Memory = AllocatedMemory;
  settings.Tasks = LiveTasks;
  settings.LogPath = [&]() -> base::Result<fs::path> { return log; };
  Watcher watcher(settings);
  std::thread loop([&] { watcher.Start(); });
  // Until the first round's line is in the new file (the full one holds no INFO line).
  for (auto texts = Texts(log); texts.empty() || texts[0].starts_with("unexpected"); texts = Texts(log)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  watcher.Stop();
  loop.join();
  EXPECT_EQ(fs::file_size(dir / "logs/varneld-resource1.log"), static_cast<uintmax_t>(kLogLimit));
  std::vector<std::string> texts = Texts(log);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0].rfind("[Varnel][resource watcher] memory consumption reached threshold. current: ", 0), 0u)
      << texts[0];
  // Stopped for good: no round writes after Stop.
  const auto size = fs::file_size(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fs::file_size(log), size);
}

TEST(ResourceWatcher, MeasuresTheProcess) {
  [[maybe_unused]] const uint64_t before = AllocatedMemory();
  std::vector<char> block(64 << 20, 'x');
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep no malloc statistics.
  EXPECT_GE(AllocatedMemory(), before + block.size() / 2);
#endif
  // A first thread, so that a tool that starts one of its own with the
  // program's first (the thread sanitizer does) has done so before counting.
  std::thread([] {}).join();
  // A joined thread can stay listed for a moment after the join returns:
  // the count is taken once two reads a few milliseconds apart agree.
  uint64_t threads = LiveTasks();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint64_t now = LiveTasks();
    if (now == threads) break;
    threads = now;
  }
  std::thread extra([&] { EXPECT_EQ(LiveTasks(), threads + 1); });
  extra.join();
  EXPECT_GE(threads, 1u);
}

TEST(ResourceWatcher, StopBeforeTheLoopBeginsEndsItAtOnce) {
  testutil::TempDir dir;
  Settings settings = DefaultSettings();
  settings.LogPath = [&]() -> base::Result<fs::path> { return std::unexpected(base::Error::New("no log folder here")); };
  Watcher watcher(settings);
  watcher.Stop();
  watcher.Start();  // returns: the watcher was stopped
  EXPECT_TRUE(watcher.IsWatching());
}

}  // namespace
}  // namespace varneld::rwatcher
