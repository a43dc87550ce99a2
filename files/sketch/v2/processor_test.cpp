/*
 * Checks the Sketch serializer on its own and through the file model, and the tidying of objects
 * stored by older plug-ins. The first tests fix the byte layout and show when the meta record is
 * consulted. The LegacyTidy tests build old-style JSON from shared text helpers, store it in a
 * shared item with a low version and compare what Data returns with an untouched decoding of the
 * same text. The last two cover failures halfway through the tidying and several threads adding
 * resources to one document.
 */
#include "files/sketch/v2/processor.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "files/sketch/plist/archive.h"

#include "base/json/decode.h"
#include "files/fileapi/file.h"
#include "files/fileapi/object.h"
#include "files/varnel/varnelv2/file.h"

namespace files::sketch::v2 {
namespace {

namespace json = base::json;

// One shared value, so that a test can recognise this very error with base::Is after it has been
// wrapped.
inline const base::Error ErrUnreadableMeta = base::Error::New("meta unreadable");

// An object whose meta record is unreadable, counting how often it is asked.
class UnreadableMetaObject : public fileapi::Object {
 public:
  // The overrides from here to Dirty are fillers that satisfy the interface; the tests below
  // depend on Meta alone.
  std::shared_ptr<fileapi::File> GetFile() override { return nullptr; }
  std::string FileID() override { return ""; }
  std::string ID() override { return "layer-1"; }
  fileapi::ObjectType ObjectType() override { return std::string(fileapi::kObjectTypeLayer); }
  std::string Path() override { return "data/layer-1"; }
  std::string Type() override { return "layer"; }
  base::Result<std::string> Bytes() override { return ""; }
  base::Result<std::string> BytesSHA() override { return ""; }
  base::Result<json::Value> Data() override { return json::Value(); }
  base::Result<json::Map> DataAsMap() override { return json::Map(); }
  base::Result<json::List> DataAsSlice() override { return json::List(); }
  std::vector<std::shared_ptr<fileapi::Dependency>> Dependencies() override { return {}; }
  std::vector<std::shared_ptr<fileapi::Dependency>> DependenciesIncludingIndirect() override { return {}; }
  bool Dirty() override { return false; }
  base::Result<std::shared_ptr<fileapi::ObjectMeta>> Meta() override {
    ++meta_reads;
    // Wrapped as a real read failure would be, which makes the test prove that the cause can still
    // be found underneath the added context.
    return std::unexpected(base::Wrap(ErrUnreadableMeta, "failed to read object meta layer-1 - layer"));
  }
  int meta_reads = 0;
};

TEST(SketchProcessor, SerializesInTheStoredLayout) {
  SketchProcessor p;
  json::Map data{{"name", "a<b"}, {"_class", "rect"}, {"x", 63.0}, {"y", 1e-7}};
  auto bytes = p.SerializeObject(nullptr, nullptr, data);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  EXPECT_EQ(*bytes, R"({"_class":"rect","name":"a\u003cb","x":63,"y":1e-7})");
  EXPECT_FALSE(p.SerializeObject(nullptr, nullptr, json::List{std::numeric_limits<double>::infinity()}));
}

// Each case passes a null document and counts the meta reads, which shows where DeserializeObject
// returns. Lists, texts and maps without an object leave before the meta is asked for, bad JSON
// fails even earlier, and just the map that belongs to an object gets as far as one read.
TEST(SketchProcessor, DeserializesPlainJSON) {
  struct Case {
    const char* name;
    const char* bytes;
    bool with_object;
    bool ok;
    int meta_reads;
  };
  const Case kCases[] = {
      {"a list whatever its object", R"([{"$class":"MSImmutableLayerGroup"}])", true, true, 0},
      {"a text", R"("text")", true, true, 0},
      {"a map of no object", R"({"$class":"MSImmutableLayerGroup","data":{"$data$":"AA=="}})", false, true, 0},
      {"a map whose meta is unreadable", R"({"_class":"group"})", true, false, 1},
      {"not JSON", R"({"_class":)", true, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SketchProcessor p;
    UnreadableMetaObject object;
    // The null document is enough here because no case gets past the meta check to the tidying.
    auto value = p.DeserializeObject(nullptr, c.with_object ? &object : nullptr, c.bytes);
    EXPECT_EQ(object.meta_reads, c.meta_reads);
    ASSERT_EQ(value.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*value, json::Decode(c.bytes).value());
      // A map that comes back must still have its "$class" member; tidying would have renamed it
      // to "_class".
      EXPECT_TRUE(value->IsList() || value->IsText() || value->Find("$class") != nullptr);
    } else if (c.meta_reads > 0) {
      EXPECT_TRUE(base::Is(value.error(), ErrUnreadableMeta));
    }
  }
}

// Versions 2 and 3 lie on the current side of the boundary. The stored text deliberately looks
// old, with "$class" and "$data$" members, so the test fails if the coding is judged by content
// instead of by the meta version.
TEST(SketchProcessor, ObjectsOfTheModelComeBackAsStored) {
  std::shared_ptr<fileapi::File> file = varnel::varnelv2::NewFile();
  file->SetSerializer(std::make_shared<SketchProcessor>());
  const std::string stored = R"({"$class":"MSImmutableLayerGroup","data":{"$data$":"AA=="},"name":"g"})";
  for (int64_t version : {2, 3}) {
    SCOPED_TRACE(version);
    std::shared_ptr<fileapi::SharedItem> item = file->NewSharedItem();
    item->SetType("layer-style").SetVersion(version).SetBytes(stored);
    file->AddSharedItem(item);
    auto data = item->Data();
    ASSERT_TRUE(data.has_value()) << data.error().Message();
    EXPECT_EQ(*data, json::Decode(stored).value());
    // Asking for the bytes after the data was decoded must not change them either.
    auto bytes = item->Bytes();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, R"({"$class":"MSImmutableLayerGroup","data":{"$data$":"AA=="},"name":"g"})");
  }
}

// A 20-byte digest and a few image bytes, as older plug-ins embedded them.
const std::string kDigest("\x01\x23\x45\x67\x89\xab\xcd\xef\x00\xff\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0", 20);
// The 20 bytes of kDigest as 40 lowercase hex digits, the form in which the tidying names a
// resource. The digest holds a zero byte in ninth place, which is why its length is given
// explicitly above.
const std::string kDigestHex = "0123456789abcdef00ff102030405060708090a0";
// The length of 8 is spelled out for the signature bytes; it is not a real picture, as the tidying
// copies the bytes without looking into them.
const std::string kImageBytes = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// Both arguments are base64 text and go in unchecked, so that the failure cases can pass malformed
// text such as "AB" or "A*==".
std::string EmbeddedImage(std::string_view sha_b64, std::string_view data_b64) {
  return R"({"$class": "MSImageData", "sha1": {"$data$": ")" + std::string(sha_b64) + R"("}, "data": {"$data$": ")" +
         std::string(data_b64) + R"("}})";
}

