/*
 * Checks LayerData against two kinds of input. A small document built in memory gives exact
 * expectations for tree order, positions, styles and colour counts, and variants of it drive the
 * failures. Stored XD packages are then inspected artboard by artboard and compared with what a
 * Python script reads straight from each zip, so the tree rules are written twice and the builder
 * is not checked against itself. The corpus test first commits each package to the project's
 * repository and reads it back, so it needs the shared corpus, /usr/bin/python3 and the project
 * fixture; the other tests need none of these.
 */
#include "zub/inspect/xd/layer_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/json/record.h"
#include "files/file/read.h"
#include "files/registry/registry.h"
#include "testutil/testutil.h"
#include "zub/internal/project_fixture_test.h"

namespace zub::inspect::xd {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace varnel = files::file::varnel;

const base::Context kBg;

// There is no alpha member here, and the colour counts expect such a colour as fully opaque,
// #FF0000FF.
std::string Red() { return R"({"mode":"RGB","value":{"r":255,"g":0,"b":0}})"; }

// An object of the older model over JSON text, as the XD hooks leave it.
varnel::ObjectPtr JSONObjectOf(std::string id, std::string type, std::string name, std::string_view data,
                               json::Map extra = {}) {
  // The text is handed over without a check, so malformed JSON passes through here. The failure
  // test relies on that: its broken object is built without complaint and the error has to come
  // out of LayerData.
  varnel::ObjectMeta meta;
  meta.ID = std::move(id);
  meta.Type = std::move(type);
  meta.Name = std::move(name);
  meta.Meta = std::move(extra);
  return std::make_shared<varnel::JSONObject>(varnel::NewObject(std::string(data), std::move(meta)));
}

// An artboard at (100, 50) with, in document order: a group G at (5, 5)
// holding R1 and R2; a hidden rectangle R0; text layers; a repeat grid.
varnel::FilePtr SmallDocument(std::string_view extra_child = "") {
  // extra_child is spliced in straight after R2 inside G's children, so it must be empty or start
  // with a comma. R0 carries the member "shape" twice; the border radius check depends on the
  // later one, which has "r", being the one that is read.
  auto file = varnel::NewFile();
  const std::string rect = R"("type":"shape","shape":{"type":"rect","width":10,"height":10})";
  const std::string children =
      R"({"type":"group","id":"G","name":"Group","transform":{"tx":5,"ty":5},"group":{"children":[)"
      R"({"id":"R1",)" +
      rect +
      R"(,"name":"One","transform":{"tx":120,"ty":60},"style":{"fill":{"type":"solid",)"
      R"("color":)" +
      Red() +
      R"(}}},)"
      R"({"id":"R2",)" +
      rect +
      R"(,"name":"Two","transform":{"tx":110,"ty":80},"style":{"fill":{"type":"pattern",)"
      R"("pattern":{"href":"img1"}}},"meta":{"ux":{"nameL10N":"SHAPE_RECTANGLE"}}})" +
      std::string(extra_child) +
      R"(]}},)"
      R"({"id":"R0",)" +
      rect +
      R"(,"transform":{"tx":130,"ty":70},"style":{"opacity":0,"stroke":{"type":"solid",)"
      R"("color":)" +
      Red() +
      R"(,"align":"inside","width":2}},"shape":{"type":"rect","width":10,"height":10,)"
      R"("r":[1,2,3,4]}},)"
      R"({"id":"T1","type":"text","name":"Gradient text","text":{"rawText":"Hi","frame":{"type":"area"}},)"
      R"("style":{"font":{"postscriptName":"Inter","size":12},"textAttributes":{"lineHeight":16,)"
      R"("letterSpacing":1,"paragraphAlign":"center"},"fill":{"type":"gradient","gradient":{"ref":"GR","x1":0,)"
      R"("y1":0,"x2":1,"y2":1}}}},)"
      R"({"id":"T2","type":"text","name":"Noise text","style":{"fill":{"type":"noise"}}},)"
      R"({"id":"RG","type":"group","meta":{"ux":{"nameL10N":"SHAPE_REPEAT_GRID"}},"group":{"children":[)"
      R"({"id":"RG1","type":"group","group":{"children":[]}}]}},)"
      R"({"id":"P1","type":"shape","shape":{"type":"polygon","uxdesign#cornerCount":3,"uxdesign#cornerRadius":8}})";
  // The artboard's place and size are given in the object's meta, not in its data. The data wraps
  // the children in an artboard item with the same id AB, and the expected tree has one record for
  // the two, with those children directly below it.
  file->Objects["AB"] =
      JSONObjectOf("AB", "artboard", "Art",
                   R"({"children":[{"type":"artboard","id":"AB","artboard":{"children":[)" + children + "]}}]}",
                   json::Map{{"x", 100}, {"y", 50}, {"width", 375}, {"height", 812}});
  // T1's fill holds only the reference GR and the end points; the stops come from this shared
  // object. The second stop's alpha of 0.5 becomes the 80 in #00FF0080, as half of 255 rounds up
  // to 128.
  file->Shared["gradient"] = {
      JSONObjectOf("GR", "gradient", "",
                   R"({"type":"linear","stops":[{"offset":0,"color":{"value":{"r":0,"g":0,"b":255}}},)"
                   R"({"offset":1,"color":{"value":{"r":0,"g":255,"b":0},"alpha":0.5}}]})")};
  // R2's pattern refers to the resource by its name, img1, while the inspected fill is expected to
  // give the id with an extension, res1.png. The two differ so that a mix-up of name and id shows.
  file->Resources["res1"] = varnel::NewResource("res1", "img1", "image/png", "png bytes");
  return file;
}

std::string JSONOf(const Layer& layer) { return json::EncodeRecord(layer).value_or("<bad>"); }

// Reads a member as it would be serialised, which the fields of Layer alone do not show. A missing
// member gives "<absent>", while a member that is there and null gives "null", so the two can be
// told apart. A layer that fails to encode becomes "<bad>", which does not decode, and so also
// ends as "<absent>".
std::string At(const Layer& layer, std::initializer_list<std::string_view> path) {
  auto value = json::Decode(JSONOf(layer));
  const json::Value* found = value.has_value() ? value->FindPath(path) : nullptr;
  return found == nullptr ? "<absent>" : json::Encode(*found).value_or("<bad>");
}

TEST(InspectXdLayers, TreePositionsStylesAndColours) {
  auto file = SmallDocument();
  auto layers = LayerData(*file, "AB");
  ASSERT_TRUE(layers.has_value()) << layers.error().Message();
  const LayerMap& m = *layers;
  std::vector<std::string> ids;
  for (const auto& [id, layer] : m) ids.push_back(id);
  // The ids come in the map's order, sorted as text, which says nothing about the order in the
  // document; that is checked through ChildIDs below.
  EXPECT_EQ(ids, (std::vector<std::string>{"AB", "G", "P1", "R0", "R1", "R2", "RG", "RG1", "T1", "T2"}));
  const Layer& root = m.at("AB");
  EXPECT_EQ(root.ParentID, "");
  // Children are listed last first: P1 ends the document's list and so leads here, and G, the
  // first, comes last.
  EXPECT_EQ(root.ChildIDs, (std::vector<std::string>{"P1", "RG", "T2", "T1", "R0", "G"}));
  EXPECT_EQ(m.at("G").ChildIDs, (std::vector<std::string>{"R2", "R1"}));
  EXPECT_EQ(m.at("R1").ParentID, "G");
  EXPECT_EQ(root.Type, "artboard");
  EXPECT_EQ(root.Properties.Name, "Art");
  // The inspected layer is the origin of the result, so its own x of 100 in the meta does not
  // appear.
  EXPECT_EQ(root.Properties.X, 0);
  EXPECT_EQ(root.Properties.Width, 375);
  EXPECT_EQ(root.Properties.Height, 812);
  // Positions relative to the parent: the group at the smallest x and y of
  // its children, (15, 15) from the artboard's origin at (100, 50).
  for (auto [id, x, y] : {std::tuple{"G", 15.0, 15.0}, {"R1", 10.0, 0.0}, {"R2", 0.0, 20.0}, {"R0", 30.0, 20.0}}) {
    // The group's offset of (5, 5) adds to its children: R1 lies at (125, 65) and R2 at (115, 85).
    // The smallest x and y, taken separately, put G at (115, 65), which is (15, 15) from the
    // artboard. From there R1 is (10, 0) and R2 (0, 20). R0 is directly on the artboard, so (130,
    // 70) less (100, 50) gives (30, 20).
    SCOPED_TRACE(id);
    EXPECT_EQ(m.at(id).Properties.X, x);
    EXPECT_EQ(m.at(id).Properties.Y, y);
  }
  EXPECT_EQ(m.at("R1").Properties.Width, 10);
  EXPECT_EQ(m.at("G").Type, "group");
  // R1 has no localised name in its meta, so its type follows from the shape's own "rect".
  EXPECT_EQ(m.at("R1").Type, "rectangle");
  EXPECT_EQ(m.at("RG").Type, "repeatGrid");
  // RG1 has no name of its own and takes this one because its parent is a repeat grid.
  EXPECT_EQ(m.at("RG1").Properties.Name, "Repeat Group");
  // A polygon with a corner count of 3 is reported as a triangle, and its single corner radius of
  // 8 is repeated for all four corners.
  EXPECT_EQ(m.at("P1").Type, "triangle");
  EXPECT_EQ(At(m.at("P1"), {"properties", "borderRadius"}),
            R"({"bottomLeft":8,"bottomRight":8,"topLeft":8,"topRight":8})");
  // Opacity 0 hides; r gives the third as bottom-left.
  EXPECT_EQ(m.at("R0").Properties.Opacity, 0);
  EXPECT_FALSE(m.at("R0").Properties.IsVisible);
  EXPECT_TRUE(m.at("R1").Properties.IsVisible);
  EXPECT_EQ(m.at("R1").Properties.Opacity, 100);
  EXPECT_EQ(At(m.at("R0"), {"properties", "borderRadius"}),
            R"({"bottomLeft":3,"bottomRight":4,"topLeft":1,"topRight":2})");
  EXPECT_EQ(At(m.at("R0"), {"properties", "borders", "0", "position"}), "<absent>");
  ASSERT_EQ(m.at("R0").Properties.Borders.size(), 1u);
  // The alignment "inside" is expected as position 1.
  EXPECT_EQ(m.at("R0").Properties.Borders[0].Position, 1);
  EXPECT_EQ(m.at("R0").Properties.Borders[0].Thickness, 2);
  ASSERT_EQ(m.at("R2").Properties.Fills.size(), 1u);
  EXPECT_EQ(m.at("R2").Properties.Fills[0].ImageID, "res1.png");
  EXPECT_EQ(m.at("R2").Properties.Fills[0].FillType, 4);
  // Texts: a gradient fill gives no colour, an unknown fill the transparent black.
  ASSERT_TRUE(m.at("T1").Properties.Text.has_value());
  EXPECT_FALSE(m.at("T1").Properties.Text->Color.has_value());
  EXPECT_EQ(m.at("T1").Properties.Text->FontName, "Inter");
  // The paragraph alignment "center" is expected as 2, and the text frame type "area" as Fixed.
  EXPECT_EQ(m.at("T1").Properties.Text->HorizontalAlignment, 2);
  EXPECT_EQ(m.at("T1").Properties.Text->Fixed, true);
  EXPECT_EQ(m.at("T1").Properties.TextContent, "Hi");
  EXPECT_EQ(m.at("T2").Properties.Text->Color->Hex8(), "#00000000");
  // Every colour on the artboard (red three times, the gradient's two stops,
  // the transparent black), none elsewhere.
  std::map<std::string, int64_t> counts(root.Properties.ColorIndex->Count.begin(),
                                        root.Properties.ColorIndex->Count.end());
  // Red counts 2, once for R1's fill and once for R0's stroke, although R0 is hidden by its
  // opacity. Blue and green are the stops of the shared gradient that T1 uses, and the transparent
  // black is T2's.
  EXPECT_EQ(counts,
            (std::map<std::string, int64_t>{{"#FF0000FF", 2}, {"#0000FFFF", 1}, {"#00FF0080", 1}, {"#00000000", 1}}));
  EXPECT_EQ(root.Properties.TextStyleIndex->Count.size(), 1u);
  // Layers other than the inspected one still write the member, as an empty list.
  EXPECT_EQ(At(m.at("R1"), {"properties", "colorIndex"}), "[]");
  EXPECT_EQ(At(m.at("R1"), {"properties", "link"}), "null");
}

TEST(InspectXdLayers, FailuresNameTheLayer) {
  auto file = SmallDocument();
  auto missing = LayerData(*file, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "could not get layer nope");

  // A layer that repeats its enclosing group's id, or the artboard's, would
  // send the walks round for ever.
  for (std::string_view repeated : {"G", "AB"}) {
    SCOPED_TRACE(repeated);
    auto looped = SmallDocument(std::string(R"(,{"id":")") + std::string(repeated) +
                                R"(","type":"group","group":{"children":[]}})");
    // The extra layer sits inside G, so G is its direct parent and AB the one above. The two
    // rounds show that the check covers the whole chain of enclosing layers and not just the
    // parent.
    auto result = LayerData(*looped, "AB");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(base::Is(result.error(), ErrLayerRepeatsAncestor));
    EXPECT_EQ(result.error().Message(), "could not read layer data: layer \"" + std::string(repeated) +
                                            "\": layer repeats the id of an ancestor");
  }
  // A repeated id that is no ancestor replaces the earlier record.
  auto twice = SmallDocument(R"(,{"id":"R0","type":"group","group":{"children":[]}})");
  auto result = LayerData(*twice, "AB");
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  // The first R0 is directly on the artboard and the second inside G, so neither encloses the
  // other. They share one key in the map, which leaves the same ten ids as before.
  EXPECT_EQ(result->size(), 10u);

