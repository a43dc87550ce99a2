/*
 * Checks the logging managers, the file and native sinks and the command-line filter, mostly by
 * logging through a DefaultManager and comparing what arrived at a recording sink or in files of a
 * temporary folder. Most tests build their own manager; the failed-reopen test needs the
 * process-wide Default() and closes it at the end, so its sinks do not stay registered. An error
 * converts to true when set, so EXPECT_FALSE on a Close() means that closing succeeded.
 */
#include "foundation/logger/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "foundation/logger/file_logger.h"
#include "foundation/logger/buffered_file_logger.h"
#include "base/text.h"
#include "foundation/logger/filter.h"
#include "foundation/logger/native_logger.h"
#include "testutil/testutil.h"

namespace foundation::logger {
namespace {

// Records what reaches it, in order, with the level's name.
class RecordingSink final : public Logger {
 public:
  // With `shared`, several sinks append to one list, which shows the order between sinks; the list
  // must outlive them. Without it the sink writes to its own.
  explicit RecordingSink(std::string name, std::vector<std::string>* shared = nullptr)
      : name_(std::move(name)), lines_(shared ? shared : &own_) {}
  base::Error Close() override {
    ++closes;
    return close_error;
  }
  void Debug(std::string_view t) override { Add("DEBUG", t); }
  void Error(std::string_view t) override { Add("ERROR", t); }
  void Info(std::string_view t) override { Add("INFO", t); }
  void Log(std::string_view t) override { Add("LOG", t); }
  std::string Name() const override { return name_; }

  const std::vector<std::string>& lines() const { return *lines_; }
  int closes = 0;
  base::Error close_error;

 private:
  // The mutex belongs to one sink, so it does not order writes of two sinks into a shared list;
  // the tests that share a list log from one thread.
  void Add(std::string_view level, std::string_view t) {
    std::lock_guard guard(mu_);
    lines_->push_back(name_ + " " + std::string(level) + " " + std::string(t));
  }
  std::mutex mu_;
  std::string name_;
  std::vector<std::string> own_;
  std::vector<std::string>* lines_;
};

TEST(Manager, ShapesMessages) {
  auto manager = std::make_shared<DefaultManager>("[Varnel]", nullptr);
  auto bare = std::make_shared<DefaultManager>("", nullptr);
  auto sink = std::make_shared<RecordingSink>("s");
  manager->AddLogger(sink);
  bare->AddLogger(sink);

  manager->Info("a", 1);
  // No operands still print a line feed, so the prefix and its blank stand alone: "[Varnel] \n".
  manager->Log();
  // The format's own line feed is kept and the printing of operands adds another, hence "x2\n\n".
  manager->Infof("x{}\n", 2);
  manager->Errorf("plain");
  manager->Debug(base::Error::New("boom"), 2.5);
  bare->Log("no", "prefix");
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                               "s INFO [Varnel] a 1\n",
                               "s LOG [Varnel] \n",
                               "s INFO [Varnel] x2\n\n",
                               "s ERROR [Varnel] plain\n",
                               "s DEBUG [Varnel] boom 2.5\n",
                               "s LOG no prefix\n",
                           }));
}

TEST(Manager, TaggedChildReachesRootSinksFirst) {
  std::vector<std::string> lines;
  auto root = std::make_shared<DefaultManager>("[Varnel]", nullptr);
  root->AddLogger(std::make_shared<RecordingSink>("root", &lines));
  auto child = root->NewTaggedLogger("[files api]");
  child->AddLogger(std::make_shared<RecordingSink>("child", &lines));
  // The grandchild has no sinks, so its message shows only at the two managers above it, under the
  // full prefix it was created with.
  auto grandchild = child->NewTaggedLogger("[x]");

  child->Info("hello");
  grandchild->Error("deep");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "root INFO [Varnel][files api] hello\n",
                       "child INFO [Varnel][files api] hello\n",
                       "root ERROR [Varnel][files api][x] deep\n",
                       "child ERROR [Varnel][files api][x] deep\n",
                   }));
  // A child copies the prefix when it is made. Renaming the root therefore changes the root's own
  // messages only, and the child's last line below still begins with "[Varnel]".
  root->SetTag("[Other]");
  root->Log("m");
  EXPECT_EQ(lines.back(), "root LOG [Other] m\n");
  // Closing the root drops the root's sinks alone; the child still passes its text up, where
  // nothing receives it, and then serves its own sink.
  EXPECT_FALSE(root->Close());
  lines.clear();
  child->Info("after");
  EXPECT_EQ(lines, std::vector<std::string>{"child INFO [Varnel][files api] after\n"}) << "the child's own sink stays";
}

