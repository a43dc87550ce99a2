// The manifest of written packages, as python3 decodes it: keys and types,
// the plug-in metadata (read back by the reader too) and the
// modified-externally list.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/text.h"
#include "base/uuid.h"
#include "base/version.h"
#include "files/varnel/varnelv3/file.h"
#include "files/varnel/varnelv3/metadata.h"
#include "files/xd/internal/members.h"
#include "files/xd/internal/writer.h"
#include "files/xd/new_file.h"
#include "files/xd/reader.h"
#include "files/xd/testdata/packages_test.h"
#include "files/xd/writer.h"
#include "testutil/testutil.h"

namespace files::xd {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace tp = testpackages;
using FilePtr = std::shared_ptr<fileapi::File>;

const base::Context kBg = base::Context::Background();

using tp::Encoded;

std::shared_ptr<fileapi::Metadata> SomeMetadata(std::string_view branch = "b1") {
  auto record = std::make_shared<varnelv3::Metadata>();
  record->ProjectID = "p1";
  record->ProjectName = "Project <1>";
  record->BranchID = branch;
  record->BranchName = "Main";
  record->FileID = "f1";
  record->Name = "Home & Away";
  record->SHA = "abc";
  record->ReadOnly = true;
  record->Version = 3;
  return varnelv3::Wrap(record);
}

// The manifest python3 finds in the package `file` is written to.
json::Map WrittenManifest(const FilePtr& file, const fs::path& path) {
  // A failed write is reported with EXPECT and the helper goes on, since ASSERT macros work only
  // in functions that return void.
  base::Error err = tp::WriteXd(file, path);
  EXPECT_FALSE(err) << err.Message();
  return tp::ExpectSoundPackage(path).Find("manifest")->AsMap();
}

// Writes a new document with one artboard and checks the manifest from the top down: fixed keys,
// the metadata component, the settings, then the tree of folders with their ids.
TEST(XdManifest, KeysTypesAndFolders) {
  testutil::TempDir dir;
  FilePtr file = NewFile("Doc");
  file->SetMetadata(SomeMetadata());
  std::shared_ptr<fileapi::PageItem> item = file->NewPageItem();
  // There is no "y" here on purpose: the bounds below must hold just the three values given, and
  // the viewport just the height.
  item->SetID("A").SetName("Board").SetType("artboard").SetMetaExtra(json::Map{{"x", 1}, {"width", 2}, {"height", 3}});
  item->SetData(json::Decode(R"({"children":[{"id":"A","artboard":{"children":[]}}]})").value());
  file->Page("artboards").value()->AddItem(item);
  const json::Map m = WrittenManifest(file, dir / "doc.xd");

  EXPECT_EQ(m.Find("id")->AsText(), file->ID());
  EXPECT_EQ(m.Find("name")->AsText(), "Doc");
  EXPECT_EQ(m.Find("type")->AsText(), "application/vnd.adobe.sparkler.project+dcx");
  EXPECT_EQ(m.Find("state")->AsText(), "unmodified");
  // Compared as encoded JSON, where a number gives 6 and a text would give "6" with its quotes.
  // AsText could not show the difference.
  EXPECT_EQ(Encoded(*m.Find("manifest-format-version")), "6");
  // A new document states no format version of its own.
  EXPECT_EQ(m.Find("uxdesign#version")->AsText(), "0.47");
  EXPECT_TRUE(base::IsUUID(m.Find("uxdesign#id")->AsText()));
  EXPECT_TRUE(base::IsUUID(m.Find("uxdesign#serializationId")->AsText()));
  // The metadata component has the six keys of every component.
  const json::Map& xmp = m.Find("components")->AsList()[0].AsMap();
  // The id is random, so its form is checked first and the key then erased. The erase reaches the
  // map inside m, which is why the comparison below sees a component with five fixed keys.
  EXPECT_TRUE(base::IsUUID(xmp.Find("id")->AsText()));
  xmp.Erase("id");
  EXPECT_EQ(Encoded(*m.Find("components")),
            R"([{"name":"xmp-metadata","path":"META-INF/metadata.xml","rel":"metadata","state":"unmodified",)"
            R"("type":"application/rdf+xml"}])");
  // Counts the remaining "uxdesign#" keys. The five skipped below are ids, the version and the two
  // JSON texts, which are checked on their own; the rest must be texts, so even a boolean is
  // stored as "true" or "false".
  size_t settings = 0;
  for (const auto& [key, value] : m) {
    if (key == "uxdesign#id" || key == "uxdesign#serializationId" || key == "uxdesign#version" ||
        key == "uxdesign#docPluginMetadata" || key == "uxdesign#modifiedExternally" || !key.starts_with("uxdesign#")) {
      continue;
    }
    ++settings;
    EXPECT_TRUE(value.IsText() && (value.AsText() == "true" || value.AsText() == "false" || value.AsText() == "Web"))
        << key;
  }
  // The exact count makes the test fail when a setting is added or dropped, which the loop alone
  // would not notice.
  EXPECT_EQ(settings, 28u);
  EXPECT_EQ(m.Find("uxdesign#allowComments")->AsText(), "true");
  EXPECT_EQ(m.Find("uxdesign#homeArtboardType")->AsText(), "Web");
  EXPECT_EQ(m.Find("uxdesign#fullscreen")->AsText(), "false");

  // artwork (pasteboard, then the artboard), interactions, resources with
  // its graphics folder; every id fresh.
  const json::List& children = m.Find("children")->AsList();
  // ASSERT rather than EXPECT, because the lines below index children 0 to 2.
  ASSERT_EQ(children.Size(), 3u);
  std::set<std::string> ids;
  // Walks a node and then its "children" and "components" in depth. It is a std::function because
  // the lambda must call itself by name.
  std::function<void(const json::Value&)> collect = [&](const json::Value& v) {
    // Only a node with both an id and a path is counted.
    if (const json::Value* id = v.Find("id"); id != nullptr && v.Find("path") != nullptr) {
      EXPECT_TRUE(base::IsUUID(id->AsText()));
      // The insert reports false for an id already in the set, so a repeated id fails here.
      EXPECT_TRUE(ids.insert(id->AsText()).second);
    }
    for (const char* list : {"children", "components"}) {
      if (const json::Value* l = v.Find(list)) {
        for (const json::Value& e : l->AsList()) collect(e);
      }
    }
  };
  for (const json::Value& child : children) collect(child);
  // Folders and components count together. The walk starts at the top-level children, so the
  // metadata component checked above is not among the twelve.
  EXPECT_EQ(ids.size(), 12u);
  const json::List& artwork = children[0].Find("children")->AsList();
  ASSERT_EQ(artwork.Size(), 2u);
  EXPECT_EQ(artwork[0].Find("path")->AsText(), "pasteboard");
  // The pasteboard is no artboard and so has neither bounds nor viewport.
  EXPECT_FALSE(artwork[0].AsMap().Contains("uxdesign#bounds"));
  EXPECT_FALSE(artwork[0].AsMap().Contains("uxdesign#viewport"));
  EXPECT_EQ(artwork[1].Find("path")->AsText(), "artboard-A");
  EXPECT_EQ(artwork[1].Find("name")->AsText(), "Board");
  EXPECT_EQ(Encoded(*artwork[1].Find("uxdesign#bounds")), R"({"height":3,"width":2,"x":1})");
  EXPECT_EQ(Encoded(*artwork[1].Find("uxdesign#viewport")), R"({"height":3})");
  const json::Map& graphics = artwork[1].Find("children")->AsList()[0].AsMap();
  EXPECT_EQ(graphics.Find("path")->AsText(), "graphics");
  const json::Map& agc = graphics.Find("components")->AsList()[0].AsMap();
  EXPECT_EQ(Encoded(json::List{*agc.Find("rel"), *agc.Find("type"), *agc.Find("name"), *agc.Find("path")}),
            R"(["primary","application/vnd.adobe.agc.graphicsTree+json","","graphicContent.agc"])");
  EXPECT_EQ(children[1].Find("name")->AsText(), "interactions");
  EXPECT_EQ(children[1].Find("components")->AsList()[0].Find("path")->AsText(), "interactions.json");
  // A folder without subfolders leaves the "children" key out, whereas resources, which has no
  // components, still carries an empty "components" list.
  EXPECT_FALSE(children[1].AsMap().Contains("children"));
  EXPECT_EQ(children[2].Find("name")->AsText(), "resources");
  EXPECT_TRUE(children[2].Find("components")->AsList().Empty());
  EXPECT_EQ(children[2].Find("children")->AsList()[0].Find("path")->AsText(), "graphics");
}

TEST(XdManifest, PluginMetadataNamesThePackage) {
  testutil::TempDir dir;
  FilePtr file = NewFile("Doc");
  file->SetMetadata(SomeMetadata());
  // The path goes through "sub/.." so that the stored filePath shows whether it was cleaned: it
  // must read as doc.xd directly in the folder. The folder "sub" has to exist for the file system
  // to follow the path.
  const fs::path path = dir / "sub" / ".." / "doc.xd";
  fs::create_directories(dir / "sub");
  const json::Map m = WrittenManifest(file, path);
  // Decoded twice, with python3.
  auto outer_read = json::Decode(m.Find("uxdesign#docPluginMetadata")->AsText());
  ASSERT_TRUE(outer_read.has_value());
  const json::Value& outer = *outer_read;
  // The outer object has one entry, named after the plug-in, whose value is itself a JSON text.
  // That is why a second decode follows.
  ASSERT_EQ(outer.AsMap().Size(), 1u);
  auto inner_read = json::Decode(outer.Find("com.varnelapp.xdplugin")->AsText());
  ASSERT_TRUE(inner_read.has_value());
  const json::Value& inner = *inner_read;
  EXPECT_EQ(Encoded(inner),
            R"({"branchId":"b1","branchName":"Main","fileId":"f1","filePath":")" + (dir / "doc.xd").string() +
                R"(","fileTreeSha":"","name":"Home \u0026 Away","projectId":"p1","projectName":"Project \u003c1\u003e",)"
                R"("readOnly":true,"sha":"abc","version":3})");
  // The reader reads the same fields back.
  std::shared_ptr<fileapi::Metadata> back = readEmbeddedMetadata(m).value();
  ASSERT_NE(back, nullptr);
  // Equality holds although the stored text also has a filePath, which the document's own metadata
  // never had.
  EXPECT_TRUE(back->Equals(file->Metadata().get()));
  EXPECT_EQ(back->ProjectName(), "Project <1>");
  EXPECT_EQ(back->BranchName(), "Main");
  EXPECT_EQ(back->Version(), 3);

  // A relative path is taken from the working folder, the empty one is it.
  auto cwd = fs::current_path().string();
  // The test creates none of these paths, so the cleaning has to work on the text: "a/../b.xd"
  // loses "a/.." and gets the working folder in front, while "/x//y/./z.xd" is absolute and only
  // loses the doubled slash and the dot.
  for (const auto& [given, want] : std::vector<std::pair<std::string, std::string>>{
           {"", cwd}, {"a/../b.xd", cwd + "/b.xd"}, {"/x//y/./z.xd", "/x/y/z.xd"}}) {
    SCOPED_TRACE(given);
    const std::string text = pluginFileMetadataString(given, *SomeMetadata()).value();
    auto outer = json::Decode(text);
    ASSERT_TRUE(outer.has_value());
    auto inner = json::Decode(outer->Find("com.varnelapp.xdplugin")->AsText());
    ASSERT_TRUE(inner.has_value());
    const json::Value& decoded = *inner;
    EXPECT_EQ(decoded.Find("filePath")->AsText(), want);
  }
  // Optional fields only when set.
  auto record = std::make_shared<varnelv3::Metadata>();
  record->SavePathDeprecated = "s";
  // The temporaries live until the end of the full expression, which keeps the text that Find
  // points to alive while the outer Decode reads it.
  const json::Value sparse = json::Decode(
      json::Decode(pluginFileMetadataString("/p", *varnelv3::Wrap(record)).value()).value().Find(
          "com.varnelapp.xdplugin")->AsText()).value();
  EXPECT_TRUE(sparse.AsMap().Contains("savePath"));
  EXPECT_FALSE(sparse.AsMap().Contains("baseSHA"));
  EXPECT_FALSE(sparse.AsMap().Contains("fileTreeSHA"));
  EXPECT_FALSE(sparse.AsMap().Contains("varnelFileVersion"));
}

