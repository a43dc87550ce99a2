/*
 * Tests copying, moving, file reference keys, UUID forms, file name cleaning and path segment
 * checks. The copy and move tests build real trees in a temporary folder, a fresh one per case for
 * links, and inspect the result on disk; the others compare inputs with the expected value or
 * error. In the tables with an err field, nullptr means that success is expected. Move is also
 * watched through a recorder attached to the default logger, which reveals whether the fallback
 * ran.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/fileutil/copy.h"
#include "foundation/fileutil/file_ref.h"
#include "foundation/fileutil/path_segment.h"
#include "foundation/logger/logger.h"
#include "testutil/testutil.h"

namespace foundation::fileutil {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so that a link would show as a link and not as its target.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

TEST(Copy, MergesFoldersAndKeepsPermissions) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "src/a.txt", "new a");
  testutil::WriteFileOrDie(dir / "src/sub/b.sh", "#!/bin/sh\n");
  testutil::WriteFileOrDie(dir / "src/empty/.keep", "");
  chmod((dir / "src/sub/b.sh").c_str(), 04755);
  chmod((dir / "src/sub").c_str(), 0750);
  // The old content is longer, so a copy that failed to truncate would leave its tail behind.
  testutil::WriteFileOrDie(dir / "dst/a.txt", "old a, longer than the new one");
  testutil::WriteFileOrDie(dir / "dst/only-here", "stays");

  ASSERT_FALSE(Copy(dir / "src", dir / "dst"));
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "dst/a.txt"), "new a");
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "dst/only-here"), "stays");
  EXPECT_EQ(ModeOf(dir / "dst/sub/b.sh") & 07777, 04755u);
  EXPECT_EQ(ModeOf(dir / "dst/sub") & 0777, 0750u);
  // diff reports the file that exists only in dst, and grep drops that line; empty output
  // therefore means that the rest is equal.
  EXPECT_EQ(testutil::Run("diff -r '" + (dir / "src").string() + "' '" + (dir / "dst/").string() + "' | grep -v only-here").out, "");

  // A single file into folders that do not exist yet.
  ASSERT_FALSE(Copy(dir / "src/a.txt", dir / "new/deep/a.txt"));
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "new/deep/a.txt"), "new a");
}

TEST(Copy, Failures) {
  testutil::TempDir dir;
  base::Error missing = Copy(dir / "nope", dir / "out");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message(), "could not get info on the source file: stat " + (dir / "nope").string() +
                                   ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "out"));

  testutil::WriteFileOrDie(dir / "file", "keep me");
  // The content check after it matters because opening the destination truncates it: a refusal
  // that came too late would leave the file empty.
  EXPECT_TRUE(base::Is(Copy(dir / "file", dir / "file"), ErrCopyOntoItself));
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "file"), "keep me");
  testutil::WriteFileOrDie(dir / "tree/x", "x");
  EXPECT_TRUE(base::Is(Copy(dir / "tree", dir / "tree/inner"), ErrCopyOntoItself));
  // The folder "new" does not exist yet, so the check has to work on a path that can be resolved
  // only in part, and before any folder is made.
  EXPECT_TRUE(base::Is(Copy(dir / "tree", dir / "tree/new/deeper"), ErrCopyOntoItself));
  EXPECT_FALSE(fs::exists(dir / "tree/inner"));
  EXPECT_FALSE(fs::exists(dir / "tree/new"));
}

TEST(Copy, SymbolicLinks) {
  struct Case {
    std::string name, link_target;  // the link is src/link
    const base::Error* err;
  };
  // Targets are relative to src, where the link lies. ".." is the temporary folder, above the
  // root, and fails as outside; "." and "../src" both resolve to the root itself, which is inside
  // but still being copied, and so fail as cycles. In "folder inside", data sorts before link and
  // is already finished, so linking to it is no cycle.
  const Case kCases[] = {
      {"file inside", "data/f.txt", nullptr},
      {"folder inside", "data", nullptr},
      {"file outside", "../outside.txt", &ErrLinkOutsideFolder},
      {"folder outside", "..", &ErrLinkOutsideFolder},
      {"back to the root", ".", &ErrLinkCycle},
      {"back to a parent", "../src", &ErrLinkCycle},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    testutil::WriteFileOrDie(dir / "outside.txt", "secret");
    testutil::WriteFileOrDie(dir / "src/data/f.txt", "inside");
    ASSERT_EQ(symlink(c.link_target.c_str(), (dir / "src/link").c_str()), 0);
    base::Error err = Copy(dir / "src", dir / "dst");
    if (c.err) {
      EXPECT_TRUE(base::Is(err, *c.err)) << err.Message();
      EXPECT_NE(err.Message().find((dir / "src/link").string()), std::string::npos) << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(S_ISLNK(ModeOf(dir / "dst/link"))) << "no links are created";
    // A link to the folder is copied as link/f.txt, a link to the file as link itself.
    fs::path copied = fs::is_directory(dir / "dst/link") ? dir / "dst/link/f.txt" : dir / "dst/link";
    EXPECT_EQ(testutil::ReadFileOrDie(copied), "inside");
  }
}

// Records the messages of Default() while it lives.
class DefaultRecorder final : public logger::Logger {
 public:
  // The recorder lives on the test's stack, so the shared pointer gets a deleter that does
  // nothing. The destructor must therefore take it out of the logger again, or the default logger
  // would keep a pointer to a dead object.
  DefaultRecorder() { logger::Default()->AddLogger(std::shared_ptr<Logger>(this, [](Logger*) {})); }
  ~DefaultRecorder() override { logger::Default()->RemoveLogger(Name()); }
  base::Error Close() override { return {}; }
  void Debug(std::string_view) override {}
  void Error(std::string_view t) override { lines.emplace_back(t); }
  void Info(std::string_view) override {}
  void Log(std::string_view) override {}
  std::string Name() const override { return "recorder"; }
  std::vector<std::string> lines;
};

TEST(Move, RenamesOrFallsBackToCopy) {
  testutil::TempDir dir;
  DefaultRecorder recorder;
  testutil::WriteFileOrDie(dir / "a/f", "f");
  ASSERT_FALSE(Move(dir / "a", dir / "b"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "b/f"), "f");
  // No line means that the rename worked and no copy was tried.
  EXPECT_TRUE(recorder.lines.empty());

  // A rename onto a folder that is not empty fails: copied and removed instead.
  testutil::WriteFileOrDie(dir / "c/g", "g");
  ASSERT_FALSE(Move(dir / "c", dir / "b"));
  EXPECT_FALSE(fs::exists(dir / "c"));
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "b/g"), "g");
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "b/f"), "f");
  // Compared before the next move, whose failed rename logs another line.
  EXPECT_EQ(recorder.lines, std::vector<std::string>{"[Varnel] failed to rename " + (dir / "c").string() + " to " +
                                                     (dir / "b").string() + ". falling back to copy\n"});

  base::Error missing = Move(dir / "nope", dir / "b");
  EXPECT_EQ(missing.Message().rfind("could not get info on the source file: ", 0), 0u) << "the copy's failure";
}

constexpr std::string_view kProject = "0b9c1b6e-3f5a-4c9e-9d3a-2f1e7c6b5a49";
constexpr std::string_view kFile = "7D444840-9DC0-11D1-B245-5FFDCE74FAD2";

TEST(FileRef, Keys) {
  const std::string p(kProject), f(kFile);
  struct Case {
    std::string name, key;
    FileRef want;
    const base::Error* err;
  };
  // Keys with fewer than three comma parts go to the legacy parser, so "two comma parts are
  // legacy" fails there for want of underscores. In the three-part legacy row the last part is no
  // UUID and counts as the SHA, which leaves the branch empty. The upper-case file id and the
  // braced and urn forms are expected back unchanged.
  const Case kCases[] = {
      {"full key", "p:" + p + ",b:main,f:" + f + ",s:abc", {p, "main", f, "abc"}, nullptr},
      {"no sha", "p:" + p + ",b:main,f:" + f, {p, "main", f, "HEAD"}, nullptr},
      {"later part wins, others ignored", "x:1,p:bad,p:" + p + ",f:" + f + ",b:", {p, "", f, "HEAD"}, nullptr},
      {"blanks trimmed", "p: " + p + " ,b: dev ,f:" + f + ",s:WorkingCopySHA", {p, "dev", f, "WorkingCopySHA"}, nullptr},
      {"no project", "b:main,f:" + f + ",s:x", {}, &ErrFileKeyInvalid},
      {"no file", "p:" + p + ",b:main,s:x", {}, &ErrFileKeyInvalid},
      {"prefix is case-sensitive", "P:" + p + ",b:main,f:" + f, {}, &ErrFileKeyInvalid},
      {"project not a uuid", "p:nope,b:main,f:" + f, {}, &ErrInvalidProjectID},
      {"file not a uuid", "p:" + p + ",b:main,f:nope", {}, &ErrInvalidFileID},
      {"legacy: branch with _", p + "_feature_x_" + f, {p, "feature_x", f, "HEAD"}, nullptr},
      {"legacy: with sha", p + "_feature_x_" + f + "_abc123", {p, "feature_x", f, "abc123"}, nullptr},
      {"legacy: three parts, last no uuid", p + "_" + f + "_abc", {p, "", f, "abc"}, nullptr},
      {"legacy: two parts", p + "_" + f, {}, &ErrFileKeyInvalid},
      {"two comma parts are legacy", "p:" + p + ",f:" + f, {}, &ErrFileKeyInvalid},
      {"uuid forms", "p:{" + p + "},b:,f:urn:uuid:7d4448409dc011d1b2455ffdce74fad2", {"{" + p + "}", "", "urn:uuid:7d4448409dc011d1b2455ffdce74fad2", "HEAD"}, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ref = NewFileRefFromKey(c.key);
    if (c.err) {
      ASSERT_FALSE(ref);
      EXPECT_EQ(ref.error(), *c.err);
      continue;
    }
    ASSERT_TRUE(ref) << ref.error().Message();
    EXPECT_EQ(*ref, c.want);
  }

  // Built directly, without NewFileRefWithSHA, so the SHA stays empty: Key writes HEAD for it,
  // while the JSON keeps the empty string.
  FileRef head{p, "main", f, ""};
  EXPECT_EQ(head.Key(), "p:" + p + ",b:main,f:" + f + ",s:HEAD");
  EXPECT_EQ(head.ScopeKey(), "p:" + p + ",b:main");
  EXPECT_TRUE(head.ReadOnly());
  EXPECT_FALSE((FileRef{p, "main", f, "WorkingCopySHA"}.ReadOnly()));
  EXPECT_EQ(*base::json::EncodeRecord(head),
            "{\"projectId\":\"" + p + "\",\"branchId\":\"main\",\"fileId\":\"" + f + "\",\"sha\":\"\"}");
  auto round = NewFileRefFromKey(head.Key());
  ASSERT_TRUE(round);
  // The keys are compared, not the references, because parsing turned the empty SHA into "HEAD".
  EXPECT_EQ(round->Key(), head.Key());
}

TEST(FileRef, UUIDForms) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // The refused rows are one digit short, have "_" for a hyphen, a "g" among the digits, no
  // closing brace, or no text at all.
  const Case kCases[] = {
      {"0b9c1b6e-3f5a-4c9e-9d3a-2f1e7c6b5a49", true},  {"0B9C1B6E3F5A4C9E9D3A2F1E7C6B5A49", true},
      {"{0b9c1b6e-3f5a-4c9e-9d3a-2f1e7c6b5a49}", true}, {"{0b9c1b6e3f5a4c9e9d3a2f1e7c6b5a49}", true},
      {"urn:uuid:0b9c1b6e-3f5a-4c9e-9d3a-2f1e7c6b5a49", true},
      {"0b9c1b6e-3f5a-4c9e-9d3a-2f1e7c6b5a4", false}, {"0b9c1b6e_3f5a-4c9e-9d3a-2f1e7c6b5a49", false},
      {"0b9c1b6e-3f5a-4c9e-9d3a-2f1e7c6b5a4g", false}, {"{0b9c1b6e-3f5a-4c9e-9d3a-2f1e7c6b5a49", false},
      {"", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(IsUUID(c.text), c.ok) << c.text;
}

TEST(FilenameReplacer, ReplacesSeparatorsAndDots) {
  // Characters are replaced one for one, so the existing "--" stays as it is, and the bytes of "é"
  // are untouched.
  EXPECT_EQ(FilenameReplacer.Replace("feature/a\\b:c.d--e é"), "feature-a-b-c-d--e é");
  EXPECT_EQ(FilenameReplacer.Replace(""), "");
}

TEST(PathSegment, RefusesWhatCouldLeaveTheFolder) {
  // The length 3 is given because a view made from the literal alone would end at the NUL and hold
  // just "a", a valid segment.
  for (std::string_view bad : std::vector<std::string_view>{"", ".", "..", "a/b", "/abs", std::string_view("a\0b", 3)}) {
    base::Error err = CheckPathSegment("project id", bad);
    EXPECT_TRUE(base::Is(err, ErrUnsafePathSegment)) << bad;
  }
  EXPECT_EQ(CheckPathSegment("project id", "..").Message(), "project id \"..\": not a single safe path segment");
  for (std::string_view good : {"a", "...", "a.b", "0b9c1b6e-3f5a", "..x"}) EXPECT_FALSE(CheckPathSegment("id", good)) << good;

  // "/abs", "a//b" and "a/" fail for an empty part: the first, the middle and the last.
  for (std::string_view bad : {"", "/abs", "a/../b", "a//b", "a/", "./a", ".."}) {
    EXPECT_TRUE(base::Is(CheckRelativePath("folder", bad), ErrUnsafePathSegment)) << bad;
  }
  EXPECT_FALSE(CheckRelativePath("folder", "Documents/com.x/Edits/f/b"));
}

}  // namespace
}  // namespace foundation::fileutil
