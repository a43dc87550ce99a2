/*
 * Checks CanonicalReader in two ways. First its verdict on a whole text, reached by skipping the
 * one value, is compared with what decoding and encoding the text gives, over a table and over a
 * stored page with single bytes changed. Then the reader is stepped by hand through maps, lists
 * and records to fix its offsets, its decoded keys and what each step leaves unread. Those tests
 * keep apart two kinds of false: a step that does not apply reads nothing and leaves Ok() true,
 * while a refusal turns Ok() false for good.
 */
#include "base/json/canonical.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json/decode.h"
#include "base/json/encode.h"
#include "testutil/testutil.h"

namespace base::json {
namespace {

// The reader's verdict on a whole text, read by skipping it.
bool Accepted(std::string_view text) {
  CanonicalReader r(text);
  // Skip returns nothing, so a refusal shows in Done, which also wants the text used up: "{} "
  // fails there by its last blank.
  r.Skip();
  return r.Done();
}

// What the reader must say: whether decoding and encoding the text again
// gives the same bytes.
bool RoundTrips(std::string_view text) {
  Result<Value> decoded = Decode(text);
  if (!decoded) return false;
  Result<std::string> encoded = Encode(*decoded);
  // Decoding alone would not do as the test: a stray byte such as 0xFF decodes to U+FFFD without
  // an error, and the change shows only in the bytes.
  return encoded && *encoded == text;
}

TEST(CanonicalReaderTest, AcceptsExactlyWhatComesBackFromDecodingAndEncoding) {
  // Keys compare as unsigned bytes: 0xC3 (195) comes after 'z' (122), though a signed char would
  // put it before. Among the numbers, 1e400 does not decode, its magnitude 1 + 400 being above 0,
  // while 1e-400 decodes to zero; neither comes back as written.
  const std::string_view kTexts[] = {
      // layout
      "{}", "[]", R"({"a":1,"b":[true,false,null]})", " {}", "{} ", R"({"a": 1})", "[1,]", "[,1]", R"({"a":1,})",
      "{\"a\"}", "[1 ]", "[1,2", "{\"a\":1}x", "tru", "nul", "", "[[[]]]", R"([{"a":{}},[]])",
      // keys
      R"({"b":1,"a":2})", R"({"a":1,"a":2})", R"({"":1,"a":2})", R"({"A":1,"_class":2,"a":3})", R"({"a":1,"ab":2})",
      R"({"ab":1,"a":2})", "{\"\xC3\xA9\":1,\"z\":2}", "{\"z\":1,\"\xC3\xA9\":2}", R"({"\u003c":1,"a":2})",
      R"({"a\n":1,"a":2})", R"({"a":1,"a\n":2})",
      // texts
      R"("")", R"("plain text")", R"("\"\\\n\r\t\b\f")", R"("\u0001\u001f")", R"("\u003c\u003e\u0026")",
      R"("\u2028\u2029")", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", R"("\/")", R"("\u00e9")", R"("\u003C")",
      R"("\u0009")", R"("\u000a")", R"("\ufffd")", "\"\xEF\xBF\xBD\"", "\"<\"", "\"&\"", "\"\t\"", "\"\x01\"",
      "\"\xFF\"", "\"\xC3\"", "\"\xE2\x80\xA8\"", "\"\xED\xA0\x80\"", R"("\ud83d\ude00")", R"("\x")", R"("abc)",
      "\"abcdefghijklmnop\\\"qrstuvwxyz\"",
      // numbers
      "0", "-0", "1", "-1", "01", "00", "1.5", "-1.5", "1.0", "1.50", "0.5", ".5", "5.", "1e5", "1E5", "1e+21",
      "1e21", "1.5e+21", "1e-7", "0.0000001", "0.000001", "0.00000123", "123456789012345", "1234567890123456",
      "1000000000000000", "1e+15", "12345678901234567", "0.5921568627450981", "0.59215686274509809",
      "0.592156862745098", "12345678901234.5", "1234567890123.45", "3.141592653589793", "-0.0", "1e400", "1e-400",
      "-", "+1", "1e", "1.e5", "9007199254740993", "4.35", "0.1", "0.30000000000000004", "100", "1e2",
  };
  for (std::string_view text : kTexts) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(Accepted(text), RoundTrips(text));
  }
}

TEST(CanonicalReaderTest, AcceptsStoredDocumentsAndRefusesTheirVariants) {
  // A corpus page as it is stored, and with one byte changed at many places:
  // whatever the change, the verdict is the round trip's.
  std::mt19937 random(7);
  // With -p, unzip writes the entry to its standard output, so no file is left behind. The single
  // quotes keep a path with blanks as one argument of the shell.
  const std::string bytes = testutil::MustRun(
      "unzip -p '" + (testutil::SharedDir() / "corpus/sketch/vault--Design-428c04a.sketch").string() +
      "' pages/8FE029F6-C260-4501-BB9E-D7B756254269.json");
  Result<Value> decoded = Decode(bytes);
  ASSERT_TRUE(decoded.has_value());
  // The page is encoded once here so that the starting text has the encoder's layout, whatever
  // layout the archive holds; otherwise the next expectation could fail for the page's own white
  // space.
  const std::string stored = *Encode(*decoded);
  EXPECT_TRUE(Accepted(stored));
  constexpr std::string_view kBytes = "{}[]\":,0159.-eE\\ux aZ\x80\xC3";
  for (int i = 0; i < 300; ++i) {
    std::string changed = stored;
    changed[random() % changed.size()] = kBytes[random() % kBytes.size()];
    // The round's number is enough to find a failing change again, since the seed is fixed; the
    // whole page would swamp the report.
    SCOPED_TRACE(i);
    ASSERT_EQ(Accepted(changed), RoundTrips(changed));
  }
}

