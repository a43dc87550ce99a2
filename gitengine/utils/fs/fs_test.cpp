/*
 * Exercises the view on real files in a temporary folder. The tests cover which paths are refused,
 * what listings and links report, and the life of a temporary file from creation through renaming
 * to removal. An Error converts to true when it holds a failure, so ASSERT_FALSE around a call
 * means that it must succeed.
 */
#include "gitengine/utils/fs/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/io.h"
#include "testutil/testutil.h"

namespace gitengine::utils::fs {
namespace {

TEST(FilesystemTest, RefusesPathsLeavingTheRoot) {
  testutil::TempDir dir;
  // Lies next to the root, not in it, so a leak through ".." would find a real file.
  testutil::WriteFileOrDie(dir / "inside", "x");
  Filesystem fs(dir.path() / "root");
  ASSERT_FALSE(fs.MkdirAll("a/b", 0755));
  struct Case {
    std::string path;
    bool ok;
  };
  const Case kCases[] = {
      {"a/b", true},         {"a/../b", true},        {"", true},         {".", true},
      {"..", false},         {"../inside", false},    {"a/../../x", false}, {"/etc/passwd", false},
      {(dir.path() / "root/a").string(), true},       {(dir.path() / "rootx").string(), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto abs = fs.Abs(c.path);
    EXPECT_EQ(abs.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(abs.error(), ErrOutsideRoot));
    }
  }
  EXPECT_TRUE(base::Is(fs.Open("../inside").error(), ErrOutsideRoot));
  EXPECT_TRUE(base::Is(fs.Remove("../inside"), ErrOutsideRoot));
  EXPECT_TRUE(base::Is(fs.Rename("a", "../moved"), ErrOutsideRoot));
  EXPECT_TRUE(base::Is(fs.Chroot("..").error(), ErrOutsideRoot));
  // The refused Remove must not have touched the file.
  EXPECT_TRUE(std::filesystem::exists(dir / "inside"));
}

TEST(FilesystemTest, SubViewsListingAndStat) {
  testutil::TempDir dir;
  Filesystem fs(dir.path());
  for (std::string_view name : {"sub/c", "sub/a", "sub/B", "sub/b/x"}) {
    // Creates "sub" and "sub/b" on the way; each handle is dropped at once, as only the names
    // matter.
    ASSERT_TRUE(fs.OpenFile(name, O_WRONLY | O_CREAT, 0644).has_value());
  }
  auto sub = fs.Chroot("sub");
  ASSERT_TRUE(sub.has_value());
  auto entries = sub->ReadDir("");
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "c"}));
  EXPECT_TRUE((*entries)[2].IsDir());
  // The parent folder lies inside the outer view but outside this one, whose own root is the
  // limit.
  EXPECT_TRUE(base::Is(sub->Chroot("..").error(), ErrOutsideRoot));

  ASSERT_FALSE(fs.Symlink("sub/a", "link"));
  // The same name gives two answers: Lstat describes the link, Stat the file it leads to.
  EXPECT_TRUE(fs.Lstat("link")->IsSymlink());
  EXPECT_TRUE(fs.Stat("link")->IsRegular());
  EXPECT_EQ(*fs.Readlink("link"), "sub/a");
  EXPECT_TRUE(IsNotExist(fs.Stat("missing").error()));
  EXPECT_TRUE(IsNotExist(fs.ReadDir("missing").error()));
  EXPECT_EQ(*fs.Glob("sub/?"), (std::vector<std::string>{"sub/B", "sub/a", "sub/b", "sub/c"}));
  EXPECT_TRUE(fs.Glob("nothing*")->empty());
}

TEST(FilesystemTest, TempFilesRenameAndRemove) {
  testutil::TempDir dir;
  Filesystem fs(dir.path());
  auto t1 = fs.TempFile("objects/pack", "tmp_pack_");
  auto t2 = fs.TempFile("objects/pack", "tmp_pack_");
  ASSERT_TRUE(t1.has_value() && t2.has_value());
  EXPECT_NE(t1->Name, t2->Name);
  EXPECT_TRUE(t1->Name.starts_with("objects/pack/tmp_pack_"));
  EXPECT_EQ(fs.Stat(t1->Name)->Mode & 0777, 0600u);
  ASSERT_FALSE(base::WriteString(t1->File, "data"));
  ASSERT_FALSE(t1->File.Close());
  // Renaming into a missing folder makes it.
  ASSERT_FALSE(fs.Rename(t1->Name, "new/dir/file"));
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "new/dir/file"), "data");
  // The process can read its umask only by setting it, so the lambda sets 0 and puts the old value
  // back. A umask of 022 leaves 0755, one of 077 leaves 0700.
  EXPECT_EQ(fs.Stat("new/dir")->Mode & 0777, 0755u & ~[] {
    mode_t m = umask(0);
    umask(m);
    return m;
  }());
  EXPECT_TRUE(IsNotExist(fs.Remove("objects/pack/none")));
  ASSERT_FALSE(fs.RemoveAll("new"));
  // The second call finds nothing to remove and must still succeed.
  ASSERT_FALSE(fs.RemoveAll("new"));
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

}  // namespace
}  // namespace gitengine::utils::fs
