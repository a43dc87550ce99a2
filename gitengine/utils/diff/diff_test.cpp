/*
 * Checks the line difference in three ways: fixed texts with the exact runs expected, random texts
 * measured against git, and a limit that has already passed. Play turns a run list back into the
 * two texts and counts the changed lines, checking the order of the runs on the way. The git
 * comparison needs a git program that the test can start.
 */
#include "gitengine/utils/diff/diff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "testutil/testutil.h"

namespace gitengine::utils::diff {
namespace {

// The old and the new text that the runs spell, and the lines they change.
struct Replay {
  std::string src, dst;
  int added = 0, deleted = 0;
};

// Counts a last piece without a line end as a line: "a\nb" gives 1 + 1 = 2, "a\n" gives 1, and an
// empty text 0.
int CountLines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n + (!text.empty() && text.back() != '\n');
}

// Uses EXPECT and not ASSERT because gtest's fatal checks work only in functions returning void; a
// bad run is recorded and the replay goes on.
Replay Play(const std::vector<Run>& runs) {
  Replay r;
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto& run = runs[i];
    EXPECT_FALSE(run.text.empty());
    if (i > 0) {
      EXPECT_NE(runs[i - 1].type, run.type) << "neighbouring runs of one kind";
      EXPECT_FALSE(runs[i - 1].type == RunType::Insert && run.type == RunType::Delete) << "insertion before deletion";
    }
    switch (run.type) {
      case RunType::Equal: r.src += run.text; r.dst += run.text; break;
      case RunType::Delete: r.src += run.text; r.deleted += CountLines(run.text); break;
      case RunType::Insert: r.dst += run.text; r.added += CountLines(run.text); break;
    }
  }
  return r;
}

TEST(LineDiff, Cases) {
  struct Case {
    std::string_view name, src, dst;
    // The qualifier is needed: in a TEST body, plain Run would find the member function of
    // testing::Test.
    std::vector<diff::Run> want;
  };
  const Case kCases[] = {
      {"both empty", "", "", {}},
      {"equal", "a\nb\n", "a\nb\n", {{RunType::Equal, "a\nb\n"}}},
      {"creation", "", "a\nb", {{RunType::Insert, "a\nb"}}},
      {"deletion", "a\n", "", {{RunType::Delete, "a\n"}}},
      {"replaced middle",
       "a\nb\nc\n",
       "a\nx\nc\n",
       {{RunType::Equal, "a\n"}, {RunType::Delete, "b\n"}, {RunType::Insert, "x\n"}, {RunType::Equal, "c\n"}}},
      {"line end added to last line",
       "a\nb",
       "a\nb\n",
       {{RunType::Equal, "a\n"}, {RunType::Delete, "b"}, {RunType::Insert, "b\n"}}},
      {"insert between", "a\nc\n", "a\nb\nc\n", {{RunType::Equal, "a\n"}, {RunType::Insert, "b\n"}, {RunType::Equal, "c\n"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Do(c.src, c.dst), c.want);
  }
}

// On texts with many repeated lines, the runs spell both texts and change as
// few lines as git's minimal difference does.
TEST(LineDiff, ShortestAsGitMinimal) {
  testutil::TempDir dir;
  // A fixed seed gives the same texts on every run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::string src, dst;
    const int n = 20 + round * 10;
    for (int i = 0; i < n; ++i) src += std::string(1, char('a' + rng() % 5)) + "\n";
    for (int i = 0; i < n; ++i) {
      // A pick of 0 (one in six) drops a line; 1 to 5 give the letters b, c, d, e and a.
      const auto pick = rng() % 6;
      if (pick == 0) continue;
      dst += std::string(1, char('a' + pick % 5)) + "\n";
    }
    testutil::WriteFileOrDie(dir / "old", src);
    testutil::WriteFileOrDie(dir / "new", dst);
    const auto numstat =
        testutil::Run("git diff --no-index --minimal --numstat old new", dir.path()).out;
    int git_added = 0, git_deleted = 0;
    ASSERT_EQ(std::sscanf(numstat.c_str(), "%d %d", &git_added, &git_deleted), 2) << numstat;

    const auto r = Play(Do(src, dst));
    EXPECT_EQ(r.src, src);
    EXPECT_EQ(r.dst, dst);
    // Added minus deleted lines is fixed by the two texts, so all shortest scripts have the same
    // two counts, even where they choose different lines.
    EXPECT_EQ(r.added, git_added);
    EXPECT_EQ(r.deleted, git_deleted);
  }
}

// The common first and last lines stay Equal even with no time left; only b, c, d against x, c, y
// is unresolved, so the shared c is both deleted and inserted.
TEST(LineDiff, TimeLimitPassedReportsRegionAsDeletionAndInsertion) {
  const std::vector<diff::Run> want = {
      {RunType::Equal, "a\n"},
      {RunType::Delete, "b\nc\nd\n"},
      {RunType::Insert, "x\nc\ny\n"},
      {RunType::Equal, "e\n"},
  };
  for (auto limit : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5)}) {
    EXPECT_EQ(DoWithTimeout("a\nb\nc\nd\ne\n", "a\nx\nc\ny\ne\n", limit), want);
  }
  // With time to spare the common line in the middle is found.
  EXPECT_EQ(Play(DoWithTimeout("a\nb\nc\nd\ne\n", "a\nx\nc\ny\ne\n", std::chrono::seconds(10))).added, 2);
}

}  // namespace
}  // namespace gitengine::utils::diff
