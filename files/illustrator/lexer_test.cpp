/*
 * Checks the lexer through its public calls, comparing token types and texts with hand-written
 * lists. LexAll sets the modes, drains a fresh lexer and copies the texts out, and Join puts them
 * together again to show that no byte was lost or repeated. The table covers whole inputs in a
 * fixed mode, a second test switches raster mode between two requests, and the last one checks the
 * printed names.
 */
#include "files/illustrator/lexer.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace files::illustrator {
namespace {

using Tokens = std::vector<std::pair<tokenType, std::string>>;

// Both modes are set before the first request, since the first line start already reads them.
// Draining ends when nextToken returns none, which comes after the EOF or error token.
Tokens LexAll(std::string_view input, bool raster = false, bool forced = false) {
  lexer l(input);
  l.setRasterLex(raster);
  l.forceStartLineLex = forced;
  // The texts are copied into strings, so the result does not depend on the lifetime of the input.
  Tokens out;
  while (auto t = l.nextToken()) out.emplace_back(t->typ, std::string(t->val));
  return out;
}

std::string Join(const Tokens& tokens) {
  std::string s;
  for (const auto& [type, text] : tokens) s += text;
  return s;
}

// Each row gives an input, the two modes and the full token list, empty tokens included. In "two
// spaces", the input "%_1  2" yields an empty tokenValue: the first space leads to the value
// state, which stops at once on the second.
TEST(IllustratorLexerTest, Cases) {
  struct Case {
    std::string name, input;
    bool raster, forced;
    // Expected tokens in order; the last is tokenEOF, or tokenError where the raster run has no
    // end.
    Tokens want;
  };
  // Holds line ends in the middle, to show that a raster blob is not split at them. It has no zero
  // byte, because building the string from a literal would stop there.
  const std::string binary = "\x80\x01\xff\r\n\x02\x03\r";
  const std::vector<Case> cases = {
      {"empty", "", false, false, {{tokenEOF, ""}}},
      {"blob lines and a run of line ends", "a\r\n\r\nb", false, false,
       {{tokenStartLineBlob, ""}, {tokenBlob, "a"}, {tokenNewLine, "\r\n\r\n"}, {tokenStartLineBlob, ""},
        {tokenBlob, "b"}, {tokenNewLine, ""}, {tokenEOF, ""}}},
      {"composite opener", "%_/Dictionary :\r", false, false,
       {{tokenStartLine, "%_"}, {tokenCompositeType, "/Dictionary :"}, {tokenNewLine, "\r"}, {tokenEOF, ""}}},
      {"value line", "%_(Layer 1) /UnicodeString (Name) ,\r", false, false,
       {{tokenStartLine, "%_"}, {tokenStringValue, "(Layer 1)"}, {tokenSpace, " "},
        {tokenValueType, "/UnicodeString"}, {tokenSpace, " "}, {tokenKey, "(Name)"}, {tokenSpace, " "},
        {tokenComma, ","}, {tokenNewLine, "\r"}, {tokenEOF, ""}}},
      {"closing line", "%_; (Dict) ,\n", false, false,
       {{tokenStartLine, "%_"}, {tokenCompositeTypeEnd, ";"}, {tokenSpace, " "}, {tokenKey, "(Dict)"},
        {tokenSpace, " "}, {tokenComma, ","}, {tokenNewLine, "\n"}, {tokenEOF, ""}}},
      {"xml type", "%_/XMLUID : (abc) ; (AI10_ArtUID) ,\r\n", false, false,
       {{tokenStartLine, "%_"}, {tokenXMLType, "/XMLUID : (abc) "}, {tokenSemiColon, "; (AI10_ArtUID) ,"},
        {tokenNewLine, "\r\n"}, {tokenEOF, ""}}},
      {"empty string value", "%_ /UnicodeString (k) ,\r", false, false,
       {{tokenStartLine, "%_"}, {tokenStringValue, " "}, {tokenValueType, "/UnicodeString"}, {tokenSpace, " "},
        {tokenKey, "(k)"}, {tokenSpace, " "}, {tokenComma, ","}, {tokenNewLine, "\r"}, {tokenEOF, ""}}},
      {"slash digit is a value", "%_/1abc\r", false, false,
       {{tokenStartLine, "%_"}, {tokenValue, "/1abc"}, {tokenNewLine, "\r"}, {tokenEOF, ""}}},
      {"two spaces", "%_1  2\r", false, false,
       {{tokenStartLine, "%_"}, {tokenValue, "1"}, {tokenSpace, " "}, {tokenValue, ""}, {tokenSpace, " "},
        {tokenValue, "2"}, {tokenNewLine, "\r"}, {tokenEOF, ""}}},
      {"string at line end, LF", "%_(x)\n%_(y)\r\n", false, false,
       {{tokenStartLine, "%_"}, {tokenStringValue, "(x)"}, {tokenNewLine, "\n"}, {tokenStartLine, "%_"},
        {tokenStringValue, "(y)"}, {tokenNewLine, "\r\n"}, {tokenEOF, ""}}},
      {"string holding a parenthesis", "%_(a\\(b\\) c) /T\r", false, false,
       {{tokenStartLine, "%_"}, {tokenStringValue, "(a\\(b\\)"}, {tokenSpace, " "}, {tokenValue, "c)"},
        {tokenSpace, " "}, {tokenValueType, "/T"}, {tokenNewLine, "\r"}, {tokenEOF, ""}}},
      {"section lines", "%AI5_BeginLayer\r%%AI8_CreatorVersion: 24\r%_%AI9_BeginSVGFilter\r", false, false,
       {{tokenSection, "%AI5_BeginLayer"}, {tokenNewLine, "\r"}, {tokenSection, "%%AI8_CreatorVersion: 24"},
        {tokenNewLine, "\r"}, {tokenSection, "%_%AI9_BeginSVGFilter"}, {tokenNewLine, "\r"}, {tokenEOF, ""}}},
      {"high byte starts a blob", "\x80z\r", false, false,
       {{tokenStartLineBlob, ""}, {tokenBlob, "\x80z"}, {tokenNewLine, "\r"}, {tokenEOF, ""}}},
      {"space at the very end", "%_1 ", false, false,
       {{tokenStartLine, "%_"}, {tokenValue, "1"}, {tokenEOF, " "}}},
      {"raster run", binary + "%AI5_EndRaster\r", true, false,
       {{tokenStartLineBlob, ""}, {tokenBlob, binary}, {tokenSection, "%AI5_EndRaster"}, {tokenNewLine, "\r"},
        {tokenEOF, ""}}},
      {"raster run closing directly", "%AI5_EndRaster\rx\r", true, false,
       {{tokenStartLineBlob, ""}, {tokenBlob, ""}, {tokenSection, "%AI5_EndRaster"}, {tokenNewLine, "\r"},
        {tokenStartLineBlob, ""}, {tokenBlob, "x"}, {tokenNewLine, "\r"}, {tokenEOF, ""}}},
      {"raster without EndRaster", binary, true, false, {{tokenStartLineBlob, ""}, {tokenError, ""}}},
      {"forced line", "/Dictionary :\r%_1\r%AI9_EndSVGFilter\r", false, true,
       {{tokenStartLine, ""}, {tokenCompositeType, "/Dictionary :"}, {tokenNewLine, "\r"}, {tokenStartLine, ""},
        {tokenValue, "%_1"}, {tokenNewLine, "\r"}, {tokenSection, "%AI9_EndSVGFilter"}, {tokenNewLine, "\r"},
        {tokenStartLine, ""}, {tokenValue, ""}, {tokenEOF, ""}}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    Tokens got = LexAll(c.input, c.raster, c.forced);
    EXPECT_EQ(got, c.want);
    // An error token carries no text and leaves the rest of the input unread, so joined texts
    // equal the input only for the other rows.
    if (c.want.back().first != tokenError) {
      EXPECT_EQ(Join(got), c.input);
    }
  }
}

// The parser switches raster mode after the opening line's line end; the
// lexer must not have looked at the next line yet.
TEST(IllustratorLexerTest, ModeSwitchAppliesFromNextLine) {
  lexer l("%AI5_BeginRaster\r\x01\x02\r%AI5_EndRaster\r");
  EXPECT_EQ(l.nextToken()->typ, tokenSection);
  EXPECT_EQ(l.nextToken()->typ, tokenNewLine);
  // This stands after the newline token and before the next request: the lexer is about to examine
  // the line start and will find the mode set there.
  l.setRasterLex(true);
  EXPECT_EQ(l.nextToken()->typ, tokenStartLineBlob);
  // The blob keeps the line end before the closing line, so its three bytes are 01, 02 and the
  // carriage return.
  EXPECT_EQ(l.nextToken()->val, "\x01\x02\r");
  EXPECT_EQ(l.nextToken()->val, "%AI5_EndRaster");
  EXPECT_EQ(l.nextToken()->typ, tokenNewLine);
  EXPECT_EQ(l.nextToken()->typ, tokenEOF);
  // After EOF the lexer stays stopped and has nothing more to give.
  EXPECT_FALSE(l.nextToken().has_value());
  // A given-back token is still delivered after the end, because nextToken looks at the buffer
  // before the state.
  l.bufferToken(token{tokenBlob, "given back", nullptr});
  EXPECT_EQ(l.nextToken()->val, "given back");
}

TEST(IllustratorLexerTest, Names) {
  EXPECT_EQ(String(tokenXMLType), "tokenXMLType");
  // tokenType has int as its fixed underlying type, so 42 is a legal value even though no
  // enumerator has it.
  EXPECT_EQ(String(static_cast<tokenType>(42)), "unknownToken: 42");
  // Line ends, spaces and EOF print by type whatever their text, while an empty value prints as
  // two quote marks to stay visible.
  EXPECT_EQ(String(token{tokenNewLine, "\r", nullptr}), "[newline]");
  EXPECT_EQ(String(token{tokenEOF, "", nullptr}), "EOF");
  EXPECT_EQ(String(token{tokenValue, "", nullptr}), "\"\"");
}

}  // namespace
}  // namespace files::illustrator
