/*
 * Checks the buffered logger against real files in temporary folders. The tests read the log file
 * between calls to see when lines leave the buffer, then read the log and its backup to see which
 * side of a rotation each line landed on. The last one makes the move itself fail and then clears
 * the obstacle. Contents are compared after Close or a flush, since until then lines may exist
 * only in memory.
 */
#include "foundation/logger/buffered_file_logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "foundation/logger/logger.h"
#include "testutil/testutil.h"

namespace foundation::logger {
namespace {

namespace fs = std::filesystem;

std::string ReadOrEmpty(const fs::path& path) { return fs::exists(path) ? testutil::ReadFileOrDie(path) : ""; }

TEST(BufferedFileLogger, LinesWaitInTheBufferUntilFlushFullBufferOrClose) {
  testutil::TempDir dir;
  const fs::path path = dir / "logs/varneld-resource.log";
  auto sink = NewBufferedFileLoggerWithSizeLimit(path, 1 << 20);
  ASSERT_TRUE(sink) << sink.error().Message();
  EXPECT_EQ((*sink)->Name(), path.string());
  EXPECT_TRUE(fs::exists(path));

  (*sink)->Info("one\n");
  (*sink)->Log("two\n");
  EXPECT_EQ(ReadOrEmpty(path), "") << "a single line causes no file write";
  ASSERT_FALSE((*sink)->Flush());
  std::string text = ReadOrEmpty(path);
  // Group 2 captures the process id. The second line has no level column because Log passes an
  // empty level.
  std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,8}[1-9])?\t(\d+)\tINFO\tone\n[^\t]+\t\d+\ttwo\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
  EXPECT_EQ(m[2].str(), std::to_string(getpid()));

  // Lines fill the 4096-byte buffer: the bytes before the line that would
  // overflow it reach the file.
  const std::string line(100, 'x');
  int written = 0;
  while (ReadOrEmpty(path).size() == text.size()) {
    (*sink)->Debug(line + "\n");
    // Each line takes roughly 140 bytes with its extras, so about 30 fill the buffer; the bound of
    // 100 ends the loop if nothing is ever flushed.
    ASSERT_LT(++written, 100);
  }
  EXPECT_LE(ReadOrEmpty(path).size() - text.size(), BufferedFileLogger::kBufferSize);
  ASSERT_FALSE((*sink)->Close());
  size_t lines = 0;
  // Counting the lines from both the early flush and Close shows that none was lost or doubled
  // between the two writes.
  for (const std::string& l : testutil::Lines(ReadOrEmpty(path))) lines += l.find("\tDEBUG\t" + line) != std::string::npos;
  EXPECT_EQ(lines, static_cast<size_t>(written)) << "Close writes the rest";

  EXPECT_TRUE(base::Is((*sink)->Close(), base::ErrClosedFile));
  (*sink)->Info("dropped\n");
  EXPECT_EQ(ReadOrEmpty(path).find("dropped"), std::string::npos);
}

TEST(BufferedFileLogger, RotatesBeforeTheLineThatFindsTheLimitReached) {
  struct Case {
    std::string name;
    size_t existing;      // bytes in the file before opening
    size_t backup_bytes;  // what the backup holds afterwards (npos: no backup)
  };
  const Case kCases[] = {
      {"below the limit", 10, std::string::npos},
      {"at the limit when opened", 64, 64},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const fs::path path = dir / "r.log", backup = dir / "r1.log";
    testutil::WriteFileOrDie(path, std::string(c.existing, 'o'));
    auto sink = NewBufferedFileLoggerWithSizeLimit(path, 64);
    ASSERT_TRUE(sink);
    if (c.backup_bytes == std::string::npos) {
      EXPECT_FALSE(fs::exists(backup));
    } else {
      EXPECT_EQ(fs::file_size(backup), c.backup_bytes);
    }
    // 10 in the first case, where the file was kept, and 0 in the second, where opening moved the
    // 64 bytes aside and began a new file.
    const size_t start = fs::file_size(path);
    // Lines of 80 bytes with their extras: the first always goes in, the
    // second finds the limit reached and moves the file aside first.
    (*sink)->Info(std::string(40, 'a') + "\n");
    (*sink)->Info(std::string(40, 'b') + "\n");
    ASSERT_FALSE((*sink)->Close());
    const std::string moved = testutil::ReadFileOrDie(backup), current = testutil::ReadFileOrDie(path);
    // In the first case the count goes from 10 to about 90, past 64, so the second line moves the
    // old bytes and the first line together. In the second case start is 0, and this move replaces
    // the backup made at opening.
    EXPECT_EQ(moved.substr(0, start), std::string(start, 'o'));
    EXPECT_NE(moved.find(std::string(40, 'a')), std::string::npos);
    EXPECT_EQ(moved.find('b'), std::string::npos);
    EXPECT_EQ(testutil::Lines(current).size(), 1u) << current;
    EXPECT_NE(current.find(std::string(40, 'b')), std::string::npos);
  }
}

TEST(BufferedFileLogger, AFailedReopenDropsTheLineAndTriesAgain) {
  testutil::TempDir dir;
  const fs::path path = dir / "logs/r.log";
  // With a limit of 10 the time prefix alone takes the first line over it, so each later write has
  // to rotate first.
  auto sink = NewBufferedFileLoggerWithSizeLimit(path, 10);
  ASSERT_TRUE(sink);
  (*sink)->Info("over the limit at once\n");
  // The backup name taken by a folder that is not empty: the move fails.
  testutil::WriteFileOrDie(dir / "logs/r1.log/keep", "x");
  (*sink)->Info("dropped\n");
  EXPECT_NE(ReadOrEmpty(path).find("over the limit"), std::string::npos) << "flushed before the move";
  // With the folder gone the next write can repeat the move. It does so because the failure left a
  // reopening pending, although the file is closed.
  fs::remove_all(dir / "logs/r1.log");
  (*sink)->Info("kept\n");
  ASSERT_FALSE((*sink)->Close());
  EXPECT_NE(ReadOrEmpty(dir / "logs/r1.log").find("over the limit"), std::string::npos);
  const std::string current = ReadOrEmpty(path);
  EXPECT_EQ(current.find("dropped"), std::string::npos);
  EXPECT_NE(current.find("kept"), std::string::npos);
}

}  // namespace
}  // namespace foundation::logger
