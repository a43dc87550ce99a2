/*
 * Tests the configuration against real files in temporary folders. They cover the derived names
 * and paths, the exact bytes written and the lenient decoding, a reader racing a writer, and both
 * kinds of removal. The race uses two Config objects on one folder, so that only the file
 * replacement protects the reader and not a shared mutex. The removal tests also count the
 * folder's entries, which shows up any temporary or side file left behind.
 */
#include "varneld/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/file.h"
#include "testutil/testutil.h"
#include "varneld/config/internal/state_file.h"

namespace varneld::config {
namespace {

// Lets Python's json module produce the expected text, so the format is checked against an
// independent encoder. The version travels as a single-quoted shell argument: double quotes in it
// survive, but it must not contain a single quote.
std::string PythonStateBytes(int64_t pid, int64_t port, const std::string& version) {
  return testutil::MustRun("/usr/bin/python3 -c 'import json,sys; sys.stdout.write(json.dumps("
                           "{\"pid\": " + std::to_string(pid) + ", \"port\": " + std::to_string(port) +
                           ", \"version\": sys.argv[1]}, indent=2))' '" + version + "'");
}

TEST(Config, NamesAndPaths) {
  struct Case {
    const char* environment;
    const char* file;
  };
  const Case kCases[] = {
      {"", "varneld.state"}, {"prod", "varneld.state"}, {"production", "varneld.state"}, {"dev2", "varneld-dev2.state"}};
  testutil::TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.environment);
    auto config = NewWithVarnelDir(c.environment, dir.path(), "", "1.2.3", 8000);
    EXPECT_EQ(config->StateFile, dir / c.file);
    EXPECT_EQ(config->StorePath, dir.path().string());
    EXPECT_EQ(config->Host, "127.0.0.1");
    EXPECT_EQ(config->State.Pid, ::getpid());
    EXPECT_EQ(config->State.Port, 8000);
    EXPECT_FALSE(config->BinPath.empty());
  }
  EXPECT_EQ(NewWithVarnelDir("", dir.path(), "/some/store", "1", 1)->StorePath, "/some/store");

  // Copied into a string because the pointer from getenv may no longer hold after setenv.
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  // HOME is put back directly after this call, before the ASSERT below can leave the test early.
  auto config = New("dev2", "", "1", 1);
  ::setenv("HOME", old_home.c_str(), 1);
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ((*config)->StateFile, dir / "Library/Application Support/Varnel/varneld-dev2.state");
}

TEST(Config, StateFileBytesAndLenientReading) {
  testutil::TempDir dir;
  // The quotes in the version make the encoder escape something.
  auto config = NewWithVarnelDir("", dir.path(), "", "13.4.5 \"beta\"", 50123);
  auto written = config->WriteState();
  ASSERT_TRUE(written) << written.error().Message();
  const std::string bytes = testutil::ReadFileOrDie(config->StateFile);
  EXPECT_EQ(bytes, PythonStateBytes(::getpid(), 50123, "13.4.5 \"beta\""));
  EXPECT_EQ(bytes, config->State.JSON());

  struct Case {
    const char* name;
    const char* text;
    int64_t pid, port;
    const char* version;
  };
  // Absent keys must decode to zero or an empty string, and an unknown key with nested values must
  // be skipped without disturbing the keys after it.
  const Case kCases[] = {
      {"no version", R"({"pid": 12, "port": 34})", 12, 34, ""},
      {"unknown key", R"({"pid": 5, "extra": [1, {"a": 2}], "port": 6, "version": "v"})", 5, 6, "v"},
      {"empty", "{}", 0, 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFileOrDie(config->StateFile, c.text);
    auto state = config->ReadState();
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_EQ(state->Pid, c.pid);
    EXPECT_EQ(state->Port, c.port);
    EXPECT_EQ(state->Version, c.version);
  }

  testutil::WriteFileOrDie(config->StateFile, "not json");
  auto bad = config->ReadState();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("could not read state file: could not decode json content: "))
      << bad.error().Message();

  std::filesystem::remove(config->StateFile);
  auto missing = config->ReadState();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("could not read state file: could not read file: "));
  // The errno has to survive the wrapping, so that a caller can tell a missing file from other
  // failures.
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
}