  auto broken = varnel::NewFile();
  broken->Objects["B"] = JSONObjectOf("B", "artboard", "", "{not json");
  auto unread = LayerData(*broken, "B");
  ASSERT_FALSE(unread.has_value());
  // Only the start of the message is compared, because what follows is the decoder's own wording.
  EXPECT_TRUE(unread.error().Message().starts_with("could not read layer data: could not get object data: "))
      << unread.error().Message();
}

// What python reads of each artboard of a package: per layer its name, type,
// parent and children, by the rules of the inspection written apart from
// the builder.
constexpr std::string_view kXdWalk = R"PY(
import json, sys, zipfile

def ux(o, key):
    m = o.get('meta')
    u = m.get('ux') if isinstance(m, dict) else None
    return u.get(key) if isinstance(u, dict) else None

def shape_of(o):
    s = o.get('shape')
    return s if isinstance(s, dict) else {}

def polygon(o):
    c = shape_of(o).get('uxdesign#cornerCount')
    return 'triangle' if c == 3 and not isinstance(c, bool) else 'polygon'

def kind(o):
    t, l = o.get('type'), ux(o, 'nameL10N')
    if t == 'text':
        return 'text'
    if t == 'group':
        return {'SHAPE_GROUP': 'shapeGroup', 'SHAPE_REPEAT_GRID': 'repeatGrid'}.get(l) or (
            ('symbolMaster' if ux(o, 'isMaster') is True else 'symbolInstance') if l == 'SHAPE_COMPONENT' else 'group')
    if t == 'shape':
        if l in ('SHAPE_LINE', 'SHAPE_PATH'): return 'shapePath'
        if l == 'SHAPE_ELLIPSE': return 'oval'
        if l == 'SHAPE_POLYGON': return polygon(o)
        if l == 'SHAPE_RECTANGLE': return 'rectangle'
        st = shape_of(o).get('type')
        if st in ('line', 'path'): return 'shapePath'
        if st == 'rect': return 'rectangle'
        if st in ('circle', 'ellipse'): return 'oval'
        if st == 'polygon': return polygon(o)
    return 'layer'

