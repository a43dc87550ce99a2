// Objects of older containers read through the reader: class names, inline
// images, text attributes and the info of legacy containers.
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "zub/file/sketch/internal/fixture_test.h"
#include "zub/file/sketch/reader.h"

namespace zub::file::sketch {
namespace {

namespace json = base::json;

const base::Context kBg;

// python3's plistlib reads a keyed archive back into the plain map it was
// made of (dictionaries as maps, objects of a class as maps with "$class")
// and prints "same" when that equals the JSON given beside it.
constexpr std::string_view kUnarchiver = R"(
import base64, json, plistlib, sys
top = plistlib.loads(base64.b64decode(open(sys.argv[1]).read(), validate=True), fmt=plistlib.FMT_BINARY)
objects = top["$objects"]
def value(v):
    if isinstance(v, plistlib.UID):
        v = objects[v.data]
        if v == "$null": return None
    if not isinstance(v, dict): return v
    cls = objects[v["$class"].data]["$classname"]
    if "NS.keys" in v: return {value(k): value(o) for k, o in zip(v["NS.keys"], v["NS.objects"])}
    if "NS.objects" in v: return [value(o) for o in v["NS.objects"]]
    out = {k: value(o) for k, o in v.items() if k != "$class"}
    out["$class"] = cls
    return out
got = value(top["$top"]["root"])
want = json.load(open(sys.argv[2]))
print("same" if got == want else json.dumps(got, sort_keys=True), end="")
)";

// Returns "same" when the base64 archive unpacks to the wanted map, and otherwise the unpacked
// JSON, so a failed comparison shows what the archive really holds. The three files are
// overwritten on each call, so one folder serves several checks.
std::string Unarchived(const testutil::TempDir& dir, const std::string& archive, const json::Map& want) {
  testutil::WriteFileOrDie(dir / "unarchive.py", kUnarchiver);
  testutil::WriteFileOrDie(dir / "archive", archive);
  testutil::WriteFileOrDie(dir / "want.json", json::Encode(json::Value(want)).value());
  return testutil::MustRun("/usr/bin/python3 unarchive.py archive want.json", dir.path());
}

// Twenty equal bytes. The reader names an inline image by the lower-case hex of its digest, so
// this one is expected under "5a" repeated twenty times.
const std::string kDigest(20, '\x5a');
// No real image is needed, as the test compares the bytes and does not decode them as a picture.
const std::string kPicture = "\x89PNG not really";

// A container of the plug-in's older coding: "$class" names, an inline image,
// plain text attributes, and the older spelling of the build number.
internal::Entries LegacyDoc(std::string_view info) {
  // Digest and picture are each wrapped as base64 under "$data$". The same image text goes into a
  // bitmap and into an override below, so both must end up pointing at one resource.
  const std::string image = R"({"$class":"MSImageData","sha1":{"$data$":")" + base::Base64Encode(kDigest) +
                            R"("},"data":{"$data$":")" + base::Base64Encode(kPicture) + R"("}})";
  // Each layer of "A" carries one case: "T" already has a "_class", "B" and "I" hold images, and
  // "N" has a class the table lacks. The metas are of version 1, which by itself makes the reader
  // convert an object.
  return {
      {"info", std::string(info)},
      {"manifest", R"({"pages":[{"id":"P","layers":[{"id":"A"}]}]})"},
      {"data/P/data", R"({"$class":"MSImmutablePage","do_objectID":"P","layers":[]})"},
      {"data/P/meta", R"({"id":"P","type":"page","version":1})"},
      {"data/A/data",
       R"({"$class":"MSImmutableArtboardGroup","do_objectID":"A","layers":[)"
       R"({"$class":"MSImmutableTextLayer","do_objectID":"T","_class":"keep","attributedString":{)"
       R"("$class":"MSAttributedString","archivedAttributedString":{"$class":"NSConcreteAttributedString",)"
       R"("NSString":"Hello","NSAttributes":{"NSColor":{"$class":"NSColor","NSColorSpace":1}}}}},)"
       R"({"$class":"MSImmutableBitmapLayer","do_objectID":"B","image":)" + image + R"(},)"
       R"({"$class":"MSImmutableSymbolInstance","do_objectID":"I","symbolID":"M","overrides":{"0":{"x":)" + image +
       R"(,"y":{"$class":"MSImageData","sha1":"named"}}}},)"
       R"({"$class":"MSNewerShape","do_objectID":"N"}]})"},
      {"data/A/meta", R"({"id":"A","type":"artboard","version":1})"},
      {"shared/text-styles/S/data",
       R"({"$class":"MSImmutableSharedStyle","do_objectID":"S","value":{"$class":"MSImmutableStyle","textStyle":{)"
       R"("$class":"MSImmutableTextStyle","encodedAttributes":{"NSColor":{"$class":"NSColor","NSColorSpace":1},)"
       R"("MSAttributedStringFontAttribute":{"_archive":"AAAA"},"kerning":0}}}})"},
      {"shared/text-styles/S/meta", R"({"id":"S","type":"text-style","version":1})"},
  };
}

