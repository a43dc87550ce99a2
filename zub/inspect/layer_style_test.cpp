/*
 * Checks resizing flags, group layouts, shared layer styles and override maps by comparing the
 * JSON they write, byte for byte, so member order and left-out members are checked too. The inputs
 * are small JSON texts or maps built by hand, and the cases sit in tables whose loops name the
 * failing row through SCOPED_TRACE. A parse that gives nothing is expected as an empty string,
 * which no written record can equal.
 */
#include "zub/inspect/layer_style.h"

#include <gtest/gtest.h>

#include <map>

#include "base/json/decode.h"
#include "base/number.h"
#include "zub/inspect/override.h"
#include "zub/inspect/internal/fixtures_test.h"

namespace zub::inspect {
namespace {

using internal::JSON;
using internal::JSONOrEmpty;
using internal::Parse;

TEST(InspectRecordLayout, ResizingMask) {
  struct Case {
    double number;  // as the document gives it
    std::string_view want;
  };
  // 45 is 32 + 8 + 4 + 1, the four edges, and 18 is 16 + 2, the two sizes. 64 + 1 shows that a bit
  // above 32 changes nothing. -5 saturates to 0, which has every bit clear, and 1e300 to the
  // largest uint64_t, which has every bit set.
  const Case kCases[] = {
      {63, R"({"left":false,"right":false,"top":false,"bottom":false,"fixedWidth":false,"fixedHeight":false})"},
      {0, R"({"left":true,"right":true,"top":true,"bottom":true,"fixedWidth":true,"fixedHeight":true})"},
      {45, R"({"left":false,"right":false,"top":false,"bottom":false,"fixedWidth":true,"fixedHeight":true})"},
      {18, R"({"left":true,"right":true,"top":true,"bottom":true,"fixedWidth":false,"fixedHeight":false})"},
      {64 + 1, R"({"left":true,"right":false,"top":true,"bottom":true,"fixedWidth":true,"fixedHeight":true})"},
      {-5, R"({"left":true,"right":true,"top":true,"bottom":true,"fixedWidth":true,"fixedHeight":true})"},
      {1e300, R"({"left":false,"right":false,"top":false,"bottom":false,"fixedWidth":false,"fixedHeight":false})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.number);
    ResizingConstraint constraint;
    // Converting -5 or 1e300 to an unsigned integer with a plain cast is undefined behaviour in
    // C++.
    constraint.SetMask(base::SaturatingCast<uint64_t>(c.number));
    EXPECT_EQ(JSON(constraint), c.want);
  }
}

TEST(InspectRecordLayout, GroupLayout) {
  struct Case {
    std::string_view layer, want;
  };
  // In the second row the absent minSize and the text in maxSize both read as 0. The last three
  // rows have no inferred layout: another class, a text where a map belongs, and no member.
  const Case kCases[] = {
      {R"({"groupLayout":{"_class":"MSImmutableInferredGroupLayout","axis":1,"layoutAnchor":2,"minSize":10,)"
       R"("maxSize":20.5}})",
       R"({"axis":1,"direction":2,"minSize":10,"maxSize":20.5})"},
      {R"({"groupLayout":{"_class":"MSImmutableInferredGroupLayout","axis":0,"layoutAnchor":1,"maxSize":"x"}})",
       R"({"axis":0,"direction":1,"minSize":0,"maxSize":0})"},
      {R"({"groupLayout":{"_class":"MSImmutableFreeformGroupLayout"}})", ""},
      {R"({"groupLayout":"MSImmutableInferredGroupLayout"})", ""},
      {R"({})", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.layer);
    EXPECT_EQ(JSONOrEmpty(ParseLayout(Parse(c.layer).AsMap())), c.want);
  }
}

TEST(InspectRecordLayout, SharedLayerStyles) {
  const std::map<std::string, std::string, std::less<>> own{{"L1", "Card"}};
  const std::map<std::string, std::string, std::less<>> foreign{{"L2", "Library Card"}};
  // The lookup refers to the table and returns pointers into it, so the table must outlive it. An
  // unknown id gives null.
  auto in = [](const auto& table) -> StyleNames {
    return [&table](std::string_view id) -> const std::string* {
      auto it = table.find(id);
      return it == table.end() ? nullptr : &it->second;
    };
  };
  struct NameCase {
    std::string_view layer;
    std::optional<std::string> want;
  };
  // "sharedStyleID" goes before the id inside "style": the third row takes L2 from the foreign
  // table although L1 is in the own one. When it is a number, as in the fifth row, the id inside
  // "style" is used instead.
  const NameCase kNames[] = {
      {R"({"sharedStyleID":"L1"})", "Card"},
      {R"({"style":{"sharedObjectID":"L2"}})", "Library Card"},
      {R"({"sharedStyleID":"L2","style":{"sharedObjectID":"L1"}})", "Library Card"},
      {R"({"sharedStyleID":"L3"})", std::nullopt},
      {R"({"sharedStyleID":7,"style":{"sharedObjectID":"L1"}})", "Card"},
      {R"({})", std::nullopt},
  };
  for (const auto& c : kNames) {
    SCOPED_TRACE(c.layer);
    EXPECT_EQ(ParseLayerStyleName(Parse(c.layer).AsMap(), in(own), in(foreign)), c.want);
  }
  // Null lookups are accepted and find nothing.
  EXPECT_EQ(ParseLayerStyleName(Parse(R"({"sharedStyleID":"L1"})").AsMap(), nullptr, nullptr), std::nullopt);

  // The only border is disabled and the outer shadow list is empty, so the expected text has
  // neither "borders" nor an "outer" member.
  const std::string local = R"({"_class":"sharedStyle","name":"Card","value":{"_class":"style",
    "contextSettings":{"blendMode":1,"opacity":0.5},
    "fills":[{"isEnabled":true,"fillType":0,"color":{"red":1,"green":0,"blue":0,"alpha":1}}],
    "borders":[{"isEnabled":false}],"shadows":[],"innerShadows":[{"isEnabled":true,"offsetX":1}]}})";
  struct StyleCase {
    std::string_view name;
    std::string style, want;
  };
  // The second piece needs its own delimiter, because the quote after the closing parenthesis of
  // the rgba text would end a plain raw string.
  const std::string want_local =
      R"({"styleName":"Card","blendMode":1,"opacity":50,"fills":[{"color":{"hex8":"#FF0000FF",)"
      R"j("rgba":"rgba(255,0,0,1)","components":{"red":1,"green":0,"blue":0,"alpha":1}},"imageId":"","imageUrl":"",)j"
      R"("fillType":0,"blendMode":0,"opacity":100,"noiseIndex":0,"noiseIntensity":0,"patternFillType":0,)"
      R"("patternTileScale":0}],"shadows":{"inner":[{"color":null,"blurRadius":0,"spread":0,"x":1,"y":0,)"
      R"("opacity":100,"blendMode":0}]}})";
  // An empty shadow list differs from no list: the "Flat" style still writes "shadows":{}, while
  // the style with nothing but a class writes no such member.
  const StyleCase kStyles[] = {
      {"shared", local, want_local},
      {"foreign through its local copy",
       R"({"_class":"MSImmutableForeignLayerStyle","localSharedStyle":)" + local + "}", want_local},
      {"foreign without local copy", R"({"_class":"MSImmutableForeignLayerStyle","localSharedStyle":[]})", ""},
      {"other class", R"({"_class":"style"})", ""},
      {"no context settings, empty shadow lists",
       R"({"_class":"sharedStyle","name":"Flat","value":{"shadows":[],"innerShadows":[]}})",
       R"({"styleName":"Flat","blendMode":0,"opacity":0,"shadows":{}})"},
      {"nothing but a class", R"({"_class":"sharedStyle"})", R"({"styleName":"","blendMode":0,"opacity":0})"},
  };
  for (const auto& c : kStyles) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSONOrEmpty(NewSharedLayerStyle(Parse(c.style).AsMap())), c.want);
  }
}

