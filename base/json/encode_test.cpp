#include "base/json/encode.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include "base/json/decode.h"
#include "testutil/testutil.h"

namespace base::json {
namespace {

constexpr std::string_view kFails = "<fails>";

// The stored-bytes rules: each row is either JSON text that is decoded and
// encoded again, or a value built by code.
TEST(EncodeTest, StoredBytesRules) {
  struct Case {
    std::string_view name;
    std::string_view input;  // JSON to decode first; empty: use `value`
    Value value;
    std::string_view want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::string long_text(5000, 'a');
  const std::string long_want = R"(["x",")" + long_text + R"("])";
  const Case kCases[] = {
      // layout
      {"no white space", " { \"a\" : [ 1 , 2 ] ,\n\"b\":{ } }\t", {}, R"({"a":[1,2],"b":{}})"},
      {"keys in byte order", "", Map{{"b", 1}, {"a", 2}, {"B", 3}, {"\xC3\xA9", 4}, {"ab", 5}},
       "{\"B\":3,\"a\":2,\"ab\":5,\"b\":1,\"\xC3\xA9\":4}"},
      {"repeated key keeps the last", R"({"a":1,"b":2,"a":3})", {}, R"({"a":3,"b":2})"},
      {"scalars", "", List{nullptr, true, false, "", List{}, Map{}}, R"([null,true,false,"",[],{}])"},
      // texts
      {"quote and backslash", "", "a\"b\\c", R"("a\"b\\c")"},
      {"named control escapes", "", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other control characters", "", std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"html characters", "", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators", "", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"valid UTF-8 as it is", "", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\""},
      {"slash not escaped", "", "a/b", R"("a/b")"},
      {"plain text longer than the encoder's buffer", "", List{"x", long_text}, long_want},
      {"lone continuation byte", "", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence, byte by byte", "", "\xE2\x82z", R"("\ufffd\ufffdz")"},
      {"overlong form", "", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"sequence cut at the end", "", "\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
      {"escapes decoded and written again", R"("\u0041\/\u00e9\u003C\ud83d\ude00")", {},
       "\"A/\xC3\xA9\\u003c\xF0\x9F\x98\x80\""},
      {"lone surrogate escape reads as U+FFFD", R"("\ud800x")", {}, "\"\xEF\xBF\xBDx\""},
      // numbers
      {"1.0 as 1", "1.0", {}, "1"},
      {"0.0000001 as 1e-7", "0.0000001", {}, "1e-7"},
      {"1e-6 plain", "0.000001", {}, "0.000001"},
      {"below 1e-6 with exponent", "1.5e-7", {}, "1.5e-7"},
      {"1e21 with exponent", "1e21", {}, "1e+21"},
      {"just below 1e21 plain", "999999999999999900000", {}, "999999999999999900000"},
      {"shortest digits", "0.1", {}, "0.1"},
      {"shortest of a sum", "", 0.1 + 0.2, "0.30000000000000004"},
      {"minus zero as 0", "-0.0", {}, "0"},
      {"negative", "-12.5e1", {}, "-125"},
      {"largest double", "", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"smallest subnormal", "", std::numeric_limits<double>::denorm_min(), "5e-324"},
      {"decoded numbers are doubles", "9007199254740993", {}, "9007199254740992"},
      {"integers stored by code", "", List{int64_t{9007199254740993}, std::numeric_limits<int64_t>::min()},
       "[9007199254740993,-9223372036854775808]"},
      {"too small for a double reads as 0", "1e-400", {}, "0"},
      {"beyond the double range", "1e400", {}, kFails},
      {"NaN", "", std::nan(""), kFails},
      {"infinity", "", List{1, inf}, kFails},
      {"minus infinity", "", Map{{"a", -inf}}, kFails},
      // one value only
      {"two values", "1 2", {}, kFails},
      {"only white space", " \n", {}, kFails},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Value value = c.value;
    if (!c.input.empty()) {
      auto decoded = Decode(c.input);
      if (c.want == kFails) {
        EXPECT_FALSE(decoded.has_value());
        continue;
      }
      ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
      value = *decoded;
    }
    auto text = Encode(value);
    if (c.want == kFails) {
      EXPECT_FALSE(text.has_value());
      continue;
    }
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    EXPECT_EQ(*text, c.want);
  }
}

TEST(EncodeTest, IndentedOutput) {
  Map state{{"pid", 123}, {"port", 50000}, {"version", "1.0"}};
  EXPECT_EQ(*Encode(state, {.indent = "  "}), "{\n  \"pid\": 123,\n  \"port\": 50000,\n  \"version\": \"1.0\"\n}");

  Value nested = List{Map{{"a", List{}}, {"b", Map{}}}, List{1, List{2}}};
  EXPECT_EQ(*Encode(nested, {.indent = "\t"}),
            "[\n\t{\n\t\t\"a\": [],\n\t\t\"b\": {}\n\t},\n\t[\n\t\t1,\n\t\t[\n\t\t\t2\n\t\t]\n\t]\n]");
}

// A list that holds itself nests without end: refused, compact or indented.
TEST(EncodeTest, SelfHoldingListIsRefused) {
  List loop;
  loop.Append(Map{{"a", loop}});
  for (const std::string_view indent : {"", " "}) {
    SCOPED_TRACE(indent);
    auto text = Encode(loop, {.indent = std::string(indent)});
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().Message(), "json: cannot encode a value nested more than 10000 levels deep");
  }
  loop.Clear();  // breaks the cycle, so the lists are freed
}

// Keys and texts written as tokens escape as texts inside values do.
TEST(EncodeTest, KeysAndTextsAsTokens) {
  const std::string long_text(5000, 'k');
  const std::pair<std::string, std::string> kCases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"a<b>&", R"("a\u003cb\u003e\u0026")"},
      {"tab\there", R"("tab\there")"},
      {"\xC3\xA9 and \xC3", "\"\xC3\xA9 and \\ufffd\""},
      {long_text, '"' + long_text + '"'},
  };
  for (const auto& [text, want] : kCases) {
    SCOPED_TRACE(want.substr(0, 40));
    for (const std::string indent : {"", "  "}) {
      std::string out;
      Encoder enc(out, {.indent = indent});
      enc.BeginMap();
      enc.Key(text);
      enc.Text(text);
      enc.EndMap();
      EXPECT_EQ(out, indent.empty() ? "{" + want + ":" + want + "}" : "{\n  " + want + ": " + want + "\n}");
    }
  }
}

// A text is scanned in blocks until its first byte that needs an escape and
// quoted from there on: escapes at every place within and across the blocks,
// and a second one after the first.
TEST(EncodeTest, EscapesAtEveryPlace) {
  const std::pair<std::string_view, std::string_view> kEscapes[] = {
      {"\n", "\\n"}, {"\"", "\\\""}, {"<", "\\u003c"}, {"\x01", "\\u0001"}, {"\xC3\xA9", "\xC3\xA9"},
      {"\xC3", "\\ufffd"}, {"\xE2\x80\xA8", "\\u2028"},
  };
  for (const auto& [raw, escaped] : kEscapes) {
    for (size_t at = 0; at <= 40; ++at) {
      SCOPED_TRACE(std::string(escaped) + " at " + std::to_string(at));
      const std::string head(at, 'a'), tail(at % 19, 'z');
      const std::string text = head + std::string(raw) + tail + std::string(raw);
      const std::string want = '"' + head + std::string(escaped) + tail + std::string(escaped) + '"';
      std::string out;
      Encoder enc(out);
      enc.Text(text);
      EXPECT_EQ(out, want);
      EXPECT_EQ(*Encode(Value(text)), want);
    }
  }
}

// Under a hold the text may stay in the encoder until the last hold ends;
// holds nest, and what is written is the same as without one.
TEST(EncodeTest, HeldTextArrivesWhenReleased) {
  const std::string long_text(3000, 'x');  // more than the encoder's buffer
  auto write = [&](Encoder& enc) {
    enc.BeginMap();
    enc.Key("a<");
    enc.Text("b\n");
    enc.PlainKey("list");
    enc.BeginList();
    enc.Text(long_text);
    enc.Int(-7);
    enc.EndList();
    enc.EndMap();
  };
  std::string plain;
  Encoder unheld(plain);
  write(unheld);

  std::string out;
  Encoder enc(out);
  enc.Hold();
  enc.Hold();
  write(enc);
  enc.Release();
  EXPECT_LT(out.size(), plain.size());  // the last tokens are still in the encoder
  enc.Release();
  EXPECT_EQ(out, plain);
  enc.BeginList();  // unheld again: each call's text is there
  EXPECT_EQ(out, plain + "[");
}

// A value encoded a piece at a time gives Encode's text, in pieces of about
// kEncodePiece bytes, the indented layout too; the first failure, of the
// encoding or of the receiver, ends it and is what it gives.
TEST(EncodeTest, PiecesMakeTheWholeText) {
  List many;
  for (int i = 0; i < 4000; ++i) many.Append(Map{{"id", "item-" + std::to_string(i)}, {"x", 0.5 * i}});
  List long_texts{std::string(100 * 1024, 'a'), "<&>", std::string(3000, 'b')};
  const struct {
    const char* name;
    Value value;
    std::string indent;
  } cases[] = {
      {"small", Map{{"b", 1}, {"a", "<x>"}}, ""},
      {"many pieces", Map{{"items", many}}, ""},
      {"indented", Map{{"items", many}}, "  "},
      {"texts longer than a piece", long_texts, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EncodeOptions options{.indent = c.indent};
    std::string joined;
    size_t pieces = 0;
    const Error err = EncodeTo(c.value, [&](std::string_view piece) {
      EXPECT_FALSE(piece.empty());
      ++pieces;
      joined.append(piece);
      return Error();
    }, options);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(joined, *Encode(c.value, options));
    EXPECT_GE(pieces, joined.size() / (kEncodePiece + 100 * 1024 + 1) + 1);
    if (std::string_view(c.name) == "many pieces") {
      EXPECT_GE(pieces, joined.size() / (kEncodePiece + 2048));
    }
  }

  const Error refused = Error::New("disk full");
  size_t calls = 0;
  EXPECT_TRUE(Is(EncodeTo(Map{{"items", many}}, [&](std::string_view) { return ++calls == 2 ? refused : Error(); }),
                 refused));
  EXPECT_EQ(calls, 2u);
  calls = 0;
  const Error bad = EncodeTo(List{many, std::nan("")}, [&](std::string_view) {
    ++calls;
    return Error();
  });
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(Is(bad, refused));
}

// Tokens written one by one, as line writers put documents together.
TEST(EncodeTest, TokenByToken) {
  std::string out = "prefix ";
  Encoder enc(out);
  enc.BeginMap();
  enc.Key("b<");
  enc.BeginList();
  enc.Uint(UINT64_MAX);
  enc.Int(-1);
  enc.Write(Map{{"z", 1}, {"a", nullptr}});
  enc.EndList();
  EXPECT_EQ(out, R"(prefix {"b\u003c":[18446744073709551615,-1,{"a":null,"z":1}])");  // each call's text is there
  enc.Key("n");
  enc.Double(std::nan(""));
  enc.EndMap();
  EXPECT_FALSE(enc.Err().ok());
  EXPECT_THROW(enc.Key("outside"), Panic);
  EXPECT_THROW(enc.EndList(), Panic);
}

// Values given as their text, whole or in pieces, take their place among
// the tokens like any other value.
TEST(EncodeTest, RawValues) {
  std::string out;
  Encoder enc(out);
  enc.BeginList();
  enc.Raw(R"({"a":1})");
  const std::string_view pieces[] = {R"({"a":)", "", R"([2],"b":3})"};
  enc.Raw(pieces);
  enc.Int(4);
  enc.EndList();
  EXPECT_EQ(out, R"([{"a":1},{"a":[2],"b":3},4])");
}

TEST(EncodeTest, Float32ShortestForm) {
  struct Case {
    float f;
    std::string_view want;
  };
  const Case kCases[] = {{12.35f, "12.35"}, {0.5f, "0.5"}, {100.0f, "100"}, {33.33f, "33.33"},
                         {1e-7f, "1e-7"},   {0.1f, "0.1"}, {-0.0f, "0"},    {3.4028235e38f, "3.4028235e+38"}};
  for (const Case& c : kCases) {
    std::string out;
    Encoder enc(out);
    enc.Float(c.f);
    EXPECT_FALSE(enc.Err());
    EXPECT_EQ(out, c.want);
  }
}

// Numbers must come out exactly as ECMAScript's JSON.stringify writes them.
TEST(EncodeTest, DoublesMatchNode) {
  std::vector<double> doubles = {
      0.0, -0.0, 1.0, -1.0, 1e21, 1e-6, 1e-7, 9.999999999999999e20, 1e20, 0.000001000000001,
      std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
      std::numeric_limits<double>::max(), std::nextafter(std::numeric_limits<double>::min(), 0.0),
      9007199254740991.0, 9007199254740992.0, 9007199254740993.0, -9007199254740991.0, 123456789012345680000.0,
      1.5e300, 4.35, 0.1, 1.0 / 3};
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> unit(-1e6, 1e6);
  while (doubles.size() < 1'000'000) {
    // Any bit pattern that is finite covers every exponent; plain magnitudes
    // around the layout's thresholds cover the rest.
    const uint64_t bits = rng();
    const double d = std::bit_cast<double>(bits);
    if (std::isfinite(d)) doubles.push_back(d);
    doubles.push_back(unit(rng) * std::pow(10.0, static_cast<int>(rng() % 50) - 25));
  }
  testutil::TempDir dir;
  std::string raw(doubles.size() * sizeof(double), '\0');
  std::memcpy(raw.data(), doubles.data(), raw.size());  // host order, which node's Float64Array reads
  std::string ours;
  ours.reserve(doubles.size() * 24);
  for (double d : doubles) {
    ASSERT_TRUE(AppendDouble(ours, d));
    ours.push_back('\n');
  }
  testutil::WriteFileOrDie(dir / "doubles", raw);
  const std::string script =
      "const b = require('fs').readFileSync(process.argv[2]);"
      "const a = new Float64Array(b.buffer, b.byteOffset, b.length / 8); const out = new Array(a.length);"
      "for (let i = 0; i < a.length; i++) out[i] = JSON.stringify(a[i]);"
      "process.stdout.write(out.join('\\n') + '\\n');";
  testutil::WriteFileOrDie(dir / "print.js", script);
  const std::string theirs =
      testutil::MustRun("/usr/bin/node " + (dir / "print.js").string() + " " + (dir / "doubles").string());
  ASSERT_EQ(theirs.size(), ours.size());
  if (theirs != ours) {
    // Name the first double that differs.
    std::istringstream a(ours), b(theirs);
    std::string x, y;
    for (size_t i = 0; std::getline(a, x) && std::getline(b, y); ++i) {
      ASSERT_EQ(x, y) << "double " << i;
    }
  }
}

}  // namespace
}  // namespace base::json
