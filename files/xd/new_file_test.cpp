// New XD documents, in memory and written out.
#include "files/xd/new_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/context.h"
#include "base/json/encode.h"
#include "base/uuid.h"
#include "base/version.h"
#include "files/registry/registry.h"
#include "files/serializer/json.h"
#include "files/xd/reader.h"
#include "files/xd/testdata/packages_test.h"
#include "testutil/testutil.h"

namespace files::xd {
namespace {

namespace json = base::json;
namespace tp = testpackages;
using FilePtr = std::shared_ptr<fileapi::File>;

const base::Context kBg = base::Context::Background();

using tp::Encoded;

// Checks identity, pages and shared item of a document that has not been written. A second one
// with an empty name serves for comparison, so that state shared between two documents would show.
TEST(XdNewFile, ShapeOfTheDocument) {
  FilePtr file = NewFile("Wireframes");
  FilePtr other = NewFile("");
  EXPECT_EQ(file->Name(), "Wireframes");
  EXPECT_EQ(other->Name(), "");
  EXPECT_EQ(file->Type(), "xd");
  EXPECT_EQ(file->Version(), 3);
  EXPECT_TRUE(base::IsUUID(file->ID()));
  // The hex digits of the ID have to be lower case.
  EXPECT_EQ(file->ID().find_first_of("ABCDEF"), std::string::npos);
  EXPECT_NE(file->ID(), other->ID());
  EXPECT_EQ(file->Info()->AppFileVersion(), "");
  EXPECT_EQ(file->Info()->AppVersion(), "");
  EXPECT_EQ(file->Info()->OriginalID(), "");
  EXPECT_EQ(file->Metadata(), nullptr);
  // NewFile sets no serializer, which is why the test supplies one before it compares page data.
  EXPECT_EQ(file->Serializer(), nullptr);
  EXPECT_TRUE(file->Resources().value().empty());
  EXPECT_TRUE(file->Manifest().value()->Dependencies().empty());

  const std::vector<std::shared_ptr<fileapi::Page>> pages = file->Pages().value();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]->ID(), "pasteboard");
  EXPECT_EQ(pages[0]->Meta().value()->Name(), "Pasteboard");
  EXPECT_EQ(pages[1]->ID(), "artboards");
  EXPECT_EQ(pages[1]->Meta().value()->Name(), "Artboards");
  EXPECT_TRUE(pages[0]->Items().empty());
  EXPECT_TRUE(pages[1]->Items().empty());
  file->SetSerializer(std::make_shared<serializer::JSONSerializer>());
  // Encoded gives the keys in alphabetical order, "artboards" before "children", although NewFile
  // lists "version" first.
  EXPECT_EQ(Encoded(pages[0]->Data().value()),
            R"({"artboards":{"href":"/resources/graphics/graphicContent.agc"},"children":[],)"
            R"("resources":{"href":"/resources/graphics/graphicContent.agc"},"version":"1.5.0"})");
  // No SetData was called for this page, so its data is JSON null rather than an empty map.
  EXPECT_TRUE(pages[1]->Data().value().IsNull());

  const fileapi::SharedItems shared = file->Shared().value();
  ASSERT_EQ(shared.size(), 1u);
  ASSERT_EQ(shared.at("file-data").size(), 1u);
  std::shared_ptr<fileapi::SharedItem> data = shared.at("file-data")[0];
  EXPECT_EQ(data->ID(), "file-data");
  EXPECT_EQ(data->Meta().value()->Name(), "File Data");
  EXPECT_EQ(data->ObjectType(), fileapi::kObjectTypeSharedItem);
  EXPECT_EQ(Encoded(data->Data().value()),
            R"({"uxdesign#modifiedExternally":[{"name":"Varnel","version":")" + std::string(base::kVersion) + R"("}]})");

  // Each document has its own pasteboard content.
  pages[0]->DataAsMap().value().Set("changed", true);
  // The change above went into the first document alone; were the pasteboard map shared between
  // calls, the key would show up here.
  other->SetSerializer(std::make_shared<serializer::JSONSerializer>());
  EXPECT_FALSE(other->Page("pasteboard").value()->DataAsMap().value().Contains("changed"));
}

// Writes a blank document, has the package examined by ExpectSoundPackage, then reads it back with
// the path reader.
TEST(XdNewFile, WrittenItIsAnEmptyPackage) {
  testutil::TempDir dir;
  FilePtr file = NewFile("Blank");
  const auto target = dir / "Blank.xd";
  ASSERT_FALSE(registry::WriteToPath(kBg, file, target, false));
  const json::Map oracle = tp::ExpectSoundPackage(target);
  std::vector<std::string> names;
  for (const json::Value& e : oracle.Find("entries")->AsList()) names.push_back(e.Find("name")->AsText());
  // Entry order is part of the expectation, with mimetype first and manifest last.
  EXPECT_EQ(names, (std::vector<std::string>{"mimetype", "META-INF/metadata.xml", "interactions/interactions.json",
                                             "artwork/pasteboard/graphics/graphicContent.agc",
                                             "resources/graphics/graphicContent.agc", "manifest"}));
  const json::Map& manifest = oracle.Find("manifest")->AsMap();
  // No metadata was set on the document, so the manifest must not carry the plug-in's key.
  EXPECT_FALSE(manifest.Contains("uxdesign#docPluginMetadata"));
  // The manifest holds this list as JSON text inside a string, hence the comparison with a text
  // and not with a list.
  EXPECT_EQ(manifest.Find("uxdesign#modifiedExternally")->AsText(),
            R"([{"name":"Varnel","version":")" + std::string(base::kVersion) + R"("}])");
  // The written object has empty library, swatch and symbol lists although NewFile gave no such
  // data.
  EXPECT_EQ(Encoded(*oracle.Find("resources")),
            R"({"artboards":{},"children":[],"resources":{"clipPaths":{},"gradients":{},"meta":{"ux":{)"
            R"("colorSwatches":[],"documentLibrary":{"elements":[],"version":4},"symbols":[]}}},"version":"1.5.0"})");

  // Read back, it is the same empty document.
  base::Result<FilePtr> back = NewPathReader(target)->Read(kBg);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The name comes back from the file name, Blank.xd without its extension, as the reader does not
  // take it from the manifest.
  EXPECT_EQ((*back)->Name(), "Blank");
  EXPECT_TRUE((*back)->Page("pasteboard").value()->Items().empty());
  EXPECT_TRUE((*back)->Page("artboards").value()->Items().empty());
}

}  // namespace
}  // namespace files::xd