// There is a build number under the older spelling but none under the current one, and no document
// version. That makes the container legacy and leaves both values for the reader to derive.
constexpr std::string_view kLegacyInfo =
    R"({"name":"old","id":"L","type":"sketch","applicationBuildNNumber":51160,"applicationVersion":"52.1"})";

class LegacyTest : public internal::StoredDocTest {};

// The same document is read from a commit and from a folder, and both must give the same objects,
// images and archives.
TEST_F(LegacyTest, LegacyObjectsAreConvertedInPlace) {
  for (bool from_commit : {true, false}) {
    SCOPED_TRACE(from_commit ? "commit" : "folder");
    auto doc = LegacyDoc(kLegacyInfo);
    auto reader = from_commit ? CommitReader("L", CommitDoc("L", doc)) : FolderReader(FolderDoc("L", doc));
    auto file = reader->ReadFile(kBg);
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    // An object that cannot be read does not fail ReadFile, so the collected errors need a check
    // of their own.
    for (const base::Error& err : reader->DataErrors) ADD_FAILURE() << err.Message();
    File& f = **file;
    const std::string image_name = base::HexLower(kDigest);
    const std::string file_ref =
        R"({"_class":"MSJSONFileReference","_ref":"images/)" + image_name + R"(","_ref_class":"MSImageData"})";
    // Gives the JSON text at a path within an object, or the bare word absent. A JSON text keeps
    // its quotes, so a stored "absent" could not be mistaken for a missing member.
    auto at = [&](std::string_view id, std::initializer_list<std::string_view> path) {
      const json::Value* v = json::Value(*f.Objects.at(std::string(id))->Data).FindPath(path);
      return v == nullptr ? std::string("absent") : json::Encode(*v).value();
    };
    // The path leads from the object's own data, and want is encoded JSON, so texts are written
    // there with their quotes.
    struct Row {
      std::string_view name, id;
      std::initializer_list<std::string_view> path;
      std::string want;
    };
    const Row kRows[] = {
        {"class of a page", "P", {"_class"}, R"("page")"},
        {"class of an artboard", "A", {"_class"}, R"("artboard")"},
        {"no $class left", "A", {"$class"}, "absent"},
        {"a _class present is kept", "T", {"_class"}, R"("keep")"},
        {"a class the table lacks is kept", "N", {"_class"}, R"("MSNewerShape")"},
        {"nested class", "T", {"attributedString", "_class"}, R"("MSAttributedString")"},
        {"class left alone in an archived key", "T",
         {"attributedString", "decodedAttributedString", "NSAttributes", "NSColor", "$class"}, R"("NSColor")"},
        {"inline image of a bitmap", "B", {"image"}, file_ref},
        {"inline image deep in overrides", "I", {"overrides", "0", "x"}, file_ref},
        {"an image without data keeps its name", "I", {"overrides", "0", "y"},
         R"({"_class":"MSJSONFileReference","_ref":"images/named","_ref_class":"MSImageData"})"},
    };
    for (const Row& row : kRows) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(at(row.id, row.path), row.want);
    }
    EXPECT_EQ(f.Objects.at("A")->Meta.Type, "artboard");
    // "T" lies inside "A" and has no meta entry of its own; its version is handed down from the
    // parent while the layers are read.
    EXPECT_EQ(f.Objects.at("T")->Meta.Version, 1);
    // The bitmap and the override share one image and so one name, and the image without data
    // yields a reference but no resource.
    ASSERT_EQ(f.Resources.size(), 1u);
    EXPECT_EQ(f.Resources.at(image_name).Bytes, kPicture);

    // Text attributes: archived beside the kept decoded copy, which is what
    // the archive holds.
    const json::Map attributed = f.Objects.at("T")->Data->Find("attributedString")->AsMap();
    const json::Value* archive = json::Value(attributed).FindPath({"archivedAttributedString", "_archive"});
    ASSERT_NE(archive, nullptr);
    testutil::TempDir dir;
    EXPECT_EQ(Unarchived(dir, archive->AsText(), attributed.Find("decodedAttributedString")->AsMap()), "same");
    // A shared style keeps its attributes in a map of single values, so the colour is archived on
    // its own here, unlike the attributed string above, which is archived whole.
    const json::Map style = json::Value(*f.SharedTextStyles.at("S")->Data).FindPath({"value", "textStyle"})->AsMap();
    const json::Map encoded = style.Find("encodedAttributes")->AsMap();
    // An attribute that is archived already passes through unchanged, here and in the decoded
    // copy, and a plain number is not archived at all.
    EXPECT_EQ(json::Encode(*encoded.Find("MSAttributedStringFontAttribute")).value(), R"({"_archive":"AAAA"})");
    EXPECT_EQ(json::Encode(*encoded.Find("kerning")).value(), "0");
    const json::Map decoded = style.Find("decodedAttributes")->AsMap();
    EXPECT_EQ(Unarchived(dir, encoded.Find("NSColor")->AsMap().Find("_archive")->AsText(),
                         decoded.Find("NSColor")->AsMap()),
              "same");
    EXPECT_EQ(json::Encode(*decoded.Find("MSAttributedStringFontAttribute")).value(), R"({"_archive":"AAAA"})");
  }
}

