/*
 * Checks the logging from the line layout up to real files on disk. Each fixture test points HOME
 * at a temporary folder, so that the managers and sinks it creates afterwards work in a fresh logs
 * folder. The roll-over is tested twice: directly, with small files whose contents show where each
 * one went, and through the logger, with enough lines to pass the size limit several times. The
 * logger is shared by the whole process, so a test that logs must call StartFileLogging itself to
 * get a sink in its own folder.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>

#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/logging/log_file_manager.h"
#include "VarnelSketchPlugin/logging/log_formatter.h"
#include "VarnelSketchPlugin/logging/timer.h"
#include "testutil/testutil.h"

namespace sketchplugin::logging {
namespace {

namespace fs = std::filesystem;

// A home of its own, so that the logs folder is a fresh one.
class LoggingTest : public ::testing::Test {
 protected:
  // HOME has to change before a LogFileManager exists, since the manager looks up its folder once,
  // in its constructor.
  void SetUp() override {
    if (const char* home = getenv("HOME")) old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    logs_ = home_.path() / "Library/Application Support/Varnel/logs";
  }
  void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }

  // Sorted because a directory is listed in no particular order. The iterator throws when the
  // folder does not exist, so a manager must have created it first.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(logs_)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
  void Write(std::string_view name, std::string_view content) const {
    testutil::WriteFileOrDie(logs_ / name, content);
  }
  std::string Read(std::string_view name) const { return testutil::ReadFileOrDie(logs_ / name); }

  testutil::TempDir home_;
  std::string old_home_;
  fs::path logs_;
};

TEST(LogFormatter, LinesHaveTheTimeInUTCAndASevenCharacterLevel) {
  using namespace std::chrono;
  auto t = sys_days{2024y / 3 / 5} + 7h + 8min + 9s + 42ms;
  EXPECT_EQ(FormatLogMessage({4, t, "x"}), "2024-03-05 07:08:09.042  INFO      x");
  struct Case {
    int flag;
    std::string_view word;
  };
  // The flags are compared whole, not bit by bit: 3, which is error and warning together, falls to
  // the default just as 0 does.
  for (auto [flag, word] : {Case{1, "ERROR  "}, Case{2, "WARNING"}, Case{4, "INFO   "}, Case{8, "DEBUG  "},
                            Case{16, "VERBOSE"}, Case{3, "VERBOSE"}, Case{0, "VERBOSE"}}) {
    EXPECT_EQ(LevelWord(flag), word) << flag;
  }
}

TEST_F(LoggingTest, NamesAndNumbers) {
  LogFileManager manager;
  EXPECT_EQ(manager.LogsDirectory(), logs_);
  EXPECT_TRUE(fs::is_directory(logs_));
  EXPECT_EQ(manager.NewLogFileName(), "sketch-plugin.log");
  EXPECT_TRUE(manager.IsLogFile("sketch-plugin.log"));
  EXPECT_TRUE(manager.IsLogFile("sketch-plugin2.log"));
  EXPECT_FALSE(manager.IsLogFile("sketch-plugin.log.bak"));
  EXPECT_FALSE(manager.IsLogFile("varneld.log"));
  EXPECT_EQ(LogFileManager::LogFileNumber("sketch-plugin12.log"), 12);
  EXPECT_EQ(LogFileManager::LogFileNumber("sketch-plugin.log"), 0);
}

TEST_F(LoggingTest, RollOverNumbersFilesOnAndKeepsThree) {
  LogFileManager manager;
  Write("sketch-plugin.log", "current");
  Write("sketch-plugin1.log", "older");
  ASSERT_TRUE(manager.CreateNewLogFile().has_value());
  EXPECT_EQ(Names(), (std::vector<std::string>{"sketch-plugin.log", "sketch-plugin1.log", "sketch-plugin2.log"}));
  EXPECT_EQ(Read("sketch-plugin.log"), "");
  EXPECT_EQ(Read("sketch-plugin1.log"), "current");
  EXPECT_EQ(Read("sketch-plugin2.log"), "older");

  // The empty current file becomes 1, "current" moves from 1 to 2 and "older" from 2 to 3, where
  // it is fourth by name and deleted.
  ASSERT_TRUE(manager.CreateNewLogFile().has_value());
  EXPECT_EQ(Names().size(), 3u);
  EXPECT_EQ(Read("sketch-plugin2.log"), "current");  // "older" is gone

  // Numbers past 9 sort before 9 by name; still no file is moved onto
  // another (only the files past the third by name are deleted afterwards).
  for (const auto& name : Names()) fs::remove(logs_ / name);
  // "ten" moves to 11 first, which frees 10 for "nine". By name the order is then current, 1, 10,
  // 11, so 11 is the one deleted.
  Write("sketch-plugin.log", "current");
  Write("sketch-plugin9.log", "nine");
  Write("sketch-plugin10.log", "ten");
  ASSERT_TRUE(manager.CreateNewLogFile().has_value());
  EXPECT_EQ(Names(), (std::vector<std::string>{"sketch-plugin.log", "sketch-plugin1.log", "sketch-plugin10.log"}));
  EXPECT_EQ(Read("sketch-plugin1.log"), "current");
  EXPECT_EQ(Read("sketch-plugin10.log"), "nine");

  // Two names for one number: the roll-over stops rather than replace a file.
  for (const auto& name : Names()) fs::remove(logs_ / name);
  // Both 1 and 01 are read as number 1 and want the name with 2. 01 comes first and gets it, the
  // move of 1 then fails, and the current file, last in line, is not touched.
  Write("sketch-plugin.log", "current");
  Write("sketch-plugin1.log", "one");
  Write("sketch-plugin01.log", "zero-one");
  EXPECT_FALSE(manager.CreateNewLogFile().has_value());
  EXPECT_EQ(Read("sketch-plugin.log"), "current");
  EXPECT_EQ(Names().size(), 3u);
}

TEST_F(LoggingTest, FileLoggingRollsOverAtTheSizeLimit) {
  StartFileLogging();
  // A line takes about 1,040 bytes, so roughly 1,007 fit in a file. 3,300 lines therefore need
  // four files and three roll-overs, and the last roll-over has to delete the oldest file.
  std::string text(1000, 'x');
  for (int i = 0; i < 3300; ++i) Logger()->info("{} {}", i, text);
  Logger()->error("last");
  // The sink writes every line straight to its descriptor, so the files can be read without a
  // flush.
  EXPECT_EQ(Names(), (std::vector<std::string>{"sketch-plugin.log", "sketch-plugin1.log", "sketch-plugin2.log"}));
  for (const auto& name : Names()) EXPECT_LE(fs::file_size(logs_ / name), 1048576u) << name;

  auto check = R"(
import re, sys, datetime
line = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})  (ERROR  |WARNING|INFO   |DEBUG  |VERBOSE)   (.*)\n")
now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
for path in sys.argv[1:]:
    for text in open(path, newline="").read().splitlines(keepends=True):
        m = line.fullmatch(text)
        assert m, repr(text[:80])
        when = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f")
        assert abs((now - when).total_seconds()) < 600, m.group(1)
last = open(sys.argv[1]).read().splitlines()[-1]
assert last.endswith("ERROR     last"), last
)";
  testutil::WriteFileOrDie(home_.path() / "check.py", check);
  // The current file must be the first argument, because the script looks for the "last" line
  // there.
  auto run = testutil::Run("/usr/bin/python3 '" + (home_.path() / "check.py").string() + "' '" +
                           (logs_ / "sketch-plugin.log").string() + "' '" + (logs_ / "sketch-plugin1.log").string() +
                           "'");
  EXPECT_EQ(run.exit_code, 0);
  // The newest file continues the one before it: no line is lost at a roll-over.
  auto first_line = Read("sketch-plugin.log").substr(0, 200);
  // The search for the start of the last line begins before the file's final line feed, or it
  // would find that one.
  auto older = Read("sketch-plugin1.log");
  auto last_older = older.substr(older.rfind('\n', older.size() - 2) + 1);
  // The first three spaces are the padding of "INFO" and three more separate the message, so the
  // number begins six further on. This holds for info lines only.
  auto number_of = [](std::string_view line) { return std::stoi(std::string(line.substr(line.find("   ") + 6))); };
  EXPECT_EQ(number_of(first_line), number_of(last_older) + 1);
}

TEST_F(LoggingTest, TimerLogsTheSecondsSinceItsStart) {
  StartFileLogging();
  auto timer = Timer::StartTimer("step");
  timer.StopTimer();
  // A second stop must log again, since stopping does not change the timer.
  timer.StopTimer();
  auto lines = testutil::Lines(Read("sketch-plugin.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("  INFO      [TIMER] step = 0."), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace sketchplugin::logging
