/*
 * Runs the revision parser and its scanner over tables of short expressions and compares the
 * results with expected values. Accepted expressions go through Parse, and each resulting record
 * is turned into a short string, so a row can list the whole parse in order. Refused expressions
 * must yield an ErrInvalidRevision whose text matches exactly. The scanner is also driven on its
 * own, without a parser, to pin how characters group into tokens. The tests share no state: a new
 * parser or scanner is built for each input.
 */
#include "gitengine/internal/revision/parser.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

namespace gitengine::internal::revision {
namespace {

// Records as short texts, so that a table can hold the expected parse.
std::string Describe(const Revisioner& r) {
  // std::visit needs a call for every alternative of Revisioner, so a record type added to the
  // variant does not compile here until it gets an overload.
  struct V {
    std::string operator()(const Ref& x) { return "ref " + x.Name; }
    std::string operator()(const TildePath& x) { return "~" + std::to_string(x.Depth); }
    std::string operator()(const CaretPath& x) { return "^" + std::to_string(x.Depth); }
    // Reading the pattern needs the complete RE2 type, which parser.h only forward-declares; hence
    // the re2.h include. Negate shows as a leading "!".
    std::string operator()(const CaretReg& x) { return std::string("^reg ") + (x.Negate ? "!" : "") + x.Regexp->pattern(); }
    std::string operator()(const CaretType& x) { return "^type " + x.ObjectType; }
    std::string operator()(const AtReflog& x) { return "@reflog " + std::to_string(x.Depth); }
    std::string operator()(const AtCheckout& x) { return "@checkout " + std::to_string(x.Depth); }
    // BranchName is left out of the text, so a row checks only that the record is of this kind.
    std::string operator()(const AtUpstream&) { return "@upstream"; }
    std::string operator()(const AtPush&) { return "@push"; }
    std::string operator()(const AtDate& x) {
      // Seconds since the Unix epoch, independent of the local time zone: 2016-12-16T21:42:47Z is
      // 17151 days and 78167 seconds, hence 1481924567.
      return "@date " + std::to_string(std::chrono::system_clock::to_time_t(x.Date));
    }
    std::string operator()(const ColonReg& x) { return std::string(":reg ") + (x.Negate ? "!" : "") + x.Regexp->pattern(); }
    std::string operator()(const ColonPath& x) { return ":path " + x.Path; }
    // The stage comes before the path, which shows where the split fell: ":2:README" gives stage
    // 2, while ":5:README" gives stage 0 and keeps "5:" in the path.
    std::string operator()(const ColonStagePath& x) { return ":stage " + std::to_string(x.Stage) + " " + x.Path; }
  };
  return std::visit(V{}, r);
}

TEST(RevisionParserTest, ParsesTheForms) {
  struct Case {
    std::string_view text;
    // One string for each record, in parse order; an empty list expects success with no records.
    std::vector<std::string> want;
  };
  // Some rows pin less obvious readings: "@{-1}" stores the depth as 1, "^{}" means the type tag,
  // and "^{/x tree}" ends up as a type although "^{/fix bug}" stays a regular expression.
  const Case kCases[] = {
      {"HEAD~3^2", {"ref HEAD", "~3", "^2"}},
      {"HEAD^^", {"ref HEAD", "^1", "^1"}},
      {"HEAD~", {"ref HEAD", "~1"}},
      {"HEAD^0", {"ref HEAD", "^0"}},
      {"@", {"ref HEAD"}},
      {"@~1", {"ref HEAD", "~1"}},
      {"master@{1}", {"ref master", "@reflog 1"}},
      {"@{u}", {"@upstream"}},
      {"master@{upstream}", {"ref master", "@upstream"}},
      {"@{push}", {"@push"}},
      {"@{-1}", {"@checkout 1"}},
      {"master@{2016-12-16T21:42:47Z}", {"ref master", "@date 1481924567"}},
      {":/fix", {":reg fix"}},
      {":/!-fix", {":reg !fix"}},
      {"HEAD:README", {"ref HEAD", ":path README"}},
      {":README", {":path README"}},
      {":2:README", {":stage 2 README"}},
      {":5:README", {":stage 0 5:README"}},
      {"^{tree}", {"^type tree"}},
      {"HEAD^{}", {"ref HEAD", "^type tag"}},
      {"HEAD^{commit}", {"ref HEAD", "^type commit"}},
      {"HEAD^{/fix}", {"ref HEAD", "^reg fix"}},
      {"HEAD^{/fix bug}", {"ref HEAD", "^reg fix bug"}},
      {"HEAD^{/!-fix}", {"ref HEAD", "^reg !fix"}},
      {"HEAD^{/!!x}", {"ref HEAD", "^reg !x"}},
      {"HEAD^{/x tree}", {"ref HEAD", "^type tree"}},
      {"feature+x_1", {"ref feature+x_1"}},
      {"refs/heads/a-b", {"ref refs/heads/a-b"}},
      {"caf\xc3\xa9~2", {"ref caf\xc3\xa9", "~2"}},
      {"", {}},
  };
  for (const auto& c : kCases) {
    // All rows fail on the same source lines, so the trace names the expression at fault.
    SCOPED_TRACE(c.text);
    auto got = NewParserFromString(c.text).Parse();
    // Must stop the test here, since the loop below dereferences the result; the remaining rows
    // are then not run.
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> described;
    for (const auto& r : *got) described.push_back(Describe(r));
    // Comparing whole vectors also catches a missing, extra or reordered record.
    EXPECT_EQ(described, c.want);
  }
}

TEST(RevisionParserTest, RefusesWithTheMessages) {
  struct Case {
    std::string_view text;
    // The bare payload text, without the prefix that Message() adds.
    std::string_view message;
  };
  // A hex escape takes in every hex digit that follows, so a row such as "a\x01" cannot simply be
  // extended with a "b": that would read as the single character 0x1b.
  const Case kCases[] = {
      {"HEAD^3", "\"3\" found must be 0, 1 or 2 after \"^\""},
      {"master@{-1}", "\"@\" statement is not valid, could be : @{-<n>}"},
      {"master@{1}~2", "\"@\" statement is not valid, could be : <refname>@{<n>}, @{<n>}"},
      {"master@{push}~1", "\"@\" statement is not valid, could be : <refname>@{push}, @{push}"},
      {"master@{u}~1",
       "\"@\" statement is not valid, could be : <refname>@{upstream}, @{upstream}, <refname>@{u}, @{u}"},
      {"a@{2016-12-16T21:42:47Z}~1",
       "\"@\" statement is not valid, could be : <refname>@{<ISO-8601 date>}, @{<ISO-8601 date>}"},
      {"master@{2016-12-16}", "wrong date \"2016-12-16\" must fit ISO-8601 format : 2006-01-02T15:04:05Z"},
      {"master@{2016-12-16T21:42:47Z", "missing \"}\" in @{<data>} structure"},
      {"@{-1", "missing \"}\" in @{-n} structure"},
      {"HEAD:/fix", "\":\" statement is not valid, could be : :/<regexp>"},
      {"^{tree}:2:README", "\":\" statement is not valid, could be : :<n>:<path>"},
      {"HEAD^{foo}", "\"foo\" is not a valid revision suffix brace component"},
      {"HEAD^{/!x}",
       "revision suffix brace component sequences starting with \"/!\" others than those defined are reserved"},
      {"HEAD^{/fix", "missing \"}\" in ^{<data>} structure"},
      {"HEAD^{/a(}", "revision suffix brace component, missing ): a("},
      {"~1", "\"~\" or \"^\" statement must have a reference defined at the beginning"},
      {"HEAD~1@", "reference must be defined once at the beginning"},
      {".hidden", "must not start with \".\""},
      {"/a", "must not start with \"/\""},
      {"a//b", "must not contains consecutively \"/\""},
      {"a/.b", "must not contains \"/.\""},
      {"a..b", "must not contains \"..\""},
      {"a/", "must not end with \"/\""},
      {"a.", "must not end with \".\""},
      {"a.lock", "cannot end with .lock"},
      {"a.lock/b", "cannot end with .lock"},
      {"a b", "must not contains \" \""},
      {"a*b", "must not contains \"*\""},
      {"a?b", "must not contains \"?\""},
      {"a[b", "must not contains \"[\""},
      {"a\\b", "must not contains \"\\\""},
      {"a\x01", "must not contains \"\x01\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = NewParserFromString(c.text).Parse();
    ASSERT_FALSE(got);
    const auto* payload = base::As<ErrInvalidRevision>(got.error());
    // Fatal, because the next line reads through the pointer.
    ASSERT_NE(payload, nullptr) << got.error().Message();
    EXPECT_EQ(payload->S, c.message);
    EXPECT_EQ(got.error().Message(), "Revision invalid : " + std::string(c.message));
  }
}

TEST(RevisionParserTest, ScansTokensByKind) {
  Scanner s("ab12~^ \t:{}");
  std::vector<std::pair<Token, std::string>> got;
  // The end token stops the loop before it is stored, so the expected list has no kEOF entry.
  for (auto t = s.Scan(); t.first != Token::kEOF; t = s.Scan()) got.push_back(t);
  const std::vector<std::pair<Token, std::string>> want = {
      {Token::kWord, "ab"}, {Token::kNumber, "12"}, {Token::kTilde, "~"},      {Token::kCaret, "^"},
      {Token::kSpace, " "}, {Token::kSpace, "\t"},  {Token::kColon, ":"},      {Token::kOpenBrace, "{"},
      {Token::kCloseBrace, "}"},
  };
  EXPECT_EQ(got, want);
  // A zero character ends the text.
  Scanner z(std::string_view("a\0b", 3));
  // The length 3 is given explicitly because a view built from the bare literal would stop at the
  // zero, and the end would then come from the view's size.
  EXPECT_EQ(z.Scan().first, Token::kWord);
  EXPECT_EQ(z.Scan().first, Token::kEOF);
}

}  // namespace
}  // namespace gitengine::internal::revision