// ReadInfo needs no entry but "info", so each case is a document with that one file.
TEST_F(LegacyTest, LegacyInfoVersions) {
  struct Case {
    std::string_view name, info;
    // The expected build number and document version after the legacy values have been worked out.
    int64_t build, document;
  };
  // Version "45" is not in the table and is below 46, so the document version falls back to the
  // build number; "52.7" is not below 46 and stays 0. In the fourth case the fallback gives 7 and
  // not 1, because the build number is settled first. The last case has no legacy build number, so
  // even a version found in the table is not looked up.
  const Case kCases[] = {
      {"table version", kLegacyInfo, 51160, 112},
      {"before 46: the build number", R"({"id":"L","applicationBuildNNumber":40000,"applicationVersion":"45"})",
       40000, 40000},
      {"not in the table, 46 or more", R"({"id":"L","applicationBuildNNumber":1,"applicationVersion":"52.7"})", 1, 0},
      {"a build number of its own stays",
       R"({"id":"L","applicationBuildNumber":7,"applicationBuildNNumber":1,"applicationVersion":"45"})", 7, 7},
      {"a document version stays",
       R"({"id":"L","applicationBuildNNumber":1,"applicationDocumentVersion":3,"applicationVersion":"52.1"})", 1, 3},
      {"not legacy", R"({"id":"L","applicationVersion":"52.1"})", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto reader = FolderReader(FolderDoc("L", {{"info", std::string(c.info)}}));
    auto [info, err] = reader->ReadInfo();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(info.AppBuildNumber, c.build);
    EXPECT_EQ(info.AppFileVersion, c.document);
  }
}

// A digest that is not base64 must cost just the object that holds it: the read as a whole
// succeeds and reports one error per damaged object.
TEST_F(LegacyTest, BadInlineImageFailsTheObject) {
  auto doc = LegacyDoc(kLegacyInfo);
  // The image sits two maps deep in the overrides, so this also shows that the search for images
  // goes below the layer's direct members.
  doc["data/BAD/data"] =
      R"({"$class":"MSImmutableSymbolInstance","do_objectID":"BAD","overrides":{"a":{"b":{"$class":"MSImageData",)"
      R"("sha1":{"$data$":"%%%"},"data":{"$data$":"AAAA"}}}}})";
  doc["data/BAD/meta"] = R"({"id":"BAD","version":1})";
  // The same bad digest in a shared object takes the other conversion path, the one in
  // ReadVarnelSharedData, and gets a different message.
  doc["shared/images/X/data"] = R"({"$class":"MSImageData","sha1":{"$data$":"%%%"},"data":{}})";
  doc["shared/images/X/meta"] = R"({"id":"X","type":"image","version":1})";
  auto reader = FolderReader(FolderDoc("L", doc));
  auto file = reader->ReadFile(kBg);
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  // Layer data is read before shared data, which fixes the order of the two errors.
  ASSERT_EQ(reader->DataErrors.size(), 2u);
  EXPECT_TRUE(reader->DataErrors[0].Message().starts_with("failed reading object - data/BAD: failed reading layer: "))
      << reader->DataErrors[0].Message();
  EXPECT_TRUE(reader->DataErrors[1].Message().starts_with("failed extracting legacy image refs - shared/images/X: "))
      << reader->DataErrors[1].Message();
  // Conversion comes before indexing in both paths, so neither damaged object reaches the table,
  // while "A" is read as usual.
  EXPECT_FALSE((*file)->Objects.contains("BAD"));
  EXPECT_FALSE((*file)->Objects.contains("X"));
  EXPECT_TRUE((*file)->Objects.contains("A"));
}

TEST_F(LegacyTest, LayerReadersEnterInlineImagesFromEveryWorker) {
  // Eight legacy masters, each with an inline image of its own, used by one
  // artboard: the workers convert them at once.
  internal::Entries doc = LegacyDoc(kLegacyInfo);
  std::string instances;
  for (int i = 0; i < 8; ++i) {
    const std::string id = "M" + std::to_string(i);
    // Each master gets a digest of its own, such as twenty times "a" for the first, so that no two
    // images share a name and a lost one would lower the count.
    const std::string digest(20, static_cast<char>('a' + i));
    // The master must have a text "symbolID", or the reader refuses it.
    doc["data/" + id + "/data"] =
        R"({"$class":"MSImmutableSymbolMaster","symbolID":")" + id + R"(","layers":[{"$class":"MSImmutableBitmapLayer",)"
        R"("do_objectID":"B)" + std::to_string(i) + R"(","image":{"$class":"MSImageData","sha1":{"$data$":")" +
        base::Base64Encode(digest) + R"("},"data":{"$data$":")" + base::Base64Encode("picture " + id) + R"("}}}]})";
    doc["data/" + id + "/meta"] = R"({"id":")" + id + R"(","type":"symbol","version":1})";
    instances += std::string(i == 0 ? "" : ",") + R"({"$class":"MSImmutableSymbolInstance","do_objectID":"I)" +
                 std::to_string(i) + R"(","symbolID":")" + id + R"("})";
  }
  // "W" holds nothing but instances. Reading it makes the reader ask for each instance's master in
  // turn, which is how all eight get loaded from one call.
  doc["data/W/data"] = R"({"$class":"MSImmutableArtboardGroup","do_objectID":"W","layers":[)" + instances + "]}";
  doc["data/W/meta"] = R"({"id":"W","type":"artboard","version":1})";
  auto reader = CommitReader("L", CommitDoc("L", doc));
  ASSERT_FALSE(reader->ReadPageLayerWithSymbols(kBg, "W"));
  const File& f = *reader->File;
  // The inline image of "A" is not among them: neither "W" nor its masters refer to that artboard,
  // so it is not read.
  EXPECT_EQ(f.Resources.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    const std::string name = base::HexLower(std::string(20, static_cast<char>('a' + i)));
    ASSERT_TRUE(f.Resources.contains(name)) << i;
    EXPECT_EQ(f.Resources.at(name).Bytes, "picture M" + std::to_string(i));
    // The bitmap is a child of a master, so this checks that the reference was put into the nested
    // layer and points at that master's own picture.
    EXPECT_EQ(json::Encode(*f.Objects.at("B" + std::to_string(i))->Data->Find("image")).value(),
              R"({"_class":"MSJSONFileReference","_ref":"images/)" + name + R"(","_ref_class":"MSImageData"})");
  }
  EXPECT_EQ(f.Objects.at("W")->Data->Find("_class")->AsText(), "artboard");
}

}  // namespace
}  // namespace zub::file::sketch
