/*
 * Checks how text attributes are read from layers and shared styles, and how the style index
 * counts and writes them. The three reading tests are tables of cases: a case takes a freshly
 * parsed JSON tree, in two of the tests altered by a function first, runs one parser method and
 * compares the JSON written from the result, where "" stands for no properties. The last test
 * builds properties directly, checks their keys, then fills an index and checks counts, kept
 * entries and output. Because JSON text is compared, the order of members and the left-out ones
 * are tested along with the values.
 */
#include "zub/inspect/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "base/base64.h"
#include "base/json/decode.h"
#include "zub/inspect/internal/fixtures_test.h"

namespace zub::inspect {
namespace {

using internal::JSON;
using internal::JSONOrEmpty;
using internal::Parse;

using base::json::Map;
using base::json::Value;

// Sets the value at a path of keys, making the maps on the way.
void Set(const Map& root, std::initializer_list<std::string_view> path, Value value) {
  // Copies of a Map share their content, so changes made through this copy show up in the caller's
  // tree. The path needs at least one key, since the last one is read without a check.
  Map at = root;
  for (auto key = path.begin(); key + 1 != path.end(); ++key) {
    Value* next = at.Find(*key);
    // A value on the way that is not a map is replaced by an empty map, and its old content is
    // lost. It is looked up again because the earlier pointer is null or refers to the old value.
    if (next == nullptr || !next->IsMap()) {
      at.Set(*key, Map());
      next = at.Find(*key);
    }
    at = next->AsMap();
  }
  at.Set(*(path.end() - 1), std::move(value));
}

// The raw string uses the delimiter j because the text contains a closing parenthesis followed by
// a quote, which would end a plain raw string.
constexpr std::string_view kRedJSON =
    R"j({"hex8":"#FF0000FF","rgba":"rgba(255,0,0,1)","components":{"red":1,"green":0,"blue":0,"alpha":1}})j";

// Holds two runs with different fonts. "Other" and 9 appear in no expected result, which shows
// that only the first run is read.
constexpr std::string_view kTextLayer = R"({"_class":"text","textBehaviour":0,
  "style":{"textStyle":{"verticalAlignment":1}},
  "attributedString":{"attributes":[{"attributes":{
    "MSAttributedStringFontAttribute":{"attributes":{"name":"Inter-Regular","size":14}},
    "MSAttributedStringColorAttribute":{"red":1,"green":0,"blue":0,"alpha":1},
    "kerning":0.5,
    "paragraphStyle":{"alignment":2,"minimumLineHeight":17,"paragraphSpacing":4}}},
    {"attributes":{"MSAttributedStringFontAttribute":{"attributes":{"name":"Other","size":9}}}}]}})";

// Left without its closing brace so that a case can append further members, such as the text
// decoration, before closing the object.
const std::string kFull = R"({"fontName":"Inter-Regular","fontSize":14,"lineHeight":17,"characterSpacing":0.5,)"
                          R"("paragraphSpacing":4,"horizontalAlignment":2,"verticalAlignment":1,"color":)" +
                          std::string(kRedJSON);

// The result points into the table and is valid only while the table lives; null means an unknown
// id. The tables use std::less<> so that a string_view can be looked up without making a string.
const std::string* FindIn(const std::map<std::string, std::string, std::less<>>& table, std::string_view id) {
  auto it = table.find(id);
  return it == table.end() ? nullptr : &it->second;
}

// Both style tables stay at their defaults, which suits the inputs used with it: none of them
// carries the id of a shared style.
textPropertiesParser ParserOf(const Map& obj) {
  textPropertiesParser parser;
  parser.Object = obj;
  return parser;
}

// Sets just the three fields that make up the key; the others stay absent and so do not appear in
// the JSON.
TextProperties Font(std::optional<std::string> name, std::optional<double> size,
                    std::optional<double> line_height = std::nullopt) {
  TextProperties p;
  p.FontName = std::move(name);
  p.FontSize = size;
  p.LineHeight = line_height;
  return p;
}

