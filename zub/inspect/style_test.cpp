/*
 * Checks the style readers by feeding them small JSON documents and comparing the records, mostly
 * through their written JSON, with expected text. Comparing the whole JSON also pins member names,
 * member order and which absent members are left out or written as null. The cases concentrate on
 * incomplete, mistyped and oddly formatted input, since the readers answer it with defaults. Point
 * parsing is further compared with a Python model of the same single-precision rounding.
 */
#include "zub/inspect/style.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "base/json/decode.h"
#include "base/number.h"
#include "zub/inspect/internal/fixtures_test.h"

namespace zub::inspect {
namespace {

using internal::JSON;
using internal::Parse;

using internal::kNumberRules;
using internal::RunPython;

// The complete red that cases insert as input; all four components are present, because a colour
// lacking one is not read.
constexpr std::string_view kRed = R"({"_class":"color","red":1,"green":0,"blue":0,"alpha":1})";
// The same red as the encoder writes it, used for the expected side.
constexpr std::string_view kRedJSON =
    R"j({"hex8":"#FF0000FF","rgba":"rgba(255,0,0,1)","components":{"red":1,"green":0,"blue":0,"alpha":1}})j";

// Replaces every "RED" in the pattern. Each search starts again from the beginning, so the
// inserted text must not contain "RED" itself or the loop would not end; the match is
// case-sensitive, so the "red" members do no harm.
std::string With(std::string_view pattern, std::string_view red = kRed) {
  std::string out(pattern);
  for (size_t at; (at = out.find("RED")) != std::string::npos;) out.replace(at, 3, red);
  return out;
}

// Covers how the fill type selects between colour and gradient, and how image references and
// context settings are read.
TEST(InspectRecordStyle, Fills) {
  // The tail of a flat fill's JSON from the image id onwards, with every member at its default. It
  // closes the object, so a case only puts the opening and the colour in front.
  const std::string defaults =
      R"("imageId":"","imageUrl":"","fillType":0,"blendMode":0,"opacity":100,"noiseIndex":0,"noiseIntensity":0,)"
      R"("patternFillType":0,"patternTileScale":0})";
  struct Case {
    std::string_view name;
    std::string fill, want;
  };
  // In the image case opacity 0.35 becomes 35, and rounding takes noise intensity 0.125 and tile
  // scale 0.333 to 0, while the noise index is kept as given. Its colour is left out because type
  // 4 uses neither colour nor gradient. The reference "a/b/c" shows that the second piece is
  // taken, not the last.
  const Case kCases[] = {
      {"flat colour", With(R"({"fillType":0,"color":RED})"), With(R"({"color":RED,)", kRedJSON) + defaults},
      {"flat colour with a gradient too", With(R"({"fillType":0,"color":RED,"gradient":{"stops":[]}})"),
       With(R"({"color":RED,)", kRedJSON) + defaults},
      {"gradient fill without gradient gets the default one", With(R"({"fillType":1,"color":RED})"),
       R"({"gradient":{"gradientType":0,"ellipseLength":1,"from":[0.5,0],"to":[0.5,1],"stops":[)"
       R"j({"position":0,"color":{"hex8":"#FF000000","rgba":"rgba(255,0,0,0)",)j"
       R"("components":{"red":1,"green":0,"blue":0,"alpha":0}}},)" +
           With(R"({"position":1,"color":RED}]},"imageId":"","imageUrl":"","fillType":1,)", kRedJSON) +
           R"("blendMode":0,"opacity":100,"noiseIndex":0,"noiseIntensity":0,"patternFillType":0,"patternTileScale":0})"},
      {"gradient fill whose stop colour is incomplete falls back",
       With(R"({"fillType":1,"color":RED,"gradient":{"stops":[{"position":0,"color":{"red":1,"green":1,"blue":1}}]}})"),
       ""},
      {"gradient fill without anything", R"({"fillType":1})",
       R"({"imageId":"","imageUrl":"","fillType":1,"blendMode":0,"opacity":100,"noiseIndex":0,"noiseIntensity":0,)"
       R"("patternFillType":0,"patternTileScale":0})"},
      {"image fill", R"({"fillType":4,"color":{"red":1},"image":{"_ref":"images/1a2b.png"},"patternFillType":1,)"
                     R"("patternTileScale":0.333,"noiseIndex":2,"noiseIntensity":0.125,)"
                     R"("contextSettings":{"blendMode":3,"opacity":0.35}})",
       R"({"imageId":"1a2b.png","imageUrl":"","fillType":4,"blendMode":3,"opacity":35,"noiseIndex":2,)"
       R"("noiseIntensity":0,"patternFillType":1,"patternTileScale":0})"},
      {"image reference with more pieces", R"({"image":{"_ref":"a/b/c"}})",
       R"({"imageId":"b","imageUrl":"","fillType":0,"blendMode":0,"opacity":100,"noiseIndex":0,"noiseIntensity":0,)"
       R"("patternFillType":0,"patternTileScale":0})"},
      {"image reference without a slash, context without opacity",
       R"({"image":{"_ref":"plain"},"contextSettings":{"blendMode":1}})",
       R"({"imageId":"","imageUrl":"","fillType":0,"blendMode":1,"opacity":100,"noiseIndex":0,"noiseIntensity":0,)"
       R"("patternFillType":0,"patternTileScale":0})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Fill fill = NewFillFromMap(Parse(c.fill).AsMap());
    // An empty expectation marks the fallback case, which is checked by structure: the unreadable
    // gradient had one stop, so finding two proves that the default took its place.
    if (c.want.empty()) {
      ASSERT_TRUE(fill.Gradient.has_value());  // the default gradient of the colour
      EXPECT_EQ(fill.Gradient->Stops.size(), 2u);
      EXPECT_FALSE(fill.Color.has_value());
      continue;
    }
    EXPECT_EQ(JSON(fill), c.want);
  }
}

// Borders and shadows share one table because both are read from a single object and compared as
// JSON.
TEST(InspectRecordStyle, BordersAndShadows) {
  struct Case {
    std::string_view name;
    std::string object, want;
    // Chooses the reader: true for a shadow, false for a border.
    bool shadow;
  };
  // The second case has a good colour beside a gradient that cannot be read, and the border must
  // show neither. In the third, the "junk" stop disappears while the stop without colour is
  // written with null. Thickness 2.345 rounds to 2 but 10.25 stays, and opacity 0.28 shows that
  // the percent value is not rounded.
  const Case kCases[] = {
      {"flat border", With(R"({"fillType":0,"color":RED,"position":1,"thickness":2.345,)"
                           R"("contextSettings":{"opacity":0.5,"blendMode":2}})"),
       With(R"({"color":RED,"fillType":0,"position":1,"thickness":2,"opacity":50,"blendMode":2})", kRedJSON), false},
      {"gradient border whose stop colour lacks alpha",
       With(R"({"fillType":1,"color":RED,"gradient":{"stops":[{"position":0,"color":{"red":1,"green":0,"blue":0}}]}})"),
       R"({"fillType":1,"position":0,"thickness":0,"opacity":100,"blendMode":0})", false},
      {"gradient border", R"({"fillType":1,"thickness":10.25,"gradient":{"gradientType":2,"elipseLength":0.5,)"
                          R"("from":"{0.25, 0.75}","to":"{0.1, 0.9}","stops":[{"position":0.5},"junk"]}})",
       R"({"gradient":{"gradientType":2,"ellipseLength":0.5,"from":[0.25,0.75],"to":[0,1],)"
       R"("stops":[{"position":0.5,"color":null}]},"fillType":1,"position":0,"thickness":10.25,"opacity":100,)"
       R"("blendMode":0})",
       false},
      {"shadow without colour", R"({"offsetX":2.345,"offsetY":-1.5,"blurRadius":4,"spread":0.125})",
       R"({"color":null,"blurRadius":4,"spread":0,"x":2,"y":-1.5,"opacity":100,"blendMode":0})", true},
      {"shadow", With(R"({"color":RED,"contextSettings":{"opacity":0.28}})"),
       With(R"({"color":RED,"blurRadius":0,"spread":0,"x":0,"y":0,"opacity":28.000000000000004,"blendMode":0})",
            kRedJSON),
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Held by value, so the map does not depend on the parsed temporary, which ends with this
    // statement.
    const base::json::Map obj = Parse(c.object).AsMap();
    EXPECT_EQ(c.shadow ? JSON(NewShadowFromMap(obj)) : JSON(NewBorderFromMap(obj)), c.want);
  }
}

// Only the first and last of the six entries are enabled. The others have a false flag, the number
// 1 as flag, no object at all, and no flag.
TEST(InspectRecordStyle, EnabledListsTopmostFirst) {
  const base::json::List fills = Parse(R"([{"isEnabled":true,"color":{"red":1,"green":0,"blue":0,"alpha":1}},)"
                                       R"({"isEnabled":false,"color":{"red":0,"green":1,"blue":0,"alpha":1}},)"
                                       R"({"isEnabled":1,"color":{"red":0,"green":1,"blue":1,"alpha":1}},)"
                                       R"("not an object",)"
                                       R"({"color":{"red":1,"green":1,"blue":1,"alpha":1}},)"
                                       R"({"isEnabled":true,"color":{"red":0,"green":0,"blue":1,"alpha":1}}])")
                                     .AsList();
  // Written as hex text so that one comparison covers both the selection and the order; "-" would
  // stand for a fill without colour.
  std::vector<std::string> fill_colors;
  for (const Fill& f : BuildFills(fills)) fill_colors.push_back(f.Color ? f.Color->Hex8() : "-");
  // Blue is stored last and therefore comes first.
  EXPECT_EQ(fill_colors, (std::vector<std::string>{"#0000FFFF", "#FF0000FF"}));
  // The same list serves for borders and shadows, since the selection looks at "isEnabled" and not
  // at the kind of entry.
  EXPECT_EQ(BuildBorders(fills).size(), 2u);
  const std::vector<Shadow> shadows = BuildShadows(fills);
  ASSERT_EQ(shadows.size(), 2u);
  EXPECT_EQ(shadows[0].Color->Hex8(), "#0000FFFF");
  EXPECT_TRUE(BuildFills(base::json::List()).empty());
  // Both lists are left out when empty, so no member remains.
  EXPECT_EQ(JSON(Shadows{}), "{}");
  // Ten characters reach just past the opening bracket of "outer", which proves that the empty
  // "inner" was not written before it.
  EXPECT_EQ(JSON(Shadows{.Inner = {}, .Outer = shadows}).substr(0, 10), R"({"outer":[)");
}

// Takes the point parser through well-formed and malformed text first, then reads whole gradients.
TEST(InspectRecordStyle, GradientsAndPoints) {
  struct Case {
    std::string_view text;
    double x, y;
  };
  // One white-space character must follow the comma: "{0.5,0}" does not match at all, and with two
  // spaces the second coordinate fails to parse and becomes 0. In "{1, 2, 3}" the split falls at
  // the last comma, so "1, 2" fails and 3 is kept. Text around the braces is ignored, and 1e39
  // exceeds single precision. Rounding takes 0.1 to 0 and 0.9 to 1 but leaves 0.25 and 0.75.
  const Case kCases[] = {
      {"{0.5, 0}", 0.5, 0},         {"{0.25, 0.75}", 0.25, 0.75}, {"{0.1, 0.9}", 0, 1},
      {"{0.5,0}", 0, 0},            {"{1, 2, 3}", 0, 3},          {"{a, 2}", 0, 2},
      {"at {0.5, 1} here", 0.5, 1}, {"{1e39, 1}", 0, 1},          {"0.5, 1", 0, 0},
      {"{0.5,\t1}", 0.5, 1},        {"{0.5,  1}", 0.5, 0},        {"{-12.345, 1e2}", -12, 100},
      {"{\xff, 2}", 0, 2},  // invalid UTF-8 is matched byte by byte
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(gradientCoordsFromString(c.text), (std::vector<double>{c.x, c.y}));
  }

  // The number under "from" is no text, so the point must keep its default. The three stops have a
  // full colour, a colour of the wrong type and no colour.
  auto gradient = NewGradientFromMap(Parse(R"({"gradientType":1,"from":5,"stops":[)"
                                           R"({"position":0,"color":{"red":1,"green":0,"blue":0,"alpha":1}},)"
                                           R"({"position":1,"color":"white"},{"position":0.5}]})")
                                         .AsMap());
  ASSERT_TRUE(gradient);
  EXPECT_EQ(gradient->From, (std::vector<double>{0, 0}));
  const auto colors = gradient->Colors();
  // All three stops survive; the count is asserted because the lines below index into the list.
  ASSERT_EQ(colors.size(), 3u);
  EXPECT_EQ(colors[0]->Hex8(), "#FF0000FF");
  EXPECT_FALSE(colors[1].has_value());  // a stop whose colour is no object keeps no colour
  EXPECT_FALSE(colors[2].has_value());
  // A colour object with red alone is incomplete, so no gradient is returned, unlike the stops
  // above that merely lack an object.
  EXPECT_FALSE(NewGradientFromMap(Parse(R"({"stops":[{"color":{"red":1}}]})").AsMap()).has_value());
  // An empty object is still a readable gradient, made of defaults.
  EXPECT_EQ(JSON(*NewGradientFromMap(base::json::Map())),
            R"({"gradientType":0,"ellipseLength":0,"from":[0,0],"to":[0,0],"stops":[]})");
}

// Compares the C++ path from text through single precision to rounding with the same steps done in
// Python.
TEST(InspectRecordStyle, PointsAgreeWithPythonSinglePrecision) {
  // Hand-picked values come first. 16777217 is 2 to the 24th plus 1, the first whole number that
  // single precision cannot hold.
  std::vector<std::string> inputs = {"0.1", "0.9", "0.25", "0.333", "12.345", "0.5", "1", "0.7", "16777217", "-0.3"};
  // The fixed seed lets a failing run be repeated with the same inputs.
  std::mt19937_64 random(102);
  for (double scale : {1.0, 2.0, 100.0, 1e5}) {
    std::uniform_real_distribution<double> any(-scale, scale);
    std::uniform_int_distribution<int> hundredths(-100, 100);
    for (int i = 0; i < 60; ++i) {
      char text[40];
      // Nine significant digits exercise the narrowing to single precision.
      std::snprintf(text, sizeof text, "%.9g", any(random));
      inputs.push_back(text);
      // Multiples of a hundredth of the scale add short decimals and whole numbers, which random
      // values would rarely hit.
      std::snprintf(text, sizeof text, "%g", hundredths(random) / 100.0 * scale);
      inputs.push_back(text);
    }
  }
  // Packing as 'f' and unpacking again narrows the number to single precision and widens it back,
  // as the 32-bit parse does. Printing with repr gives text that parses back to exactly the same
  // double.
  const auto answers = RunPython(std::string(kNumberRules) + R"PY(
import struct, sys
for line in sys.stdin:
    text = line.strip()
    single = struct.unpack('f', struct.pack('f', float(text)))[0]
    print(repr(for_inspection(single)))
)PY",
                                 inputs);
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    // The same number goes into both places, so either coordinate can be checked against one
    // answer.
    const std::vector<double> point = gradientCoordsFromString("{" + inputs[i] + ", " + inputs[i] + "}");
    const auto want = base::ParseFloat(answers[i]);
    ASSERT_TRUE(want) << answers[i];
    // The comparison is exact, with no tolerance.
    EXPECT_EQ(point[0], *want);
    EXPECT_EQ(point[1], *want);
  }
}

// Covers the number formats of export entries and the fixed count of corner points.
TEST(InspectRecordStyle, AssetsAndBorderRadius) {
  // Expected results in order: a full entry; a disabled one that is still kept, with 1.9 cut to 1;
  // a scheme clamped to the lowest 64-bit integer; a scheme given as text, which is ignored; the
  // bare 7, which is dropped; and an entry with a format only.
  const base::json::List formats =
      Parse(R"([{"_class":"exportFormat","fileFormat":"png","name":"@2x","namingScheme":0,"scale":2},)"
            R"({"fileFormat":"svg","namingScheme":1.9,"scale":0.333,"isEnabled":false},)"
            R"({"namingScheme":-1e300,"scale":100},{"namingScheme":"2","scale":1.25}, 7,{"fileFormat":"jpg"}])")
          .AsList();
  std::vector<std::string> got;
  for (const Asset& a : BuildAssets(formats)) got.push_back(JSON(a));
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"fileFormat":"png","formatName":"@2x","namingScheme":"0","scale":"2"})",
                     R"({"fileFormat":"svg","formatName":"","namingScheme":"1","scale":"0.33"})",
                     R"({"fileFormat":"","formatName":"","namingScheme":"-9223372036854775808","scale":"1e+02"})",
                     R"({"fileFormat":"","formatName":"","namingScheme":"","scale":"1.2"})",
                     R"({"fileFormat":"jpg","formatName":"","namingScheme":"","scale":""})",
                 }));

  // The text "x" and the empty object still count towards the four points, each with radius 0.
  const base::json::List four = Parse(R"([{"cornerRadius":4},{"cornerRadius":2.5},"x",{}])").AsList();
  auto radius = NewBorderRadius(four);
  ASSERT_TRUE(radius);
  EXPECT_EQ(JSON(*radius), R"({"topLeft":4,"topRight":2.5,"bottomRight":0,"bottomLeft":0})");
  EXPECT_FALSE(NewBorderRadius(Parse("[{},{},{}]").AsList()).has_value());
  EXPECT_FALSE(NewBorderRadius(Parse("[{},{},{},{},{}]").AsList()).has_value());
}

}  // namespace
}  // namespace zub::inspect
