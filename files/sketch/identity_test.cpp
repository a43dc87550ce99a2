/*
 * Runs the identity functions over small JSON objects written as text, with the expected results
 * in tables of cases. IDForObj can write into its argument, so the first test also checks what the
 * object holds afterwards. The second test takes name, type and extras from the same object, since
 * all three can depend on its class.
 */
#include "files/sketch/identity.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/uuid.h"

namespace files::sketch {
namespace {

namespace json = base::json;

// Takes the text of a JSON object only; value() and AsMap() rely on that.
json::Map Obj(std::string_view text) { return json::Decode(text).value().AsMap(); }

TEST(Identity, IdsFollowTheFirstRuleThatApplies) {
  struct Case {
    std::string name, obj, id;
    std::string written;  // the "do_objectID" afterwards; "" when left as it was
  };
  // Rows with competing ids fix the order of the rules: the local style's L wins over the object's
  // own D, and D wins over the sha1 X.
  const Case kCases[] = {
      {"symbol master uses its symbol id", R"({"_class":"symbolMaster","symbolID":"S","do_objectID":"D"})", "S", ""},
      {"foreign symbol uses its master's", R"({"_class":"MSImmutableForeignSymbol","symbolMaster":{"symbolID":"M"}})",
       "M", ""},
      {"foreign symbol without master", R"({"_class":"MSImmutableForeignSymbol","do_objectID":"D"})", "", ""},
      {"local shared style", R"({"localSharedStyle":{"do_objectID":"L"},"do_objectID":"D"})", "L", ""},
      {"local swatch", R"({"localSwatch":{"do_objectID":"W"}})", "W", ""},
      {"own id", R"({"do_objectID":"D","sha1":"X"})", "D", ""},
      {"empty id, sha1", R"({"do_objectID":"","sha1":"abc"})", "abc", "abc"},
      {"file reference", R"({"_ref":"images/a.png"})", "a.png", "a.png"},
      {"reference with trailing slashes", R"({"_ref":"images/dir//"})", "dir", "dir"},
      {"empty reference", R"({"_ref":""})", ".", "."},
      {"slashes only", R"({"_ref":"///"})", "/", "/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    json::Map obj = Obj(c.obj);
    // Taken before the call, because IDForObj can write through its const reference.
    const std::string before = json::Encode(obj).value();
    EXPECT_EQ(IDForObj(obj), c.id);
    // The whole object is compared, so a stray member is caught too, also for the foreign symbol
    // whose expected id is itself empty.
    if (c.written.empty()) {
      EXPECT_EQ(json::Encode(obj).value(), before);
    } else {
      EXPECT_EQ(obj.Find("do_objectID")->AsText(), c.written);
    }
  }
  json::Map fresh = Obj(R"({"name":"x"})");
  const std::string id = IDForObj(fresh);
  EXPECT_TRUE(base::IsUUID(id));
  EXPECT_EQ(id, fresh.Find("do_objectID")->AsText());
  // Two objects with equal contents and nothing to derive an id from still get different ones.
  EXPECT_NE(IDForObj(Obj("{}")), IDForObj(Obj("{}")));
}

TEST(Identity, NamesTypesAndMetaExtras) {
  struct Case {
    std::string obj, name, type, extra;
  };
  // An empty name stays empty and does not become the type. A frame without a height gives null,
  // while a "y" of {"n":2} passes through as it is, and "_class" and "z" are left out. A foreign
  // symbol takes its name and frame from its master.
  const Case kCases[] = {
      {R"({"_class":"symbolInstance","name":"I"})", "I", "layer", "{}"},
      {R"({"_class":"page","name":""})", "", "page", "{}"},
      {R"({"_class":"artboard","frame":{"x":1,"y":2,"width":3}})", "artboard", "artboard",
       R"({"height":null,"width":3,"x":1,"y":2})"},
      {R"({"_class":"rectangle","frame":{"_class":"rect","constrainProportions":false,"height":4,"width":3,"x":1,)"
       R"("y":{"n":2},"z":0}})",
       "layer", "layer", R"({"height":4,"width":3,"x":1,"y":{"n":2}})"},
      {R"({"_class":"MSImmutableForeignSymbol","symbolMaster":{"name":"M","frame":{"x":0,"y":0,"width":1,"height":1}},)"
       R"("libraryID":"L","sourceLibraryName":"Lib"})",
       "M", "symbol",
       R"({"foreignSymbol":{"libraryId":"L","sourceLibraryName":"Lib"},"height":1,"width":1,"x":0,"y":0})"},
      {R"({"_class":"MSImmutableForeignTextStyle","localSharedStyle":{"name":"T"}})", "T", "text-style",
       R"({"foreignTextStyle":{"libraryId":"","sourceLibraryName":""}})"},
      {R"({"_class":"MSImmutableForeignSwatch","localSwatch":{"name":"S"}})", "S", "swatch",
       R"({"foreignSwatch":{"libraryId":"","sourceLibraryName":""}})"},
      {R"({"_class":"MSImmutableForeignLayerStyle"})", "layer-style", "layer-style",
       R"({"foreignLayerStyle":{"libraryId":"","sourceLibraryName":""}})"},
      {R"({"_class":7,"frame":"no"})", "layer", "layer", "{}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.obj);
    json::Map obj = Obj(c.obj);
    EXPECT_EQ(NameForObj(obj), c.name);
    EXPECT_EQ(TypeForObj(obj), c.type);
    // "foreignSymbol" is set after the frame's members yet expected ahead of "height", as the
    // encoded text lists members in key order.
    EXPECT_EQ(json::Encode(MetaExtraForObj(obj)).value(), c.extra);
  }
}

}  // namespace
}  // namespace files::sketch