// S1 is in both tables on purpose: a layer that refers to it must get "Body", and "shadowed" in a
// result would mean that the foreign table was asked first.
struct Tables {
  std::map<std::string, std::string, std::less<>> own{{"S1", "Body"}};
  std::map<std::string, std::string, std::less<>> foreign{{"F1", "Library Body"}, {"S1", "shadowed"}};
};

// Covers the current layer format. An absent first run or text style gives no properties at all,
// while a first run that is an object without attributes still gives the vertical alignment, which
// comes from the layer's style.
TEST(InspectRecordText, FromLayer) {
  const Tables tables;
  struct Case {
    std::string_view name;
    std::function<void(const Map&)> change;
    std::string want;  // "" for no properties
  };
  const Case kCases[] = {
      {"first run of a text layer", [](const Map&) {}, kFull + "}"},
      {"empty runs", [](const Map& l) { Set(l, {"attributedString", "attributes"}, base::json::List()); }, ""},
      {"runs not a list", [](const Map& l) { Set(l, {"attributedString", "attributes"}, Map()); }, ""},
      {"no text style", [](const Map& l) { Set(l, {"style", "textStyle"}, "x"); }, ""},
      {"first run not an object",
       [](const Map& l) { Set(l, {"attributedString", "attributes"}, base::json::List{1}); }, ""},
      {"run without attributes",
       [](const Map& l) { Set(l, {"attributedString", "attributes"}, base::json::List{Map()}); },
       R"({"verticalAlignment":1})"},
      {"strike-through wins over underline",
       [](const Map& l) {
         // Reaches the attributes of the first run. The Map obtained here shares content with the
         // layer, so setting keys on it changes what the parser will see.
         Map a = l.Find("attributedString")->AsMap().Find("attributes")->AsList()[0].AsMap().Find("attributes")->AsMap();
         a.Set("strikethroughStyle", 1);
         a.Set("underlineStyle", 1);
       },
       kFull + R"(,"textDecoration":{"line":"strikethrough","style":"solid"}})"},
      {"fixed size, own style, list, transform, alignment out of range, size rounded",
       [](const Map& l) {
         // With the number 2 here "fixed" is expected as true; the base layer has 0 and its
         // expected text has no such member.
         l.Set("textBehaviour", 2);
         l.Set("sharedStyleID", "S1");
         Map a = l.Find("attributedString")->AsMap().Find("attributes")->AsList()[0].AsMap().Find("attributes")->AsMap();
         // An underline value of 9 is expected as "double", while 1 gives "solid" for the
         // strike-through above and 2 gives no decoration in the next case.
         a.Set("underlineStyle", 9);
         a.Set("MSAttributedStringTextTransformAttribute", 1);
         // A layer's font size is rounded, so 12.345 becomes 12. The shared style test below has
         // the same number and expects it unrounded.
         Set(a, {"MSAttributedStringFontAttribute", "attributes", "size"}, 12.345);
         // Alignments run from 0 to 4, so 7 falls back to 0 instead of being left out. The next
         // case sets 3, which is in range and is kept.
         Set(a, {"paragraphStyle", "alignment"}, 7);
         // The marker's name is the part between the braces: "{decimal}." gives "decimal".
         Set(a, {"paragraphStyle", "textLists"}, Parse(R"([{"markerFormat":"{decimal}."}])"));
       },
       R"({"styleName":"Body","fontName":"Inter-Regular","fontSize":12,"lineHeight":17,"characterSpacing":0.5,)"
       R"("paragraphSpacing":4,"horizontalAlignment":0,"verticalAlignment":1,"color":)" +
           std::string(kRedJSON) +
           R"(,"textDecoration":{"line":"underline","style":"double"},"listStyle":"decimal","textTransform":1,)"
           R"("fixed":true})"},
      {"foreign style, empty list, underline 2, no colour",
       [](const Map& l) {
         // This id sits inside the style, not on the layer as sharedStyleID does, and F1 is only
         // in the foreign table, so the name must come from there.
         Set(l, {"style", "sharedObjectID"}, "F1");
         Map a = l.Find("attributedString")->AsMap().Find("attributes")->AsList()[0].AsMap().Find("attributes")->AsMap();
         a.Set("underlineStyle", 2);
         // Without alpha the colour counts as incomplete and is dropped as a whole; no default
         // alpha is filled in.
         a.Set("MSAttributedStringColorAttribute", Parse(R"({"red":1,"green":0,"blue":0})"));
         // An empty list is expected as "none", which differs from a missing list: the base layer
         // has no textLists and its result has no listStyle.
         Set(a, {"paragraphStyle", "textLists"}, base::json::List());
         Set(a, {"paragraphStyle", "alignment"}, 3);
       },
       R"({"styleName":"Library Body","fontName":"Inter-Regular","fontSize":14,"lineHeight":17,)"
       R"("characterSpacing":0.5,"paragraphSpacing":4,"horizontalAlignment":3,"verticalAlignment":1,)"
       R"("listStyle":"none"})"},
      {"unknown style id, marker without braces",
       [](const Map& l) {
         // An id found in neither table leaves the style name out and does not affect the other
         // properties.
         l.Set("sharedStyleID", "nowhere");
         // A string in place of the number must not count as a fixed size, so no "fixed" is
         // expected.
         l.Set("textBehaviour", "1");
         Map a = l.Find("attributedString")->AsMap().Find("attributes")->AsList()[0].AsMap().Find("attributes")->AsMap();
         Set(a, {"paragraphStyle", "textLists"}, Parse(R"([{"markerFormat":"disc"}])"));
       },
       kFull + "}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Parsed anew for each case, because the change function edits the tree in place and its edits
    // would otherwise carry over to the next case.
    const Map layer = Parse(kTextLayer).AsMap();
    c.change(layer);
    const textPropertiesParser parser{
        .Object = layer,
        .SharedTextStyles = [&](std::string_view id) { return FindIn(tables.own, id); },
        .ForeignTextStyles = [&](std::string_view id) { return FindIn(tables.foreign, id); },
    };
    EXPECT_EQ(JSONOrEmpty(parser.FromLayer()), c.want);
  }
}

TEST(InspectRecordText, FromLegacyLayer) {
  // The length 12 is given explicitly to keep the zero byte at the end: the text has 11
  // characters, and a string_view made from the literal alone would stop before that byte.
  const std::string components = base::Base64Encode(std::string_view("0.2 0.4 0.6\0", 12));
  // Spreads the values over the places the legacy reader has to search: the minimum line height is
  // only in the attributed string, and the character spacing is under "kerning" instead of
  // "NSKern".
  const std::string legacy = R"({"style":{"textStyle":{"verticalAlignment":0,"decodedAttributes":{
    "MSAttributedStringFontAttribute":{"NSFontDescriptorAttributes":{"NSFontNameAttribute":"Helvetica",
      "NSFontSizeAttribute":12.345}},
    "kerning":3,
    "paragraphStyle":{"NSAlignment":1,"NSParagraphSpacing":2,"NSTextLists":[]},
    "NSColor":{"NSComponents":{"$data$":")" + components + R"("},"NSRGB":{"$data$":"MSAwIDA="}}}}},
    "attributedString":{"decodedAttributedString":{"NSAttributes":{"NSParagraphStyle":{"NSMinLineHeight":20}}}}})";
  // The archived components times 255 give the hex digits: 0.2 is 51 or 33, 0.4 is 102 or 66, 0.6
  // is 153 or 99. Three components mean an alpha of 1.
  const std::string archived_blue = R"j({"hex8":"#336699FF","rgba":"rgba(51,102,153,1)",)j"
                                    R"("components":{"red":0.2,"green":0.4,"blue":0.6,"alpha":1}})";
  // The expected text is split around characterSpacing, which differs between the cases. The case
  // that changes the line height as well spells out its beginning instead of using head.
  const std::string head = R"({"fontName":"Helvetica","fontSize":12,"lineHeight":20,)";
  const std::string tail = R"("paragraphSpacing":2,"horizontalAlignment":1,"verticalAlignment":0,)";
  struct Case {
    std::string_view name;
    std::function<void(const Map&)> change;
    std::string want;
  };
  const Case kCases[] = {
      {"archived colour, line height and kerning fallbacks", [](const Map&) {},
       head + R"("characterSpacing":3,)" + tail + R"("color":)" + archived_blue + R"(,"listStyle":"none"})"},
      {"own paragraph values and the colour dictionary win",
       [](const Map& l) {
         Map a = l.Find("style")->AsMap().Find("textStyle")->AsMap().Find("decodedAttributes")->AsMap();
         // Each key set here competes with another source: NSKern 1.5 must beat kerning 3, the
         // colour dictionary's red must beat both the green attribute and the archived colour, and
         // line height 18 must beat the 20 of the attributed string.
         a.Set("NSKern", 1.5);
         a.Set("MSAttributedStringColorDictionaryAttribute", Parse(R"({"red":1,"green":0,"blue":0,"alpha":1})"));
         a.Set("MSAttributedStringColorAttribute", Parse(R"({"red":0,"green":1,"blue":0,"alpha":1})"));
         Set(a, {"paragraphStyle", "NSMinLineHeight"}, 18);
       },
       R"({"fontName":"Helvetica","fontSize":12,"lineHeight":18,"characterSpacing":1.5,)" + tail + R"("color":)" +
           std::string(kRedJSON) + R"(,"listStyle":"none"})"},
      {"components that are not base64 give no colour, not the other text",
       [](const Map& l) {
         // The RGB text is still present in this case, yet no colour is expected. It is used only
         // when the components hold no data text, as in the next case.
         Set(l, {"style", "textStyle", "decodedAttributes", "NSColor", "NSComponents", "$data$"}, "MC4y");
       },
       head + R"("characterSpacing":3,)" + tail + R"("listStyle":"none"})"},
      {"RGB text when there are no components",
       [](const Map& l) { Set(l, {"style", "textStyle", "decodedAttributes", "NSColor", "NSComponents"}, 1); },
       head + R"("characterSpacing":3,)" + tail +
           R"j("color":{"hex8":"#FF0000FF","rgba":"rgba(255,0,0,1)",)j"
           R"("components":{"red":1,"green":0,"blue":0,"alpha":1}},"listStyle":"none"})"},
      {"no text style", [](const Map& l) { Set(l, {"style", "textStyle"}, 0); }, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Map layer = Parse(legacy).AsMap();
    c.change(layer);
    EXPECT_EQ(JSONOrEmpty(ParserOf(layer).FromLegacyLayer()), c.want);
  }
}