// One object with something for every tidying step: nested class names, an embedded image in a
// style fill, text attributes held as dictionaries, images inside overrides, and values that must
// be left alone. The image is inserted as raw JSON, while the colour data is base64 text inside a
// string; passing "!!!!" for it breaks the text attributes but not the image.
std::string LegacyGroup(std::string_view image, std::string_view color_data = "AQI=") {
  return R"({"$class": "MSImmutableLayerGroup", "name": "g",
    "style": {"$class": "MSImmutableStyle",
      "fills": [{"$class": "MSImmutableStyleFill", "image": )" + std::string(image) + R"(},
                {"$class": "MSImmutableStyleFill", "image": "not an image"}],
      "textStyle": {"$class": "MSImmutableTextStyle", "encodedAttributes": {
        "MSAttributedStringFontAttribute": {"$class": "fontDescriptor",
          "attributes": {"NSFontNameAttribute": "Helvetica", "NSFontSizeAttribute": 12}},
        "NSColor": {"$class": "MSImmutableColor", "red": 1, "alpha": 1,
          "profile": {"$class": "NSData", "$data$": ")" + std::string(color_data) + R"("}},
        "NSParagraphStyle": {"$class": "NSParagraphStyle", "NSAlignment": 2, "NSTabStops": []},
        "NSStrokeColor": {"_archive": "kept"},
        "NSKern": 0}}},
    "overrides": {"a": {"b": {"c": {"$class": "MSImageData", "sha1": "by-name"}}}},
    "overrideValues": [{"$class": "MSImmutableOverrideValue", "value": {"$class": "MSImageData"}},
                       {"$class": "MSImmutableOverrideValue", "overrideName": {"$class": "MSImageData"}}],
    "layers": [{"_class": "text", "$class": "MSImmutableTextLayer"},
               {"$class": "MSNoSuchRow"}]})";
}

