/*
 * Checks the encoder from outside, by having Python's plistlib read the archive and comparing the
 * graph it finds with one written out by hand. Each case goes from JSON text through Parse and
 * EncodeArchive to OracleVerdict, which answers "same" or prints the graph it got. Order matters
 * in the expected objects, because their positions are the UIDs that the other entries use. A
 * second test feeds in broken base64 and looks at the error. Running the first one needs python3
 * with its standard library.
 */
#include "files/sketch/plist/archive.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "base/json/decode.h"
#include "testutil/testutil.h"

namespace files::sketch::plist {
namespace {

namespace json = base::json;

// python3's plistlib reads the archive; the graph it finds is printed as JSON
// with UIDs as {"UID": n}, bytes as {"data": hex} and reals as {"real": x},
// so that integers and doubles stay apart. Prints "same" when it equals the
// expected graph, else the graph.
constexpr std::string_view kOracle = R"(
import base64, json, plistlib, sys
def conv(v):
    if isinstance(v, plistlib.UID): return {"UID": v.data}
    if isinstance(v, bytes): return {"data": v.hex()}
    if isinstance(v, float): return {"real": v}
    if isinstance(v, dict): return {k: conv(x) for k, x in v.items()}
    if isinstance(v, list): return [conv(x) for x in v]
    return v
raw = base64.b64decode(open(sys.argv[1]).read(), validate=True)
assert raw.startswith(b"bplist00"), raw[:8]
got = conv(plistlib.loads(raw, fmt=plistlib.FMT_BINARY))
want = json.load(open(sys.argv[2]))
print("same" if got == want else json.dumps(got, sort_keys=True), end="")
)";

// The text must hold a JSON object at its top level, as EncodeArchive takes a map.
json::Map Parse(std::string_view text) {
  base::Result<json::Value> v = json::Decode(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v->AsMap();
}

// The script gets its files by relative name, so it runs inside the temporary directory. Comparing
// parsed graphs ignores the order of keys in a dictionary but not the order of a list, and a
// mismatch shows the whole graph in the test's output.
std::string OracleVerdict(const std::string& archive, std::string_view want_graph) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "oracle.py", kOracle);
  testutil::WriteFileOrDie(dir / "archive", archive);
  testutil::WriteFileOrDie(dir / "want.json", want_graph);
  return testutil::MustRun("python3 oracle.py archive want.json", dir.path());
}

// Class descriptions as Finish writes them. They stand at the end of an expected list, sorted by
// class name, so NSArray comes before NSMutableDictionary.
constexpr std::string_view kDictionaryClass =
    R"({"$classname": "NSMutableDictionary", "$classes": ["NSMutableDictionary", "NSArray", "NSObject"]})";
constexpr std::string_view kArrayClass = R"({"$classname": "NSArray", "$classes": ["NSArray", "NSObject"]})";

// Wraps a JSON array of entries in the outer fields that are the same for every archive; the root
// is UID 1 whatever the input.
std::string Graph(std::string_view objects) {
  return R"({"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": {"UID": 1}}, "$objects": )" +
         std::string(objects) + "}";
}