TEST(Manager, SinkLifecycle) {
  auto manager = std::make_shared<DefaultManager>("", nullptr);
  EXPECT_FALSE(manager->Close()) << "no sinks";
  manager->Info("into nothing");

  auto first = std::make_shared<RecordingSink>("same");
  auto second = std::make_shared<RecordingSink>("same");
  manager->AddLogger(first);
  // The name is taken, so this sink is neither used nor closed, and it stays the test's to dispose
  // of.
  manager->AddLogger(second);
  manager->Info("m");
  EXPECT_EQ(first->lines().size(), 1u);
  EXPECT_TRUE(second->lines().empty());
  EXPECT_EQ(second->closes, 0) << "an ignored sink is left open";

  auto other = std::make_shared<RecordingSink>("other");
  manager->AddLogger(other);
  manager->RemoveLogger("other");
  // An unknown name is a silent no-op.
  manager->RemoveLogger("unknown");
  EXPECT_EQ(other->closes, 1);

  auto replacement = std::make_shared<RecordingSink>("replacement");
  manager->SetLogger(replacement);
  EXPECT_EQ(first->closes, 1);
  manager->Info("n");
  EXPECT_EQ(first->lines().size(), 1u);
  EXPECT_EQ(replacement->lines().size(), 1u);

  // The error is planted only now, so that the single sink left is the one whose failure Close()
  // must hand back.
  replacement->close_error = base::Error::New("close failed");
  base::Error err = manager->Close();
  EXPECT_EQ(err, replacement->close_error);
  manager->Info("o");
  EXPECT_EQ(replacement->lines().size(), 1u) << "a closed manager has no sinks";
}

TEST(NativeLogger, ForwardsEachLevel) {
  // Collects the calls in one string with the name of the method hit, so a level sent to the wrong
  // method or out of order changes the result.
  class Fake final : public native::Logger {
   public:
    void Log(std::string_view t) override { calls += "log:" + std::string(t); }
    void LogDebug(std::string_view t) override { calls += "debug:" + std::string(t); }
    void LogError(std::string_view t) override { calls += "error:" + std::string(t); }
    void LogInfo(std::string_view t) override { calls += "info:" + std::string(t); }
    std::string calls;
  };
  auto fake = std::make_shared<Fake>();
  auto manager = std::make_shared<DefaultManager>("[Varnel]", nullptr);
  auto sink = std::make_shared<NativeLogger>(fake);
  EXPECT_EQ(sink->Name(), "native-logger");
  manager->AddLogger(sink);
  manager->Log("a");
  manager->Debug("b");
  manager->Error("c");
  manager->Info("d");
  EXPECT_EQ(fake->calls, "log:[Varnel] a\ndebug:[Varnel] b\nerror:[Varnel] c\ninfo:[Varnel] d\n");
  EXPECT_FALSE(manager->Close());
  NativeLogger system;  // over syslog, which cannot fail
  system.Info("varnel test line\n");
}

TEST(FileLogger, BackupNamesAndTimes) {
  struct Case {
    std::string path, backup;
  };
  // The digit goes in front of the last extension of the file name, so "x.tar.gz" gives
  // "x.tar1.gz". A dot in a folder name does not count: "/a.b/trace" has no extension and gets the
  // digit at its end.
  for (const Case& c : std::vector<Case>{{"cli.log", "cli1.log"},
                                         {"/var/logs/varneld.log", "/var/logs/varneld1.log"},
                                         {"trace", "trace1"},
                                         {"/a.b/trace", "/a.b/trace1"},
                                         {"x.tar.gz", "x.tar1.gz"}}) {
    EXPECT_EQ(BackupPath(c.path).string(), c.backup) << c.path;
  }
  using namespace std::chrono;
  sys_days day = year{2024} / 3 / 5;
  auto at = day + hours{14} + minutes{7} + seconds{9};
  struct TimeCase {
    nanoseconds fraction;
    std::string text;
  };
  // The fraction keeps its leading zeros and loses its trailing ones: 12300000 ns is 0.0123 s,
  // printed as ".0123". A zero fraction leaves out the point as well.
  for (const TimeCase& c : std::vector<TimeCase>{{nanoseconds{12300000}, "2024-03-05 14:07:09.0123"},
                                                 {nanoseconds{0}, "2024-03-05 14:07:09"},
                                                 {nanoseconds{1}, "2024-03-05 14:07:09.000000001"},
                                                 {nanoseconds{500000000}, "2024-03-05 14:07:09.5"}}) {
    EXPECT_EQ(FormatLogTime(time_point_cast<system_clock::duration>(at + c.fraction)), c.text);
  }
}

