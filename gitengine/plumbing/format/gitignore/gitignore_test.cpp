/*
 * Checks ignore patterns against git's own answers and on small tables. The first test writes
 * ignore files and sample files to a temporary repository, loads the patterns with ReadPatterns,
 * and holds both the Matcher and `git check-ignore` to one table of paths. The second makes sure
 * that ".git" folders add no patterns, and the third tries MatchElement on single path elements.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "gitengine/plumbing/format/gitignore/dir.h"
#include "gitengine/plumbing/format/gitignore/pattern.h"
#include "testutil/testutil.h"

namespace gitengine::plumbing::format::gitignore {
namespace {

namespace fs = std::filesystem;

// Gives the path in the form Matcher::Match takes: "x/keep.log" becomes {"x", "keep.log"}, and a
// path without a slash becomes a single element.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  for (;;) {
    const size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// What `git check-ignore --no-index -v` says of a path: ignored when the
// deciding pattern is not a negation.
bool GitIgnores(const fs::path& repo, const std::string& path) {
  // git exits with 1 when no pattern matches, which is a normal answer here, so `|| true` hides
  // that status. The quotes keep spaces such as the one in "trail "; a path must not hold a single
  // quote itself.
  auto r = testutil::Run("git check-ignore --no-index -v -- '" + path + "' || true", repo);
  if (r.out.empty()) return false;
  const size_t tab = r.out.find('\t');
  // The tab separates the source of the decision from the path, which is not needed.
  const std::string source = r.out.substr(0, tab);
  // "<file>:<line>:<pattern>"
  const size_t second = source.find(':', source.find(':') + 1);
  // For ".gitignore:2:!keep.log" the colons are at 10 and 12, so the character at 13 is looked at:
  // "!" means not ignored. Only the first two colons count, because a pattern may hold more of
  // them.
  return source.compare(second + 1, 1, "!") != 0;
}

TEST(GitignoreTest, AgreesWithGitCheckIgnoreExceptWhereMarked) {
  testutil::TempRepo repo;
  const fs::path root = repo.path();
  // The order of the lines matters: "!keep.log" must follow "*.log", since the last match decides.
  testutil::WriteFileOrDie(root / ".gitignore",
                           "*.log\n!keep.log\nbuild/\n/anchored.txt\ndocs/*.md\n**/cache\nlogs/**\n# comment\n"
                           " #notcomment\n   \ntrail\\ \n[abc].c\n[!x].d\n[^x].e\n?.u\n[z-\n");
  // These lines apply only below "x". They show that a nested file can add to the root's patterns,
  // and that its negations work on its own matches.
  testutil::WriteFileOrDie(root / "x/.gitignore", "*.tmp\n!keep.tmp\nout/\n!out/keep.txt\nsub.log\n");
  testutil::WriteFileOrDie(root / "crlf/.gitignore", "win.txt\r\n");
  testutil::WriteFileOrDie(root / "ignored-dir/.gitignore", "inner.txt\n");
  const char* files[] = {"a.log",
                         "keep.log",
                         "x/y/b.log",
                         "x/keep.log",
                         "build/out.o",
                         "src/build",
                         "anchored.txt",
                         "src/anchored.txt",
                         "docs/a.md",
                         "docs/x/a.md",
                         "p/q/cache",
                         "logs/day/1.txt",
                         " #notcomment",
                         "trail ",
                         "trail",
                         "a.c",
                         "d.c",
                         "x.d",
                         "!.d",
                         "y.e",
                         "x.e",
                         "\xc3\xa9.u",
                         "z.u",
                         "x/a.tmp",
                         "x/keep.tmp",
                         "x/out/other.txt",
                         "x/out/keep.txt",
                         "x/sub.log",
                         "sub.log",
                         "crlf/win.txt",
                         "ignored-dir/inner.txt",
                         "[z-",
                         "# comment"};
  // The files must really exist, because git looks at the disk to tell a folder from a file. That
  // is what makes "build/" match the folder "build" but not the file "src/build".
  for (const char* f : files) testutil::WriteFileOrDie(root / f, "x");
  fs::create_directories(root / "build");
  fs::create_directories(root / ".git/sub");
  testutil::WriteFileOrDie(root / ".git/sub/.gitignore", "*\n");

  // The empty path stands for the worktree root, so the root's patterns get an empty domain and
  // apply to every path.
  ReadResult read = ReadPatterns(utils::fs::Filesystem(root), {});
  ASSERT_FALSE(read.Err) << read.Err.Message();
  const Matcher m = NewMatcher(read.Patterns);

  struct Case {
    std::string path;
    bool is_dir;
    bool ignored;
    bool git_differs;  // an intended difference from git
  };
  // For "x/y/b.log" no line of "x/.gitignore" fits, so the decision comes from the root's "*.log",
  // which matches the element "b.log" at any depth. For "x/keep.log" the root's "!keep.log" is met
  // before "*.log" and includes it.
  const Case cases[] = {
      {"a.log", false, true, false},
      {"keep.log", false, false, false},
      {"x/y/b.log", false, true, false},
      {"x/keep.log", false, false, false},
      {"build", true, true, false},
      {"build/out.o", false, true, false},
      {"src/build", false, false, false},  // "build/" is for folders only
      {"anchored.txt", false, true, false},
      {"src/anchored.txt", false, false, false},
      {"docs/a.md", false, true, false},
      {"docs/x/a.md", false, false, false},
      {"p/q/cache", false, true, false},
      {"logs/day/1.txt", false, true, false},
      {" #notcomment", false, true, false},
      {"# comment", false, false, false},
      {"trail ", false, true, false},
      {"trail", false, false, false},
      {"a.c", false, true, false},
      {"d.c", false, false, false},
      // "[!" is an ordinary member here; git negates with it.
      {"x.d", false, true, true},
      {"!.d", false, true, false},
      {"y.e", false, true, false},
      {"x.e", false, false, false},
      // "?" is one UTF-8 character here, one byte in git.
      {"\xc3\xa9.u", false, true, true},
      {"z.u", false, true, false},
      {"x/a.tmp", false, true, false},
      {"x/keep.tmp", false, false, false},
      {"x/out/other.txt", false, true, false},
      // Only the path itself is matched: the ignored folder above it does not
      // keep the "!" line from including it, as it does in git.
      {"x/out/keep.txt", false, false, true},
      {"x/sub.log", false, true, false},
      {"sub.log", false, true, false},  // by the root's *.log; x's line does not reach up
      // The carriage return stays part of the pattern.
      {"crlf/win.txt", false, false, true},
      {"ignored-dir/inner.txt", false, true, false},
      // An unclosed set matches nothing.
      {"[z-", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(m.Match(Split(c.path), c.is_dir), c.ignored);
    // git must disagree with the table exactly where `git_differs` is set. A marked difference
    // that disappears therefore fails the test just as a new one does.
    EXPECT_EQ(GitIgnores(root, c.path) != c.ignored, c.git_differs);
  }
}

TEST(GitignoreTest, ReadsNothingWithoutIgnoreFilesAndSkipsGitFolders) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "a/b.txt", "x");
  testutil::WriteFileOrDie(dir / ".git/.gitignore", "*\n");
  testutil::WriteFileOrDie(dir / "a/.git/.gitignore", "*\n");
  ReadResult read = ReadPatterns(utils::fs::Filesystem(dir.path()), {});
  EXPECT_FALSE(read.Err);
  // The empty list is the stronger check. A "*" read from ".git/.gitignore" would have ".git" as
  // its domain, so the match on "a/b.txt" below would not notice it.
  EXPECT_TRUE(read.Patterns.empty());
  EXPECT_FALSE(NewMatcher(read.Patterns).Match({"a", "b.txt"}, false));
}

TEST(GitignoreTest, ElementMatching) {
  struct Case {
    std::string_view pattern, name;
    bool match;
  };
  // "[]", "a\\" and "[a-]" are malformed: the set has no member, the backslash has nothing to
  // escape, and the range has no upper end. They match nothing, not even the text they spell or
  // the "a" they contain. "*.*.x" needs both stars to stretch by one character to cover "a.b.x".
  const Case cases[] = {
      {"*", "", true},
      {"a*b", "axxb", true},
      {"a*b", "axxc", false},
      {"a?c", "abc", true},
      {"a?c",
       "a\xc3\xa9"
       "c",
       true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[\\]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"[]", "]", false},
      {"a\\", "a", false},
      {"[a-]", "a", false},
      {"A", "a", false},
      {"*.*.x", "a.b.x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + std::string(c.name));
    EXPECT_EQ(MatchElement(c.pattern, c.name), c.match);
  }
}

}  // namespace
}  // namespace gitengine::plumbing::format::gitignore