TEST(XdManifest, ModifiedExternallyKeepsTheListAndAddsOurs) {
  // Built from the running version, so the expected entry follows a version change by itself.
  const std::string ours = R"({"name":"Varnel","version":")" + std::string(base::kVersion) + R"("})";
  struct Case {
    std::string name;
    std::optional<std::string> file_data;  // none: no "file-data" object
    std::string want;
  };
  // Only an entry equal in name and version counts as ours: "Varnel" with version 1.0 stays and a
  // new entry is appended after it. Foreign entries, even the bare number 7, keep their place. A
  // value that is no list, or data that cannot be decoded, is replaced by a list with our entry
  // alone. Keys come out sorted, so "name" precedes "version" whatever the input order.
  const std::vector<Case> cases = {
      {"no file data", std::nullopt, "[" + ours + "]"},
      {"not a list", R"({"uxdesign#modifiedExternally":"x"})", "[" + ours + "]"},
      {"ours already", "{\"uxdesign#modifiedExternally\":[" + ours + "]}", "[" + ours + "]"},
      {"older version and others",
       R"({"uxdesign#modifiedExternally":[{"version":"1.0","name":"Varnel"},{"name":"Other"},7]})",
       R"([{"name":"Varnel","version":"1.0"},{"name":"Other"},7,)" + ours + "]"},
      {"unreadable", "bytes:not json", "[" + ours + "]"},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the general constructor and sets the type by hand, so that the only "file-data"
    // item is the one the case adds.
    FilePtr file = varnel::varnelv3::NewFile();
    file->SetType("xd");
    if (c.file_data) {
      std::shared_ptr<fileapi::SharedItem> item = file->NewSharedItem();
      item->SetID("file-data").SetType("file-data");
      // The prefix marks raw content: "bytes:not json" loses its six leading characters and is
      // stored as "not json", which no decoder accepts. Other cases are decoded and stored as
      // data.
      if (c.file_data->starts_with("bytes:")) {
        item->SetBytes(c.file_data->substr(6));
      } else {
        item->SetData(json::Decode(*c.file_data).value());
      }
      file->AddSharedItem(item);
    }
    const json::Map m = WrittenManifest(file, dir / "m.xd");
    EXPECT_EQ(m.Find("uxdesign#modifiedExternally")->AsText(), c.want);
    // No metadata was set on the file, so the plug-in key must be left out entirely.
    EXPECT_FALSE(m.Contains("uxdesign#docPluginMetadata"));
  }
}

}  // namespace
}  // namespace files::xd
