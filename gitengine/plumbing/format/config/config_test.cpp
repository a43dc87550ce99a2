/*
 * Checks that configuration text is decoded, edited and encoded with the meaning git gives it. Two
 * helpers turn text into a Config and a Config back into text, so one expected string can cover
 * order, spelling and layout at once. Several tests also run the git command in a temporary
 * directory and compare its listing or exit code with the decoder's and encoder's results, so they
 * need git and a shell on the machine.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/io.h"
#include "base/text.h"
#include "gitengine/plumbing/format/config/common.h"
#include "gitengine/plumbing/format/config/decoder.h"
#include "gitengine/plumbing/format/config/encoder.h"
#include "testutil/testutil.h"

namespace gitengine::plumbing::format::config {
namespace {

// The caller gets either a whole Config or the error; sections read before a fault stay behind in
// the local.
base::Result<Config> DecodeText(std::string_view text) {
  base::BytesReader r(text);
  Config c = New();
  RETURN_IF_ERROR(NewDecoder(r).Decode(c));
  return c;
}

// A failed encode is recorded but does not stop the test, which goes on to compare whatever was
// written.
std::string EncodeText(const Config& c) {
  base::StringWriter w;
  EXPECT_FALSE(NewEncoder(w).Encode(c));
  return w.Take();
}

// Section names and keys match in any case but keep the spelling first read, while subsection
// names match byte for byte.
TEST(ConfigTest, CaseOfNamesAndKeys) {
  auto c = DecodeText("[Core]\n\tBare = true\n[remote \"Origin\"]\n\turl = a\n");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Section("core").Option("bare"), "true");
  EXPECT_EQ(c->Section("CORE").Name, "Core");
  auto& remote = c->Section("remote");
  EXPECT_TRUE(remote.HasSubsection("Origin"));
  EXPECT_FALSE(remote.HasSubsection("origin"));
  // Asking for a missing subsection creates it, which is why the count becomes 2 and the encoded
  // text ends in an empty [remote "origin"] header.
  remote.Subsection("origin");
  EXPECT_EQ(remote.Subsections.size(), 2u);
  EXPECT_EQ(EncodeText(*c), "[Core]\n\tBare = true\n[remote \"Origin\"]\n\turl = a\n[remote \"origin\"]\n");
}

// "[A]" adds z to the section opened as "[a]", so z is written before "[b]" although it was read
// after it. The doubled [s "q"] header likewise comes out once.
TEST(ConfigTest, RepeatedHeadersContinueTheirSection) {
  auto c = DecodeText("[a]\nx=1\n[b]\ny=2\n[A]\nz=3\n[s \"q\"]\n[s \"q\"]\nw=4\n");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(c->Sections.size(), 3u);
  EXPECT_EQ(EncodeText(*c), "[a]\n\tx = 1\n\tz = 3\n[b]\n\ty = 2\n[s \"q\"]\n\tw = 4\n");
}

TEST(ConfigTest, SetAddRemoveAndGet) {
  Config c = New();
  c.AddOption("s", "", "k", "a").AddOption("s", "", "K", "v").AddOption("s", "", "x", "1");
  // Of the two values under this key, the one equal to the new value stays, with its own spelling
  // "K", and "a" goes. That leaves K and x.
  c.SetOption("s", "", "k", "v");
  auto& s = c.Section("s");
  ASSERT_EQ(s.Options.size(), 2u);
  EXPECT_EQ(s.Options[0].Key, "K");
  EXPECT_EQ(s.Options[1].Key, "x");
  s.RemoveOption("K");
  EXPECT_EQ(EncodeText(c), "[s]\n\tx = 1\n");

  auto& sub = c.Section("t").Subsection("u");
  sub.AddOption("m", "b");
  const std::string values[] = {"a", "b"};
  // Setting several values keeps those already present in their place and appends the missing
  // ones: "b" was there, "a" is new, so the order is b, a and not the order passed in.
  sub.SetOption("M", values);
  EXPECT_EQ(sub.Options.GetAll("m"), (std::vector<std::string>{"b", "a"}));
  sub.AddOption("m", "c");
  // With b, a, c stored under one key, the single-value lookup gives the last one, as git does.
  EXPECT_EQ(sub.Option("m"), "c");
  EXPECT_EQ(sub.Option("none"), "");
  EXPECT_TRUE(sub.Options.GetAll("none").empty());

  // The section is found despite the capital "T"; the subsection name has to match exactly.
  c.RemoveSubsection("T", "u");
  EXPECT_FALSE(c.Section("t").HasSubsection("u"));
  c.RemoveSection("S");
  // Section "t" still exists but holds no options and no subsections, and such a section gets no
  // header. The next check shows it is there all the same.
  EXPECT_EQ(EncodeText(c), "");
  EXPECT_EQ(c.Sections.GoString(), "Section{Name: \"t\", Options: {}, Subsections: {}}");
}

TEST(ConfigTest, SyntaxErrors) {
  struct Case {
    std::string_view name, text, fault;
    int line;
    bool git_refuses;  // git takes a key outside sections and an empty subsection
  };
  const Case kCases[] = {
      {"variable before any section", "k = v\n", "expected section header", 1, false},
      {"garbage after key", "[a]\n\tk v\n", "expected '='", 2, true},
      {"comment where the value should start", "[a]\nk # c\n", "expected '='", 2, true},
      {"empty subsection", "[a \"\"]\n", "empty subsection name", 1, false},
      {"unknown escape", "[a]\n\n\tk = \"\\q\"\n", "invalid escape sequence", 3, true},
      {"open quote", "[a]\nk = \"x\n", "unterminated quoted value", 2, true},
      {"bad name", "[a b]\n", "expected '\"'", 1, true},
      {"open header", "[a", "incomplete section header", 1, true},
      {"text after subsection", "[a \"b\" c]\n", "expected ']'", 1, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeText(c.text);
    ASSERT_FALSE(got);
    const auto* fault = base::As<SyntaxError>(got.error());
    ASSERT_NE(fault, nullptr) << got.error().Message();
    EXPECT_EQ(fault->Fault, c.fault);
    EXPECT_EQ(fault->Line, c.line);
    testutil::TempDir dir;
    testutil::WriteFileOrDie(dir / "F", c.text);
    // Runs git on the same text, so the last column records where the decoder is stricter than git
    // as well as where both refuse.
    EXPECT_EQ(testutil::Run("git config -f F --list >/dev/null 2>&1", dir.path()).exit_code != 0, c.git_refuses);
  }
}

// One table for both directions: what git writes reads back here with the
// value git itself reads, and what is written here reads back in git as
// written, with no other setting appearing.
TEST(ConfigTest, ValuesAgainstGit) {
  // Covers what an unquoted value would lose or turn into syntax: outer blanks, comment signs,
  // quotes, backslashes, control characters, and line breaks followed by text that looks like
  // another setting.
  const std::string_view kValues[] = {
      "plain",
      "a;b",
      "a#b",
      " leading",
      "trailing ",
      "two  spaces",
      "say \"hi\"",
      "C:\\dir",
      "ends\\",
      "line1\nline2",
      "x\n[core]\n\tbare = true",
      "x\n\tinjected = 1",
      "\ttab first",
      "in\ttab",
      "back\bspace",
      "carriage\rreturn",
      "trailing cr\r",
      "",
      "=[]\"",
      "caf\xC3\xA9",
  };
  const size_t n = std::size(kValues);
  testutil::TempDir dir;
  // Values reach the shell through files, so none has to be quoted inside the command. The loop
  // below prints an extra x after each one because command substitution strips final line breaks,
  // then cuts the x off again.
  for (size_t i = 0; i < n; ++i) testutil::WriteFileOrDie(dir / ("V" + std::to_string(i)), kValues[i]);

  // git writes, we read: each value read here as git reads it back.
  testutil::MustRun("for i in $(seq 0 " + std::to_string(n - 1) +
                        "); do v=\"$(cat V$i; printf x)\"; git config -f F sec.key$i \"${v%x}\" || exit 1; done",
                    dir.path());
  // With -z each entry is the key, a line break, the value and a NUL, so a value with line breaks
  // in it stays one entry.
  std::string listed = testutil::MustRun("git config -f F -z --list", dir.path());
  auto read = DecodeText(testutil::ReadFileOrDie(dir / "F"));
  ASSERT_TRUE(read) << read.error().Message();
  std::string ours;
  for (size_t i = 0; i < n; ++i) {
    // Builds the same form as git's listing; the first entry is "sec.key0", a line break, "plain"
    // and a NUL.
    ours += "sec.key" + std::to_string(i) + "\n" + read->Section("sec").Option("key" + std::to_string(i)) + '\0';
  }
  EXPECT_EQ(ours, listed);

  // We write, git reads: exactly the values written, and nothing else.
  Config c = New();
  std::string expected;
  for (size_t i = 0; i < n; ++i) {
    std::string key = "key" + std::to_string(i);
    c.AddOption("sec", "", key, kValues[i]).AddOption("sec", "sub", key, kValues[i]);
  }
  // The options were added to section and subsection in turn, but the encoder writes a section's
  // own options before its subsections, so all "sec." entries come first.
  for (std::string_view prefix : {"sec.", "sec.sub."}) {
    for (size_t i = 0; i < n; ++i) expected += std::string(prefix) + "key" + std::to_string(i) + "\n" + std::string(kValues[i]) + '\0';
  }
  testutil::WriteFileOrDie(dir / "G", EncodeText(c));
  std::string got = testutil::MustRun("git config -f G -z --list", dir.path());
  EXPECT_EQ(got, expected);
  if (got != expected) {
    // Name the first value that does not survive.
    for (size_t i = 0; i < n; ++i) {
      std::string one = "sec.key" + std::to_string(i) + "\n" + std::string(kValues[i]) + '\0';
      EXPECT_NE(got.find(one), std::string::npos) << base::Quote(kValues[i]);
    }
  }
}

TEST(ConfigTest, SubsectionNamesAgainstGit) {
  // git splits a key at its first and last dot, so the dot inside "Mixed.Case" belongs to the
  // subsection name.
  const std::string_view kNames[] = {"plain", "with \"quote\"", "back\\slash", "a]b", " spaced ", "Mixed.Case"};
  for (std::string_view name : kNames) {
    SCOPED_TRACE(base::Quote(name));
    testutil::TempDir dir;
    testutil::WriteFileOrDie(dir / "V", "1");
    testutil::WriteFileOrDie(dir / "N", name);
    testutil::MustRun("n=\"$(cat N)\"; git config -f F \"s.$n.k\" 1", dir.path());
    auto read = DecodeText(testutil::ReadFileOrDie(dir / "F"));
    ASSERT_TRUE(read) << read.error().Message();
    // Has to come before the Subsection call below, which would create a missing name and hide the
    // failure.
    ASSERT_TRUE(read->Section("s").HasSubsection(name));
    EXPECT_EQ(read->Section("s").Subsection(name).Option("k"), "1");

    testutil::WriteFileOrDie(dir / "G", EncodeText(*read));
    EXPECT_EQ(testutil::MustRun("git config -f G -z --list", dir.path()), "s." + std::string(name) + ".k\n1" + '\0');
  }
}

// Section "a" is valid and comes first, so the empty output proves that nothing is written until
// the whole text has been built.
TEST(ConfigTest, UnwritableNamesWriteNothing) {
  Config c = New();
  c.AddOption("a", "", "k", "v").AddOption("s", "x\n[core]", "k", "v");
  base::StringWriter w;
  EXPECT_TRUE(base::Is(NewEncoder(w).Encode(c), ErrUnwritableName));
  EXPECT_EQ(w.str(), "");
  Config d = New();
  // The explicit length keeps the NUL and the "b" after it; without it the view would end at "a".
  d.AddOption("a", "", "k", std::string_view("a\0b", 3));
  EXPECT_TRUE(base::Is(NewEncoder(w).Encode(d), ErrUnwritableValue));
}

// Packs the odd forms into one file: a byte order mark, a "\r\n" line end, a trailing comment, a
// key without "=", a variable on its header's line and a continued value.
TEST(ConfigTest, FileWrittenByGitReadsBackWhole) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "F",
                           "\xEF\xBB\xBF# comment\n[core]\r\n\tbare = false ; trailing\n\tflag\n"
                           "[remote \"origin\"] url = one\n\turl = two \\\n  continued\n"
                           "\tfetch = +refs/heads/*:refs/remotes/origin/*\n[include]\n\tpath = other\n");
  auto c = DecodeText(testutil::ReadFileOrDie(dir / "F"));
  ASSERT_TRUE(c) << c.error().Message();
  // The three blanks are the one before the backslash plus the two that indent the continued line.
  EXPECT_EQ(c->Section("remote").Subsection("origin").Options.GetAll("url"),
            (std::vector<std::string>{"one", "two   continued"}));
  EXPECT_EQ(c->Section("core").Option("flag"), "");
  // A key without "=" reads as "" but must be written back bare, since git treats it as true and
  // "flag =" as an empty value.
  EXPECT_NE(EncodeText(*c).find("\tflag\n"), std::string::npos);
  testutil::WriteFileOrDie(dir / "G", EncodeText(*c));
  EXPECT_EQ(testutil::MustRun("git config -f G --list", dir.path()),
            testutil::MustRun("git config -f F --list", dir.path()));
  // Set to "" on purpose, the bare key becomes an empty value.
  c->Section("core").SetOption("flag", "");
  // The stored text is "" before and after, so this passes only if setting an option also clears
  // its mark for a missing value.
  EXPECT_NE(EncodeText(*c).find("\tflag = \n"), std::string::npos);
}

}  // namespace
}  // namespace gitengine::plumbing::format::config
