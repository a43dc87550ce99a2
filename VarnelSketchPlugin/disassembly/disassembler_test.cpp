#include "VarnelSketchPlugin/disassembly/disassembler.h"
#include "VarnelSketchPlugin/disassembly/corpus_test.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "VarnelSketchPlugin/container/file_wrapper.h"
#include "VarnelSketchPlugin/container/user_preferences.h"
#include "VarnelSketchPlugin/host/sketch.h"
#include "VarnelSketchPlugin/hostapi/document.h"
#include "base/base64.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/uuid.h"
#include "files/file/varnel/reader.h"
#include "files/sketch/package.h"
#include "store/fs/tree.h"
#include "testutil/testutil.h"

namespace sketchplugin::disassembly {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// sha1("hello") and sha1("world") as the document holds them, and the bytes.
constexpr std::string_view kGraph = R"({
  "$class": "MSImmutableDocumentData",
  "currentPageIndex": 0,
  "userInfo": {"com.varnelapp.sketchplugin.1685a5c9-5230-4d37-963c-5efa0f361065": {"x": 1}, "other": 2},
  "assets": {"$class": "MSImmutableAssetCollection", "colors": [], "gradients": [{"$class": "MSImmutableGradient",
    "do_objectID": "G1"}],
    "images": [{"$class": "MSImageData", "sha1": {"$class": "NSData", "$data$": "qvTGHdzF6KLavt4PO0gs2a6pQ00="},
                "data": {"$class": "NSData", "$data$": "aGVsbG8="}}]},
  "layerStyles": {"objects": [{"$class": "MSImmutableSharedStyle", "do_objectID": "S1", "name": "Red"}]},
  "layerTextStyles": {"objects": []},
  "pages": [{
    "$class": "MSImmutablePage", "do_objectID": "P1", "name": "Page", "zoomValue": 2, "scrollOrigin": "{0, 0}",
    "isLocked": false, "frame": {"x": 0}, "userInfo": {"com.varnelapp.sketchplugin.1685a5c9-5230-4d37-963c-5efa0f361065": 1, "keep": 3},
    "layers": [
      {"$class": "MSImmutableArtboardGroup", "do_objectID": "a2", "name": "Board", "isLocked": true, "rotation": 0,
       "style": {"sharedObjectID": "S1"}, "layerListExpandedType": 1,
       "exportOptions": {"exportFormats": []},
       "frame": {"x": 1, "y": 2, "width": 3, "height": 4},
       "layers": [
         {"$class": "MSImmutableLayerGroup", "name": "Group", "isLocked": true, "rotation": 0,
          "exportOptions": {"exportFormats": [{"scale": 1}]},
          "frame": {"x": 0, "y": 0, "width": 1, "height": 1},
          "style": {"sharedObjectID": "S1", "fills": [{"image": {"$class": "MSImageData",
             "sha1": {"$class": "NSData", "$data$": "qvTGHdzF6KLavt4PO0gs2a6pQ00="},
             "data": {"$class": "NSData", "$data$": "aGVsbG8="}}}]},
          "layers": [
            {"$class": "MSImmutableSymbolInstance", "do_objectID": "I1", "symbolID": "SYM",
             "frame": {"x": 0, "y": 0, "width": 1, "height": 1},
             "style": {"sharedObjectID": "S1"},
             "overrideValues": [
               {"overrideName": "x_image", "value": {"$class": "MSImageData",
                 "sha1": {"$class": "NSData", "$data$": "fCEUM/AgcVl3Qeb/Wo6jR4mrv0M="},
                 "data": {"$class": "NSData", "$data$": "d29ybGQ="}}},
               {"overrideName": "y_symbolID", "value": "OTHER"}]}]}]},
      {"$class": "MSImmutableSymbolMaster", "do_objectID": "m", "symbolID": "SYM", "name": "Master",
       "frame": {"x": 5, "y": 6, "width": 7, "height": 8},
       "layers": [{"$class": "MSImmutableBitmapLayer", "do_objectID": "B1",
                   "frame": {"x": 0, "y": 0, "width": 1, "height": 1},
                   "image": {"$class": "MSImageData", "sha1": {"$class": "NSData", "$data$": "bad"},
                             "data": {"$class": "NSData", "$data$": "d29ybGQ="}}}]},
      {"$class": "MSImmutableSymbolMaster", "symbolID": "A1", "name": "Upper",
       "frame": {"x": 0, "y": 0, "width": 1, "height": 1}},
      {"$class": "MSImmutableSymbolMaster", "symbolID": "a1", "name": "Lower",
       "frame": {"x": 0, "y": 0, "width": 1, "height": 1}},
      {"$class": "MSImmutableShapeGroup", "name": "Loose", "frame": {"x": 9, "y": 9, "width": 9, "height": 9}}
    ]}]
})";