TEST(InspectRecordText, FromSharedTextStyle) {
  const std::string local = R"({"_class":"sharedStyle","name":"Heading","value":{"textStyle":{
    "verticalAlignment":2,"encodedAttributes":{
      "MSAttributedStringFontAttribute":{"attributes":{"name":"Inter-Bold","size":12.345}},
      "paragraphStyle":{"alignment":4,"textLists":[{"markerFormat":"{disc}"}]}}}}})";
  // The style's own name becomes styleName, and the size stays 12.345. The same text is expected
  // for the foreign style, whose local copy is read in its place.
  const std::string want = R"({"styleName":"Heading","fontName":"Inter-Bold","fontSize":12.345,)"
                           R"("horizontalAlignment":4,"verticalAlignment":2,"listStyle":"disc"})";
  struct Case {
    std::string_view name;
    std::string style, want;
  };
  const Case kCases[] = {
      {"shared style, size as given", local, want},
      {"foreign style through its local copy",
       R"({"_class":"MSImmutableForeignTextStyle","localSharedStyle":)" + local + "}", want},
      {"foreign style without local copy", R"({"_class":"MSImmutableForeignTextStyle"})", ""},
      {"a text style is no shared style", R"({"_class":"textStyle","name":"x"})", ""},
      {"value without text style", R"({"_class":"sharedStyle","name":"Heading","value":{}})",
       R"({"styleName":"Heading"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSONOrEmpty(ParserOf(Parse(c.style).AsMap()).FromSharedTextStyle()), c.want);
  }
}