TEST(KeyedArchiveEncoder, GivesTheGraphPlistlibReads) {
  // `objects` is a string and not a view because the cases join it from pieces at run time, and a
  // view would be left pointing at a destroyed temporary.
  struct Case {
    std::string_view name, input;
    std::string objects;
  };
  // To check a UID, count entries from "$null" as 0. In the case of the empty data, string and
  // class, the root is 1, the key "list" 2 and the list 3; its elements are 4, 5 and 6, and the
  // last one's pairs take 7 to 10. The classes follow as 11 and 12. The empty text at 8 is new
  // although entry 5 is empty too, since dictionary values are not shared.
  const Case cases[] = {
      {"empty object", "{}",
       R"(["$null", {"NS.keys": [], "NS.objects": [], "$class": {"UID": 2}}, )" + std::string(kDictionaryClass) + "]"},
      {"paragraph style: integer alignment, one shared empty list",
       R"({"$class": "NSParagraphStyle", "NSAlignment": 2.0, "NSTabStops": [], "NSTextLists": []})",
       R"(["$null",
           {"NSAlignment": 2, "NSTabStops": {"UID": 2}, "NSTextLists": {"UID": 2}, "$class": {"UID": 4}},
           {"NS.objects": [], "$class": {"UID": 3}}, )" +
           std::string(kArrayClass) +
           R"(, {"$classname": "NSParagraphStyle", "$classes": ["NSParagraphStyle", "NSObject"]}])"},
      {"colour: a dictionary keeping its class key",
       R"({"$class": "MSImmutableColor", "alpha": 1, "red": 0.5})",
       R"(["$null",
           {"NS.keys": [{"UID": 2}, {"UID": 4}, {"UID": 6}], "NS.objects": [{"UID": 3}, {"UID": 5}, {"UID": 7}],
            "$class": {"UID": 8}},
           "$class", "MSImmutableColor", "alpha", {"real": 1.0}, "red", {"real": 0.5}, )" +
           std::string(kDictionaryClass) + "]"},
      {"font descriptor alias and nested dictionary",
       R"({"_class": "fontDescriptor",
           "attributes": {"NSFontNameAttribute": "Helvetica", "NSFontSizeAttribute": 12}})",
       R"(["$null", {"attributes": {"UID": 2}, "$class": {"UID": 7}},
           {"NS.keys": [{"UID": 3}, {"UID": 5}], "NS.objects": [{"UID": 4}, {"UID": 6}], "$class": {"UID": 8}},
           "NSFontNameAttribute", "Helvetica", "NSFontSizeAttribute", {"real": 12.0},
           {"$classname": "NSFontDescriptor", "$classes": ["NSFontDescriptor", "NSObject"]}, )" +
           std::string(kDictionaryClass) + "]"},
      {"data under NSICC is an entry, elsewhere inline; integer keys cut toward zero",
       R"({"$class": "NSColor", "NSICC": {"$class": "NSData", "$data$": "AQI="},
           "NSRGB": {"$class": "NSMutableData", "$data$": "AwQ="}, "NSUnderline": 3.9, "kerning": 3.9,
           "string": {"$class": "NSMutableString", "NS.bytes": {"$data$": "aGk="}}, "none": null, "on": true})",
       R"(["$null",
           {"NSICC": {"UID": 2}, "NSRGB": {"data": "0304"}, "NSUnderline": 3, "kerning": {"real": 3.9},
            "string": "hi", "none": {"UID": 0}, "on": true, "$class": {"UID": 3}},
           {"data": "0102"}, {"$classname": "NSColor", "$classes": ["NSColor", "NSObject"]}])"},
      {"list elements share an equal plain entry, dictionary values do not",
       R"({"list": ["a", "a", null], "x": "a", "y": "a"})",
       R"(["$null",
           {"NS.keys": [{"UID": 2}, {"UID": 5}, {"UID": 7}], "NS.objects": [{"UID": 3}, {"UID": 6}, {"UID": 8}],
            "$class": {"UID": 10}},
           "list", {"NS.objects": [{"UID": 4}, {"UID": 4}, {"UID": 0}], "$class": {"UID": 9}}, "a",
           "x", "a", "y", "a", )" +
           std::string(kArrayClass) + ", " + std::string(kDictionaryClass) + "]"},
      {"empty data, empty string and an empty class still get entries of their own",
       R"({"list": [{"$class": "NSData"}, {"$class": "NSMutableString"}, {"_class": "", "v": 1}]})",
       R"(["$null", {"NS.keys": [{"UID": 2}], "NS.objects": [{"UID": 3}], "$class": {"UID": 12}},
           "list", {"NS.objects": [{"UID": 4}, {"UID": 5}, {"UID": 6}], "$class": {"UID": 11}},
           {"data": ""}, "",
           {"NS.keys": [{"UID": 7}, {"UID": 9}], "NS.objects": [{"UID": 8}, {"UID": 10}], "$class": {"UID": 12}},
           "_class", "", "v", {"real": 1.0}, )" +
           std::string(kArrayClass) + ", " + std::string(kDictionaryClass) + "]"},
      {"the colour attribute key is renamed",
       R"({"$class": "NSAttributes", "MSAttributedStringColorAttribute": {"$class": "MSImmutableColor"}})",
       R"(["$null", {"MSAttributedStringColorDictionaryAttribute": {"UID": 2}, "$class": {"UID": 5}},
           {"NS.keys": [{"UID": 3}], "NS.objects": [{"UID": 4}], "$class": {"UID": 6}},
           "$class", "MSImmutableColor",
           {"$classname": "NSAttributes", "$classes": ["NSAttributes", "NSObject"]}, )" +
           std::string(kDictionaryClass) + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Map input = Parse(c.input);
    base::Result<std::string> archive = EncodeArchive(input);
    // ASSERT and not EXPECT, because the lines after it dereference the result.
    ASSERT_TRUE(archive.has_value()) << archive.error().Message();
    EXPECT_EQ(OracleVerdict(*archive, Graph(c.objects)), "same");
    // Equal input, equal bytes.
    EXPECT_EQ(EncodeArchive(Parse(c.input)), archive);
  }
}

// The three inputs reach the decoder by different ways: data as a dictionary value goes through
// EncodeMap and DataBytes, the string member through StringText, and the data member is decoded in
// EncodeRecordMember itself. "X" has no alias and is not a dictionary, so its members take the
// record route.
TEST(KeyedArchiveEncoder, GivesBackTheBase64ErrorUnchanged) {
  for (std::string_view input : {R"({"d": {"$class": "NSData", "$data$": "%%%%"}})",
                                 R"({"$class": "X", "s": {"$class": "NSMutableString", "NS.bytes": {"$data$": "A"}}})",
                                 R"({"$class": "X", "d": {"$class": "NSMutableData", "$data$": "A="}})"}) {
    base::Result<std::string> archive = EncodeArchive(Parse(input));
    ASSERT_FALSE(archive.has_value()) << input;
    // Matching from the start of the message shows that no context was put in front of it on the
    // way up; the position that follows differs between inputs.
    EXPECT_TRUE(archive.error().Message().starts_with("illegal base64 data at input byte")) << archive.error().Message();
  }
}

}  // namespace
}  // namespace files::sketch::plist