// Redirects HOME around each test, so that whatever is resolved through it lands in a directory of
// the test's own, and supplies the helpers that build a graph, disassemble it and look up the
// result.
class DisassemblerTest : public ::testing::Test {
 protected:
  // The old value is copied before setenv replaces it, since the pointer getenv returns may stop
  // being valid then.
  void SetUp() override {
    if (const char* home = getenv("HOME")) old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }

  // ASSERT macros work only in functions returning void, so undecodable text is recorded with
  // EXPECT and a null value handed back. Each call decodes anew, which gives callers a graph they
  // may let the disassembler edit.
  static json::Value Graph(std::string_view text = kGraph) {
    auto graph = json::Decode(text);
    EXPECT_TRUE(graph.has_value());
    return graph ? *graph : json::Value();
  }
  // The values are chosen to be told apart in the info dictionary: 1234 comes out as the build
  // number, 146 from the header metadata as the document version, and 77 as the string "77". With
  // a null api, warnings are logged only.
  static DisassemblerOptions Options() {
    return {api::HostFacts{"95.1", 1234, "com.bohemiancoding.sketch3", 77}, json::Map{{"version", 146}}, nullptr};
  }
  // No host document is needed, because DrawingFromGraph works from the graph it is given. The UI
  // metadata holds one usable entry, a map for page P1, and one under "skip" whose value is a
  // number instead of a map.
  static base::Result<container::Drawing> Disassemble(const json::Value& graph,
                                                      std::optional<json::Map> libraries = std::nullopt) {
    SketchFileDisassembler disassembler(nullptr, "Doc", "DOC-ID", std::move(libraries), Options());
    return disassembler.DrawingFromGraph(graph, json::Map{{"P1", json::Map{{"ruler", 5}}}, {"skip", 1}});
  }
  // The returned reference points into the drawing, so the drawing must outlive it.
  static const json::Map& Data(const container::Drawing& drawing, std::string_view id) {
    const auto* item = drawing.data.DataItemForIdentifier(id);
    EXPECT_NE(item, nullptr) << id;
    return item->data->AsMap();
  }

  // A member of the fixture, so each test has a new directory and no preferences saved by an
  // earlier one.
  testutil::TempDir home_;
  std::string old_home_;
};