def children(o, path):
    for k in path:
        o = o.get(k) if isinstance(o, dict) else None
    if not isinstance(o, list):
        return []
    return [c for c in reversed(o) if isinstance(c, dict) and isinstance(c.get('id'), str)]

def add(o, parent, parent_type, out):
    name = o.get('name') if isinstance(o.get('name'), str) else ''
    if name == '' and parent_type == 'repeatGrid':
        name = 'Repeat Group'
    t = kind(o)
    rec = {'name': name, 'type': t, 'parentId': parent, 'childIds': []}
    out[o['id']] = rec
    for c in children(o, ('group', 'children')):
        rec['childIds'].append(c['id'])
        add(c, o['id'], t, out)

for line in sys.stdin:
    z = zipfile.ZipFile(line.strip())
    manifest = json.loads(z.read('manifest'))
    artwork = [c for c in manifest['children'] if c.get('path') == 'artwork'][0]
    result = {}
    for board in artwork.get('children', []):
        if board.get('path') == 'pasteboard':
            continue
        content = json.loads(z.read('artwork/' + board['path'] + '/graphics/graphicContent.agc'))
        items = content.get('children') or []
        if not items:
            continue
        out = {}
        root = {'name': board.get('name', ''), 'type': 'artboard', 'parentId': '', 'childIds': []}
        out[items[0]['id']] = root
        for item in items:
            if isinstance(item, dict):
                for c in children(item, ('artboard', 'children')):
                    root['childIds'].append(c['id'])
                    add(c, items[0]['id'], 'artboard', out)
        result[items[0]['id']] = out
    print(json.dumps(result, sort_keys=True))
)PY";

