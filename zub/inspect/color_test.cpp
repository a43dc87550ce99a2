/*
 * Checks the colour texts, their JSON, the counting index and the number rounding, first against
 * tables of fixed answers and then against python3. In the python tests a list of doubles or
 * base64 texts goes through RunPython, whose script prints one line per input, and answer i is
 * compared with what the C++ code gives for input i. Exact carries a double to python without loss
 * and ParsePython brings one back, so numbers can be compared with plain equality. The random
 * generators have fixed seeds, which keeps a failing input repeatable with the same standard
 * library.
 */
#include "zub/inspect/color.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>

#include "base/base64.h"
#include "base/json/decode.h"
#include "base/number.h"
#include "zub/inspect/internal/fixtures_test.h"
#include "zub/inspect/style.h"

namespace zub::inspect {
namespace {

using internal::JSON;
using internal::Parse;

using internal::kNumberRules;
using internal::RunPython;

// Seventeen significant digits are enough for a finite double to read back as the same double, so
// python works on the very value the C++ side uses. With fewer digits it could receive a
// neighbouring value and round it differently. The longest such text has 24 characters, well
// within the buffer.
std::string Exact(double x) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", x);
  return text;
}

// Python's repr gives the shortest text that reads back as the same double, so parsing restores
// its result exactly. A text that cannot be read marks the test failed and yields 0, and the
// caller goes on to its next comparison.
double ParsePython(const std::string& repr) {
  auto v = base::ParseFloat(repr);
  EXPECT_TRUE(v) << repr;
  return v.value_or(0);
}

TEST(InspectRecordColor, ComponentsTextsAndJSON) {
  struct Case {
    double r, g, b, a;
    std::string_view hex8, rgba, json_components;
  };
  // Worked bytes: 0.5 * 255 + 0.5 = 128, hex 80; 0.333 * 255 + 0.5 = 85.415, truncated to 85, hex
  // 55. The row with alpha 2 shows where limiting applies: the byte is FF and the JSON says 1, yet
  // the rgba text still prints 2. Alpha 0.125 is an exact tie at two decimals and goes to the even
  // digit, 0.12.
  const Case kCases[] = {
      {1, 0.5, 0, 1, "#FF8000FF", "rgba(255,128,0,1)", R"({"red":1,"green":0.5,"blue":0,"alpha":1})"},
      {1, 0.5, 0, 0.5, "#FF800080", "rgba(255,128,0,0.50)", R"({"red":1,"green":0.5,"blue":0,"alpha":0.5})"},
      {0.2, 0.4, 0.6, 1, "#336699FF", "rgba(51,102,153,1)", R"({"red":0.2,"green":0.4,"blue":0.6,"alpha":1})"},
      {0, 0, 0, 0, "#00000000", "rgba(0,0,0,0)", R"({"red":0,"green":0,"blue":0,"alpha":0})"},
      {1.2, -0.1, 0.5, 0.333, "#FF008055", "rgba(255,0,128,0.33)",
       R"({"red":1,"green":0,"blue":0.5,"alpha":0.333})"},
      {0, 0, 0, 2, "#000000FF", "rgba(0,0,0,2)", R"({"red":0,"green":0,"blue":0,"alpha":1})"},
      {0, 0, 0, 0.125, "#00000020", "rgba(0,0,0,0.12)", R"({"red":0,"green":0,"blue":0,"alpha":0.125})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.hex8);
    const Color color = NewColorFromComponents(c.r, c.g, c.b, c.a);
    EXPECT_EQ(color.Hex8(), c.hex8);
    EXPECT_EQ(color.RGBA(), c.rgba);
    EXPECT_EQ(JSON(color.Components()), c.json_components);
    EXPECT_EQ(color.Components().Red, c.r);  // the record keeps what it was given
    EXPECT_EQ(color.Components().Green, c.g);
    EXPECT_EQ(JSON(color), std::string(R"({"hex8":")") + std::string(c.hex8) + R"(","rgba":")" +
                               std::string(c.rgba) + R"(","components":)" + std::string(c.json_components) + "}");
  }
  // A NaN component (only reachable by code) gives the byte 0, not undefined behaviour.
  EXPECT_EQ(NewColorFromComponents(std::nan(""), 1, 1, 1).Hex8(), "#00FFFFFF");
}

TEST(InspectRecordColor, FromMap) {
  struct Case {
    std::string_view name, json;
    std::optional<std::string_view> hex8;
  };
  const Case kCases[] = {
      {"complete", R"({"_class":"color","red":1,"green":0,"blue":0,"alpha":1})", "#FF0000FF"},
      {"integers and doubles", R"({"red":0.5,"green":0,"blue":1,"alpha":0.5})", "#8000FF80"},
      {"no alpha", R"({"red":1,"green":0,"blue":0})", std::nullopt},
      {"text component", R"({"red":"1","green":0,"blue":0,"alpha":1})", std::nullopt},
      {"null component", R"({"red":1,"green":null,"blue":0,"alpha":1})", std::nullopt},
      {"empty", "{}", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto obj = base::json::Decode(c.json);
    ASSERT_TRUE(obj);
    auto color = NewColorFromMap(obj->AsMap());
    // Has to be the fatal kind of check: once both sides agree on having a value, a present colour
    // guarantees that the expected text dereferenced below is present too.
    ASSERT_EQ(color.has_value(), c.hex8.has_value());
    if (color) {
      EXPECT_EQ(color->Hex8(), *c.hex8);
    }
  }
}

TEST(InspectRecordColor, IndexCountsByHex8) {
  ColorIndex index;
  EXPECT_EQ(JSON(index), "[]");
  const Color red = NewColorFromComponents(1, 0, 0, 1);
  const Color green = NewColorFromComponents(0, 1, 0, 1);
  index.Add(green);
  index.Add(std::nullopt);
  // 0.999 * 255 + 0.5 = 255.245 gives byte 255 and 0.001 * 255 + 0.5 = 0.755 gives byte 0, so this
  // colour shares the key of red although its components differ. The absent colour between them
  // must add neither a key nor a count.
  index.AddList({red, std::nullopt, NewColorFromComponents(0.999, 0.001, 0, 1)});  // same hex8 as red
  EXPECT_EQ(index.Count.size(), index.Index.size());
  EXPECT_EQ(index.Count.at("#FF0000FF"), 2);
  EXPECT_EQ(index.Index.at("#FF0000FF").Components().Red, 1);  // the first one added is kept
  // Green was added first and its key also sorts first, so red leading the list can only come from
  // its higher count.
  EXPECT_EQ(JSON(index), R"j([{"hex8":"#FF0000FF","rgba":"rgba(255,0,0,1)",)j"
                         R"("components":{"red":1,"green":0,"blue":0,"alpha":1},"count":2},)"
                         R"j({"hex8":"#00FF00FF","rgba":"rgba(0,255,0,1)",)j"
                         R"("components":{"red":0,"green":1,"blue":0,"alpha":1},"count":1}])");
}

TEST(InspectRecordColor, DecimalCountAndRounding) {
  struct Case {
    double x;
    int count;
    double round, inspection;
  };
  // Counts follow the shortest general text, not the plain decimal form: 1234567.5 is
  // "1.2345675e+06", with 11 characters after the point, so it is rounded to 1234568 although it
  // has one decimal. 12.5 has at most two and stays as it is. For infinity the inspection value is
  // the 64-bit bound divided by 100. The row expecting -0.0 also accepts 0, since the two compare
  // equal.
  const Case kCases[] = {
      {100, 0, 100, 100},
      {12.5, 1, 12.5, 12.5},
      {10.25, 2, 10.25, 10.25},
      {12.345, 3, 12, 12},
      {12.5678, 4, 13, 13},
      {-2.567, 3, -3, -3},
      {1234567.5, 11, 1234568, 1234568},
      {0.125, 3, 0, 0},
      {-0.125, 3, -0.0, 0},
      {33.333333, 6, 33, 33},
      {0.00005, 0, 0.00005, 0},  // "5e-05" has no point
      {std::numeric_limits<double>::infinity(), 0, std::numeric_limits<double>::infinity(), 9.223372036854776e16},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(decimalCount(c.x), c.count);
    EXPECT_EQ(Round(c.x), c.round);
    EXPECT_EQ(RoundForInspection(c.x), c.inspection);
  }
  // Beyond the 64-bit range the bound, and NaN gives 0: never undefined behaviour.
  EXPECT_EQ(RoundForInspection(1e300), 9.223372036854776e16);
  EXPECT_EQ(RoundForInspection(-1e300), -9.223372036854776e16);
  EXPECT_EQ(RoundForInspection(std::nan("")), 0);
  // NaN is unequal to itself, so an equality check could not confirm that it passes through.
  EXPECT_TRUE(std::isnan(Clamp(std::nan(""))));
  EXPECT_EQ(Clamp(-3), 0);
  EXPECT_EQ(Clamp(7), 1);
}

std::vector<double> NumberSweep() {
  std::vector<double> values = {0.125, 1.25, 2.5, 100, 0.375, 0.005, 1.005, 2.675, 12.345, 1234567.5, 0.5, 1.5,
                                -0.5, -2.5, 99.995, 0.045, 1e-5, 123456.789, 4.35, 0.1, 0.7, 1e-7};
  std::mt19937_64 random(65);
  for (double scale : {1.0, 10.0, 1000.0, 1e7}) {
    std::uniform_real_distribution<double> any(-scale, scale);
    // One integer range serves two kinds of value. Divided by 1000 it gives numbers with up to
    // three decimals, on both sides of the two-decimal limit. Divided by 8 it gives eighths, which
    // a double holds exactly; from a million up, where the exponent form pushes the count past
    // two, those ending in .5 are true ties that must round away from zero.
    std::uniform_int_distribution<int64_t> thousandths(-int64_t(scale) * 1000, int64_t(scale) * 1000);
    for (int i = 0; i < 150; ++i) {
      values.push_back(any(random));
      values.push_back(static_cast<double>(thousandths(random)) / 1000.0);
      values.push_back(static_cast<double>(thousandths(random)) / 8.0);
    }
  }
  return values;
}

TEST(InspectRecordColor, NumbersAgreeWithPython) {
  const std::vector<double> values = NumberSweep();
  std::vector<std::string> inputs;
  for (double x : values) inputs.push_back(Exact(x));
  const auto answers = RunPython(std::string(kNumberRules) + R"PY(
import sys
for line in sys.stdin:
    x = float(line)
    print(decimal_count(x), repr(round_(x)), repr(for_inspection(x)))
)PY",
                                 inputs);
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    const double x = values[i];
    char ours[128];
    std::snprintf(ours, sizeof ours, "%d", decimalCount(x));
    std::istringstream python(answers[i]);
    std::string count, round, inspection;
    // The fields must be read in the order in which the script prints them. The count is compared
    // as text, but the other two as numbers, because python's repr writes a whole result as
    // "1234568.0".
    python >> count >> round >> inspection;
    EXPECT_EQ(ours, count);
    EXPECT_EQ(Round(x), ParsePython(round));
    EXPECT_EQ(RoundForInspection(x), ParsePython(inspection));
  }
}