TEST_F(DisassemblerTest, InfoItemsAndTidying) {
  auto graph = Graph();
  auto drawing = Disassemble(graph);
  ASSERT_TRUE(drawing.has_value()) << drawing.error().Message();
  auto info = drawing->info.ToDictionary().value();
  EXPECT_EQ(json::Encode(json::Value(info)).value(),
            R"({"applicationBuildNNumber":1234,"applicationDocumentVersion":146,"applicationVersion":"95.1",)"
            R"("id":"DOC-ID","name":"Doc","type":"sketch","varnelVersion":"77"})");

  // Items: the page's top-level layers, then the page; the loose layer got a new upper-case UUID.
  std::vector<std::string> ids, types;
  for (const auto& item : drawing->data.Items()) {
    ids.push_back(*item.identifier);
    types.push_back(*item.type);
  }
  // Five layers on the page plus the page itself make six. Deeper layers such as the group and I1
  // stay inside the data of their top-level layer and get no item.
  ASSERT_EQ(ids.size(), 6u);
  // A symbol master is filed under its symbolID: the first master has "do_objectID" "m" but
  // appears as SYM.
  EXPECT_EQ((std::vector<std::string>(ids.begin(), ids.begin() + 4)), (std::vector<std::string>{"a2", "SYM", "A1", "a1"}));
  EXPECT_EQ(ids[5], "P1");
  EXPECT_EQ(types, (std::vector<std::string>{"artboard", "symbol", "symbol", "symbol", "layer", "page"}));
  const std::string loose = ids[4];
  // Taking the same graph apart again gives the loose layer the same id.
  auto again = Disassemble(Graph());
  ASSERT_TRUE(again.has_value());
  // Both the graph and the disassembler are new in the second run, so nothing remembered from the
  // first can supply the id. It has to follow from the input alone, or repeated disassemblies
  // would give different trees.
  EXPECT_EQ(*again->data.Items()[4].identifier, loose);
  std::string lower = loose;
  // The cast to unsigned char matters, because std::tolower is undefined for negative char values.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The UUID form is tested on a lower-cased copy; the search for a to f on the original then
  // shows that its letters are upper-case.
  EXPECT_TRUE(base::IsUUID(lower)) << loose;
  EXPECT_EQ(loose.find_first_of("abcdef"), std::string::npos) << loose;
  // The chosen id must also be written into the layer's own data, so that item and content agree.
  EXPECT_EQ(*Data(*drawing, loose).Find("do_objectID"), json::Value(loose));
  EXPECT_EQ(json::Encode(json::Value(*drawing->data.DataItemForIdentifier("a2")->meta)).value(),
            R"({"height":4,"width":3,"x":1,"y":2})");

  // Tidying, as a table of key presence.
  const auto& board = Data(*drawing, "a2");
  // The group sits one level below the artboard, and serves to show which tidying stops at the
  // top-level layer.
  const auto& group = board.Find("layers")->AsList()[0].AsMap();
  const auto& page = Data(*drawing, "P1");
  // Board and group both have "isLocked" true and "rotation" 0, yet only the board loses them.
  // "exportOptions" depends on content instead: the board's list of formats is empty and is
  // dropped, the group's holds one format and stays. The page gives up its layers, which are items
  // by now, and its view state, which moves to the preferences.
  struct Case {
    const json::Map* object;
    const char* key;
    bool present;
  } cases[] = {
      {&board, "isLocked", false}, {&board, "rotation", false}, {&board, "style", false},
      {&board, "exportOptions", false}, {&board, "layerListExpandedType", false},
      {&group, "isLocked", true}, {&group, "rotation", true}, {&group, "exportOptions", true},
      {&page, "layers", false}, {&page, "frame", false}, {&page, "isLocked", false}, {&page, "zoomValue", false},
      {&page, "userInfo", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.object->Contains(c.key), c.present) << c.key;
  EXPECT_EQ(json::Encode(*page.Find("userInfo")).value(), R"({"keep":3})");

  auto& manifest = *drawing->manifest.infoDictionary;
  // The graph names no colour space, so 0 is what the manifest gets in its absence.
  EXPECT_EQ(*manifest.Find("colorSpace"), json::Value(0));
  EXPECT_EQ(json::Encode(*manifest.Find("pages")).value(),
            R"([{"id":"P1","layers":[{"id":"a2"},{"id":"SYM"},{"id":"A1"},{"id":"a1"},{"id":")" + loose + R"("}]}])");

  // Preferences: document values without the plug-in's entry, page and layer UI values by id.
  container::SketchFileUserPreferences prefs("DOC-ID");
  EXPECT_EQ(json::Encode(*prefs.PrefValueForKey("userInfo")).value(), R"({"other":2})");
  // This is the "zoomValue" that the table above expects to be gone from the page, so the setting
  // is moved and not lost.
  EXPECT_EQ(prefs.PrefValueForKey("zoomValue", "P1")->AsNumber(), 2);
  EXPECT_EQ(prefs.PrefValueForKey("layerListExpandedType", "a2")->AsNumber(), 1);
  EXPECT_EQ(prefs.PrefValueForKey("ruler", "P1")->AsNumber(), 5);
  // Neither the number passed as UI metadata for "skip" nor the document's own "currentPageIndex"
  // may turn up as a value of that id.
  EXPECT_FALSE(prefs.PrefValueForKey("currentPageIndex", "skip"));
}

// Resource keys are checked against python3's hashlib over the resource bytes.
TEST_F(DisassemblerTest, ImagesBecomeResourcesByDigest) {
  // The graph holds four images: "hello" as an asset and as the group's fill, "world" as an
  // override value, and "world" again in the bitmap layer under an unusable digest. The two
  // "hello" images share one key and the bitmap adds none, which leaves two resources.
  auto graph = Graph();
  auto drawing = Disassemble(graph);
  ASSERT_TRUE(drawing.has_value()) << drawing.error().Message();
  std::vector<std::string> keys;
  for (const auto& [key, resource] : drawing->resources.resources) {
    keys.push_back(key);
    // Each resource is written to a file named by its key, so the script can compare a file's hash
    // with its name.
    testutil::WriteFileOrDie(home_ / key, resource.resourceData);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"7c211433f02071597741e6ff5a8ea34789abbf43",
                                             "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d"}));
  // The line breaks inside the quoted script are needed, since Python does not accept a for
  // statement after a semicolon on the same line. The bare keys work as file names because the
  // command runs in the directory they were written to.
  EXPECT_EQ(testutil::MustRun("/usr/bin/python3 -c \"import hashlib,sys\n"
                              "for k in sys.argv[1:]: print(hashlib.sha1(open(k,'rb').read()).hexdigest() == k)\" " +
                                  keys[0] + " " + keys[1],
                              home_.path()),
            "True\nTrue\n");
  // The asset item is named by the same digest; no keyed image keeps its bytes.
  EXPECT_NE(drawing->sharedData.SharedDataCollectionWithName("images")->DataItemForIdentifier(keys[1]), nullptr);
  const auto& bitmap = Data(*drawing, "SYM").Find("layers")->AsList()[0].AsMap();
  // An image whose digest is not valid keeps its bytes and makes no resource.
  EXPECT_TRUE(bitmap.Find("image")->AsMap().Contains("data"));
  std::string text;
  for (const auto& item : drawing->data.Items()) text += json::Encode(*item.data).value();
  // Counts the "data" keys left in the encoded items, moving one character past each hit. The fill
  // and the override have given theirs up, so the single one left is the bitmap's.
  size_t data_left = 0;
  for (size_t at = 0; (at = text.find("\"data\":", at)) != std::string::npos; ++at) ++data_left;
  EXPECT_EQ(data_left, 1u) << text;
}

