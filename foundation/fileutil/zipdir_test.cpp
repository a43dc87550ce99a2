/*
 * Runs Zipdir on small folders built in temporary directories and judges the archives from
 * outside, with python3's zipfile and unzip, so both tools must be installed. The tests cover the
 * entries and their order, folders that hold no files, and the errors for a bad destination, a bad
 * source and a link that leads out.
 */
#include "foundation/fileutil/zipdir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/fileutil/copy.h"
#include "testutil/testutil.h"

namespace foundation::fileutil {
namespace {

namespace fs = std::filesystem;

// Each entry as python's zipfile sees it: name, method, date, attributes, content.
std::string Describe(const fs::path& zip) {
  // testzip reads every entry and returns None only if all checksums match, so a damaged archive
  // trips the assert before any line is printed. The path sits in single quotes and must not
  // contain one.
  return testutil::MustRun(
      "python3 -c 'import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
      "for i in z.infolist(): print(i.filename, i.compress_type, i.date_time, i.external_attr, z.read(i).decode())' '" +
      zip.string() + "'");
}

TEST(Zipdir, EntriesInWalkOrderWithoutTimesOrModes) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "in/x.txt", "x content");
  testutil::WriteFileOrDie(dir / "in/sub/y.txt", std::string(5000, 'y'));
  fs::create_directories(dir / "in/empty/deeper");
  ASSERT_EQ(symlink("x.txt", (dir / "in/z-link").c_str()), 0);
  auto zip = Zipdir(dir / "in", dir / "out.zip");
  ASSERT_TRUE(zip) << zip.error().Message();
  EXPECT_EQ(*zip, (dir / "out.zip").string());
  EXPECT_EQ(testutil::Run("unzip -tq '" + *zip + "'").exit_code, 0);
  // The links and files sort as sub, x.txt, z-link, and empty/deeper adds nothing. A zeroed date
  // field reads back as 1980 with month and day 0.
  EXPECT_EQ(Describe(dir / "out.zip"), "sub/y.txt 8 (1980, 0, 0, 0, 0, 0) 0 " + std::string(5000, 'y') +
                                           "\nx.txt 8 (1980, 0, 0, 0, 0, 0) 0 x content\n"
                                           "z-link 8 (1980, 0, 0, 0, 0, 0) 0 x content\n");
}

TEST(Zipdir, EmptyFoldersGiveEmptyArchives) {
  testutil::TempDir dir;
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "hollow/a/b");
  for (const char* name : {"empty", "hollow"}) {
    auto zip = Zipdir(dir / name, dir / (std::string(name) + ".zip"));
    ASSERT_TRUE(zip) << zip.error().Message();
    EXPECT_EQ(Describe(*zip), "");
  }
}

TEST(Zipdir, Failures) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "secret", "s");
  testutil::WriteFileOrDie(dir / "in/a.txt", "a");
  auto no_folder = Zipdir(dir / "in", dir / "missing/out.zip");
  ASSERT_FALSE(no_folder);
  // rfind with position 0 can match only at the start, so this is a prefix check that leaves the
  // system's reason open.
  EXPECT_EQ(no_folder.error().Message().rfind("can't create zipfile at " + (dir / "missing/out.zip").string() + ": ", 0), 0u);

  auto missing = Zipdir(dir / "nope", dir / "out.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("error while writing " + (dir / "out.zip").string() + ": cannot access file " +
                                            (dir / "nope").string() + ": ", 0), 0u)
      << missing.error().Message();

  // The target is resolved from the link's own folder, so it names the existing secret beside
  // "in", not a dangling link.
  ASSERT_EQ(symlink("../secret", (dir / "in/leak").c_str()), 0);
  auto leak = Zipdir(dir / "in", dir / "out.zip");
  ASSERT_FALSE(leak);
  EXPECT_TRUE(base::Is(leak.error(), ErrLinkOutsideFolder)) << leak.error().Message();
}

}  // namespace
}  // namespace foundation::fileutil
