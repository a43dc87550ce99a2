// The preview artboard of documents written for previews, as python3 finds it
// in the written packages.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/text.h"
#include "files/varnel/varnelv3/metadata.h"
#include "files/xd/internal/members.h"
#include "files/xd/internal/writer.h"
#include "files/xd/new_file.h"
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
const std::string kPreviewEntry = "artwork/artboard-879191d0-1496-41da-8601-24c88ec76958/graphics/graphicContent.agc";

using tp::Encoded;

// A blank document whose metadata names the given branch ID. With nullopt no metadata is set, so
// isPreviewFile sees a null pointer.
FilePtr Document(std::optional<std::string> branch) {
  FilePtr file = NewFile("Previewed");
  if (branch) {
    auto record = std::make_shared<varnelv3::Metadata>();
    record->ProjectID = "p";
    // The field that decides whether a document counts as a preview; BranchName plays no part in
    // that check.
    record->BranchID = *branch;
    record->BranchName = "Varnel Previews";
    record->FileID = "f";
    record->Name = "Previewed";
    record->ReadOnly = true;
    file->SetMetadata(varnelv3::Wrap(record));
  }
  return file;
}

// Adds an artboard with the fixed ID "board", so it is meant to be used once per document. Its
// place and size are in the meta data alone; the content carries no transform.
void AddArtboard(const FilePtr& file, double x, double y, double width, double height) {
  std::shared_ptr<fileapi::PageItem> item = file->NewPageItem();
  item->SetID("board").SetName("Board").SetType("artboard");
  item->SetMetaExtra(json::Map{{"x", x}, {"y", y}, {"width", width}, {"height", height}});
  // The first shape has meta.ux and the second has no meta at all, the two cases the locking test
  // tells apart.
  item->SetData(json::Decode(R"({"version":"1.5.0","children":[{"id":"board","type":"artboard","artboard":{
      "children":[{"type":"shape","id":"s1","meta":{"ux":{}}},{"type":"shape","id":"s2"}]}}]})").value());
  file->Page("artboards").value()->AddItem(item);
}