// Checks which top-level items each symbol and shared object is listed with.
TEST_F(DisassemblerTest, ManifestIndex) {
  auto graph = Graph();
  auto drawing = Disassemble(graph);
  ASSERT_TRUE(drawing.has_value()) << drawing.error().Message();
  auto& manifest = *drawing->manifest.infoDictionary;
  // A1 and a1 differ only in case: byte order decides, so the bytes are stable.
  EXPECT_EQ(json::Encode(*manifest.Find("symbols")).value(),
            R"([{"id":"A1","instances":["A1"]},{"id":"a1","instances":["a1"]},)"
            R"({"id":"SYM","instances":["a2","SYM"]}])");
  // The colours are indexed as one entry for the whole collection, even when it is empty, while
  // gradients and images have an entry per object. S1 is used by the board, its group and the
  // instance within, yet "a2" is listed once, because uses are gathered per top-level item. A kind
  // without objects keeps its empty list.
  EXPECT_EQ(json::Encode(*manifest.Find("shared")).value(),
            R"({"colors":[{"id":"colors"}],"gradients":[{"id":"G1"}],)"
            R"("images":[{"id":"aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d"}],)"
            R"("layer-styles":[{"id":"S1","instances":["a2"]}],"text-styles":[]})");
  // Without library objects in the graph, the key is left out altogether.
  EXPECT_FALSE(manifest.Contains("libraries"));
}

