/*
 * Checks that records are written and read through their declared fields, by comparing whole JSON
 * texts and error messages. Small records declared here, each with a JSONFields overload that the
 * templates find by argument type, go through EncodeRecord, DecodeRecord and FromValue. Other
 * tests drive an Encoder by hand, to show record output mixed with tokens of the caller's own.
 */
#include "base/json/record.h"

#include <gtest/gtest.h>

namespace base::json {
namespace {

struct State {
  int64_t pid = 0;
  int64_t port = 0;
  std::string version;
};
constexpr auto JSONFields(const State*) {
  return Fields(Field{"pid", &State::pid}, Field{"port", &State::port}, Field{"version", &State::version});
}

struct Library {
  std::string file_id;
  std::string name;
};
// Only the name may be left out; an empty fileId is still written as "".
constexpr auto JSONFields(const Library*) {
  return Fields(Field{"fileId", &Library::file_id}, Field{"name", &Library::name, kOmitEmpty});
}

// One field for nearly every kind of codec, so that a single round trip covers them together,
// nested records included.
struct View {
  std::string id;
  std::optional<std::vector<std::string>> children;  // unset prints null
  std::vector<std::string> parents;                  // always a list
  std::string last_changed;                          // omitted when empty
  std::optional<Library> library;
  std::map<std::string, Library> libraries;
  float percent = 0;
  double width = 0;
  uint64_t bytes = 0;
  int32_t order = 0;
  bool flag = false;
  Value data;
};
constexpr auto JSONFields(const View*) {
  return Fields(Field{"id", &View::id}, Field{"children", &View::children}, Field{"parents", &View::parents},
                Field{"lastChanged", &View::last_changed, kOmitEmpty}, Field{"library", &View::library},
                Field{"libraries", &View::libraries, kOmitEmpty}, Field{"percent", &View::percent},
                Field{"width", &View::width}, Field{"bytes", &View::bytes}, Field{"order", &View::order},
                Field{"flag", &View::flag}, Field{"data", &View::data, kOmitEmpty});
}

TEST(RecordTest, MembersInDeclaredOrder) {
  const State state{123, 50000, "1.0"};
  EXPECT_EQ(*EncodeRecord(state), R"({"pid":123,"port":50000,"version":"1.0"})");
  EXPECT_EQ(*EncodeRecord(state, {.indent = "  "}),
            "{\n  \"pid\": 123,\n  \"port\": 50000,\n  \"version\": \"1.0\"\n}");

  // A fresh View shows which empties are written: lastChanged, libraries and data carry kOmitEmpty
  // and vanish, while the unflagged fields appear as null, [], 0 or false.
  View view;
  view.id = "<id>";
  EXPECT_EQ(*EncodeRecord(view),
            R"({"id":"\u003cid\u003e","children":null,"parents":[],"library":null,"percent":0,"width":0,)"
            R"("bytes":0,"order":0,"flag":false})");

  view.children = std::vector<std::string>{};
  view.parents = {"p1", "p2"};
  view.last_changed = "sha";
  view.library = Library{"f", ""};
  // Given as z then a, but std::map sorts its keys, so a is written first; its empty name is
  // dropped by Library's own flag.
  view.libraries = {{"z", {"z", "Z"}}, {"a", {"a", ""}}};
  // A float is written by its own shortest form; widened to double first, it would print as
  // 33.33000183105469.
  view.percent = 33.33f;
  view.width = 0.1 + 0.2;
  view.bytes = UINT64_MAX;
  view.order = -2;
  view.flag = true;
  view.data = Map{{"b", 1}, {"a", List{}}};
  const std::string want =
      R"({"id":"\u003cid\u003e","children":[],"parents":["p1","p2"],"lastChanged":"sha","library":{"fileId":"f"},)"
      R"("libraries":{"a":{"fileId":"a"},"z":{"fileId":"z","name":"Z"}},"percent":33.33,)"
      R"("width":0.30000000000000004,"bytes":18446744073709551615,"order":-2,"flag":true,"data":{"a":[],"b":1}})";
  EXPECT_EQ(*EncodeRecord(view), want);

  // And back: every field reads as it was written. (Decoded integers are
  // int64, so the unsigned field gets one in that range.)
  view.bytes = uint64_t{1} << 62;
  const std::string text = *EncodeRecord(view);
  auto back = DecodeRecord<View>(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // View has no equality operator, so the round trip is compared as text.
  EXPECT_EQ(*EncodeRecord(*back), text);
  EXPECT_EQ(back->bytes, uint64_t{1} << 62);
}

TEST(RecordTest, DecodingChecksKinds) {
  struct Case {
    std::string_view input;
    bool ok;
    int32_t order;  // when ok
  };
  // The refused inputs fail at different depths: 2147483648 is one past INT32_MAX, -1 is below any
  // unsigned range, 1e39 exceeds the largest float (about 3.4e38), and [] is refused by the
  // record's codec before it looks at any field.
  const Case kCases[] = {
      {R"({"order":7,"unknown":[1,{"x":2}]})", true, 7},
      {R"({"order":null})", true, 5},  // null leaves the field
      {R"({})", true, 5},
      {R"({"order":-2147483648})", true, INT32_MIN},
      {R"({"order":1.5})", false, 0},
      {R"({"order":1.0})", false, 0},
      {R"({"order":1e3})", false, 0},
      {R"({"order":"1"})", false, 0},
      {R"({"order":2147483648})", false, 0},
      {R"({"order":true})", false, 0},
      {R"({"bytes":-1})", false, 0},
      {R"({"percent":1e39})", false, 0},
      {R"({"id":1})", false, 0},
      {R"({"parents":["a",2]})", false, 0},
      {R"({"library":{"fileId":[]}})", false, 0},
      {R"([])", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    View initial;
    // A value other than the default 0, so that a field left alone (5) can be told from one reset
    // to zero.
    initial.order = 5;
    Value v = *Decode(c.input, {.keep_integers = true});
    Error err = FromValue(v, initial);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(initial.order, c.order);
    } else {
      // Holds for nested failures too: the keys and indexes put in front keep the cause.
      EXPECT_TRUE(base::Is(err, ErrWrongType)) << err.Message();
    }
  }
  // The message grows on the way out: the string codec reports the number, Library's codec adds
  // "fileId", View's adds "library" and DecodeRecord adds json. The optional between the two
  // records passes the error on without a name of its own.
  auto bad = DecodeRecord<View>(R"({"library":{"fileId":1.5}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), R"(json: "library": "fileId": cannot decode number 1.5 into a text)");
  // Fails while parsing, before a codec runs, so the error is a SyntaxError.
  auto syntax = DecodeRecord<State>("{");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_NE(base::As<SyntaxError>(syntax.error()), nullptr);
}

TEST(RecordTest, OptionalClearedByNull) {
  // Both fields start out filled, since in a fresh View they would be empty whatever decoding did.
  View view;
  view.library = Library{"f", "n"};
  view.data = 5;
  ASSERT_FALSE(FromValue(*Decode(R"({"library":null,"data":null})"), view));
  EXPECT_FALSE(view.library.has_value());
  EXPECT_TRUE(view.data.IsNull());
}

TEST(RecordTest, MembersFollowedByOwnOnes) {
  std::string out;
  Encoder enc(out);
  // EncodeMembers writes neither the opening nor the closing brace, so the caller must open the
  // map before it and close it after its own members.
  enc.BeginMap();
  EncodeMembers(enc, Library{"f", ""});
  enc.Key("count");
  enc.Int(2);
  enc.EndMap();
  ASSERT_FALSE(enc.Err());
  EXPECT_EQ(out, R"({"fileId":"f","count":2})");
}

// Field names are told apart when declared: those that need escapes get
// them, the others are copied as they stand.
struct Odd {
  std::string plain;
  std::string quoted;
  std::vector<State> states;
};
constexpr auto JSONFields(const Odd*) {
  return Fields(Field{"plain", &Odd::plain}, Field{"<quoted\"key>", &Odd::quoted}, Field{"states", &Odd::states});
}
// Evaluated when compiling, which also proves that JSONFields and the key check are usable in
// constant expressions, as EncodeMembers needs for its constexpr field table.
static_assert(std::get<0>(JSONFields(static_cast<const Odd*>(nullptr))).plain_key);
static_assert(!std::get<1>(JSONFields(static_cast<const Odd*>(nullptr))).plain_key);

TEST(RecordTest, KeysThatNeedEscapes) {
  const Odd odd{"p", "q\n", {{1, 2, "v"}, {3, 4, ""}}};
  EXPECT_EQ(*EncodeRecord(odd), R"({"plain":"p","\u003cquoted\"key\u003e":"q\n",)"
                                R"("states":[{"pid":1,"port":2,"version":"v"},{"pid":3,"port":4,"version":""}]})");
  EXPECT_EQ(*EncodeRecord(odd, {.indent = " "}),
            "{\n \"plain\": \"p\",\n \"\\u003cquoted\\\"key\\u003e\": \"q\\n\",\n \"states\": [\n  {\n"
            "   \"pid\": 1,\n   \"port\": 2,\n   \"version\": \"v\"\n  },\n  {\n   \"pid\": 3,\n   \"port\": 4,\n"
            "   \"version\": \"\"\n  }\n ]\n}");
  // A record written among tokens leaves its whole text in the string.
  std::string out;
  Encoder enc(out);
  // This list is never closed: the expected text has two opening brackets and one closing, and
  // must already be complete up to that point.
  enc.BeginList();
  EncodeInto(enc, odd.states);
  EXPECT_EQ(out, R"([[{"pid":1,"port":2,"version":"v"},{"pid":3,"port":4,"version":""}])");
}

struct Listing {
  std::string name;
  NullableList<std::string> items;
  NullableList<std::string> tags;
};
constexpr auto JSONFields(const Listing*) {
  return Fields(Field{"name", &Listing::name}, Field{"items", &Listing::items}, Field{"tags", &Listing::tags});
}

TEST(RecordTest, NullableListKeepsAbsentApartFromEmpty) {
  struct Case {
    std::string_view name, in, out;
  };
  // Null makes the list absent and is written back as null. A missing member is never handed to
  // the codec, so the list stays as it was made, present and empty, and comes out as [].
  const Case kCases[] = {
      {"both present", R"({"name":"a","items":[],"tags":["t"]})", R"({"name":"a","items":[],"tags":["t"]})"},
      {"null", R"({"name":"a","items":null,"tags":[]})", R"({"name":"a","items":null,"tags":[]})"},
      {"missing", R"({"name":"a"})", R"({"name":"a","items":[],"tags":[]})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeRecord<Listing>(c.in);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
    EXPECT_EQ(EncodeRecord(*decoded).value(), c.out);
  }
  // Made in code a list is present; an absent one that gains an element is too.
  Listing made;
  EXPECT_EQ(EncodeRecord(made).value(), R"({"name":"","items":[],"tags":[]})");
  made.items.SetAbsent();
  EXPECT_EQ(EncodeRecord(made).value(), R"({"name":"","items":null,"tags":[]})");
  // push_back is the vector's own and leaves the absent mark set; Absent() also asks that the list
  // be empty, so one element is enough to make it present.
  made.items.push_back("x");
  EXPECT_EQ(EncodeRecord(made).value(), R"({"name":"","items":["x"],"tags":[]})");
}

TEST(RecordTest, OmitEmptyFieldsLeavesOutEveryEmptyField) {
  const Library lib{"", ""};
  // The declared flags alone drop the name and keep fileId; the wrapper adds kOmitEmpty to both,
  // which leaves an empty map.
  EXPECT_EQ(EncodeRecord(lib).value(), R"({"fileId":""})");
  EXPECT_EQ(EncodeRecord(OmitEmptyFields<Library>{lib}).value(), "{}");
  // OmitEmptyFields holds only a reference, so the temporary Library must outlive the call; it
  // does, lasting to the end of the full expression.
  EXPECT_EQ(EncodeRecord(OmitEmptyFields<Library>{Library{"f", "n"}}).value(), R"({"fileId":"f","name":"n"})");
}

}  // namespace
}  // namespace base::json