TEST(InspectRecordColor, TextsAgreeWithPythonFormatting) {
  // Components and alphas 0..1 in small steps, the ties, and alphas outside 0..1.
  std::vector<double> values = {0.125, 1.25, 2.5, 100, 0.375, 0.625, 0.005, 0.015, 0.025, 0.995, -0.125, 33.5};
  // Thousandths cover ordinary component values, while the steps of 1/512 below are exact in
  // binary and so include true two-decimal ties such as 64/512 = 0.125.
  for (int i = 0; i <= 1000; ++i) values.push_back(i / 1000.0);
  for (int i = 0; i <= 512; ++i) values.push_back(i / 512.0);
  std::mt19937_64 random(13);
  std::uniform_real_distribution<double> any(-0.2, 1.2);
  for (int i = 0; i < 300; ++i) values.push_back(any(random));
  for (double scale : {0.001, 0.1, 1.0, 10.0, 1e4, 1e9}) {
    std::uniform_real_distribution<double> wide(0, scale);
    for (int i = 0; i < 40; ++i) values.push_back(wide(random));
  }

  std::vector<std::string> inputs;
  for (double x : values) inputs.push_back(Exact(x));
  const auto answers = RunPython(std::string(kNumberRules) + R"PY(
import sys
for line in sys.stdin:
    x = float(line)
    b = byte(x)
    hex8 = '#%02X%02X%02X%02X' % (b, byte(1 - x), b, b)
    rgba = 'rgba(%d,%d,%d,%s)' % (b, byte(1 - x), b, alpha_text(x))
    print(hex8, rgba, '%.2g' % x)
)PY",
                                 inputs);
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    const double x = values[i];
    // One input feeds three formats: the bytes (through x and 1 - x), the alpha text and the scale
    // of an export format. For 0.125 the expected line is "#20DF2020 rgba(32,223,32,0.12) 0.12".
    // The whole line is compared as one string, so the single spaces must match python's print.
    const Color color = NewColorFromComponents(x, 1 - x, x, x);
    base::json::Map format{{"scale", x}};
    EXPECT_EQ(color.Hex8() + " " + color.RGBA() + " " + newAssetFormatFromMap(format).Scale, answers[i]);
  }
}

