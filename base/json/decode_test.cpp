#include "base/json/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/json/encode.h"
#include "testutil/testutil.h"

namespace base::json {
namespace {

TEST(DecodeTest, KindsAndOptions) {
  struct Case {
    std::string_view name;
    std::string_view input;
    bool keep_integers;
    Value want;
  };
  const Case kCases[] = {
      {"numbers are doubles", "[1,-0,2.5,1e2]", false, List{1.0, -0.0, 2.5, 100.0}},
      {"integer literals kept", "[1,-0,2.5,1e2,1.0,-9223372036854775808]", true,
       List{1, 0, 2.5, 100.0, 1.0, std::numeric_limits<int64_t>::min()}},
      {"integer beyond int64 stays a double", "9223372036854775808", true, 9223372036854775808.0},
      {"long integer", "123456789012345678", false, 123456789012345678.0},
      {"repeated keys, last wins, sorted", R"({"b":1,"a":2,"b":3,"a":4,"c":5})", false,
       Map{{"a", 4.0}, {"b", 3.0}, {"c", 5.0}}},
      {"empty containers", R"({"a":[],"b":{}})", false, Map{{"a", List{}}, {"b", Map{}}}},
      {"surrogate pair", R"("\ud83d\ude00")", false, "\xF0\x9F\x98\x80"},
      {"lone low surrogate", R"("\udc00")", false, "\xEF\xBF\xBD"},
      {"high surrogate without its pair", R"("\ud800\u0041")", false, "\xEF\xBF\xBD" "A"},
      {"invalid UTF-8 bytes each read as U+FFFD", "\"a\xE2\x82z\xFF\"", false,
       "a\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD"},
      {"long text with escapes", R"("0123456789abcdef\n0123456789abcdef\u00e9")", false,
       "0123456789abcdef\n0123456789abcdef\xC3\xA9"},
      {"underflow reads as zero", "[1e-400,-1e-400]", false, List{0.0, -0.0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = Decode(c.input, {.keep_integers = c.keep_integers});
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(*v, c.want) << *Encode(*v);
  }
}

// Large objects are sorted another way than small ones; both keep the last
// of a repeated key.
TEST(DecodeTest, LargeObjectOrder) {
  std::string text = "{";
  Map want;
  for (int i = 99; i >= 0; --i) {
    const std::string key = "k" + std::to_string(i % 60);
    text += "\"" + key + "\":" + std::to_string(i) + ",";
    want.Set(key, static_cast<double>(i));
  }
  text.back() = '}';
  auto v = Decode(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, Value(want));
  EXPECT_EQ(v->AsMap().Size(), 60u);
  EXPECT_EQ(v->Find("k5")->AsDouble(), 5.0);  // 65 came first, 5 last
}

// In a large document, maps that bring the same keys in the same order are
// sorted alike, repeated keys and all.
TEST(DecodeTest, RecurringKeyOrders) {
  const std::string_view kMaps[] = {R"({"b":1,"a":2,"b":3,"a":4,"c":5})", R"({"c":1,"a":2,"b":3})",
                                    R"({"c":1,"a":2,"b":3,"c":4})"};
  const Value kWant[] = {Map{{"a", 4.0}, {"b", 3.0}, {"c", 5.0}}, Map{{"a", 2.0}, {"b", 3.0}, {"c", 1.0}},
                         Map{{"a", 2.0}, {"b", 3.0}, {"c", 4.0}}};
  std::string text = "[";
  for (int i = 0; i < 6000; ++i) text += std::string(i == 0 ? "" : ",") + std::string(kMaps[i % 3]);
  text += "]";
  auto v = Decode(text);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  for (size_t i = 0; i < v->AsList().Size(); ++i) ASSERT_EQ(v->AsList()[i], kWant[i % 3]) << i;
}

// A large document's lists and maps are made in shared blocks: pieces kept
// after the document is gone, or freed on other tasks, stay whole and can
// grow; a failed decoding gives back what it made.
TEST(DecodeTest, PiecesOfALargeDocument) {
  // Small maps and lists, and one list too large for a shared block.
  std::string text = "[";
  for (int i = 0; i < 5000; ++i) text += R"({"id":)" + std::to_string(i) + R"(,"tags":[],"at":{"x":1}},)";
  text += "[1";
  for (int i = 1; i < 3000; ++i) text += ",1";
  text += "]]";
  ASSERT_GE(text.size(), size_t{64} << 10);

  std::vector<Value> kept;
  {
    auto v = Decode(text);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    const List& all = v->AsList();
    ASSERT_EQ(all.Size(), 5001u);
    for (size_t i : {size_t{0}, size_t{2500}, size_t{4999}, size_t{5000}}) kept.push_back(all[i]);
  }
  // The document is gone; its kept pieces change like any value.
  kept[0].AsMap().Set("added", "text");
  for (int i = 0; i < 100; ++i) kept[1].Find("tags")->AsList().Append(i);
  kept[3].AsList().Append(2);
  EXPECT_EQ(*Encode(kept[0]), R"({"added":"text","at":{"x":1},"id":0,"tags":[]})");
  EXPECT_EQ(kept[1].Find("tags")->AsList().Size(), 100u);
  EXPECT_EQ(kept[2].Find("id")->AsDouble(), 4999.0);
  EXPECT_EQ(kept[3].AsList().Size(), 3001u);

  // The last handles of one document's pieces, ended on several tasks at once.
  auto again = Decode(text);
  ASSERT_TRUE(again.has_value());
  std::vector<std::vector<Value>> shares(4);
  for (size_t i = 0; i < again->AsList().Size(); ++i) shares[i % 4].push_back(again->AsList()[i]);
  *again = Value();
  {
    std::vector<std::jthread> tasks;
    for (auto& share : shares) tasks.emplace_back([share = std::move(share)]() mutable { share.clear(); });
  }

  text.insert(text.size() - 1, R"(,{"broken")");
  auto failed = Decode(text);
  ASSERT_FALSE(failed.has_value());
}

// Texts and blanks are read several bytes at a time: what ends a plain run
// is found at every place of such a step, in keys and in values.
TEST(DecodeTest, TextsAtEveryPlaceOfAStep) {
  struct Piece {
    std::string_view name;
    std::string_view input;  // as written inside the quotes
    std::string_view read;   // as decoded; empty when the text is refused
  };
  const Piece kPieces[] = {
      {"escape", "\\n", "\n"},
      {"escaped quote", "\\\"", "\""},
      {"two-byte sequence", "\xC3\xA9", "\xC3\xA9"},
      {"invalid byte", "\xFF", "\xEF\xBF\xBD"},
      {"control character", "\x01", ""},
  };
  for (const Piece& piece : kPieces) {
    SCOPED_TRACE(piece.name);
    for (size_t at = 0; at <= 17; ++at) {
      SCOPED_TRACE(at);
      const std::string plain(17, 'a');
      const std::string input = plain.substr(0, at) + std::string(piece.input) + plain.substr(at);
      const std::string read = plain.substr(0, at) + std::string(piece.read) + plain.substr(at);
      const std::string blanks(at, ' ');
      auto v = Decode("{\"" + input + "\":" + blanks + "[\"" + input + "\"" + blanks + "]}");
      if (piece.read.empty()) {
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(base::As<SyntaxError>(v.error())->offset, 2 + at);  // past "{\"" and the plain bytes
        continue;
      }
      ASSERT_TRUE(v.has_value()) << v.error().Message();
      EXPECT_EQ(*v, Value(Map{{read, List{read}}}));
    }
  }
}

TEST(DecodeTest, Errors) {
  struct Case {
    std::string_view input;
    size_t offset;
  };
  const Case kCases[] = {
      {"", 0}, {"  ", 2}, {"[1,]", 3}, {"{\"a\":1,}", 7}, {"[1] x", 4}, {"01", 1}, {"\"a\x01\"", 2},
      {"\"\\x\"", 2}, {"tru", 0}, {"1e999", 0}, {"-", 1}, {"{\"a\" 1}", 5}, {"[\"abc", 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    auto v = Decode(c.input);
    ASSERT_FALSE(v.has_value());
    const SyntaxError* syntax = base::As<SyntaxError>(v.error());
    ASSERT_NE(syntax, nullptr);
    EXPECT_EQ(syntax->offset, c.offset) << v.error().Message();
  }
}

TEST(DecodeTest, FirstValueOnly) {
  auto first = DecodeFirst("  {\"a\":[1]} trailing {");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value, Value(Map{{"a", List{1.0}}}));
  EXPECT_EQ(first->end, 11u);

  first = DecodeFirst("12,13");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value, Value(12.0));
  EXPECT_EQ(first->end, 2u);

  EXPECT_FALSE(DecodeFirst("  ").has_value());
  EXPECT_FALSE(DecodeFirst("[1,").has_value());
}

// Gives its bytes at most `step` at a time, then fails with `failure` when
// one is given, else ends.
class StepReader : public Reader {
 public:
  StepReader(std::string_view data, size_t step, const Error* failure = nullptr)
      : data_(data), step_(step), failure_(failure) {}
  Result<size_t> Read(std::span<std::byte> dst) override {
    if (data_.empty()) return std::unexpected(failure_ != nullptr ? *failure_ : ErrEOF);
    const size_t n = std::min({dst.size(), step_, data_.size()});
    std::memcpy(dst.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t step_;
  const Error* failure_;
};

// A document read in pieces decodes as its whole text does, whatever the
// pieces' size and wherever their bounds fall: the same value, the same end,
// or the same failure at the same offset.
TEST(DecodeTest, InPiecesAsTheWholeText) {
  std::string large = "[";
  for (int i = 0; i < 3000; ++i) {
    if (i != 0) large += ',';
    large += R"({"_class":"rectangle","do_objectID":"L)" + std::to_string(i) +
             R"(","frame":{"x":1.5,"y":-2e-3},"on":true,"name":"caf\u00e9 \u2028","v":null})";
  }
  large += "]";
  const std::string long_number = "-1" + std::string(100, '2') + ".5e-7";
  const std::string long_text = "\"" + std::string(40, 'a') + "\\n" + std::string(40, '\xC3') + "\"";
  const std::string_view kDocuments[] = {
      R"({"b":[1,-0,2.5,1e2,-1.25E+3],"a":{"x":"y"},"b":true})",
      "  \n\t {\"key with blanks\" \n : [ true , false , null ] }  trailing",
      R"(["\ud83d\ude00","\u00e9\/\\\"\b\f\n\r\t","\ud800\u0041","\udc00"])",
      "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\"a\xE2\x82z\xFF\",\"\xF0\x9F\x98\"]",
      "123456789012345678 ",
      "[1e-400,-1e-400,0.000001,9223372036854775808]",
      long_number,
      long_text,
      large,
      // Failures.
      "",
      "[1,",
      "[\"abc",
      "[\"ab\\u00",
      "\"a\\",
      "{\"a\" 1}",
      "[tru",
      "[nul]",
      "-",
      "[1.]",
      "[1e999]",
      "[\"a\x01\"]",
      "[\"\\x\"]",
      "\"\xE2\x82",
      "{\"a\":1,}",
  };
  for (const std::string_view doc : kDocuments) {
    SCOPED_TRACE(doc.substr(0, 40));
    for (const bool keep_integers : {false, true}) {
      const DecodeOptions options{.keep_integers = keep_integers};
      const Result<FirstValue> whole = DecodeFirst(doc, options);
      for (const size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{8}, size_t{13}, size_t{4096}}) {
        for (const size_t step : {size_t{1}, size_t{7}, doc.size() + 1}) {
          SCOPED_TRACE(fmt::format("pieces of {}, read {} at a time", piece, step));
          StepReader input(doc, step);
          const Result<FirstValue> pieces = DecodeFirst(input, {.size_hint = doc.size(), .piece = piece}, options);
          ASSERT_EQ(pieces.has_value(), whole.has_value());
          if (!whole) {
            EXPECT_EQ(pieces.error().Message(), whole.error().Message());
            ASSERT_NE(As<SyntaxError>(pieces.error()), nullptr);
            EXPECT_EQ(As<SyntaxError>(pieces.error())->offset, As<SyntaxError>(whole.error())->offset);
            continue;
          }
          EXPECT_EQ(pieces->end, whole->end);
          ASSERT_EQ(pieces->value, whole->value);
          EXPECT_EQ(*Encode(pieces->value), *Encode(whole->value));
        }
      }
    }
  }
}