class InspectXdCorpus : public zub::internal::ProjectTest {};

TEST_F(InspectXdCorpus, EveryArtboardAgreesWithThePackage) {
  std::vector<fs::path> packages;
  for (const auto& e : fs::directory_iterator(testutil::SharedDir() / "corpus" / "xd")) {
    if (e.path().extension() == ".xd") packages.push_back(e.path());
  }
  // Directory iteration has no fixed order. Sorting keeps the failure traces and the branch
  // numbers the same from run to run.
  std::sort(packages.begin(), packages.end());
  ASSERT_EQ(packages.size(), 5u);
  std::string lines;
  for (const fs::path& p : packages) lines += p.string() + "\n";
  testutil::TempDir dir;
  // The script takes one package path per input line and prints one line of JSON for each, so
  // answers[i] belongs to packages[i]. The count check below guards that pairing before it is used
  // as an index.
  testutil::WriteFileOrDie(dir / "walk.py", kXdWalk);
  testutil::WriteFileOrDie(dir / "in.txt", lines);
  const std::vector<std::string> answers =
      testutil::Lines(testutil::MustRun("/usr/bin/python3 walk.py < in.txt", dir.path()));
  ASSERT_EQ(answers.size(), packages.size());

  size_t boards = 0;
  int64_t all_colors = 0;
  for (size_t i = 0; i < packages.size(); ++i) {
    SCOPED_TRACE(packages[i].filename().string());
    auto doc = files::registry::NewPathReader(packages[i])->Read(kBg);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    // The document goes through the repository and back, so that LayerData works on a file as it
    // is read from a commit, not on the objects the XD reader just made. The file's tree goes
    // under its id with the extension .varnel, and each package gets a branch of its own, xd0 to
    // xd4.
    auto file_tree = files::registry::WriteTree(kBg, *doc, project_->Repo()->NewTreeBuilder());
    ASSERT_TRUE(file_tree.has_value()) << file_tree.error().Message();
    auto root = project_->Repo()->NewTreeBuilder();
    ASSERT_FALSE(root->WriteTree((*doc)->ID() + ".varnel", *file_tree));
    auto made = project_->Repo()->CreateCommit("refs/heads/xd" + std::to_string(i), store_->GitSignature(), "xd",
                                               *root->Tree(), {});
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    auto file = files::file::ReadFileFromCommit(kBg, (*doc)->ID(), (*made)->Tree());
    ASSERT_TRUE(file.has_value()) << file.error().Message();

    auto want = json::Decode(answers[i]);
    ASSERT_TRUE(want.has_value());
    // An empty answer would let the loop below pass without comparing anything.
    ASSERT_FALSE(want->AsMap().Empty());
    for (const auto& [board_id, layers_want] : want->AsMap()) {
      SCOPED_TRACE(board_id);
      ++boards;
      auto layers = LayerData(**file, board_id);
      ASSERT_TRUE(layers.has_value()) << layers.error().Message();
      json::Map got;
      for (const auto& [id, layer] : *layers) {
        json::List children;
        for (const std::string& child : layer.ChildIDs) children.Append(child);
        got.Set(id, json::Map{{"name", layer.Properties.Name},
                              {"type", layer.Type},
                              {"parentId", layer.ParentID},
                              {"childIds", children}});
      }
      // The script sorts its keys, while the records above are filled with the name first.
      // Comparing the texts therefore depends on the map or its encoder putting keys in one order
      // whatever order they were set in.
      EXPECT_EQ(json::Encode(json::Value(got)).value(), json::Encode(layers_want).value());
      const Layer& inspected = layers->at(board_id);
      EXPECT_EQ(inspected.Properties.X, 0);
      EXPECT_EQ(inspected.Properties.Y, 0);
      // The inspected layer counts every colour of the result; the others none.
      int64_t counted = 0;
      for (const auto& [hex, n] : inspected.Properties.ColorIndex->Count) counted += n;
      // Recounts the colours from the finished layers: fills, gradient stops, borders and texts. A
      // colour that the builder puts in a layer without indexing it, or indexes without using it,
      // makes the two sums differ.
      int64_t painted = 0;
      for (const auto& [id, layer] : *layers) {
        for (const Fill& fill : layer.Properties.Fills) {
          painted += fill.Color ? 1 : 0;
          if (fill.Gradient) {
            for (const GradientStop& stop : fill.Gradient->Stops) painted += stop.Color ? 1 : 0;
          }
        }
        for (const Border& border : layer.Properties.Borders) painted += border.Color ? 1 : 0;
        if (layer.Properties.Text && layer.Properties.Text->Color) ++painted;
        if (id != board_id) {
          EXPECT_TRUE(layer.Properties.ColorIndex->Count.empty()) << id;
        }
      }
      EXPECT_EQ(counted, painted);
      all_colors += counted;
    }
  }
  // With five packages, more than five artboards means that at least one package has several. The
  // colour total keeps the comparison of sums from passing on zeros alone.
  EXPECT_GT(boards, 5u);
  EXPECT_GT(all_colors, 0);
}

}  // namespace
}  // namespace zub::inspect::xd
