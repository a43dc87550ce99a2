#include "base/json/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/json/decode.h"
#include "base/json/encode.h"

namespace base::json {
namespace {

TEST(ValueTest, KindsStayApart) {
  const Value values[] = {nullptr, true, 1, 1.0, "1", List{1}, Map{{"1", 1}}};
  for (size_t i = 0; i < std::size(values); ++i) {
    for (size_t j = 0; j < std::size(values); ++j) EXPECT_EQ(values[i] == values[j], i == j) << i << " " << j;
  }
  EXPECT_EQ(values[2].Kind(), ValueKind::kInt);
  EXPECT_EQ(values[3].Kind(), ValueKind::kDouble);
  EXPECT_EQ(values[2].AsNumber(), values[3].AsNumber());
  EXPECT_EQ(values[2].IfDouble(), nullptr);
  EXPECT_THROW((void)values[4].AsInt(), Panic);
  EXPECT_EQ(Value(uint64_t{1} << 63).Kind(), ValueKind::kDouble);
  EXPECT_EQ(Value(uint32_t{7}).AsInt(), 7);
}

// Readers and writers change lists and maps found inside a document in place.
TEST(ValueTest, ListsAndMapsAreShared) {
  auto doc = Decode(R"({"layers":[{"name":"a"}],"meta":{}})");
  ASSERT_TRUE(doc.has_value());
  List layers = doc->Find("layers")->AsList();
  Map first = layers[0].AsMap();
  first.Set("name", "b");
  layers.Append(Map{{"name", "c"}});
  doc->Find("meta")->AsMap()["count"] = 2;
  EXPECT_EQ(*Encode(*doc), R"({"layers":[{"name":"b"},{"name":"c"}],"meta":{"count":2}})");

  // A copy of the value shares; a clone does not.
  Value shared = *doc;
  Value clone = doc->Clone();
  doc->Find("meta")->AsMap().Erase("count");
  EXPECT_EQ(shared.Find("meta")->AsMap().Size(), 0u);
  EXPECT_EQ(clone.Find("meta")->AsMap().Size(), 1u);
  EXPECT_FALSE(clone == *doc);
  EXPECT_TRUE(shared.Find("layers")->AsList().SameAs(layers));
  EXPECT_FALSE(clone.Find("layers")->AsList().SameAs(layers));

  // Identity and sharing: the clone's members are its own.
  EXPECT_EQ(shared.Find("layers")->AsList().Identity(), layers.Identity());
  EXPECT_TRUE(layers.IsShared());
  EXPECT_FALSE(clone.Find("meta")->AsMap().IsShared());
  EXPECT_FALSE(clone.Find("layers")->AsList().IsShared());
}

TEST(ValueTest, MapOrderAndLookup) {
  Map m;
  for (std::string_view key : {"b", "\xC3\xA9", "a", "B", "", "ab", "a"}) m[key] = std::string(key);
  std::string order;
  for (const auto& e : m) order += "[" + e.key + "]";
  EXPECT_EQ(order, "[][B][a][ab][b][\xC3\xA9]");
  EXPECT_EQ(m.Size(), 6u);
  EXPECT_TRUE(m.Erase("ab"));
  EXPECT_FALSE(m.Erase("ab"));
  EXPECT_EQ(m.Find("ab"), nullptr);
  EXPECT_EQ(m.Find("a")->AsText(), "a");

  Value doc = Map{{"a", Map{{"b", List{1}}}}, {"t", "x"}};
  EXPECT_EQ(doc.FindPath({"a", "b"})->AsList().Size(), 1u);
  EXPECT_EQ(doc.FindPath({"t", "b"}), nullptr);  // a text on the way
  EXPECT_EQ(doc.FindPath({"a", "c"}), nullptr);
}

// A decoded document holds each distinct key once; its maps still change as
// any other: members join and leave in key order, beyond the room they were
// made with.
TEST(ValueTest, DecodedMapsShareKeysAndChange) {
  auto doc = Decode(R"([{"frame":1,"name":"a"},{"name":"b","frame":2,"name":"c"},{"x\u0041":0}])");
  ASSERT_TRUE(doc.has_value());
  const List& list = doc->AsList();
  const Map& a = list[0].AsMap();
  const Map& b = list[1].AsMap();
  EXPECT_EQ(&a.begin()->key, &b.begin()->key);
  EXPECT_EQ(list[2].AsMap().begin()->key, "xA");
  const Map clone = b.Clone();
  EXPECT_EQ(&clone.begin()->key, &b.begin()->key);

  for (std::string_view key : {"z", "a", "m", "frame", "b", "name0", ""}) b[key] = std::string(key);
  EXPECT_TRUE(b.Erase("frame"));
  EXPECT_TRUE(b.Erase(""));
  EXPECT_EQ(*Encode(b), R"({"a":"a","b":"b","m":"m","name":"c","name0":"name0","z":"z"})");
  EXPECT_EQ(*Encode(clone), R"({"frame":2,"name":"c"})");
  EXPECT_EQ(*Encode(a), R"({"frame":1,"name":"a"})");
}

// A decoded list holds its elements beside itself until it outgrows them;
// every change reads the same before and after that move.
TEST(ValueTest, DecodedListsChange) {
  auto doc = Decode(R"([[1,"two",{"k":[3]}],[]])");
  ASSERT_TRUE(doc.has_value());
  const List& full = doc->AsList()[0].AsList();
  const List& empty = doc->AsList()[1].AsList();
  const List alias = full;
  full.Append(4);  // past its room: moved to a buffer of its own
  full.Insert(0, "zero");
  full.Erase(2);
  EXPECT_EQ(*Encode(alias), R"(["zero",1,{"k":[3]},4])");
  full.Resize(6);
  full[5] = full[2];
  full.Resize(3);
  EXPECT_THROW(full.Insert(4, 0), Panic);
  EXPECT_THROW(full.Erase(3), Panic);
  for (int i = 0; i < 5; ++i) empty.Insert(0, i);
  std::ranges::sort(empty.Items(), [](const Value& a, const Value& b) { return a.AsInt() < b.AsInt(); });
  EXPECT_EQ(*Encode(*doc), R"([["zero",1,{"k":[3]}],[0,1,2,3,4]])");
  EXPECT_EQ(full.Clone(), alias);
  EXPECT_FALSE(full.Clone().SameAs(alias));
  full.Clear();
  EXPECT_TRUE(alias.Empty());
}

TEST(ValueTest, DecodedShortTextsAreHeldOnce) {
  const std::string long_text(40, 'x');
  auto doc = Decode(R"([{"_class":"color","id":")" + long_text + R"("},{"_class":"color","id":")" + long_text +
                    R"("},"_class","col\u006fr"])");
  ASSERT_TRUE(doc.has_value());
  const List& list = doc->AsList();
  const Value& first = *list[0].Find("_class");
  // A recurring short text, escaped or not, and the key with the same text
  // share one block; a long one is held per value.
  EXPECT_EQ(first.IfText(), list[1].Find("_class")->IfText());
  EXPECT_EQ(first.IfText(), list[3].IfText());
  EXPECT_EQ(list[2].IfText(), &list[0].AsMap().begin()->key);
  EXPECT_NE(list[0].Find("id")->IfText(), list[1].Find("id")->IfText());
  EXPECT_EQ(*list[0].Find("id"), *list[1].Find("id"));

  // Copies share the text; replacing one value leaves the others.
  Value copy = first;
  EXPECT_EQ(copy.IfText(), first.IfText());
  list[1].AsMap().Set("_class", "gradient");
  EXPECT_EQ(first.AsText(), "color");
  EXPECT_EQ(copy.AsText(), "color");
  EXPECT_EQ(*Encode(*doc), R"([{"_class":"color","id":")" + long_text + R"("},{"_class":"gradient","id":")" +
                               long_text + R"("},"_class","color"])");
}