// A start command or client reads the state file while the serving
// instance writes it: every read finds a whole record, old or new.
TEST(Config, ReadersRacingTheWriterSeeWholeRecords) {
  testutil::TempDir dir;
  // The process's umask can only be read by setting it, hence the change to 0 and straight back.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  auto writer = NewWithVarnelDir("", dir.path(), "", "v", 1);
  // Another process's view: a configuration of its own, so no lock is shared.
  auto reader = NewWithVarnelDir("", dir.path(), "", "v", 1);
  // Records of different lengths, each version telling its port.
  const auto version_of = [](int64_t port) { return std::string(static_cast<size_t>(port % 40) * 25, 'v'); };
  // Port 1 gives 25 characters, port 39 gives 975 and port 40 none. Lengths both grow and shrink,
  // so a record mixed from two writes would fail to decode or carry a version that does not fit
  // its port.
  writer->State.Version = version_of(writer->State.Port);
  ASSERT_TRUE(writer->WriteState());
  struct stat st {};
  ASSERT_EQ(::stat(writer->StateFile.c_str(), &st), 0);
  // The umask still applies to the mode: with 027, for example, 0644 becomes 0640.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~umask);

  // The only variables both threads touch while the race runs. The reader counts in reads and sets
  // failed, the writer sets written.
  std::atomic<int> reads = 0;
  std::atomic<bool> written = false, failed = false;
  std::jthread writes([&] {
    // Until the reader has been at it for a good while.
    for (int64_t port = 2; !failed && (port < 500 || reads < 5000); ++port) {
      writer->State.Port = port;
      writer->State.Version = version_of(port);
      auto done = writer->WriteState();
      EXPECT_TRUE(done) << done.error().Message();
      if (!done) break;
    }
    // Also reached after a failed write, since the loop is left by break; otherwise the reader
    // below would never stop.
    written = true;
  });
  std::string failure;
  while (!written && failure.empty()) {
    auto state = reader->ReadState();
    ++reads;
    if (!state) {
      failure = state.error().Message();
    } else if (state->Version != version_of(state->Port)) {
      failure = "port " + std::to_string(state->Port) + " with a version of " + std::to_string(state->Version.size());
    }
  }
  // Must be set before the join. Once the reader has given up, reads no longer grows, and a writer
  // still waiting for 5000 of them would run on forever.
  failed = !failure.empty();
  // Joining first also makes it valid to read writer->State below, which the thread was changing.
  writes.join();
  EXPECT_EQ(failure, "") << "after " << reads << " reads";
  // Counts the folder's entries: one means the state file alone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary left beside it";
  ASSERT_EQ(::stat(writer->StateFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~umask);
  EXPECT_EQ(testutil::ReadFileOrDie(writer->StateFile), writer->State.JSON());
}

TEST(Config, RemovingState) {
  const int64_t own = ::getpid();
  // Merely a number different from our own; no such process has to exist.
  const int64_t other = own + 100000;
  struct Case {
    const char* name;
    bool any;
    int64_t pid;  // in the file; 0: no file
    bool removed;
    const char* err;
  };
  // Another's record is kept without an error, while a missing file is an error for both methods.
  const Case kCases[] = {
      {"own state", false, own, true, nullptr},
      {"another's state kept", false, other, false, nullptr},
      {"any removes another's", true, other, true, nullptr},
      {"any removes own", true, own, true, nullptr},
      {"own without a file", false, 0, false, "could not read state: could not read state file: "},
      {"any without a file", true, 0, false, "could not read state: could not read state file: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    auto config = NewWithVarnelDir("", dir.path(), "", "1", 9);
    if (c.pid != 0) testutil::WriteFileOrDie(config->StateFile, State{c.pid, 9, "1"}.JSON());
    base::Error err = c.any ? config->RemoveAnyState() : config->RemoveOwnState();
    if (c.err) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with(c.err)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    // The file should exist exactly when the case wrote one and did not expect its removal.
    EXPECT_EQ(std::filesystem::exists(config->StateFile), !c.removed && c.pid != 0);
    // Nothing is left beside the file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), c.removed || c.pid == 0 ? 0 : 1);
  }
}

TEST(Config, RecordReplacedBeforeRemovalSurvives) {
  // The stopping instance has read its own record; a newer instance then
  // writes its own before the removal step runs.
  testutil::TempDir dir;
  const auto path = dir / "varneld.state";
  const std::string newer = State{::getpid() + 100000, 50001, "2"}.JSON();
  testutil::WriteFileOrDie(path, newer);
  // Calls the removal step directly, past the pid check in RemoveOwnState, which would have
  // stopped earlier at this record. Keeping another's record counts as success, so no error is
  // expected.
  EXPECT_FALSE(internal::RemoveIfOwnedBy(path, ::getpid()));
  EXPECT_EQ(testutil::ReadFileOrDie(path), newer);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // The counterpart: the same call deletes the record once it names this process.
  testutil::WriteFileOrDie(path, State{::getpid(), 50000, "1"}.JSON());
  EXPECT_FALSE(internal::RemoveIfOwnedBy(path, ::getpid()));
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace varneld::config