TEST(CanonicalReaderTest, StepsThroughMembersAndElements) {
  // In the raw literal the second key holds a backslash and an n, which the reader must turn into
  // a newline.
  const std::string text = R"({"a":[1,{"k":"v"}],"b\n":"x\u003cy","c":{}})";
  CanonicalReader r(text);
  ASSERT_TRUE(r.BeginMap());
  CanonicalReader::Member m;
  ASSERT_TRUE(r.NextMember(m));
  EXPECT_EQ(m.key, "a");
  EXPECT_EQ(m.start, 1u);
  // The refused kind reads nothing, so BeginList can still be tried on the same value.
  EXPECT_FALSE(r.BeginMap()) << "a list is no map";
  EXPECT_TRUE(r.Ok());
  ASSERT_TRUE(r.BeginList());
  ASSERT_TRUE(r.NextElement());
  EXPECT_EQ(r.Peek(), ValueKind::kDouble);
  EXPECT_EQ(r.ReadText(), std::nullopt) << "a number is no text";
  // ReadText left the number in place, so it still has to be passed before the next element.
  r.Skip();
  ASSERT_TRUE(r.NextElement());
  r.Skip();
  // Reading the list's end also steps out of it, and NextMember below goes on with the outer map.
  EXPECT_FALSE(r.NextElement());
  ASSERT_TRUE(r.NextMember(m));
  EXPECT_EQ(m.key, "b\n");
  // The offset is that of the key's quote, 19 here, not of the comma before it at 18.
  EXPECT_EQ(m.start, text.find("\"b"));
  EXPECT_EQ(r.ReadText(), "x<y");
  ASSERT_TRUE(r.NextMember(m));
  EXPECT_EQ(m.key, "c");
  const size_t value = r.Offset();
  r.Skip();
  // The value {} is two bytes long, and Skip stops right behind it.
  EXPECT_EQ(r.Offset(), value + 2);
  EXPECT_FALSE(r.NextMember(m));
  EXPECT_EQ(m.start, text.size() - 1) << "the offset of the map's end";
  EXPECT_TRUE(r.Done());
}

TEST(CanonicalReaderTest, StepsThroughRecordsByTheirKeysInTheCallersOrder) {
  const std::string text = R"({"b":1,"a":[2],"a\n":"x"})";
  CanonicalReader r(text);
  ASSERT_TRUE(r.BeginRecord());
  EXPECT_FALSE(r.NextMemberIs("a")) << "another member comes first";
  ASSERT_TRUE(r.NextMemberIs("b"));
  EXPECT_EQ(r.ReadInteger(), 1);
  ASSERT_TRUE(r.NextMemberIs("a")) << "records keep no key order";
  r.Skip();
  // The key asked for holds a real newline, while the text spells it as an escape, so the bytes
  // differ. Nothing is read and nothing refused.
  EXPECT_FALSE(r.NextMemberIs("a\n")) << "an escaped key is not as it stands";
  EXPECT_TRUE(r.Ok());
  EXPECT_FALSE(r.EndRecord()) << "a member is left";
  EXPECT_FALSE(r.Ok());

  // A new reader is needed, because the one above stays refused.
  CanonicalReader whole(R"({"b":1,"a":2})");
  ASSERT_TRUE(whole.BeginRecord());
  for (std::string_view key : {"b", "a"}) {
    ASSERT_TRUE(whole.NextMemberIs(key)) << key;
    whole.Skip();
  }
  EXPECT_TRUE(whole.EndRecord());
  EXPECT_TRUE(whole.Done());

  CanonicalReader map(R"({"a":1})");
  ASSERT_TRUE(map.BeginMap());
  // Unlike a mismatch inside a record, this call is a refusal: it would let keys pass without the
  // check of their order.
  EXPECT_FALSE(map.NextMemberIs("a")) << "a map's keys are checked for their order";
  EXPECT_FALSE(map.Ok());
}

TEST(CanonicalReaderTest, RefusesWhatItCannotStepThrough) {
  struct Case {
    std::string_view name;
    std::string text;
    int max_depth;
  };
  // The first case fails on order alone, "a" coming after "b", with depth to spare. The others are
  // four levels deep under a limit of three, one reached by BeginList and one by Skip inside a
  // map.
  const Case kCases[] = {
      {"member after the last", R"({"b":1,"a":2})", 8},
      {"too deep to step into", "[[[[1]]]]", 3},
      {"too deep to skip", "{\"a\":[[[1]]]}", 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CanonicalReader r(c.text, c.max_depth);
    if (r.BeginMap()) {
      for (CanonicalReader::Member m; r.NextMember(m);) r.Skip();
    } else {
      // Three lists open and the fourth must be refused; if it opened, the loop would end with
      // Ok() still true and the check below would fail.
      for (int i = 0; i < 4 && r.BeginList();) ++i;
    }
    EXPECT_FALSE(r.Ok());
    EXPECT_FALSE(r.Done());
  }
  // Three levels under a limit of three pass, so the limit itself is still allowed.
  CanonicalReader fits("[[[1]]]", 3);
  fits.Skip();
  EXPECT_TRUE(fits.Done());
}

}  // namespace
}  // namespace base::json