// Older documents keep overrides as nested dictionaries: symbols chosen and
// images placed there are found at any depth, and a symbol instance directly
// on a page lists its own layer. Document-level symbols give their images too.
TEST_F(DisassemblerTest, NestedOverrides) {
  auto graph = Graph(R"({"$class": "MSImmutableDocumentData",
    "layerSymbols": {"objects": {"array_do": [{"value": {"$class": "MSImmutableSymbolMaster", "symbolID": "OLD",
      "image": {"$class": "MSImageData", "sha1": {"$class": "NSData", "$data$": "fCEUM/AgcVl3Qeb/Wo6jR4mrv0M="},
                "data": {"$class": "NSData", "$data$": "d29ybGQ="}}}}]}},
    "pages": [{"$class": "MSImmutablePage",
    "do_objectID": "P", "layers": [
      {"$class": "MSImmutableSymbolMaster", "symbolID": "S", "frame": {"x": 0, "y": 0, "width": 1, "height": 1}},
      {"$class": "MSImmutableSymbolInstance", "do_objectID": "I", "symbolID": "T",
       "frame": {"x": 0, "y": 0, "width": 1, "height": 1},
       "overrides": {"0": {"overrides": {"symbolID": "S"}, "A": {"pic": {"$class": "MSImageData",
          "sha1": {"$class": "NSData", "$data$": "qvTGHdzF6KLavt4PO0gs2a6pQ00="},
          "data": {"$class": "NSData", "$data$": "aGVsbG8="}}}}}}]}]})");
  auto drawing = Disassemble(graph);
  ASSERT_TRUE(drawing.has_value()) << drawing.error().Message();
  EXPECT_EQ(json::Encode(*drawing->manifest.infoDictionary->Find("symbols")).value(),
            R"([{"id":"S","instances":["I","S"]}])");
  ASSERT_NE(drawing->resources.ResourceWithKey("aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d"), nullptr);
  EXPECT_EQ(drawing->resources.ResourceWithKey("aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d")->resourceData, "hello");
  // The encoded bytes must be gone from the layer once the resource holds them.
  EXPECT_EQ(json::Encode(Data(*drawing, "I")).value().find("aGVsbG8="), std::string::npos);
  // A document-level symbol's image, in the form stored before 3.7.
  ASSERT_NE(drawing->resources.ResourceWithKey("7c211433f02071597741e6ff5a8ea34789abbf43"), nullptr);
}

