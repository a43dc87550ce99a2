/*
 * Exercises the JSON coder from both ends: graphs built in memory are archived to text and
 * compared with exact strings, and texts are read back and archived again. Written is the common
 * path for successful writes, so most checks compare whole output rather than single fields.
 * Instance identity matters throughout, because one shared pointer placed twice must come out as
 * an alias and be read back as one instance. Python scripts serve as an independent judge for
 * numbers, base64 and whole documents. The last tests take written objects through the reader for
 * older containers and real documents through a full write, read and write.
 */
#include "VarnelSketchPlugin/sdk/json_coder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <limits>
#include <random>

#include "VarnelSketchPlugin/host/sketch.h"
#include "VarnelSketchPlugin/sdk/json_number.h"
#include "base/base64.h"
#include "base/json/decode.h"
#include "files/sketch/legacy.h"
#include "testutil/testutil.h"

namespace sketchplugin::sdk {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// Hands out a shared pointer so that a test can put the same instance in several places; two calls
// with equal entries give two instances.
std::shared_ptr<Dictionary> Dict(std::vector<DictionaryEntry> entries) {
  return std::make_shared<Dictionary>(std::move(entries));
}
DictionaryEntry Entry(std::string key, GraphValue value) { return {GraphKey::Text(std::move(key)), std::move(value)}; }

// Archives a root that is expected to succeed. On failure it records the coder's message and
// returns an empty text, so the caller's comparison fails as well instead of the test reading a
// missing value.
std::string Written(const GraphValue& root) {
  auto data = JSONCoder::ArchivedDataWithRootObject(root);
  EXPECT_TRUE(data.has_value()) << data.error().Message();
  return data.value_or("");
}

// Checks the member order for both sources of a map: dictionary entries and a ready JSON map.
// Letters compare as lower case, which decides where "_" falls: in "do_objectID" and "doObjectID"
// the third characters are "_" (0x5F) and "o" (0x6F), so the underscore comes first. Folding to
// upper case would turn that round, since "O" is 0x4F.
TEST(JSONCoder, MembersInCaseInsensitiveOrder) {
  struct Case {
    std::vector<std::string> keys;
    std::string want;
  };
  const Case kCases[] = {
      {{"b", "A", "a1", "$k"}, R"({"$k":1,"A":1,"a1":1,"b":1})"},
      {{"a", "A", "B", "_x"}, R"({"_x":1,"A":1,"a":1,"B":1})"},  // same letters: byte order
      {{"do_objectID", "doObjectID", "Do"}, R"({"Do":1,"do_objectID":1,"doObjectID":1})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    std::vector<DictionaryEntry> entries;
    for (const auto& key : c.keys) entries.push_back(Entry(key, GraphValue::Int(1)));
    EXPECT_EQ(Written(GraphValue::Of(Dict(entries))), c.want);
    // A tree that the coder made is written the same way again.
    json::Map map;
    for (const auto& key : c.keys) map.Set(key, 1);
    EXPECT_EQ(Written(GraphValue::Json(map)), c.want);
  }
}

// Pins the number layout with values on each side of the 16-digit limit. 0.12345678901234567 has
// 17 fraction digits; the dropped 7 lifts the 6 before it, giving 0.1234567890123457. In -2.5e-17
// the first dropped digit is the 2 in the 17th place, so nothing but zeros is left, and the sign
// stays: "-0". The float 0.1f must use its own shortest decimal, not the longer one of the double
// it widens to.
TEST(JSONCoder, NumbersAreRoundedToSixteenFractionDigits) {
  struct Case {
    GraphValue value;
    std::string want;
  };
  const Case kCases[] = {
      {GraphValue::Double(0.1), "0.1"},
      {GraphValue::Double(1.0 / 3), "0.3333333333333333"},
      {GraphValue::Double(2.0), "2"},
      {GraphValue::Double(0.5), "0.5"},
      {GraphValue::Double(0.12345678901234567), "0.1234567890123457"},
      {GraphValue::Double(-2.5e-17), "-0"},
      {GraphValue::Double(5e-324), "0"},
      {GraphValue::Double(1e21), "1000000000000000000000"},
      {GraphValue::Double(123456.0000000000005), "123456"},
      {GraphValue::Float(0.1f), "0.1"},
      {GraphValue::Int(7), "7"},
      {GraphValue::Bool(true), "true"},
      {GraphValue::Bool(false), "false"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    // The value is wrapped in an array because a bare number is refused as a root, as the failure
    // test below shows.
    EXPECT_EQ(Written(GraphValue::Of(std::make_shared<Array>(Array{c.value}))), "[" + c.want + "]");
  }
  // Calls the formatter directly: the text must be the digit 1 and 300 zeros, not the exact digits
  // of the binary value.
  EXPECT_EQ(NormalizedDecimal(1e300), "1" + std::string(300, '0'));
}

// Doubles of every kind written, then compared by python's Decimal.
TEST(JSONCoder, NumbersMatchTheDecimalOracle) {
  // Hand-picked edges come first: signed zeros, the smallest subnormals, the largest finite values
  // and halves at the rounding place. 5e-17, for example, is a 5 in the 17th fraction digit and
  // must round up to 0.0000000000000001.
  std::vector<double> values = {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1e300, -1e300,
                                std::numeric_limits<double>::max(), 0.5, 1.5, 2.5, 0.05, 1e-16, 5e-17,
                                4.9999999999999996e-17, 0.12345678901234565, 0.99999999999999995, 9.999999999999999e22};
  // The fixed seed makes a failing value come up again in the next run.
  std::mt19937_64 random(79);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::uniform_int_distribution<int> exponent(-20, 20);
  // Each round adds two or three values, so the list may end slightly above a million.
  while (values.size() < 1'000'000) {
    uint64_t bits = random();
    double any;
    // Random bits taken as a double cover the whole exponent range, subnormals included. NaN and
    // the infinities are dropped, since NormalizedDecimal has no text for them and the loop below
    // dereferences its result unchecked.
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) values.push_back(any);
    values.push_back(unit(random) * std::pow(10.0, exponent(random)));
    // Ties at the 17th fraction digit.
    values.push_back(std::strtod(("0." + std::to_string(random() % 10'000'000'000'000'000ULL) + "5").c_str(), nullptr));
  }
  testutil::TempDir dir;
  std::string lines;
  char hex[64];
  for (double value : values) {
    // The hexadecimal form states the double exactly, so the script judges the very value that was
    // formatted and not a decimal approximation of it. Each line holds that form, a space and the
    // text to check.
    std::snprintf(hex, sizeof hex, "%a", value);
    lines += hex;
    lines += ' ';
    lines += *NormalizedDecimal(value);
    lines += '\n';
  }
  testutil::WriteFileOrDie(dir / "numbers", lines);
  auto script = testutil::SourceDir() / "VarnelSketchPlugin/sdk/testdata/number_oracle.py";
  // The command runs inside the temporary directory, which is why the data file is given by its
  // bare name.
  auto result = testutil::Run("/usr/bin/python3 '" + script.string() + "' numbers", dir.path());
  EXPECT_EQ(result.exit_code, 0) << result.out;
}

// The first place in written order holds the content, and later places name its path. "first"
// sorts before "second", so the alias stands under "second". The text "n" also occurs twice but is
// written out both times: texts are not aliased.
TEST(JSONCoder, SecondPlaceOfAnInstanceIsAnAlias) {
  json::Map shared{{"x", 1}};
  auto object = std::make_shared<host::JsonModelObject>(
      json::Map{{"_class", "rectangle"}, {"first", shared}, {"second", shared}, {"name", "n"}, {"other", "n"}},
      false);
  EXPECT_EQ(Written(GraphValue::Of(std::shared_ptr<hostapi::ModelObject>(object))),
            R"({"$class":"MSRectangleShape","first":{"x":1},"name":"n","other":"n","second":{"$alias":"first"}})");

  auto bytes = std::make_shared<ByteData>(ByteData{"ab"});
  // Array elements are addressed by index, joined to the path with a full stop: the second element
  // points to "l.0". The list itself is placed twice too, so "m" becomes an alias for all of "l"
  // and its elements are not visited under a second path.
  auto list = std::make_shared<Array>(Array{GraphValue::Bytes(bytes), GraphValue::Bytes(bytes)});
  EXPECT_EQ(Written(GraphValue::Of(Dict({Entry("l", GraphValue::Of(list)), Entry("m", GraphValue::Of(list))}))),
            R"({"l":[{"$class":"NSData","$data$":"YWI="},{"$alias":"l.0"}],"m":{"$alias":"l"}})");
}

// Under a key with "." a path could not be followed back: such instances
// are written in full every time and never become targets.
TEST(JSONCoder, NoAliasTargetsBelowKeysWithFullStops) {
  auto inner = Dict({Entry("v", GraphValue::Int(1))});
  // An alias for the second place would have to read "com.example.plugin.a", which splits into
  // four steps although the instance lies only two keys deep.
  auto root = Dict({Entry("com.example.plugin", GraphValue::Of(Dict({Entry("a", GraphValue::Of(inner))}))),
                    Entry("z", GraphValue::Of(inner))});
  auto written = Written(GraphValue::Of(root));
  EXPECT_EQ(written, R"({"com.example.plugin":{"a":{"v":1}},"z":{"v":1}})");
  auto read = JSONCoder::UnarchiveObjectWithData(written);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(Written(*read), written);
}

TEST(JSONCoder, AliasesResolveToTheSameInstances) {
  // Backward, forward, into an array, and the root.
  auto read = JSONCoder::UnarchiveObjectWithData(
      R"({"a":{"$alias":"b"},"b":{"x":1},"c":{"$alias":"b"},"l":[{"$alias":"z"},{"$alias":"$root"}],"z":{"y":2}})");
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  ASSERT_EQ(read->kind, GraphValue::Kind::kDictionary);
  const auto* a = read->Find("a");
  const auto* b = read->Find("b");
  const auto* c = read->Find("c");
  const auto* l = read->Find("l");
  const auto* z = read->Find("z");
  ASSERT_TRUE(a && b && c && l && z);
  // These compare pointers, not contents: an equal copy of the target would fail. "a" stands
  // before "b" in the text, so its alias has to wait until the target has been read, while "c"
  // looks back.
  EXPECT_EQ(a->dictionary, b->dictionary);
  EXPECT_EQ(c->dictionary, b->dictionary);
  ASSERT_EQ(l->array->size(), 2u);
  EXPECT_EQ((*l->array)[0].dictionary, z->dictionary);
  EXPECT_EQ((*l->array)[1].dictionary, read->dictionary);
  l->array->clear();  // the root holds itself

  // An alias whose target never came leaves its place empty; in an array it
  // fails the read.
  auto dangling = JSONCoder::UnarchiveObjectWithData(R"({"a":{"$alias":"nowhere"},"b":1})");
  ASSERT_TRUE(dangling.has_value());
  EXPECT_EQ(dangling->Find("a"), nullptr);
  EXPECT_TRUE(base::Is(JSONCoder::UnarchiveObjectWithData(R"({"a":[{"$alias":"nowhere"}]})").error(),
                       ErrUnresolvedAlias));
}

// The root has no key of its own, so a reference to it is written as "$root". The coder must
// notice this while the root is still being written, or it would descend without end.
TEST(JSONCoder, RootReferencesWriteAndReadBack) {
  auto root = Dict({Entry("name", GraphValue::Text("r"))});
  root->push_back(Entry("self", GraphValue::Of(root)));
  auto written = Written(GraphValue::Of(root));
  // The dictionary holds a shared pointer to itself and would never be freed. Clearing it breaks
  // the cycle, which may happen only after the text has been made; the dictionary read back is
  // cleared at the end for the same reason.
  root->clear();
  EXPECT_EQ(written, R"({"name":"r","self":{"$alias":"$root"}})");
  auto read = JSONCoder::UnarchiveObjectWithData(written);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Find("self")->dictionary, read->dictionary);
  EXPECT_EQ(Written(*read), written);
  read->dictionary->clear();
}

TEST(JSONCoder, ByteDataAndTypedKeysReadBack) {
  // The length is given explicitly because the first byte is zero and would otherwise end the
  // string. The three bytes 00 ff 10 become "AP8Q" in base64.
  auto bytes = std::make_shared<ByteData>(ByteData{std::string("\x00\xff\x10", 3)});
  auto root = Dict({
      {GraphKey::Integer(5), GraphValue::Text("five")},
      {GraphKey::Float(1.5f), GraphValue::Text("one and a half")},
      {GraphKey::Bytes("key"), GraphValue::Text("bytes")},
      Entry("data", GraphValue::Bytes(bytes)),
      Entry("empty", GraphValue::Bytes(std::make_shared<ByteData>())),
  });
  auto written = Written(GraphValue::Of(root));
  // Keys that are not texts carry their kind as a prefix: "$integer$5", "$float$1.5", and "$data$"
  // followed by the base64 of "key". Empty data is still written as a data object with an empty
  // text, so it stays distinct from a missing member.
  EXPECT_EQ(written, R"({"$data$a2V5":"bytes","$float$1.5":"one and a half","$integer$5":"five",)"
                     R"("data":{"$class":"NSData","$data$":"AP8Q"},"empty":{"$class":"NSData","$data$":""}})");
  auto read = JSONCoder::UnarchiveObjectWithData(written);
  ASSERT_TRUE(read.has_value());
  std::vector<GraphKey> keys;
  for (const auto& entry : *read->dictionary) keys.push_back(entry.key);
  // The prefixes must be turned back into typed keys; a text key "$integer$5" would not do.
  EXPECT_NE(std::ranges::find(keys, GraphKey::Integer(5)), keys.end());
  EXPECT_NE(std::ranges::find(keys, GraphKey::Float(1.5f)), keys.end());
  EXPECT_NE(std::ranges::find(keys, GraphKey::Bytes("key")), keys.end());
  ASSERT_EQ(read->Find("data")->kind, GraphValue::Kind::kBytes);
  EXPECT_EQ(read->Find("data")->bytes->bytes, bytes->bytes);
  EXPECT_EQ(Written(*read), written);

  // python decodes the same base64.
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "a.json", written);
  // Single quotes around the script keep the shell from expanding "$data$". With validate=True
  // python rejects characters outside the base64 alphabet instead of skipping them.
  EXPECT_EQ(testutil::MustRun("/usr/bin/python3 -c 'import json,base64; d=json.load(open(\"a.json\"));"
                              " print(base64.b64decode(d[\"data\"][\"$data$\"], validate=True).hex(),"
                              " base64.b64decode(\"a2V5\").decode())'",
                              dir.path()),
            "00ff10 key\n");
}

// Switches number keys to plain texts through the coder's virtual hook. The hook belongs to an
// instance, so the test below reads through a coder object and not through the static reader.
class KeepNumberKeys : public JSONCoder {
 public:
  bool UnarchiveNumberKeysAsStrings() const override { return true; }
};

TEST(JSONCoder, NumberKeysCanStayTexts) {
  KeepNumberKeys coder;
  auto read = coder.UnarchiveRootObjectWithJSON(*json::Decode(R"({"$integer$5":1,"$float$1.5":2})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_NE(read->Find("5"), nullptr);
  EXPECT_NE(read->Find("1.5"), nullptr);
}

// A NaN is treated by its place. As a dictionary member it is left out, but in an array that would
// shift the elements behind it, so there the whole write fails. After a failure the coder must
// hold no partial data.
TEST(JSONCoder, FailuresAreErrorsAndWriteNothing) {
  double nan = std::nan("");
  auto with_nan = Dict({Entry("a", GraphValue::Int(1)), Entry("n", GraphValue::Double(nan))});
  EXPECT_EQ(Written(GraphValue::Of(with_nan)), R"({"a":1})");  // a member is left out

  struct Case {
    std::string name;
    GraphValue root;
    const base::Error* err;
  };
  // The first case is used again below for the failed file write, so it has to remain a root that
  // cannot be archived.
  const Case kCases[] = {
      {"NaN in an array", GraphValue::Of(std::make_shared<Array>(Array{GraphValue::Double(nan)})), &ErrNaNInArray},
      {"infinity in an array", GraphValue::Of(std::make_shared<Array>(Array{GraphValue::Double(INFINITY)})),
       &ErrNaNInArray},
      {"unknown key type", GraphValue::Of(Dict({{GraphKey{GraphKey::Kind::kOther, "", 0, 0}, GraphValue::Int(1)}})),
       &ErrUnknownKeyType},
      {"a root that is no object", GraphValue::Int(1), &ErrSerialize},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh coder for each case keeps the data of one from showing up in the next.
    JSONCoder coder;
    auto tree = coder.ArchiveRootObject(c.root);
    ASSERT_FALSE(tree.has_value());
    EXPECT_TRUE(base::Is(tree.error(), *c.err)) << tree.error().Message();
    EXPECT_TRUE(coder.Data().empty());
  }

  // A failed write to a file leaves the old file.
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "data", "old");
  // The result is an error, so true means that the write failed. The second call succeeds and
  // replaces the old content.
  EXPECT_TRUE(JSONCoder::ArchiveRootObjectToFile(kCases[0].root, dir / "data"));
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "data"), "old");
  EXPECT_FALSE(JSONCoder::ArchiveRootObjectToFile(GraphValue::Of(Dict({})), dir / "data"));
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "data"), "{}");

  // A none root is the empty object; pretty output still parses.
  EXPECT_EQ(Written(GraphValue()), "{}");
  auto pretty = JSONCoder::ArchivedDataWithRootObject(GraphValue::Of(Dict({Entry("a", GraphValue::Int(1))})), true);
  EXPECT_TRUE(json::Decode(*pretty).has_value());
}

TEST(JSONCoder, ReferencesOnlyForTheWorkspace) {
  // The handler is registered with a static call and applies to the separate reads that follow,
  // hence a class name that no other test uses. It takes the reference key from the object's own
  // "key" member, which lets the input choose between an accepted and a refused key.
  JSONCoder::SetClassForClassName(
      [](JSONCoder& coder) -> std::optional<GraphValue> {
        coder.DecodeReferences(coder.DecodeObjectForKey("key").text);
        return GraphValue::Text("made");
      },
      "TestReferencing");
  auto workspace = JSONCoder::UnarchiveObjectWithData(R"({"a":{"$class":"TestReferencing","key":"workspace"}})");
  ASSERT_TRUE(workspace.has_value());
  EXPECT_EQ(workspace->Find("a")->text, "made");
  auto pages = JSONCoder::UnarchiveObjectWithData(R"({"a":{"$class":"TestReferencing","key":"pages"}})");
  // The handler does not look at the outcome of DecodeReferences, so the read as a whole has to
  // report the refused key.
  ASSERT_FALSE(pages.has_value());
  EXPECT_TRUE(base::Is(pages.error(), ErrUnexpectedReference));
  EXPECT_NE(pages.error().Message().find("Unexpected reference to decode for key pages"), std::string::npos);
}

// Shows which inputs are tolerated and which fail the read. An unknown class as a member only
// loses that member, while as an array element it is an error.
TEST(JSONCoder, ReadingUnknownClassesAndBadData) {
  struct Case {
    std::string name, input, rewritten;
    const base::Error* err;
  };
  // A null err means that the read must succeed and give the rewritten text; otherwise that text
  // is not looked at. Data without a class gets "NSData", but a class that is given is kept. Input
  // that is not JSON, or is a bare number, is no error and ends up as the empty object.
  const Case kCases[] = {
      {"unknown class member", R"({"a":{"$class":"NoSuchClass"},"b":1})", R"({"b":1})", nullptr},
      {"unknown class element", R"({"a":[{"$class":"NoSuchClass"}]})", "", &ErrUnreadableElement},
      {"bad base64 element", R"({"a":[{"$data$":"!!"}]})", "", &ErrUnreadableElement},
      {"bad base64 key", R"({"$data$!!":1})", "", &ErrInvalidData},
      {"data with a class", R"({"a":{"$class":"NSMutableData","$data$":"YQ=="}})",
       R"({"a":{"$class":"NSMutableData","$data$":"YQ=="}})", nullptr},
      {"data alone", R"({"a":{"$data$":"YQ=="}})", R"({"a":{"$class":"NSData","$data$":"YQ=="}})", nullptr},
      {"date", R"({"d":{"$class":"NSDate","NS.time":12.5}})", R"({"d":{"$class":"NSDate","NS.time":12.5}})", nullptr},
      {"not JSON", "{", "{}", nullptr},
      {"a bare number", "12", "{}", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto read = JSONCoder::UnarchiveObjectWithData(c.input);
    if (c.err) {
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(base::Is(read.error(), *c.err)) << read.error().Message();
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    EXPECT_EQ(Written(*read), c.rewritten);
  }
}

// What the command-line program's readers of older containers make of an
// object written here: the inline image becomes a resource, "$class" the
// current class name, typed keys and aliases stay members.
TEST(JSONCoder, OlderContainerReadersTakeWrittenObjects) {
  // The first byte is not valid text, so the picture survives only if it travels as base64 and is
  // decoded again on the other side.
  const std::string picture = "\x89PNG not really";
  auto image = Dict({Entry("data", GraphValue::Bytes(std::make_shared<ByteData>(ByteData{picture})))});
  auto style = Dict({Entry("opacity", GraphValue::Double(0.5))});
  auto bitmap = Dict({Entry("do_objectID", GraphValue::Text("B")), Entry("image", GraphValue::Of(image)),
                      Entry("style", GraphValue::Of(style)), Entry("style2", GraphValue::Of(style)),
                      {GraphKey::Integer(3), GraphValue::Text("three")}});
  auto written = Written(GraphValue::Of(bitmap));
  auto tree = json::Decode(written);
  ASSERT_TRUE(tree.has_value());
  // The image is a model object in Sketch's coding.
  tree->AsMap().Set("$class", "MSImmutableBitmapLayer");
  tree->Find("image")->AsMap().Set("$class", "MSImageData");
  std::vector<std::string> names;
  // Returning an empty error tells the reader to go on. The names are collected to show that
  // exactly one resource came out.
  auto err = files::sketch::ProcessLegacyObject(tree->AsMap(), [&](std::string name, std::string bytes) {
    EXPECT_EQ(bytes, picture);
    names.push_back(std::move(name));
    return base::Error();
  });
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(tree->AsMap().Find("_class")->AsText(), "bitmap");
  // The alias is not resolved by this reader: the member still holds the path "style" as text.
  EXPECT_EQ(*tree->FindPath({"style2", "$alias"}), json::Value("style"));
  EXPECT_EQ(*tree->Find("$integer$3"), json::Value("three"));
}

// Directory iteration has no defined order, so the list is sorted to run the documents in the same
// order every time.
std::vector<fs::path> CorpusFiles() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(testutil::SharedDir() / "corpus" / "sketch")) {
    if (entry.path().extension() == ".sketch") files.push_back(entry.path());
  }
  std::ranges::sort(files);
  return files;
}

// The archived graph of an open document: its data and its pages.
GraphValue DocumentGraph(hostapi::Document& document) {
  auto data = document.DocumentDataObject();
  auto pages = std::make_shared<Array>();
  for (const auto& page : data->Pages()) pages->push_back(GraphValue::Of(page->ImmutableModelObject()));
  return GraphValue::Of(Dict({Entry("document", GraphValue::Of(data->Root()->ImmutableModelObject())),
                              Entry("pages", GraphValue::Of(pages))}));
}

// Takes each corpus document through write, read and write, and has a script compare the first
// archive with the source file. Passing the host to the reader lets the document data come back as
// a model object, which the kind check confirms.
TEST(JSONCoder, CorpusDocumentsWriteReadWrite) {
  host::StandInSketch sketch;
  testutil::TempDir dir;
  auto script = testutil::SourceDir() / "VarnelSketchPlugin/sdk/testdata/check_archive.py";
  int checked = 0;
  for (const auto& path : CorpusFiles()) {
    SCOPED_TRACE(path.filename().string());
    auto document = sketch.OpenDocumentWithContentsOfURL(path, false);
    // Documents in the legacy format cannot be opened here and are passed over without being
    // counted; any other failure to open ends the test.
    if (!document && base::Is(document.error(), files::sketch::ErrLegacySketchFormat)) continue;
    ASSERT_TRUE(document.has_value()) << document.error().Message();
    auto written = Written(DocumentGraph(**document));
    (*document)->Close();
    testutil::WriteFileOrDie(dir / "archive.json", written);
    auto check = testutil::Run("/usr/bin/python3 '" + script.string() + "' '" + path.string() + "' archive.json",
                               dir.path());
    EXPECT_EQ(check.exit_code, 0) << check.out;

    auto read = JSONCoder::UnarchiveObjectWithData(written, &sketch);
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    EXPECT_EQ(read->Find("document")->kind, GraphValue::Kind::kObject);
    auto again = Written(*read);
    EXPECT_EQ(again.size(), written.size());
    // Compared as a plain condition so that a mismatch does not print two whole archives; the
    // sizes above give a first hint.
    EXPECT_TRUE(again == written);
    ++checked;
  }
  // Guards against a test that passes because the corpus was empty or nearly all of it was
  // skipped.
  EXPECT_GE(checked, 9);
}

}  // namespace
}  // namespace sketchplugin::sdk