TEST(InspectRecordColor, Base64AgreesWithPython) {
  std::vector<std::string> inputs;
  for (std::string_view text : std::initializer_list<std::string_view>{std::string_view("0.2 0.4 0.6\0", 12), std::string_view("\0\0" "1 0 0 0.5\0\0", 13), "0.2 0.4",
        "0.1 0.2 0.3 0.4 0.5", "0.5 0.5 0.5 x", "a 0 0", "0 b 0 1", "1  0 0", "1 0 0 ", "-0.5 2 1e-3 0.25",
        "+1 .5 1. 1", "inf 0 0 1", "nan 0 0 1", "1 0 0 nan", "1e400 0 0", "0 0 0 1e-400", "", "1 2 3 4\n",
        "0.333333333333333 0.666666666666667 1 0.9"}) {
    inputs.push_back(base::Base64Encode(text));
  }
  // Text that is not strict base64.
  for (const char* text : {"MC4y", "MC4yIDAuNCAwLjY", "QQ==QQ==", "QR==", "Q===", "MC4y IDAu", "MC4y*DAu", "=",
                           "MSAwIDA=", "MSAwIDAgMQ=="}) {
    inputs.push_back(text);
  }
  // The script sets the rules for component text. NULs are stripped at both ends and the rest is
  // split at single spaces, so a doubled space leaves an empty, unreadable component. Alpha counts
  // only when there are exactly four parts; with five parts, or with an unreadable fourth, it is
  // 1. A number too large for a double, such as 1e400, is no number, while a written "inf" is one.
  const auto answers = RunPython(std::string(kNumberRules) + R"PY(
import base64, binascii, re, sys
NUMBER = re.compile(r'[+-]?((\d+\.?\d*|\.\d+)([eE][+-]?\d+)?|inf|infinity|nan)', re.I)
def component(text):
    # decimal numbers; out of range and NaN are no numbers
    if not NUMBER.fullmatch(text):
        return None
    v = float(text)
    if math.isnan(v) or (math.isinf(v) and 'inf' not in text.lower()):
        return None
    return v
for line in sys.stdin:
    try:
        raw = base64.b64decode(line.rstrip('\n'), validate=True)
    except (binascii.Error, ValueError):
        print('none')
        continue
    parts = raw.decode('latin-1').strip('\0').split(' ')
    if len(parts) < 3:
        print('none')
        continue
    r, g, b = (component(p) for p in parts[:3])
    a = component(parts[3]) if len(parts) == 4 else None
    if a is None:
        a = 1.0
    if r is None or g is None or b is None:
        print('none')
        continue
    hex8 = '#%02X%02X%02X%02X' % (byte(r), byte(g), byte(b), byte(a))
    print(hex8, 'rgba(%d,%d,%d,%s)' % (byte(r), byte(g), byte(b), alpha_text(a)), repr(r), repr(g), repr(b), repr(a))
)PY",
                                 inputs);
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    const std::optional<Color> color = base64ToColor(&inputs[i]);
    if (answers[i] == "none") {
      EXPECT_FALSE(color.has_value());
      continue;
    }
    ASSERT_TRUE(color.has_value()) << answers[i];
    std::istringstream python(answers[i]);
    std::string hex8, rgba, r, g, b, a;
    python >> hex8 >> rgba >> r >> g >> b >> a;
    EXPECT_EQ(color->Hex8(), hex8);
    EXPECT_EQ(color->RGBA(), rgba);
    const ColorComponents& c = color->Components();
    EXPECT_EQ(c.Red, ParsePython(r));
    EXPECT_EQ(c.Green, ParsePython(g));
    EXPECT_EQ(c.Blue, ParsePython(b));
    EXPECT_EQ(c.Alpha, ParsePython(a));
  }
  EXPECT_FALSE(base64ToColor(nullptr).has_value());
  // The explicit length 12 keeps the trailing NUL, which a view made from the bare literal would
  // drop. With three parts left after stripping, alpha falls back to 1.
  const std::string nul_ended = base::Base64Encode(std::string_view("0.2 0.4 0.6\0", 12));
  auto color = base64ToColor(&nul_ended);
  ASSERT_TRUE(color);
  EXPECT_EQ(color->Components().Blue, 0.6);
  EXPECT_EQ(color->Components().Alpha, 1);
}

}  // namespace
}  // namespace zub::inspect