TEST(InspectRecordText, KeysAndIndex) {
  struct Case {
    std::optional<std::string> font;
    std::optional<double> size, line_height;
    std::string_view key;
  };
  // Font name and size are both needed for a key; a line height cannot stand in for the size.
  // Numbers take their shortest general form, so 1e6 is written as 1e+06 but 123456 stays as it
  // is.
  const Case kCases[] = {
      {"Inter-Regular", 14, 17, "Inter-Regular|14|17"},
      {"Inter-Regular", 14, std::nullopt, "Inter-Regular|14"},
      {"Inter-Regular", std::nullopt, 17, ""},
      {std::nullopt, 14, 17, ""},
      {"A", 14.5, 1e6, "A|14.5|1e+06"},
      {"A", 0.0001, 123456, "A|0.0001|123456"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Font(c.font, c.size, c.line_height).Key(), c.key);
  }

  TextStyleIndex index;
  EXPECT_EQ(JSON(index), "[]");
  TextProperties red = Font("Inter", 14);
  red.Color = NewColorFromComponents(1, 0, 0, 1);
  // Differs from red in colour only. Colour is no part of the key, so both count under "Inter|14",
  // and the output must show the red that was added first.
  TextProperties blue = red;
  blue.Color = NewColorFromComponents(0, 0, 1, 1);
  index.Add(red);
  index.Add(blue);
  index.Add(std::nullopt);
  index.Add(Font(std::nullopt, 3));  // no font name: ignored
  // A font name without a size is still counted, under the empty key. "Sans" shares that key, so
  // the count becomes 2 while "Mono" stays the kept entry.
  index.Add(Font("Mono", std::nullopt));
  index.Add(Font("Sans", std::nullopt, 4));  // the same empty key
  index.Add(Font("Serif", 9));
  EXPECT_EQ(index.Count, (std::map<std::string, int64_t>{{"Inter|14", 2}, {"", 2}, {"Serif|9", 1}}));
  EXPECT_EQ(index.Index.at("").FontName, "Mono");

  // Equal counts may come in any order: compare the entries as a multiset.
  auto canonical = [](const Value& v) { return *base::json::Encode(v); };
  std::vector<std::string> got;
  const Value written = Parse(JSON(index));
  for (const Value& e : written.AsList()) got.push_back(canonical(e));
  // Must be an ASSERT: the lines below take the last element and the first two, which would be
  // invalid with fewer entries.
  ASSERT_EQ(got.size(), 3u);
  // The entry with count 1 has no equal, so its place at the end is certain. The two entries with
  // count 2 are sorted on both sides before they are compared.
  EXPECT_EQ(got.back(), canonical(Parse(R"({"fontName":"Serif","fontSize":9,"count":1})")));
  std::vector<std::string> top(got.begin(), got.begin() + 2);
  std::vector<std::string> want = {
      canonical(Parse(R"({"fontName":"Inter","fontSize":14,"color":)" + std::string(kRedJSON) + R"(,"count":2})")),
      canonical(Parse(R"({"fontName":"Mono","count":2})"))};
  std::sort(top.begin(), top.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(top, want);
  // Members of an entry: the properties in their order, then the count.
  TextStyleIndex one;
  // One entry leaves no doubt about order, so the raw text can be compared here, and with it the
  // order of the members.
  TextProperties fixed = Font("Serif", 9);
  fixed.Fixed = true;
  one.Add(fixed);
  EXPECT_EQ(JSON(one), R"([{"fontName":"Serif","fontSize":9,"fixed":true,"count":1}])");
}

}  // namespace
}  // namespace zub::inspect