// Ending a large document drops once each reference it held: to a list or
// map that several of its members or elements hold, to the keys that its
// maps share with a map kept from it, and to its texts. What is kept reads
// the same afterwards and is held by its keeper alone.
TEST(ValueTest, EndingADocumentDropsEachReference) {
  const std::string note(40, 'n');
  std::string text = "[";
  for (int i = 0; i < 3000; ++i) {
    text += R"({"id":)" + std::to_string(i) + R"(,"name":"layer","note":")" + note + R"(","tags":[],"at":{"x":1}},)";
  }
  // A map of more lists than its ending sets in order.
  text += "{";
  for (int i = 0; i < 300; ++i) text += (i == 0 ? "\"l" : ",\"l") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
  text += "}]";
  ASSERT_GE(text.size(), size_t{64} << 10);
  const std::string layer = R"({"at":{"x":1},"id":2,"name":"layer","note":")" + note + R"(","tags":[]})";

  struct Case {
    const char* name;
    std::function<Value(const List& doc)> keep;  // may change the document first
    std::string want;
  };
  const Case kCases[] = {
      {"a list two members hold",
       [](const List& doc) {
         const Map& m = doc[7].AsMap();
         m.Set("more", *m.Find("tags"));
         return *m.Find("tags");
       },
       "[]"},
      {"a map two elements hold",
       [](const List& doc) {
         doc[1] = doc[2];
         return doc[2];
       },
       layer},
      {"a map with the keys of all the others", [](const List& doc) { return doc[2]; }, layer},
      {"a list among many of one map", [](const List& doc) { return *doc[3000].Find("l99"); }, "[99]"},
      {"a short text", [](const List& doc) { return *doc[5].Find("name"); }, R"("layer")"},
      {"a long text", [](const List& doc) { return *doc[5].Find("note"); }, "\"" + note + "\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Value kept;
    {
      auto doc = Decode(text);
      ASSERT_TRUE(doc.has_value()) << doc.error().Message();
      kept = c.keep(doc->AsList());
    }
    EXPECT_EQ(*Encode(kept), c.want);
    if (const List* l = kept.IfList()) {
      EXPECT_FALSE(l->IsShared());
    } else if (const Map* m = kept.IfMap()) {
      EXPECT_FALSE(m->IsShared());
    }
  }
}

TEST(ValueTest, AssignFromOwnElement) {
  Value v = List{Map{{"k", List{1, 2}}}};
  v = v.AsList()[0];
  EXPECT_EQ(*Encode(v), R"({"k":[1,2]})");
  v = std::move(*v.Find("k"));
  EXPECT_EQ(*Encode(v), "[1,2]");
}

TEST(ValueTest, SelfReferenceFailsToEncode) {
  Map m;
  m.Set("self", m);
  auto text = Encode(m);
  EXPECT_FALSE(text.has_value());
  m.Clear();  // breaks the cycle so that the map is freed
}

}  // namespace
}  // namespace base::json