// A failure to read comes back as it came, not as a failure of the JSON,
// unless the value was whole before it.
TEST(DecodeTest, InPiecesReadFailures) {
  const Error broken = Error::New("broken stream");
  struct Case {
    std::string_view name, read;  // what is read before the failure
    bool fails;
  };
  const Case kCases[] = {
      {"nothing read", "", true},
      {"inside a map", R"({"a":[1,2)", true},
      {"inside a text", R"(["abc)", true},
      {"a number that may go on", "[1,22", true},
      {"a number at the end of the input", "22", true},
      {"a whole map", R"({"a":1})", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StepReader input(c.read, 3, &broken);
    const Result<FirstValue> first = DecodeFirst(input, {.piece = 4});
    if (!c.fails) {
      ASSERT_TRUE(first.has_value()) << first.error().Message();
      EXPECT_EQ(first->value, Value(Map{{"a", 1.0}}));
      continue;
    }
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), broken) << first.error().Message();
  }
}

TEST(DecodeTest, NestingDepth) {
  const std::string deep(1'000'000, '[');
  auto v = Decode(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(base::As<SyntaxError>(v.error()), nullptr);

  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto nested = Decode(ok);
  ASSERT_TRUE(nested.has_value()) << nested.error().Message();
  EXPECT_EQ(*Encode(*nested), ok);
  EXPECT_FALSE(Decode("[" + ok + "]").has_value());

  const std::string maps = std::string(kMaxDepth + 1, '{');
  EXPECT_FALSE(Decode(maps).has_value());
}

// The public JSON parsing test suite: y_ must decode, n_ must be refused,
// i_ may go either way but must not crash.
TEST(DecodeTest, ParsingSuite) {
  const auto dir = testutil::SharedDir() / "conformance/JSONTestSuite/test_parsing";
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = testutil::ReadFileOrDie(entry.path());
    auto v = Decode(text);
    ++files;
    if (name.starts_with("y_")) {
      EXPECT_TRUE(v.has_value()) << name << ": " << v.error().Message();
      // What was accepted encodes again, and reads back the same.
      if (v) {
        auto text2 = Encode(*v);
        ASSERT_TRUE(text2.has_value()) << name;
        auto again = Decode(*text2);
        ASSERT_TRUE(again.has_value()) << name;
        EXPECT_EQ(*again, *v) << name;
      }
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(v.has_value()) << name << " was accepted";
    }
  }
  EXPECT_GT(files, 0);
}