TEST(FileLogger, RotatesAtTheLimitWithOneBackup) {
  testutil::TempDir dir;
  auto path = dir / "logs/app.log";
  // The size already in the file counts: 90 bytes are below the limit of 100, so opening keeps the
  // file and the next line is appended.
  testutil::WriteFileOrDie(path, std::string(90, 'o'));
  testutil::WriteFileOrDie(dir / "logs/app1.log", "older backup");

  auto sink = NewFileLoggerWithSizeLimit(path, 100);
  ASSERT_TRUE(sink) << sink.error().Message();
  (*sink)->DisplayExtra = false;
  (*sink)->Log(std::string(19, 'a') + "\n");  // 90 + 20: crosses the limit, still goes in
  EXPECT_EQ(testutil::ReadFileOrDie(path).size(), 110u);
  (*sink)->Error("next\n");
  // The file held 110 bytes, so this write moved it aside first and began a new one. Without the
  // extras a line carries just its level and a tab, and a Log line not even those.
  EXPECT_EQ(testutil::ReadFileOrDie(path), "ERROR\tnext\n");
  // There is one backup at most: the 110 bytes have taken the place of "older backup".
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "logs/app1.log"), std::string(90, 'o') + std::string(19, 'a') + "\n");
  ASSERT_FALSE((*sink)->Close());

  // At or over the limit when opened: moved aside first, replacing the backup.
  testutil::WriteFileOrDie(path, std::string(100, 'f'));
  auto fresh = NewFileLoggerWithSizeLimit(path, 100);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "logs/app1.log"), std::string(100, 'f'));
  // The new file exists and is empty before anything is logged.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  (*fresh)->Info("with extras\n");
  std::string line = testutil::ReadFileOrDie(path);
  // Time, process id, level and text are parted by tabs. The optional fraction has one to nine
  // digits and must not end in 0.
  std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,8}[1-9])?\t(\d+)\tINFO\twith extras\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
  EXPECT_EQ(m[2].str(), std::to_string(getpid()));
  ASSERT_FALSE((*fresh)->Close());
  // A direct Write shows the error that the text operations swallow.
  EXPECT_TRUE(base::Is((*fresh)->Write(base::AsBytes("x")).error(), ErrNoFileToWriteTo));
}

TEST(FileLogger, OpeningFailures) {
  testutil::TempDir dir;
  // A plain file in the folder's place makes creating the folder fail, whatever rights the test
  // runs with.
  testutil::WriteFileOrDie(dir / "blocker", "a file where the folder should be");
  auto sink = NewFileLoggerWithSizeLimit(dir / "blocker/app.log", 100);
  auto buffered = NewBufferedFileLoggerWithSizeLimit(dir / "blocker/app.log", 100);
  ASSERT_FALSE(sink);
  ASSERT_FALSE(buffered);
  for (const base::Error& err : {sink.error(), buffered.error()}) {
    // rfind from position 0 can match only at the start, so this tests a prefix; the rest of the
    // message depends on the system.
    EXPECT_EQ(err.Message().rfind("could not open log file with a limit: could not make log directory: mkdir ", 0), 0u)
        << err.Message();
  }
}

