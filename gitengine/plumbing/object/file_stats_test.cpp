/*
 * Checks the line counts against git's own numstat output and the histogram against literal text.
 * Side, Lines and Patch implement the diff interfaces in memory, so a patch can be put together by
 * hand from paths and chunks.
 */
#include "gitengine/plumbing/object/file_stats.h"

#include <gtest/gtest.h>

#include <optional>

#include "gitengine/utils/diff/diff.h"
#include "testutil/testutil.h"

namespace gitengine::plumbing::object {
namespace {

namespace fd = format::diff;

// Hash and mode are fixed values because the counting reads only the path.
struct Side : fd::File {
  std::string path;
  explicit Side(std::string p) : path(std::move(p)) {}
  plumbing::Hash Hash() const override { return {}; }
  filemode::FileMode Mode() const override { return filemode::Regular; }
  std::string Path() const override { return path; }
};

struct Lines : fd::Chunk {
  std::string content;
  fd::Operation op;
  Lines(std::string c, fd::Operation o) : content(std::move(c)), op(o) {}
  std::string_view Content() const override { return content; }
  fd::Operation Type() const override { return op; }
};

// Files and Chunks hand out pointers into the patch's own members, so the patch must stay alive
// and unchanged while they are in use.
struct Patch : fd::FilePatch {
  std::optional<Side> from, to;
  std::vector<Lines> chunks;
  bool IsBinary() const override { return chunks.empty(); }
  std::pair<const fd::File*, const fd::File*> Files() const override {
    return {from ? &*from : nullptr, to ? &*to : nullptr};
  }
  std::vector<const fd::Chunk*> Chunks() const override {
    std::vector<const fd::Chunk*> out;
    for (const auto& c : chunks) out.push_back(&c);
    return out;
  }
};

TEST(FileStats, CountsAgreeWithGitNumstat) {
  testutil::TempDir dir;
  // Neither text ends with a line end, so "f" and "f\n" differ for git and the unfinished last
  // line is part of the comparison.
  const std::string src = "a\nb\nc\nd\ne\nf", dst = "a\nx\nc\ne\nf\ng\nh";
  testutil::WriteFileOrDie(dir / "old", src);
  testutil::WriteFileOrDie(dir / "new", dst);
  const auto want = testutil::Run("git diff --no-index --numstat old new", dir.path()).out;

  Patch changed;
  changed.from.emplace("f");
  changed.to.emplace("f");
  for (auto& run : utils::diff::Do(src, dst)) {
    changed.chunks.emplace_back(run.text, run.type == utils::diff::RunType::Insert   ? fd::Operation::Add
                                          : run.type == utils::diff::RunType::Delete ? fd::Operation::Delete
                                                                                     : fd::Operation::Equal);
  }
  // Same chunks under two different paths, which leaves the name empty but keeps the counts.
  Patch renamed = changed;
  renamed.to.emplace("g");
  Patch binary;
  binary.to.emplace("b.png");
  Patch created;
  created.to.emplace("new");
  created.chunks.emplace_back("one line", fd::Operation::Add);

  const auto stats = GetFileStatsFromFilePatches({&changed, &renamed, &binary, &created});
  // The binary patch has no chunks and is left out, so the created file moves up to index 2.
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(fmt::format("{}\t{}\told => new\n", stats[0].Addition, stats[0].Deletion), want);
  EXPECT_EQ(stats[0].Name, "f");
  EXPECT_EQ(stats[1].Name, "");
  EXPECT_EQ(stats[2], (FileStat{"new", 1, 0}));
}

TEST(FileStats, Histogram) {
  struct Case {
    std::string name;
    FileStats stats;
    std::string want;
  };
  const std::string long_name(70, 'n');
  // The width is 72 - (longest + 6). "sixsix" leaves 60, so of a total of 100 the counts 60 and 40
  // become 36 and 24 marks; 66 characters leave 0 and 70 leave -4, and both print no bars.
  const std::vector<Case> kCases = {
      {"unscaled", {{"a", 3, 1}, {"bb", 2, 0}}, " a | 4 +++-\n bb | 2 ++\n"},
      {"scaled to width 60",
       {{"sixsix", 100, 0}, {"b", 60, 40}},
       " sixsix | 100 " + std::string(60, '+') + "\n b | 100 " + std::string(36, '+') + std::string(24, '-') + "\n"},
      {"width zero", {{std::string(66, 'w'), 5, 5}}, " " + std::string(66, 'w') + " | 10 \n"},
      {"negative width", {{long_name, 1, 2}}, " " + long_name + " | 3 \n"},
      {"no lines", {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(String(c.stats), c.want);
  }
  EXPECT_EQ((FileStat{"a", 3, 1}).String(), " a | 4 +++-\n");
}

}  // namespace
}  // namespace gitengine::plumbing::object