// Adds a loose 10 by 10 rectangle; its place comes from the transform, so tx 2000 and ty 1000
// cover (2000, 1000) to (2010, 1010).
void AddPasteboardShape(const FilePtr& file, double tx, double ty) {
  std::shared_ptr<fileapi::PageItem> item = file->NewPageItem();
  item->SetID("loose").SetType("shape");
  item->SetData(json::Map{{"type", "shape"},
                          {"id", "loose"},
                          {"meta", json::Map{{"ux", json::Map()}}},
                          {"transform", json::Map{{"tx", tx}, {"ty", ty}}},
                          {"shape", json::Map{{"type", "rect"}, {"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}});
  file->Page("pasteboard").value()->AddItem(item);
}

// What a test needs of a written package. The preview member stays empty when the package has no
// entry named kPreviewEntry.
struct Written {
  json::Map oracle;
  json::List artwork;  // the manifest's artboard entries
  std::optional<json::Map> preview;  // the preview artboard's content
};

// Writes the document, has the package examined by ExpectSoundPackage, and picks the parts out of
// the returned map. The preview is taken from the file with the unzip tool, which has to be
// installed.
Written Write(const FilePtr& file, const fs::path& path) {
  base::Error err = tp::WriteXd(file, path);
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
  EXPECT_FALSE(err) << err.Message();
  Written w;
  w.oracle = tp::ExpectSoundPackage(path);
  // The manifest's first child is taken to be the artwork folder; its children are the pasteboard
  // and the artboards.
  w.artwork = w.oracle.Find("manifest")->Find("children")->AsList()[0].Find("children")->AsList();
  for (const json::Value& e : w.oracle.Find("entries")->AsList()) {
    if (e.Find("name")->AsText() != kPreviewEntry) continue;
    w.preview = json::Decode(testutil::MustRun("unzip -p '" + path.string() + "' '" + kPreviewEntry + "'"))
                    .value()
                    .AsMap();
  }
  return w;
}

// The notice's group inside the preview artboard.
json::Map ContentGroup(const json::Map& preview) {
  return preview.Find("children")->AsList()[0].FindPath({"artboard", "children"})->AsList()[0].AsMap();
}

// Checks the frame from calculatePreviewArtboardBounds and the place of the notice against worked
// examples. The notice stands at about (40, 39.7) in the template, so a frame at (60, -110) puts
// it at about (100, -70.3).
TEST(XdPreview, GeometryOfTheExamples) {
  testutil::TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const FilePtr&)> designs;
    std::string bounds;
    double group_tx, group_ty;
  };
  // The expected frames are the extent of the designs with 40 at the sides, 160 above and 40
  // below, no smaller than 718 by 243 before the margins. In the third case 100 by 100 grows to
  // 798 by 443.
  const std::vector<Case> cases = {
      {"empty", [](const FilePtr&) {}, R"({"height":443,"width":798,"x":-40,"y":-160})", 0, -120.30075454711914},
      {"designs from (100, 50) to (1100, 850)", [](const FilePtr& f) { AddArtboard(f, 100, 50, 1000, 800); },
       R"({"height":1000,"width":1080,"x":60,"y":-110})", 100, -70.30075454711914},
      {"narrow and low", [](const FilePtr& f) { AddArtboard(f, 10, 20, 100, 100); },
       R"({"height":443,"width":798,"x":-30,"y":-140})", 10, -100.30075454711914},
      {"pasteboard object above and to the left", [](const FilePtr& f) { AddPasteboardShape(f, -500, -300); },
       R"({"height":443,"width":798,"x":-540,"y":-460})", -500, -420.30075454711914},
      {"pasteboard object far from the artboard",
       [](const FilePtr& f) {
         // The extent spans both designs, (100, 50) to (2010, 1010), so the frame is 1910 + 80 =
         // 1990 wide and 960 + 200 = 1160 high.
         AddArtboard(f, 100, 50, 1000, 800);
         AddPasteboardShape(f, 2000, 1000);
       },
       R"({"height":1160,"width":1990,"x":60,"y":-110})", 100, -70.30075454711914},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilePtr file = Document("previews");
    c.designs(file);
    // Counted before the write, since the write itself adds an item to this page.
    const size_t boards = file->Page("artboards").value()->Items().size();
    const Written w = Write(file, dir / "p.xd");
    ASSERT_TRUE(w.preview.has_value());
    // The last artboard of the package, named "Varnel", framed as computed.
    const json::Map& last = w.artwork[w.artwork.Size() - 1].AsMap();
    EXPECT_EQ(last.Find("name")->AsText(), "Varnel");
    EXPECT_EQ(last.Find("path")->AsText(), "artboard-879191d0-1496-41da-8601-24c88ec76958");
    EXPECT_EQ(Encoded(*last.Find("uxdesign#bounds")), c.bounds);
    const json::Value* listed =
        w.oracle.Find("resources")->FindPath({"artboards", "879191d0-1496-41da-8601-24c88ec76958", "name"});
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->AsText(), "Varnel");
    // The notice moved with it and locked; its references set.
    const json::Map group = ContentGroup(*w.preview);
    EXPECT_DOUBLE_EQ(internal::At(group, {"transform", "tx"})->AsNumber(), c.group_tx);
    EXPECT_DOUBLE_EQ(internal::At(group, {"transform", "ty"})->AsNumber(), c.group_ty);
    EXPECT_EQ(internal::At(group, {"meta", "ux", "locked"})->AsBool(), true);
    const json::Value& node = w.preview->Find("children")->AsList()[0];
    // The template's ref is a different UUID, so this passes only if the write replaced it with
    // the artboard's ID.
    EXPECT_EQ(node.FindPath({"artboard", "ref"})->AsText(), "879191d0-1496-41da-8601-24c88ec76958");
    EXPECT_EQ(node.FindPath({"artboard", "meta", "ux", "path"})->AsText(), "879191d0-1496-41da-8601-24c88ec76958");
    // The document keeps the preview artboard.
    EXPECT_EQ(file->Page("artboards").value()->Items().size(), boards + 1);
  }
}

// In a preview document the objects directly below an artboard and those on the pasteboard get
// "locked" in meta.ux.
TEST(XdPreview, EveryTopLevelObjectIsLocked) {
  testutil::TempDir dir;
  FilePtr file = Document("previews");
  AddArtboard(file, 0, 0, 10, 10);
  AddPasteboardShape(file, 1, 2);
  const fs::path path = dir / "l.xd";
  ASSERT_TRUE(Write(file, path).preview.has_value());
  auto board_read = json::Decode(testutil::MustRun("unzip -p '" + path.string() + "' artwork/artboard-board/graphics/graphicContent.agc"));
  ASSERT_TRUE(board_read.has_value());
  const json::Value& board = *board_read;
  const json::List& children = board.Find("children")->AsList()[0].FindPath({"artboard", "children"})->AsList();
  EXPECT_EQ(Encoded(*children[0].FindPath({"meta", "ux"})), R"({"locked":true})");
  // An object without meta is left as it is: no meta is made up just to hold the flag.
  EXPECT_EQ(children[1].Find("meta"), nullptr);
  auto pasteboard_read = json::Decode(testutil::MustRun("unzip -p '" + path.string() + "' artwork/pasteboard/graphics/graphicContent.agc"));
  ASSERT_TRUE(pasteboard_read.has_value());
  const json::Value& pasteboard = *pasteboard_read;
  EXPECT_EQ(Encoded(*pasteboard.Find("children")->AsList()[0].FindPath({"meta", "ux"})), R"({"locked":true})");
}

// Near misses of the branch ID must give a package with no preview and nothing locked.
TEST(XdPreview, OnlyTheExactBranchGetsOne) {
  testutil::TempDir dir;
  for (const std::optional<std::string>& branch :
       std::vector<std::optional<std::string>>{std::nullopt, "Previews", "previews ", "main"}) {
    SCOPED_TRACE(branch.value_or("(no metadata)"));
    FilePtr file = Document(branch);
    AddArtboard(file, 0, 0, 10, 10);
    AddPasteboardShape(file, 1, 2);
    const Written w = Write(file, dir / "n.xd");
    EXPECT_FALSE(w.preview.has_value());
    // The pasteboard and "board"; a preview would be the third.
    EXPECT_EQ(w.artwork.Size(), 2u);
    // The document itself must not have gained an artboard either.
    EXPECT_EQ(file->Page("artboards").value()->Items().size(), 1u);
    const std::string pasteboard =
        testutil::MustRun("unzip -p '" + (dir / "n.xd").string() + "' artwork/pasteboard/graphics/graphicContent.agc");
    EXPECT_EQ(pasteboard.find("locked"), std::string::npos);
  }
}

// Two documents written one after the other in the same process share the decoded template. Had
// the first write changed it, the second notice would be moved twice and the encodings would
// differ.
TEST(XdPreview, TheTemplateIsNotChangedByAWrite) {
  testutil::TempDir dir;
  const Written first = Write(Document("previews"), dir / "1.xd");
  const Written second = Write(Document("previews"), dir / "2.xd");
  ASSERT_TRUE(first.preview && second.preview);
  EXPECT_EQ(Encoded(*first.preview), Encoded(*second.preview));
  // The notice as the template gives it.
  const json::List& parts = internal::At(ContentGroup(*first.preview), {"group", "children"})->AsList();
  ASSERT_EQ(parts.Size(), 4u);
  EXPECT_EQ(parts[0].Find("name")->AsText(), "Divider");
  EXPECT_EQ(parts[1].FindPath({"text", "rawText"})->AsText(), "Close this file");
  EXPECT_EQ(parts[2].FindPath({"text", "rawText"})->AsText(),
            "To generate previews for Adobe XD files, Varnel has to open each file. Now that we've finished \n"
            "generating previews, you can close this file.");
  EXPECT_EQ(parts[3].Find("name")->AsText(), "icon-24");
}

}  // namespace
}  // namespace files::xd
