/*
 * Checks the document model's helpers on small JSON texts: the empty document, object ids,
 * wrapping of layer data, types with their library links, and the version table. Several checks
 * look at the input map after the call, because Identifier writes into it and NewObjectWithType
 * keeps that map instead of a copy. Encoded JSON is compared as whole text, so a key that is
 * absent and one that is null count as different.
 */
#include "zub/file/sketch/file.h"

#include <gtest/gtest.h>

#include "base/json/decode.h"
#include "base/json/encode.h"

namespace zub::file::sketch {
namespace {

namespace json = base::json;
namespace varnelv2 = files::varnel::varnelv2;

// Works for texts that decode to a JSON object; the test inputs have to be valid.
json::Map Parse(std::string_view text) { return json::Decode(text).value().AsMap(); }

TEST(FileTest, NewFileWritesEmptyListsAndSparseInfo) {
  auto file = NewFile();
  // "fonts" does not appear under "shared", while the other lists are written as empty ones.
  EXPECT_EQ(json::EncodeRecord(file->Manifest).value(),
            R"({"colorSpace":0,"libraries":[],"pages":[],"shared":{"colors":[],"gradients":[],"images":[],)"
            R"("layer-styles":[],"text-styles":[]},"symbols":[]})");
  EXPECT_EQ(varnelv2::EncodeSparseInfo(file->Info).value(), R"({"type":"sketch"})");
  EXPECT_TRUE(file->Objects.empty());
  EXPECT_FALSE(file->SharedColors.has_value());
  EXPECT_FALSE(file->Fonts.has_value());
  EXPECT_EQ(file->Metadata, nullptr);

  // A stored manifest's null list stays null when written again.
  ASSERT_FALSE(varnelv2::DecodeManifestInto(R"({"libraries":null,"pages":[{"id":"p","layers":null}]})", file->Manifest));
  // Decoding goes into the record NewFile filled, so "shared" and "symbols", which the text does
  // not mention, keep their empty lists, while both nulls are written back as null.
  EXPECT_EQ(json::EncodeRecord(file->Manifest).value(),
            R"({"colorSpace":0,"libraries":null,"pages":[{"id":"p","layers":null}],"shared":{"colors":[],)"
            R"("gradients":[],"images":[],"layer-styles":[],"text-styles":[]},"symbols":[]})");
}

TEST(FileTest, Identifier) {
  struct Case {
    std::string_view name, data, id, stored;  // stored: "do_objectID" afterwards, "-" for none
  };
  // The master cases show that its data is left alone: "D" stays beside the id "S", and without a
  // symbol id nothing is added. In the others the chosen id ends up in "do_objectID", even where
  // that was present but empty.
  const Case kCases[] = {
      {"master by symbol id", R"({"_class":"symbolMaster","symbolID":"S","do_objectID":"D"})", "S", "D"},
      {"master without symbol id", R"({"_class":"symbolMaster"})", "", "-"},
      {"object id", R"({"do_objectID":"D","sha1":"H"})", "D", "D"},
      {"sha1 when the id is empty", R"({"do_objectID":"","sha1":"H"})", "H", "H"},
      {"name of an image reference", R"({"_ref":"images/abc"})", "abc", "abc"},
      {"reference with trailing slash", R"({"_ref":"images/abc/"})", "abc", "abc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    json::Map data = Parse(c.data);
    EXPECT_EQ(Identifier(data), c.id);
    const json::Value* stored = data.Find("do_objectID");
    // A missing member is mapped to "-", so it cannot be confused with an empty id.
    EXPECT_EQ(stored == nullptr ? "-" : stored->AsText(), c.stored);
  }
  json::Map a = Parse("{}"), b = Parse("{}");
  const std::string id_a = Identifier(a), id_b = Identifier(b);
  // The text form of a UUID has 32 hex digits and 4 hyphens.
  EXPECT_EQ(id_a.size(), 36u);
  EXPECT_NE(id_a, id_b);
  EXPECT_EQ(a.Find("do_objectID")->AsText(), id_a);
}

TEST(FileTest, NewObjectWithType) {
  json::Map artboard = Parse(R"({"_class":"artboard","do_objectID":"A","frame":{"x":1,"width":5}})");
  ObjectPtr object = NewObjectWithType(artboard, kUnknownType);
  // Tests that both are the same map, not just equal ones, since changes made through the object
  // must reach the parent's layer.
  EXPECT_TRUE(object->Data->SameAs(artboard));
  EXPECT_EQ(object->Meta.ID, "A");
  EXPECT_EQ(object->Meta.Type, "artboard");
  EXPECT_EQ(object->Meta.Name, "unknown");  // no "name": the given type text
  EXPECT_EQ(object->Meta.Version, 0);
  EXPECT_EQ(json::Encode(json::Value(object->Meta.Meta)).value(), R"({"height":null,"width":5,"x":1,"y":null})");

  json::Map page = Parse(R"({"_class":"page","do_objectID":"P","name":"Home","frame":{"x":1}})");
  object = NewObjectWithType(page, kUnknownType);
  EXPECT_EQ(object->Meta.Name, "Home");
  EXPECT_EQ(object->Meta.Type, "page");
  // The page has a frame, yet none of it is copied into the meta record.
  EXPECT_TRUE(object->Meta.Meta.Empty());

  // The class says artboard, but a type given by the caller wins.
  object = NewObjectWithType(Parse(R"({"_class":"artboard","do_objectID":"B"})"), "layer");
  EXPECT_EQ(object->Meta.Type, "layer");  // only "unknown" is derived
}

TEST(FileTest, TypesAndLibraryLinks) {
  // One meta record serves every case, as SetType overwrites the type and leaves the rest alone.
  ObjectMeta meta;
  const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"page", "page"},
      {"artboard", "artboard"},
      {"symbolMaster", "symbol"},
      {"MSImmutableForeignSwatch", "swatch"},
      {"MSImmutableForeignSymbol", "symbol"},
      {"MSImmutableForeignTextStyle", "text-style"},
      {"MSImmutableForeignLayerStyle", "layer-style"},
      {"group", "layer"},
      {"", "layer"},
  };
  for (const auto& [cls, type] : kTypes) {
    SetType(meta, cls);
    EXPECT_EQ(meta.Type, type) << cls;
  }
  // One link is an object and the other a number, so changing only the type below reaches each
  // outcome of Library.
  meta.Meta = Parse(R"({"foreignSymbol":{"libraryId":"L"},"foreignSwatch":5})");
  meta.Type = "layer";
  EXPECT_EQ(LibraryKey(meta), "");
  // A "foreignSymbol" link is present, but the type "layer" has no library key, so it is not
  // looked up.
  EXPECT_FALSE(Library(meta).has_value());
  meta.Type = "symbol";
  ASSERT_TRUE(Library(meta).has_value());
  EXPECT_EQ(Library(meta)->Find("libraryId")->AsText(), "L");
  meta.Type = "swatch";
  EXPECT_EQ(LibraryKey(meta), "foreignSwatch");
  EXPECT_FALSE(Library(meta).has_value());  // not an object
}

TEST(FileTest, SketchVersionTable) {
  EXPECT_EQ(DocumentVersionForSketchVersion("52.1"), 112);
  EXPECT_EQ(DocumentVersionForSketchVersion("46"), 92);
  EXPECT_EQ(DocumentVersionForSketchVersion("53"), 116);
  // Neither "52.0" nor "52.6" is rounded to a neighbour such as "52" or "52.5"; the text has to
  // match a row exactly.
  EXPECT_EQ(DocumentVersionForSketchVersion("52.0"), std::nullopt);
  EXPECT_EQ(DocumentVersionForSketchVersion("52.6"), std::nullopt);
}

}  // namespace
}  // namespace zub::file::sketch