// Foreign styles and symbols: library names from the project first, the
// local symbol id as the item's, and "libraries" in the manifest.
TEST_F(DisassemblerTest, LibraryObjects) {
  auto graph = Graph();
  graph.AsMap().Set("foreignLayerStyles", json::Decode(R"([
    {"libraryID": "L2", "sourceLibraryName": "Own", "remoteStyleID": "R1",
     "localSharedStyle": {"do_objectID": "FS1", "name": "Blue"}}])").value());
  graph.AsMap().Set("foreignSymbols", json::Decode(R"([
    {"libraryID": "L1", "sourceLibraryName": "Lib", "do_objectID": "F1",
     "symbolMaster": {"symbolID": "LOCAL"},
     "originalMaster": {"$class": "MSImmutableSymbolMaster", "symbolID": "REMOTE", "name": "Button",
                        "layerListExpandedType": 2, "frame": {"x": 0, "y": 0, "width": 2, "height": 3}}}])").value());
  // Only L2 is known to the project, so its name replaces "Own", while L1 falls back to the "Lib"
  // stored with the object.
  auto drawing = Disassemble(graph, json::Map{{"L2", json::Map{{"name", "Project name"}}}});
  ASSERT_TRUE(drawing.has_value()) << drawing.error().Message();
  // The item takes its id from "symbolMaster", but the frame in its metadata comes from
  // "originalMaster", whose symbolID survives as "originalSymbolId".
  const auto* symbol = drawing->data.DataItemForIdentifier("LOCAL");
  ASSERT_NE(symbol, nullptr);
  EXPECT_EQ(json::Encode(json::Value(*symbol->meta)).value(),
            R"({"foreignSymbol":{"do_objectID":"F1","libraryId":"L1","originalSymbolId":"REMOTE",)"
            R"("sourceLibraryName":"Lib"},"height":3,"width":2,"x":0,"y":0})");
  // Library symbols are stripped of UI state just as page layers are.
  EXPECT_FALSE(symbol->data->AsMap().Contains("layerListExpandedType"));
  const auto* style = drawing->sharedData.SharedDataCollectionWithName("layer-styles")->DataItemForIdentifier("FS1");
  ASSERT_NE(style, nullptr);
  EXPECT_EQ(json::Encode(*style->meta->Find("foreignLayerStyle")).value(),
            R"({"libraryId":"L2","remoteStyleID":"R1","sourceLibraryName":"Project name"})");
  EXPECT_EQ(json::Encode(*drawing->manifest.infoDictionary->Find("libraries")).value(),
            R"([{"id":"L1","symbols":[{"id":"LOCAL"}]},{"id":"L2","layer-styles":[{"id":"FS1"}]}])");
}