// Documents that python3 writes, in both of its escaping modes, read as
// python reads them.
TEST(DecodeTest, AgreesWithPython) {
  testutil::TempDir dir;
  const std::string script = R"(
import json, random, sys
random.seed(7)
def text():
    return ''.join(random.choice(['a', '"', '\\', '\n', '\x01', '\u00e9', '\u2028', '\U0001F600', '<', ' '])
                   for _ in range(random.randint(0, 12)))
def value(depth):
    r = random.random()
    if depth > 4 or r < 0.3:
        return random.choice([None, True, False, random.randint(-10**6, 10**6), random.uniform(-1e9, 1e9),
                              random.random() * 1e-9, text()])
    if r < 0.6:
        return [value(depth + 1) for _ in range(random.randint(0, 5))]
    return {text(): value(depth + 1) for _ in range(random.randint(0, 5))}
docs = [value(0) for _ in range(200)]
with open(sys.argv[1], 'w', encoding='utf-8') as f:
    for d in docs:
        f.write(json.dumps(d, ensure_ascii=random.random() < 0.5, indent=random.choice([None, 2])).replace('\n', ' ') + '\n')
with open(sys.argv[2], 'w', encoding='utf-8') as f:
    for d in docs:
        f.write(json.dumps(d, sort_keys=True) + '\n')
)";
  testutil::WriteFileOrDie(dir / "gen.py", script);
  testutil::MustRun("python3 " + (dir / "gen.py").string() + " " + (dir / "in").string() + " " +
                    (dir / "sorted").string());
  // Encode every document again; python must read back what it wrote.
  std::string ours;
  const std::string in = testutil::ReadFileOrDie(dir / "in");
  size_t pos = 0;
  while (pos < in.size()) {
    const size_t nl = in.find('\n', pos);
    auto v = Decode(std::string_view(in).substr(pos, nl - pos));
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    auto text = Encode(*v);
    ASSERT_TRUE(text.has_value());
    ours += *text + "\n";
    pos = nl + 1;
  }
  testutil::WriteFileOrDie(dir / "ours", ours);
  const std::string check = testutil::MustRun(
      "python3 -c 'import json,sys; a=[json.loads(l) for l in open(sys.argv[1])]; "
      "b=[json.loads(l) for l in open(sys.argv[2])]; print(a == b)' " +
      (dir / "ours").string() + " " + (dir / "sorted").string());
  EXPECT_EQ(check, "True\n");
}

}  // namespace
}  // namespace base::json