TEST(FileLogger, ConcurrentLinesNeverInterleave) {
  testutil::TempDir dir;
  auto path = dir / "logs/app.log";
  auto sink = NewFileLoggerWithSizeLimit(path, 64 << 10);
  ASSERT_TRUE(sink);
  auto manager = std::make_shared<DefaultManager>("[Varnel]", nullptr);
  manager->AddLogger(*sink);
  constexpr int kThreads = 8, kLines = 400;
  {
    // The inner block ends by joining the threads, so the manager is closed only after the last
    // line was delivered.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) manager->Infof("thread {} line {} {}", t, i, std::string(60, 'a' + t));
      });
    }
  }
  ASSERT_FALSE(manager->Close());
  // The back reference demands 60 equal letters, so a piece of another thread's line inside the
  // run breaks the match.
  std::regex shape(R"([^\t]+\t\d+\tINFO\t\[Varnel\] thread (\d) line \d+ ([a-h])\2{59}\n?)");
  size_t total = 0;
  // Both files must exist: 3200 lines of more than 100 bytes each exceed the 65536-byte limit
  // several times, so the file has rotated.
  for (const auto& file : {path, dir / "logs/app1.log"}) {
    std::string text = testutil::ReadFileOrDie(file);
    // A line that starts below the limit is written whole, and 200 bytes leave room for one such
    // line.
    EXPECT_LE(text.size(), (64u << 10) + 200) << "a file exceeds its limit by one line at most";
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      ASSERT_NE(end, std::string::npos);
      std::string line = text.substr(start, end + 1 - start);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
      // Thread number and letter must belong together: thread 3 writes 'd', which is 'a' + 3.
      EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
      start = end + 1;
      ++total;
    }
  }
  // Later rotations replace earlier backups, so the number of lines left is not fixed and cannot
  // be compared with 3200.
  EXPECT_GT(total, 0u);
}

TEST(FileLogger, FailedReopenIsReportedOnceWithoutDeadlock) {
  testutil::TempDir dir;
  auto path = dir / "logs/app.log";
  // With a limit of 10 bytes the first message already fills the file, and the next one has to
  // rotate it.
  auto sink = NewFileLoggerWithSizeLimit(path, 10);
  ASSERT_TRUE(sink);
  auto recorder = std::make_shared<RecordingSink>("recorder");
  Default()->AddLogger(*sink);
  Default()->AddLogger(recorder);

  Default()->Info("first line, over the limit");
  // The backup name taken by a folder that is not empty: the move aside fails.
  testutil::WriteFileOrDie(dir / "logs/app1.log/keep", "x");
  // The recorder's name is already kept, so the loop below changes no sinks; it matters only
  // because each call asks for the write side of the lock.
  std::atomic<bool> stop = false;
  std::jthread writer([&] {  // a writer keeps waiting on Default's lock meanwhile
    while (!stop) Default()->AddLogger(recorder);
  });
  // The first of these deliveries fails to rotate, and the sink reports that through Default()
  // while this thread still has its read hold. A nested hold that queued behind the waiting writer
  // would hang here.
  for (int i = 0; i < 20; ++i) Default()->Info("more");
  stop = true;
  writer.join();

  int reports = 0;
  for (const std::string& line : recorder->lines()) {
    if (line.find("could not create new log file: could not backup current log file to ") != std::string::npos) {
      ++reports;
      EXPECT_EQ(line.rfind("recorder ERROR [Varnel] could not create new log file: ", 0), 0u) << line;
    }
  }
  // After the failure the sink has no file, so the other 19 messages do not try to rotate again
  // and add no report.
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(base::Is((*sink)->Write(base::AsBytes("x")).error(), ErrNoFileToWriteTo));
  EXPECT_FALSE(Default()->Close());
}

TEST(FilteredCommandLine, TokensNeverShow) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // In the third case the second flag is the value of the first, so "tail" stays visible. A bare
  // flag at the end has nothing to hide, and an empty first argument still gets its blank after
  // it.
  const Case kCases[] = {
      {{"varneld", "start", "--user-token", "s3cret", "--store-path", "/x"},
       "varneld start --user-token [filtered] --store-path /x"},
      {{"varneld", "--user-token=s3cret"}, "varneld --user-token=[filtered]"},
      {{"varneld", "--user-token", "--user-token", "tail"}, "varneld --user-token [filtered] tail"},
      {{"varneld", "--user-token"}, "varneld --user-token"},
      {{"", "x"}, " x"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FilteredCommandLine(c.args), c.want);
  }
}

}  // namespace
}  // namespace foundation::logger