// A document that cannot be taken apart gives no container.
TEST_F(DisassemblerTest, RefusedDocuments) {
  // Each case makes one replacement in the good graph, so a refusal can be put down to that
  // change. The removed text includes its comma where needed, which keeps the JSON valid; Graph
  // would otherwise record a failure of its own.
  struct Case {
    const char* name;
    const char* from;
    const char* to;
  } cases[] = {
      {"master without symbolID", R"("symbolID": "A1", )", ""},
      {"id that is no path segment", R"("do_objectID": "a2")", R"("do_objectID": "../../outside")"},
      {"layer without frame", R"("name": "Loose", "frame": {"x": 9, "y": 9, "width": 9, "height": 9})",
       R"("name": "Loose")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text(kGraph);
    auto at = text.find(c.from);
    // Stops the case when the shared graph no longer contains the text, since replace throws when
    // given npos.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string_view(c.from).size(), c.to);
    auto drawing = Disassemble(Graph(text));
    EXPECT_FALSE(drawing.has_value());
  }
}

// The corpus's documents, opened in the stand-in: each container is written
// and read back whole, and a second disassembly gives the same tree.
TEST_F(DisassemblerTest, CorpusDocuments) {
  host::StandInSketch sketch(95, 146);
  size_t done = 0;
  for (const auto& path : testsupport::CorpusPackages()) {
    SCOPED_TRACE(path.filename().string());
    auto doc = sketch.OpenDocumentWithContentsOfURL(path, false);
    // Packages in the legacy format are passed over; any other failure to open fails the test.
    if (!doc && base::Is(doc.error(), files::sketch::ErrLegacySketchFormat)) continue;
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    auto root = (*doc)->DocumentDataObject()->Root();
    std::vector<fs::path> written;
    // Each round archives the document again and uses a new disassembler, so the second tree owes
    // nothing to ids or edits of the first.
    for (int round = 0; round < 2; ++round) {
      SketchFileDisassembler disassembler(*doc, "Doc", root->ObjectID(), std::nullopt, Options());
      auto graph = disassembler.ArchivedGraph();
      ASSERT_TRUE(graph.has_value()) << graph.error().Message();
      // Has to run before DrawingFromGraph, which takes resource bytes from the image objects in
      // the graph.
      testsupport::InlineImages(*graph, path);
      auto drawing = disassembler.DrawingFromGraph(*graph, json::Map());
      ASSERT_TRUE(drawing.has_value()) << drawing.error().Message();
      // The resources are exactly the package's images, named by python3's sha1 of their bytes.
      std::string keys;
      for (const auto& [key, resource] : drawing->resources.resources) {
        keys += key + "\n";
        testutil::WriteFileOrDie(home_ / "resource", resource.resourceData);
        EXPECT_EQ(testutil::MustRun("sha1sum resource | cut -c1-40", home_.path()), key + "\n");
      }
      // The set merges images with equal bytes under different names, as keying by digest does,
      // and sorting matches the order of the resource map. The backslashes pass through two
      // layers: C++ turns four into two, and the shell's double quotes turn two into one, so
      // Python sees a newline escape.
      EXPECT_EQ(keys, testutil::MustRun("/usr/bin/python3 -c \"import hashlib, sys, zipfile\n"
                                        "z = zipfile.ZipFile(sys.argv[1])\n"
                                        "print(''.join(sorted(set(hashlib.sha1(z.read(n)).hexdigest() + '\\\\n' "
                                        "for n in z.namelist() if n.startswith('images/')))), end='')\" '" +
                                        path.string() + "'"));
      std::string text;
      for (const auto& item : drawing->data.Items()) text += json::Encode(*item.data).value();
      // The first pattern finds a "data" key directly after an image's class, the second a "data"
      // value that is itself an object with a class. Either would mean that image bytes stayed in
      // an item.
      EXPECT_EQ(text.find("\"MSImageData\",\"data\""), std::string::npos);
      EXPECT_EQ(text.find("\"data\":{\"$class\""), std::string::npos);
      auto tree = drawing->ToFileWrapper();
      ASSERT_TRUE(tree.has_value()) << tree.error().Message();
      written.push_back(home_ / (path.stem().string() + std::to_string(round)));
      // The call returns an error object, which is false on success.
      ASSERT_FALSE(container::WriteFileWrapper(*tree, written.back()));
      auto read = container::Drawing::FromFileWrapper(container::ReadFileWrapper(written.back()).value());
      ASSERT_TRUE(read.has_value()) << read.error().Message();
      EXPECT_EQ(read->data.Items().size(), drawing->data.Items().size());
      EXPECT_TRUE(read->manifest.infoDictionary->Contains("symbols"));
    }
    // The older-layout reader reads every page, layer and shared item.
    auto file = files::file::varnel::ReadFile(std::make_shared<store::fs::Tree>(written[0].string()));
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    size_t objects = 0;
    // EXPECT is used so that one unreadable object does not hide the others. The message may call
    // error() because the streamed part is evaluated only when the check fails.
    auto read_object = [&](const files::file::varnel::ObjectPtr& object) {
      auto bytes = object->Bytes();
      EXPECT_TRUE(bytes.has_value()) << object->ID() << ": " << bytes.error().Message();
      EXPECT_TRUE(object->Meta().has_value()) << object->ID();
      ++objects;
    };
    for (const auto& page : (*file)->Pages) {
      read_object(page);
      for (const auto& item : page->Items()) read_object(item);
    }
    for (const auto& [kind, items] : (*file)->Shared) {
      for (const auto& item : items) read_object(item);
    }
    // Guards against a container that reads without error but yields nothing.
    EXPECT_GT(objects, 0u);
    // diff prints nothing and exits with zero for equal trees, so "same" is the whole output only
    // when both rounds match in file names and bytes.
    EXPECT_EQ(testutil::MustRun("diff -r '" + written[0].string() + "' '" + written[1].string() + "' && echo same"),
              "same\n");
    ++done;
  }
  // An empty corpus, or one made up of skipped packages, must not count as a pass.
  EXPECT_GT(done, 0u);
}

}  // namespace
}  // namespace sketchplugin::disassembly