json::Map MustDecode(std::string_view text) {
  base::Result<json::Value> v = json::Decode(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v->AsMap();
}

// A path that leads nowhere gives a marker text instead of a null pointer, so a failed lookup
// shows up as a readable mismatch and the test can go on.
const json::Value& At(const json::Value& v, std::initializer_list<std::string_view> path) {
  static const json::Value kMissing("<missing>");
  const json::Value* found = v.FindPath(path);
  return found != nullptr ? *found : kMissing;
}

// The reference that replaces an embedded image; an empty name gives "images/" with nothing after
// it.
json::Map Ref(std::string_view name) {
  return json::Map{{"_class", "MSJSONFileReference"}, {"_ref_class", "MSImageData"}, {"_ref", "images/" + std::string(name)}};
}

// Versions 0 and 1 are the ones below the boundary of 2, and both must be tidied in the same way.
TEST(LegacyTidy, OlderObjectsComeBackInTheCurrentCoding) {
  const std::string stored = LegacyGroup(EmbeddedImage(base::Base64Encode(kDigest), base::Base64Encode(kImageBytes)));
  // A separate decoding of the stored text. The item decodes its own copy and tidies that in
  // place, so this one still shows the old form for comparison.
  const json::Map original = MustDecode(stored);
  for (int64_t version : {0, 1}) {
    SCOPED_TRACE(version);
    std::shared_ptr<fileapi::File> file = varnel::varnelv2::NewFile();
    file->SetSerializer(std::make_shared<SketchProcessor>());
    std::shared_ptr<fileapi::SharedItem> item = file->NewSharedItem();
    item->SetType("layer-style").SetVersion(version).SetBytes(stored);
    file->AddSharedItem(item);
    base::Result<json::Value> data = item->Data();
    ASSERT_TRUE(data.has_value()) << data.error().Message();
    const json::Value& d = *data;

    // Class names, but not inside text attributes.
    EXPECT_EQ(At(d, {"_class"}), json::Value("group"));
    EXPECT_EQ(d.Find("$class"), nullptr);
    EXPECT_EQ(At(d, {"style", "_class"}), json::Value("style"));
    EXPECT_EQ(At(d, {"style", "textStyle", "_class"}), json::Value("textStyle"));
    // MustDecode returns a map, so the expected list is wrapped in one and taken out again. The
    // first layer has both names and keeps the short one; the second has a class without a short
    // name, so its long name moves to "_class" unchanged.
    EXPECT_EQ(At(d, {"layers"}), *MustDecode(R"({"l": [{"_class": "text"}, {"_class": "MSNoSuchRow"}]})").Find("l"));
    EXPECT_EQ(At(d, {"style", "textStyle", "decodedAttributes", "MSAttributedStringFontAttribute", "$class"}),
              json::Value("fontDescriptor"));

    // Images: the embedded one is a resource named by its digest; one named by
    // a text and one with nothing keep their references; others stay.
    const json::List fills = At(d, {"style", "fills"}).AsList();
    EXPECT_EQ(fills[0].AsMap().Find("image")->AsMap(), Ref(kDigestHex));
    EXPECT_EQ(*fills[1].AsMap().Find("image"), json::Value("not an image"));
    EXPECT_EQ(At(d, {"overrides", "a", "b", "c"}), json::Value(Ref("by-name")));
    const json::List values = At(d, {"overrideValues"}).AsList();
    // An image without a digest still becomes a reference, with an empty name, and adds no
    // resource.
    EXPECT_EQ(*values[0].Find("value"), json::Value(Ref("")));
    // Under "overrideName" the same class gets just the renaming: an image is looked for in
    // "value", not here.
    EXPECT_EQ(At(values[1], {"overrideName", "_class"}), json::Value("MSImageData"));
    base::Result<fileapi::Resources> resources = file->Resources();
    ASSERT_TRUE(resources.has_value());
    // The group mentions four image objects, but a single one carries bytes.
    ASSERT_EQ(resources->size(), 1u);
    EXPECT_EQ(resources->begin()->second->Name(), kDigestHex);
    EXPECT_EQ(resources->begin()->second->Bytes(), kImageBytes);

    // Text attributes: archives of what they held, with a copy of it beside.
    const json::Value& original_attrs = At(json::Value(original), {"style", "textStyle", "encodedAttributes"});
    const json::Value& attrs = At(d, {"style", "textStyle", "encodedAttributes"});
    EXPECT_EQ(At(d, {"style", "textStyle", "decodedAttributes"}), original_attrs);
    for (std::string_view key : {"MSAttributedStringFontAttribute", "NSColor", "NSParagraphStyle"}) {
      SCOPED_TRACE(key);
      // The expected archive is made from the original dictionary with the same encoder, so this
      // checks which attributes are archived and from what, not the archive format itself.
      base::Result<std::string> want = plist::EncodeArchive(original_attrs.Find(key)->AsMap());
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(*attrs.Find(key), json::Value(json::Map{{"_archive", *want}}));
    }
    // An attribute that already has an "_archive" is not archived a second time.
    EXPECT_EQ(*attrs.Find("NSStrokeColor"), json::Value(json::Map{{"_archive", "kept"}}));
    // A plain number is no dictionary and stays as it is; it compares with 0.0 because it was
    // decoded from JSON.
    EXPECT_EQ(*attrs.Find("NSKern"), json::Value(0.0));

    // What is stored next is the tidied form.
    base::Result<std::string> bytes = item->Bytes();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(json::Decode(*bytes).value(), d);
  }
}

// The null document is allowed because this object embeds no image, and a document is needed just
// for those.
TEST(LegacyTidy, AttributedStringsKeepADecodedCopy) {
  const json::Map object = MustDecode(R"({"$class": "MSImmutableTextLayer", "attributedString": {
      "$class": "MSAttributedString",
      "archivedAttributedString": {"$class": "NSAttributedString", "NSString": "hi"}}})");
  // A deep copy taken beforehand, since the call below rewrites the object in place.
  const json::Map before = object.Clone();
  // An Error tests true when it holds a failure, so ASSERT_FALSE asks for success here.
  ASSERT_FALSE(ProcessLegacyData(nullptr, object));
  const json::Value& a = *object.Find("attributedString");
  EXPECT_EQ(At(a, {"_class"}), json::Value("MSAttributedString"));
  EXPECT_EQ(At(a, {"decodedAttributedString"}), At(json::Value(before), {"attributedString", "archivedAttributedString"}));
  EXPECT_EQ(At(a, {"archivedAttributedString", "_archive"}),
            json::Value(plist::EncodeArchive(At(json::Value(before), {"attributedString", "archivedAttributedString"}).AsMap()).value()));
}