// {a: {properties: {x: 1}}} written with nested maps.
OverrideMap Nested(std::string_view key, OverrideMap inner) {
  OverrideMap map;
  map.emplace(key, std::make_shared<OverrideMap>(std::move(inner)));
  return map;
}

OverrideMap Plain(std::string_view key, OverrideValue value) {
  OverrideMap map;
  map.emplace(key, std::move(value));
  return map;
}

TEST(InspectRecordOverride, Merge) {
  struct Case {
    std::string_view name;
    OverrideMap into, from;
    std::string_view want;
  };
  OverrideMap second = Nested("a", Nested("properties", Plain("y", 2.0)));
  second.emplace("b", 3.0);
  const Case kCases[] = {
      {"nested maps merge", Nested("a", Nested("properties", Plain("x", 1.0))), second,
       R"({"a":{"properties":{"x":1,"y":2}},"b":3})"},
      {"a nested map is never replaced by a plain value", Nested("a", Plain("m", 1.0)),
       Plain("a", std::string("some text")), R"({"a":{"m":1}})"},
      {"a plain value is replaced by a nested map", Plain("a", std::string("some text")),
       Nested("a", Plain("m", 1.0)), R"({"a":{"m":1}})"},
      {"into an empty map", {}, Nested("z", {}), R"({"z":{}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases are const and Merge changes its target. This copy is shallow: nested maps stay
    // shared with the case, so a row's input is altered by its own run.
    OverrideMap into = c.into;
    into.Merge(c.from);
    EXPECT_EQ(JSON(into), c.want);
  }

  // Nested maps placed by a merge are shared, not copied.
  OverrideMap a;
  const OverrideMap b = Nested("k", Plain("v", 1.0));
  a.Merge(b);
  // b is const, but that stops at the pointer, so the nested map can still be changed through it.
  // The new entry must then show up in a.
  std::get<std::shared_ptr<OverrideMap>>(b.at("k"))->emplace("w", 2.0);
  EXPECT_EQ(JSON(a), R"({"k":{"v":1,"w":2}})");
}

TEST(InspectRecordOverride, NewOverride) {
  struct Case {
    std::string_view name, value_json, want;
  };
  // A fitting name is not enough: the number 5 for a symbolID, a "_ref" without "/" and a bare
  // text for an image all give an empty map.
  const Case kCases[] = {
      {"0A1B_stringValue", R"("Hello")", R"({"properties":{"textContent":"Hello"}})"},
      {"0A1B/2C3D_symbolID", R"("MASTER")", R"({"symbolId":"MASTER"})"},
      {"0A1B_symbolID", "5", "{}"},
      {"0A1B_image", R"({"_class":"MSJSONFileReference","_ref":"images/abc.png"})",
       R"({"properties":{"imageId":"abc.png"}})"},
      {"0A1B_image", R"({"_ref":"abc.png"})", "{}"},
      {"0A1B_image", R"("images/abc.png")", "{}"},
      {"0A1B_stringValue", R"({"_ref":"a/b"})", "{}"},
      {"0A1B_layerStyle", R"("STYLE")", "{}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.value_json));
    EXPECT_EQ(JSON(NewOverride(c.name, Parse(c.value_json))), c.want);
  }
  // The nested "properties" of two overrides of one layer meet in Merge.
  OverrideMap text = NewOverride("x_stringValue", "Hi");
  // Both maps have a "properties" entry, so Merge has to join the two. The keys come out sorted,
  // imageId first, whatever the order of merging.
  text.Merge(NewOverride("x_image", Parse(R"({"_ref":"images/i.png"})")));
  EXPECT_EQ(JSON(text), R"({"properties":{"imageId":"i.png","textContent":"Hi"}})");
}

}  // namespace
}  // namespace zub::inspect
