/*
 * Checks the lexer and parser through their public functions. Token streams are flattened to text
 * and compared whole, so kind, text and order are tested together. Parsing is checked by error
 * message or by command count and bounding box, then by the lists inside each command. The last
 * test repeats failing parses and compares thread counts before and after.
 */
#include "files/xd/svgpathparser/parser.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "files/xd/svgpathparser/lexer.h"

namespace files::xd::svgpathparser {
namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The box of a path without points: the minima keep their starting value, and minus infinity less
// the largest double is still minus infinity.
const SVGBounds kEmpty = {kMax, kMax, -kInf, -kInf};

// Joins the formatted tokens up to and including the first none token, or up to an error, which is
// appended so that the tokens before it stay visible. The limit of 100 reads ends the loop even if
// the lexer never stopped. Tokens are formatted while the lexer is alive, since their text points
// into it.
std::string Tokens(std::string text, bool debug = false) {
  Lexer lexer(std::move(text));
  lexer.debug = debug;
  std::string out;
  for (int i = 0; i < 100; ++i) {
    base::Result<token> t = lexer.nextToken();
    if (!t) return out + "error(" + t.error().Message() + ")";
    out += FormatToken(*t);
    if (t->typ == tokenType::kNone) break;
  }
  return out;
}

TEST(SvgPathLexer, Tokens) {
  struct Case {
    const char* name;
    std::string input;
    std::string tokens;  // up to and including the first read after the stop
  };
  // Each "{n text}" shows the kind's number from tokenType. In "M10,20 L" the comma does not end a
  // value, so "10,20" is one token; the final L has nothing after it and still gets an empty value
  // before its end of command. In "M 0 0 H 5" the command ends before the H, and the error token
  // then runs to the end because no further letter follows.
  const Case kCases[] = {
      {"empty", "", "{5 }{0 }"},
      {"move and close", "M 0 0 Z", "{2 M}{1 0}{1 0}{4 }{2 Z}{4 }{5 }{0 }"},
      {"exponents and signs stay in the number", "L -1.5e-3 +2", "{2 L}{1 -1.5e-3}{1 +2}{4 }{5 }{0 }"},
      {"trailing spaces give an empty value", "m 1  2  ", "{2 m}{1 1}{1 2}{1 }{4 }{5 }{0 }"},
      {"comma is part of the number", "M10,20 L", "{2 M}{1 10,20}{4 }{2 L}{1 }{4 }{5 }{0 }"},
      {"upper-case E ends a number", "M 0 1E2", "{2 M}{1 0}{1 1}{4 }{3 E2}{5 }{0 }"},
      {"unsupported command up to the next letter", "M 0 0 H 5", "{2 M}{1 0}{1 0}{4 }{3 H 5}{5 }{0 }"},
      {"text before the first command", "5 M 1 1", "{3 5 }{2 M}{1 1}{1 1}{4 }{5 }{0 }"},
      {"lower-case z is no command", "z", "{3 z}{5 }{0 }"},
      {"a non-ASCII letter ends a number", "M 0 5\xD0\xB6", "{2 M}{1 0}{1 5}{4 }{3 \xD0\xB6}{5 }{0 }"},
      {"a non-ASCII letter is no command", "\xC3\xA9 5", "{3 \xC3\xA9 5}{5 }{0 }"},
      {"an invalid byte inside a number is part of it", "M 1 \xFF", "{2 M}{1 1}{1 \xFF}{4 }{5 }{0 }"},
      {"an invalid byte between commands ends the input", "Z \xFF L 2 2", "{2 Z}{4 }{5 }{0 }"},
      {"U+FFFD ends the input", "\xEF\xBF\xBD M 1 1", "{5 }{0 }"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Tokens(c.input), c.tokens) << c.name;
  // With debug on, the read after the end of input fails where the other cases get "{0 }".
  EXPECT_EQ(Tokens("Z", true), "{2 Z}{4 }{5 }error(Token Error: )");
}

TEST(SvgPathLexer, IsAlphaString) {
  EXPECT_TRUE(isAlphaString(""));
  EXPECT_TRUE(isAlphaString("Az\xC3\xA9\xD0\xB6"));
  EXPECT_FALSE(isAlphaString("a1"));
  EXPECT_FALSE(isAlphaString(" "));
  // This is a validly encoded character that is no letter, while the next line's lone byte does
  // not decode at all; the two are rejected at different steps.
  EXPECT_FALSE(isAlphaString("\xEF\xBF\xBD"));
  EXPECT_FALSE(isAlphaString("\xFF"));
}

TEST(SvgPathParse, EdgeCases) {
  struct Case {
    const char* name;
    const char* input;
    std::string error;               // the whole message, or empty
    int commands;                    // -1: not checked
    // Must be set wherever the error is empty, because the loop then reads it unconditionally.
    std::optional<SVGBounds> bounds;
  };
  // In "curve extreme" the y values 0, 20, 10, 0 give a = 30, b = -90, c = 60. The derivative's
  // roots are about 1.577 and 0.423; only the second lies on the curve, and y there is about
  // 11.547. In "later segments are points" the pair 10 -20 is an on-path point, so the box starts
  // at -20 and its height is 20 + 11.547. In "plus sign and dropped numbers" only +5 and the last
  // 1 convert, which makes the point (5, 1).
  const Case kCases[] = {
      {"lines and close", "M 0 0 L 10 0 L 10 10 Z", "", 3, SVGBounds{0, 0, 10, 10}},
      {"relative line", "M 10 10 l 5 5", "", 2, SVGBounds{10, 10, 5, 5}},
      {"relative moves", "m 5 5 m 1 1", "", 2, SVGBounds{5, 5, 1, 1}},
      {"curve extreme", "M 0 0 C 0 20 10 10 10 0", "", 2, SVGBounds{0, 0, 10, 11.547005383792515}},
      {"relative curve", "M 100 100 c 0 20 10 10 10 0", "", 2, SVGBounds{100, 100, 10, 11.547005383792515}},
      {"A = 0 on y finds no extreme", "M 0 0 C 0 10 10 10 10 0", "", 2, SVGBounds{0, 0, 10, 0}},
      {"later segments are points", "M 0 0 C 0 20 10 10 10 0 10 -20 20 -10 20 0", "", 2,
       SVGBounds{0, -20, 20, 31.547005383792516}},
      {"extra spaces", "M  0   0  L 10 10   ", "", 2, SVGBounds{0, 0, 10, 10}},
      {"exponent", "M 1e2 0", "", 1, SVGBounds{100, 0, 0, 0}},
      {"plus sign and dropped numbers", "M 0 0 L +5 --1 1,2 1", "", 2, SVGBounds{0, 0, 5, 1}},
      {"underflow reads as zero", "M 0 0 L 1e-400 5", "", 2, SVGBounds{0, 0, 0, 5}},
      {"overflow is dropped, leaving an odd count", "M 0 0 L 1e400 5", "", 2, SVGBounds{0, 0, 0, 0}},
      {"odd line keeps no points", "L 1 2 3", "", 1, kEmpty},
      {"empty text", "", "", 0, kEmpty},
      {"lone Z", "Z", "", 0, kEmpty},
      {"rest after an invalid byte is ignored", "M 0 0 Z \xFF H", "", 1, SVGBounds{0, 0, 0, 0}},
      {"comma joins numbers", "M10,20 L 5 5", "could not build command: move command has 0 numbers, needs two", -1, {}},
      {"move with one number", "M 5", "could not build command: move command has 1 numbers, needs two", -1, {}},
      {"upper-case exponent", "M 0 1E2", "unknown token value: E2", -1, {}},
      {"lower-case z", "M 0 0 z", "unknown token value: z", -1, {}},
      {"horizontal line", "M 0 0 H 5", "unknown token value: H 5", -1, {}},
      {"arc", "M 0 0 A 1 1 0 0 1 5 5", "unknown token value: A 1 1 0 0 1 5 5", -1, {}},
      {"number first", "5 M 0 0", "unknown token value: 5 ", -1, {}},
      {"non-ASCII letter after a number", "M 0 5\xD0\xB6", "unknown token value: \xD0\xB6", -1, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<SVGPath> path = ParsePath(c.input);
    if (!c.error.empty()) {
      // Fatal, because the next line reads the error, which exists only on failure.
      ASSERT_FALSE(path.has_value());
      EXPECT_EQ(path.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    if (c.commands >= 0) {
      EXPECT_EQ(path->Commands.size(), static_cast<size_t>(c.commands));
    }
    const SVGBounds got = path->CalculateBounds();
    // These comparisons allow for rounding in the last digits and treat equal infinities as equal,
    // which kEmpty needs.
    EXPECT_DOUBLE_EQ(got.X, c.bounds->X);
    EXPECT_DOUBLE_EQ(got.Y, c.bounds->Y);
    EXPECT_DOUBLE_EQ(got.Width, c.bounds->Width);
    EXPECT_DOUBLE_EQ(got.Height, c.bounds->Height);
  }
}

TEST(SvgPathParse, Commands) {
  // Mixes full, odd and short number lists: the move has a second pair, the line and the first
  // relative curve have three numbers each, and the last curve has a single pair.
  base::Result<SVGPath> path = ParsePath("M 1 2 3 4 l 1 2 3 C 1 2 3 4 5 6 7 8 c 1 2 3 c 1 2");
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  ASSERT_EQ(path->Commands.size(), 5u);
  // Truncates coordinates to integers for short expected texts, so it suits only whole-number
  // input.
  auto points = [](const std::vector<SVGPoint>& ps) {
    std::string out;
    for (const auto& p : ps) out += "(" + std::to_string(int(p.X)) + "," + std::to_string(int(p.Y)) + ")";
    return out;
  };
  const SVGCommand& move = path->Commands[0];
  EXPECT_EQ(move.Command, U'M');
  EXPECT_FALSE(move.IsRelative());
  EXPECT_EQ(move.Parameters, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(points(move.Points), "(1,2)");  // further pairs stay parameters
  EXPECT_TRUE(move.ControlPoints.empty());
  const SVGCommand& line = path->Commands[1];
  EXPECT_TRUE(line.IsRelative());
  EXPECT_EQ(line.Parameters, (std::vector<double>{1, 2, 3}));
  EXPECT_TRUE(line.Points.empty());
  const SVGCommand& curve = path->Commands[2];
  EXPECT_EQ(points(curve.ControlPoints), "(1,2)(3,4)");
  EXPECT_EQ(points(curve.Points), "(5,6)(7,8)");
  EXPECT_TRUE(path->Commands[3].Points.empty());  // odd count: neither list
  EXPECT_TRUE(path->Commands[3].ControlPoints.empty());
  EXPECT_EQ(points(path->Commands[4].ControlPoints), "(1,2)");
  EXPECT_TRUE(path->Commands[4].Points.empty());
}

// Linux lists each thread of the process as a numbered entry in this directory; names starting
// with a dot are the directory links and are not counted. Returns 0 where the directory cannot be
// opened.
size_t ThreadCount() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

// A parse that stops early must leave no lexer running or waiting and no
// memory behind (the sanitizer build checks the latter).
TEST(SvgPathParse, FailingParsesLeaveNothingBehind) {
  // Taken before the loop, so threads that already exist in the test process do not matter.
  const size_t threads = ThreadCount();
  // The texts fail at different depths: after a finished command, inside a move, at the very first
  // token, and with several commands still unread.
  const char* kFailing[] = {"M 0 0 H 5", "M10,20 L 5 5", "5 M 0 0", "M 0 0 z L 1 1 L 2 2 C 1 2 3 4 5 6"};
  for (int i = 0; i < 5000; ++i) {
    for (const char* text : kFailing) {
      // Parser and lexer are released at the end of each pass, with whatever input is left unread.
      Parser parser{.input = text, .lexer = newLexer(text)};
      ASSERT_FALSE(parser.Parse().has_value()) << text;
    }
  }
  EXPECT_EQ(ThreadCount(), threads);
}

}  // namespace
}  // namespace files::xd::svgpathparser