// The messages pin the order of the steps. Images come before text attributes, so the bad colour
// data is met after the good image was added, while in the other two cases the image itself fails
// and no resource appears. The byte positions are where decoding stops: 0 for "!!!!", 2 for the
// cut-off "AB", and 1 for the star in "A*==".
TEST(LegacyTidy, ABadBase64EndsTheTidyingWithItsContext) {
  const std::string image = EmbeddedImage(base::Base64Encode(kDigest), base::Base64Encode(kImageBytes));
  struct Case {
    std::string_view name;
    std::string stored;
    std::string message;
    bool image_converted;
  };
  const Case cases[] = {
      {"text attribute", LegacyGroup(image, "!!!!"),
       "error normalizing legacy text attributes: error normalizing legacy text style: error encoding legacy text "
       "attributes: error encoding legacy text attributes to plist archive: illegal base64 data at input byte 0",
       true},
      {"image digest", LegacyGroup(EmbeddedImage("AB", "AAAA")),
       "error extracting legacy image refs: error extracting legacy image fill refs: error decoding image sha "
       "base64: illegal base64 data at input byte 2",
       false},
      {"image bytes", R"({"$class": "MSImmutableBitmapLayer", "image": )" + EmbeddedImage("AAAA", "A*==") + "}",
       "error extracting legacy image refs: error extracting legacy image ref: error decoding image data base64: "
       "illegal base64 data at input byte 1",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<fileapi::File> file = varnel::varnelv2::NewFile();
    const json::Map object = MustDecode(c.stored);
    const base::Error err = ProcessLegacyData(file.get(), object);
    EXPECT_EQ(err.Message(), c.message);
    // Nothing is rolled back.
    EXPECT_EQ(At(json::Value(object), {"_class"}).IsText(), true);
    EXPECT_EQ(file->Resources()->size(), c.image_converted ? 1u : 0u);

    // Through the model the read fails and the stored bytes stay.
    file->SetSerializer(std::make_shared<SketchProcessor>());
    // A fresh item made from the stored text, because the map used above is already partly tidied.
    std::shared_ptr<fileapi::SharedItem> item = file->NewSharedItem();
    item->SetType("layer-style").SetVersion(1).SetBytes(c.stored);
    file->AddSharedItem(item);
    base::Result<json::Value> data = item->Data();
    ASSERT_FALSE(data.has_value());
    // Searched for rather than compared whole, which leaves room for context that the model puts
    // around the message.
    EXPECT_NE(data.error().Message().find(c.message), std::string::npos) << data.error().Message();
  }
}

// Objects of one document tidied from several tasks at once each add their
// image (run under the thread sanitizer too).
TEST(LegacyTidy, TasksAddResourcesToOneDocumentUnderOneLock) {
  std::shared_ptr<fileapi::File> file = varnel::varnelv2::NewFile();
  file->SetSerializer(std::make_shared<SketchProcessor>());
  constexpr int kItems = 32;
  std::vector<std::shared_ptr<fileapi::SharedItem>> items;
  for (int i = 0; i < kItems; ++i) {
    std::string digest = kDigest;
    // Changing the first byte gives 32 different digests and so 32 resource names; equal names
    // would make the final count meaningless.
    digest[0] = static_cast<char>(i);
    std::shared_ptr<fileapi::SharedItem> item = file->NewSharedItem();
    item->SetType("layer-style").SetVersion(0).SetBytes(
        R"({"$class": "MSImmutableBitmapLayer", "image": )" +
        EmbeddedImage(base::Base64Encode(digest), base::Base64Encode(kImageBytes + std::to_string(i))) + "}");
    file->AddSharedItem(item);
    items.push_back(item);
  }
  // Fetched before the threads start, so that none of them is the first to ask for the manifest.
  ASSERT_TRUE(file->Manifest().has_value());
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      // The items are dealt out in steps of four: task 1 reads 1, 5, 9 and so on up to 29. No item
      // is read by two tasks, so what they share is the document and its resources.
      for (int i = t; i < kItems; i += 4) EXPECT_TRUE(items[i]->Data().has_value());
    });
  }
  for (std::thread& t : tasks) t.join();
  // Listing the resources needs no lock here, as the threads have been joined.
  EXPECT_EQ(file->Resources()->size(), static_cast<size_t>(kItems));
}

}  // namespace
}  // namespace files::sketch::v2
