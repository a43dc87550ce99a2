#include "VarnelSketchPlugin/assembly/assembler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "VarnelSketchPlugin/api/fixtures_test.h"
#include "VarnelSketchPlugin/container/user_preferences.h"
#include "VarnelSketchPlugin/disassembly/corpus_test.h"
#include "VarnelSketchPlugin/host/sketch.h"
#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/runtime/document_utils.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "files/sketch/package.h"
#include "testutil/testutil.h"

namespace sketchplugin::assembly {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// Home of the Python scripts that the corpus test runs; the other tests carry their data inline.
fs::path TestData() { return testutil::SourceDir() / "VarnelSketchPlugin/assembly/testdata"; }

// Text that isn't valid JSON records a failure but doesn't stop the test: the caller goes on with
// a default value, so later mismatches may only follow from the failure reported here with its
// text.
json::Value Decoded(std::string_view text) {
  auto value = json::Decode(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// A value that can't be encoded becomes an empty text, which then fails the comparison with the
// expected JSON instead of ending the run.
std::string Encoded(const json::Value& value) { return json::Encode(value).value_or(""); }

// An empty document's data as the host archives it (plain lists: Sketch 39 and later).
constexpr std::string_view kEmptyGraph = R"({"$class": "MSImmutableDocumentData", "do_objectID": "OLD",
  "colorSpace": 0, "pages": [{"$class": "MSImmutablePage", "do_objectID": "EMPTY"}],
  "assets": {"$class": "MSImmutableAssetCollection", "colors": [{"x": 1}], "gradients": [], "images": []},
  "layerStyles": {"objects": [{"old": 1}]}, "layerTextStyles": {"objects": []},
  "layerSymbols": {"objects": []}, "foreignSymbols": [{"old": 1}]})";

// Items of a container: id, data, meta.
struct Item {
  // The key by which manifest entries such as {"id": "P1"} refer to the item; for images it is the
  // SHA-1 digest in hex.
  std::string id;
  // JSON text of the archived object. It may also be a list, as for the single "colors" item,
  // whose elements then become the document's colors.
  std::string data;
  // JSON text of an object. The default has no keys, so the item counts as local; a
  // "foreignLayerStyle", "foreignTextStyle" or "foreignSymbol" key is what ties it to a library.
  std::string meta = "{}";
};

// Gives the item the type "layer" whatever it holds, pages and shared styles included, so no test
// here depends on an item's type. The meta text has to be a JSON object because it is stored as a
// map.
container::DrawingItem MakeItem(const Item& item) {
  auto made = container::DrawingItem::DrawingItemWithIdentifier(item.id, item.id, "layer", Decoded(item.data));
  made.meta = Decoded(item.meta).AsMap();
  return made;
}

// `items` go into the container's data, where pages, layers and library symbols are looked up by
// id; `shared` maps a collection name such as "layer-styles" to its items. The application version
// decides the shape of the lists in the graph: the default 95.1 gives plain lists, while "3.6"
// gives wrapped ones.
container::Drawing MakeDrawing(std::string_view manifest, const std::vector<Item>& items,
                               const std::map<std::string, std::vector<Item>>& shared = {},
                               std::string application_version = "95.1") {
  container::Drawing drawing;
  // The same identifier under which the preferences test saves its settings; with another one here
  // the assembler wouldn't find them.
  drawing.info.documentIdentifier = "DOC";
  drawing.info.name = "Doc";
  drawing.info.applicationVersion = std::move(application_version);
  // Above 144, so symbol ids in a library's master are left as stored; LibrarySymbols sets its own
  // value to test both sides of that boundary.
  drawing.info.varnelVersion = "150";
  drawing.info.version = 1;
  drawing.manifest.infoDictionary = Decoded(manifest).AsMap();
  for (const auto& item : items) drawing.data.AddItem(MakeItem(item));
  for (const auto& [name, list] : shared) {
    auto collection = container::DrawingSharedDataCollection::SharedDataCollection(name);
    for (const auto& item : list) collection.AddItem(MakeItem(item));
    drawing.sharedData.AddSharedDataCollection(std::move(collection));
  }
  return drawing;
}

// Gives each test a temporary HOME. GoogleTest builds a new fixture object per test, so settings
// saved by one test can't turn up in the next one's graph.
class AssemblerTest : public ::testing::Test {
 protected:
  // The old value is copied into a string before HOME is replaced, since the pointer from getenv
  // may no longer be valid after setenv.
  void SetUp() override {
    if (const char* home = getenv("HOME")) old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }

  // The graph after assembling `drawing` into an empty document's graph.
  static json::Value Assemble(container::Drawing drawing, json::Map* ui = nullptr) {
    // Values such as "OLD", "EMPTY" and {"old": 1} in the empty graph are markers: a test can tell
    // from them whether a part was replaced or left alone. Without libraries, for example, {"old":
    // 1} stays in foreignSymbols, while the one in layerStyles goes.
    auto graph = Decoded(kEmptyGraph);
    SketchFileAssembler assembler(std::move(drawing));
    // AssembleGraph changes the graph through a const reference, so `graph` itself holds the
    // result afterwards; the returned map is only the UI metadata.
    auto metadata = assembler.AssembleGraph(graph);
    // The error is read only if the expectation fails, because GoogleTest evaluates the streamed
    // message just in that case.
    EXPECT_TRUE(metadata.has_value()) << metadata.error().Message();
    if (ui && metadata) *ui = *metadata;
    return graph;
  }

  testutil::TempDir home_;
  std::string old_home_;
};

// The version is picked in steps: the stored document version, else the one known for the display
// version, else the build number. Below Sketch 49 the result is capped at 97. So "45" with 101
// stored gives 97, and "45" with only build 51000 gives 97 too, but "48.3" with build 90 stays at
// 90, as the cap never raises a value.
TEST_F(AssemblerTest, DocumentVersionForDecoding) {
  struct Case {
    std::string application_version;
    int64_t document_version, build_number, want;
  } cases[] = {
      {"50", 101, 78, 101},    {"49.3", 99, 78, 99},  // the stored document version wins
      {"45", 101, 78, 97},     {"48.2", 0, 78, 97},  {"49.3", 0, 78, 101},
      {"46.1", 0, 78, 93},     {"45", 0, 51000, 97},  // the build number, lowered below 49
      {"50", 0, 51000, 51000}, {"48.3", 0, 90, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.application_version);
    container::DrawingInfo info;
    info.applicationVersion = c.application_version;
    info.applicationDocumentVersion = c.document_version;
    info.applicationBuildNumber = c.build_number;
    EXPECT_EQ(SketchFileAssembler::DecodingVersion(info), c.want);
  }
  // Display versions match as whole texts, not as numbers: "49.3" gives 101 but "49.30" gives 0. A
  // 0 is what sends DecodingVersion on to the build number, as for "50" with build 51000 above.
  std::vector<std::pair<std::string, int64_t>> table = {
      {"46", 92},  {"46.1", 93},  {"46.2", 93},  {"47", 95},    {"47.1", 95}, {"48", 97}, {"48.1", 97}, {"48.2", 97},
      {"49", 101}, {"49.1", 101}, {"49.2", 101}, {"49.3", 101}, {"49.30", 0}, {"", 0},    {"95", 0}};
  for (const auto& [text, version] : table) {
    EXPECT_EQ(SketchFileAssembler::DocumentVersionForDisplayVersion(text), version) << text;
  }
}

// Pages and top-level layers in manifest order with their defaults, shared
// collections at their key paths, and the per-user view settings.
TEST_F(AssemblerTest, PagesStylesAndPreferences) {
  container::SketchFileUserPreferences prefs("DOC");
  // The long key must not reach the document: of these two entries only "k" is expected in the
  // graph's userInfo.
  prefs.SetPrefValue(json::Map{{"com.varnelapp.sketchplugin.1685a5c9-5230-4d37-963c-5efa0f361065", 1}, {"k", 2}},
                     "userInfo");
  prefs.SetPrefValue(json::Value(1), "currentPageIndex");
  // The same setting is stored under "document" and under the document's own id. The 300 from
  // "document" wins over the 100 from "DOC"; previewWindowSize, stored only under "DOC", is still
  // found there.
  prefs.SetPrefValue(json::Value(300), "pageListHeight", "document");
  prefs.SetPrefValue(json::Value(100), "pageListHeight", "DOC");
  prefs.SetPrefValue(json::Value("big"), "previewWindowSize", "DOC");
  prefs.SetPrefValue(json::Value(2.5), "zoomValue", "P2");
  prefs.SetPrefValue(json::Value(3), "layerListExpandedType", "G1");
  // The assembler reads saved settings, not this object, so they have to be written before
  // Assemble runs.
  ASSERT_FALSE(prefs.Save());

  // P1 and A1 contradict the defaults on purpose (locked, hidden), while G1 and S1 are locked to
  // show that other layers keep their state. "MISSING" and "GONE" have no item behind them and
  // must drop out without disturbing their neighbours.
  auto drawing = MakeDrawing(
      R"({"colorSpace": 2, "pages": [{"id": "MISSING"}, {"id": "P1", "layers": [{"id": "A1"}, {"id": "GONE"}]},
                                     {"id": "P2", "layers": [{"id": "S1"}]}]})",
      {{"P1", R"({"$class": "MSImmutablePage", "do_objectID": "P1", "isLocked": true, "name": "One"})"},
       {"P2", R"({"$class": "MSImmutablePage", "do_objectID": "P2"})"},
       {"A1", R"({"$class": "MSImmutableArtboardGroup", "do_objectID": "A1", "isVisible": false,
                  "layers": [{"$class": "MSImmutableLayerGroup", "do_objectID": "G1", "isLocked": true}]})"},
       {"S1", R"({"$class": "MSImmutableShapeGroup", "do_objectID": "S1", "isLocked": true})"}},
      {{"layer-styles",
        {{"LS", R"({"do_objectID": "LS"})"},
         {"FLS", R"({"remoteStyleID": "R"})", R"({"foreignLayerStyle": {"libraryId": "L"}})"}}},
       {"colors", {{"colors", R"([{"c": 1}, {"c": 2}])"}}},
       {"text-styles", {{"FTS", R"({"remoteStyleID": "T"})", R"({"foreignTextStyle": {"libraryId": "L"}})"}}},
       {"symbols", {{"SYM", R"({"symbolID": "SYM"})"}}}});
  json::Map ui;
  auto graph = Assemble(std::move(drawing), &ui);
  const auto& map = graph.AsMap();
  EXPECT_EQ(*map.Find("do_objectID"), json::Value("DOC"));
  EXPECT_EQ(map.Find("colorSpace")->AsNumber(), 2);
  EXPECT_EQ(Encoded(*map.Find("userInfo")), R"({"k":2})");
  // The saved index is taken over unchanged, although the manifest's first page was skipped; in
  // the finished graph index 1 is P2.
  EXPECT_EQ(map.Find("currentPageIndex")->AsNumber(), 1);

  const auto& pages = map.Find("pages")->AsList();
  ASSERT_EQ(pages.Size(), 2u);  // the missing page is skipped
  const auto& one = pages[0].AsMap();
  // Pages and artboards get the defaults, and isLocked and isVisible are overwritten even where
  // the item had set them: true becomes false for P1's lock, false becomes true for A1's
  // visibility. G1, one level further down, keeps isLocked true and gains only its saved
  // layerListExpandedType. P1 has no saved zoom, hence 1.0.
  EXPECT_EQ(
      Encoded(one),
      Encoded(Decoded(
          R"({"$class":"MSImmutablePage","do_objectID":"P1","isLocked":false,"name":"One","zoomValue":1.0,)"
          R"("scrollOrigin":"{0,0}","isFlippedHorizontal":false,"isFlippedVertical":false,"hasClickThrough":true,)"
          R"("rotation":0,"nameIsFixed":false,"shouldBreakMaskChain":false,"isVisible":true,)"
          R"("layers":[{"$class":"MSImmutableArtboardGroup","do_objectID":"A1","isVisible":true,)"
          R"("layers":[{"$class":"MSImmutableLayerGroup","do_objectID":"G1","isLocked":true,)"
          R"("layerListExpandedType":3}],"isFlippedHorizontal":false,"isFlippedVertical":false,)"
          R"("hasClickThrough":true,"rotation":0,"nameIsFixed":false,"isLocked":false,)"
          R"("shouldBreakMaskChain":false}]})")));
  const auto& two = pages[1].AsMap();
  // The saved zoom takes the place of the default 1.0.
  EXPECT_EQ(two.Find("zoomValue")->AsNumber(), 2.5);
  // Being a top-level layer isn't enough to get the defaults: S1 is a shape group, not an
  // artboard, and comes through untouched.
  EXPECT_EQ(Encoded(*two.Find("layers")), R"([{"$class":"MSImmutableShapeGroup","do_objectID":"S1","isLocked":true}])");

  struct Case {
    std::vector<std::string_view> path;
    std::string want;
  } cases[] = {
      {{"layerStyles", "objects"}, R"([{"do_objectID":"LS"}])"},
      {{"foreignLayerStyles"}, R"([{"remoteStyleID":"R"}])"},
      {{"layerTextStyles", "objects"}, "[]"},
      {{"foreignTextStyles"}, R"([{"remoteStyleID":"T"}])"},
      {{"assets", "colors"}, R"([{"c":1},{"c":2}])"},
      {{"assets", "gradients"}, "[]"},         // absent collections empty their path
      {{"layerSymbols", "objects"}, "[]"},     // written by 95.1: symbols are layers
      {{"foreignSymbols"}, R"([{"old":1}])"},  // no libraries: the empty document's list
  };
  for (const auto& c : cases) {
    const auto* value = graph.FindPath(std::span<const std::string_view>(c.path));
    ASSERT_NE(value, nullptr) << c.path[0];
    EXPECT_EQ(Encoded(*value), c.want) << c.path[0];
  }
  // The metadata has an entry for the document and for each page that was really inserted: P1 is
  // there but empty, MISSING isn't. Settings that belong in the graph, such as currentPageIndex
  // and G1's expansion state, don't show up here.
  EXPECT_EQ(Encoded(json::Value(ui)),
            R"({"DOC":{"pageListHeight":300,"previewWindowSize":"big"},"P1":{},"P2":{"zoomValue":2.5}})");

  // Sketch 3.6 kept symbols in the document.
  auto old = Assemble(MakeDrawing(R"({})", {}, {{"symbols", {{"SYM", R"({"symbolID": "SYM"})"}}}}, "3.6"));
  // For such an old version lists are wrapped in an MSImmutableArray with the elements under
  // "array_do", and the "symbols" collection is used rather than ignored. The pages list is
  // wrapped and emptied as well, which removes the empty document's own page.
  EXPECT_EQ(Encoded(*old.FindPath({"layerSymbols", "objects"})),
            R"({"$class":"MSImmutableArray","array_do":[{"symbolID":"SYM"}]})");
  EXPECT_EQ(Encoded(*old.FindPath({"pages"})), R"({"$class":"MSImmutableArray","array_do":[]})");
}

// Foreign symbols: the library's master carries library ids, the local copy
// local ids, looked up by library and symbol id.
TEST_F(AssemblerTest, LibrarySymbols) {
  // Builds a master with two instances: the first has override values next to its overrides, the
  // second has only overrides. The symbolID "x" is a filler that assembly must overwrite in both
  // copies.
  auto master = [](std::string instance_id, std::string nested_id) {
    return R"({"$class": "MSImmutableSymbolMaster", "symbolID": "x", "layers": [
      {"$class": "MSImmutableSymbolInstance", "symbolID": ")" +
           instance_id + R"(",
       "overrideValues": [{"overrideName": "a_symbolID", "value": ")" +
           nested_id + R"("}],
       "overrides": {"0": {"1": {"symbolID": ")" +
           nested_id + R"("}}}},
      {"$class": "MSImmutableSymbolInstance", "symbolID": "S1", "overrides": {"symbolID": "S1"}}]})";
  };
  // With `name` false the source library's name is left out, which makes the record incomplete.
  // The do_objectID is derived from the original id, so "S1" gives "FS1".
  auto meta = [](std::string library, std::string original, bool name = true) {
    return R"({"foreignSymbol": {"libraryId": ")" + library + R"(", "originalSymbolId": ")" + original + "\"" +
           (name ? R"(, "sourceLibraryName": "Lib )" + library + "\"" : "") + R"(, "do_objectID": "F)" + original +
           R"("}})";
  };
  const std::string manifest = R"({"libraries": [{"id": "LIB", "symbols": [{"id": "L1"}, {"id": "L3"}, {"id": "NOMETA"},
      {"id": "NOORIGINAL"}]}, {"id": "OTHER", "symbols": [{"id": "L2"}, {"id": "NONAME"}]}]})";
  // The two sides of the boundary at which the ids stored inside library masters are treated
  // differently.
  for (const char* version : {"143", "144"}) {
    SCOPED_TRACE(version);
    testsupport::KeptLog log;
    // Both libraries have a symbol whose original id is S1, stored locally as L1 and L2, so a
    // lookup by symbol id alone would mix them up. NOMETA, NOORIGINAL and NONAME each lack a
    // needed piece of meta and must be skipped, which leaves three of the six.
    auto drawing = MakeDrawing(manifest, {{"L1", master("S1", "S3"), meta("LIB", "S1")},
                                          {"L3", master("L1", "S3"), meta("LIB", "S3")},
                                          {"NOMETA", master("S1", "S1")},
                                          {"NOORIGINAL", master("S1", "S1"), R"({"foreignSymbol": {}})"},
                                          {"L2", master("S1", "S1"), meta("OTHER", "S1")},
                                          {"NONAME", master("S1", "S1"), meta("OTHER", "S9", false)}});
    drawing.info.varnelVersion = version;
    auto graph = Assemble(std::move(drawing));
    const auto& records = graph.AsMap().Find("foreignSymbols")->AsList();
    ASSERT_EQ(records.Size(), 3u);
    // Follows a dotted path from a record. A part is an index when the current value is a list and
    // a key otherwise: in "layers.0.overrides.0.1.symbolID" the first 0 picks a layer, while the
    // later 0 and 1 are keys of the overrides. A missing key gives "none", but a list index has to
    // exist. Texts come back without quotes, other values as JSON.
    auto at = [&](size_t record, std::string_view path) {
      std::vector<std::string> parts;
      for (size_t start = 0; start <= path.size();) {
        auto dot = path.find('.', start);
        parts.emplace_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
      }
      const json::Value* value = &records[record];
      for (const auto& part : parts) {
        if (value->IsList()) {
          value = &value->AsList()[std::stoul(part)];
        } else {
          value = value->Find(part);
        }
        if (!value) return std::string("none");
      }
      return value->IsText() ? value->AsText() : Encoded(*value);
    };
    // L3's master holds the local id L1 in its first instance. Before 144 it is mapped back
    // through the library to S1; from 144 on it stays L1.
    const bool old = std::string_view(version) == "143";
    struct Case {
      size_t record;
      std::string path, want;
    } cases[] = {
        {0, "libraryID", "LIB"},
        {0, "sourceLibraryName", "Lib LIB"},
        {0, "do_objectID", "FS1"},
        {0, "originalMaster.symbolID", "S1"},
        {0, "symbolMaster.symbolID", "L1"},
        // Inside the copy library ids become local ones, at any depth of the overrides.
        {0, "symbolMaster.layers.0.symbolID", "L1"},
        {0, "symbolMaster.layers.0.overrideValues.0.value", "L3"},
        {0, "symbolMaster.layers.0.overrides.0.1.symbolID", "L3"},
        // Without override values the overrides are left as they are.
        {0, "symbolMaster.layers.1.overrides.symbolID", "S1"},
        // The library's master keeps library ids.
        {0, "originalMaster.layers.0.symbolID", "S1"},
        {0, "originalMaster.layers.0.overrides.0.1.symbolID", "S3"},
        // Local ids inside a master are library ones again for containers before 144.
        {1, "originalMaster.layers.0.symbolID", old ? "S1" : "L1"},
        // The other library's S1 is its own L2, never the first library's L1.
        {2, "symbolMaster.symbolID", "L2"},
        {2, "symbolMaster.layers.0.symbolID", "L2"},
        {2, "symbolMaster.layers.0.overrideValues.0.value", "L2"},
        {2, "libraryID", "OTHER"},
    };
    for (const auto& c : cases) EXPECT_EQ(at(c.record, c.path), c.want) << c.record << " " << c.path;
    EXPECT_NE(log.Find("foreign symbol meta is nil!"), "");
    EXPECT_NE(log.Find("missing foreign symbol originalSymbolId"), "");
    EXPECT_NE(log.Find("missing foreign symbol meta data"), "");
  }
  // Libraries whose symbols all lack meta give an empty list.
  auto graph = Assemble(MakeDrawing(R"({"libraries": [{"id": "LIB", "symbols": [{"id": "X"}]}]})", {}));
  EXPECT_EQ(Encoded(*graph.AsMap().Find("foreignSymbols")), "[]");
}

// Image references get their resource's bytes and digest back in coded form.
TEST_F(AssemblerTest, ImagesFromResources) {
  testsupport::KeptLog log;
  // The first digest is the SHA-1 of the text "hello", which is added as a resource below; no
  // resource is added for the second.
  const std::string hello = "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d", missing = std::string(40, 'f');
  auto image = [](const std::string& sha) { return R"({"$class": "MSImageData", "sha1": ")" + sha + R"("})"; };
  // The references sit several layers below the artboard, so they are filled only if the walk
  // descends through nested layers. Each layer tries another place: a bitmap's image, a style's
  // fill, overrides and override values, and finally an image whose bytes are absent.
  auto drawing = MakeDrawing(
      R"({"pages": [{"id": "P", "layers": [{"id": "A"}]}]})",
      {{"P", R"({"$class": "MSImmutablePage", "do_objectID": "P"})"},
       {"A", R"({"$class": "MSImmutableArtboardGroup", "layers": [{"layers": [{"layers": [
          {"do_objectID": "BITMAP", "image": )" +
                 image(hello) + R"(},
          {"do_objectID": "FILL", "style": {"fills": [{"image": )" +
                 image(hello) + R"(}]}},
          {"do_objectID": "OVR", "overrides": {"0": {"pic": )" +
                 image(hello) + R"(}},
           "overrideValues": [{"overrideName": "x_image", "value": )" +
                 image(hello) + R"(},
                              {"overrideName": "x_fill", "value": )" +
                 image(hello) + R"(}]},
          {"do_objectID": "LOST", "image": )" +
                 image(missing) + R"(}]}]}]})"}},
      {{"images", {{hello, image(hello)}}}, {"layer-styles", {{"LS", R"({"fill": )" + image(hello) + "}"}}}});
  drawing.resources.AddResource({hello, "hello"});
  auto graph = Assemble(std::move(drawing));
  // A filled reference holds the digest as raw bytes instead of hex, and the image bytes beside
  // it, both in base64: the 40 hex digits become 20 bytes or 28 characters, and "hello" becomes
  // "aGVsbG8=".
  const std::string filled = R"({"$class":"MSImageData","sha1":{"$class":"NSData","$data$":)"
                             R"("qvTGHdzF6KLavt4PO0gs2a6pQ00="},"data":{"$class":"NSData","$data$":"aGVsbG8="}})";
  const auto* group = graph.FindPath({"pages"})->AsList()[0].Find("layers")->AsList()[0].Find("layers");
  const auto& layers = group->AsList()[0].Find("layers")->AsList()[0].Find("layers")->AsList();
  struct Case {
    const json::Value* value;
    std::string want;
  } cases[] = {
      {graph.FindPath({"assets", "images"}), "[" + filled + "]"},
      {layers[0].Find("image"), filled},
      {layers[1].FindPath({"style", "fills"}), R"([{"image":)" + filled + "}]"},
      {layers[2].FindPath({"overrides", "0", "pic"}), filled},
      {layers[2].Find("overrideValues"), R"([{"overrideName":"x_image","value":)" + filled +
                                             R"(},{"overrideName":"x_fill","value":)" + image(hello) + "}]"},
      {layers[3].Find("image"), R"({"$class":"MSImageData","sha1":")" + missing + R"("})"},
      {graph.FindPath({"layerStyles", "objects"}), R"([{"fill":)" + image(hello) + "}]"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.value, nullptr) << c.want;
    // Both sides go through the decoder and encoder, so they are compared in the same textual
    // form.
    EXPECT_EQ(Encoded(json::Value(Decoded(Encoded(*c.value)))), Encoded(Decoded(c.want)));
  }
  // Just one reference, LOST, has no resource, so one warning is due, and it must name the digest.
  EXPECT_EQ(log.Count("missing resource on assemble for sha"), 1u);
  EXPECT_NE(log.Find(missing), "");
}

// A container of version 2 or later is refused before any document exists.
TEST_F(AssemblerTest, VersionGate) {
  host::StandInSketch sketch;
  runtime::SketchDocumentUtils documents(sketch);
  for (int64_t version : {2, 3}) {
    auto drawing = MakeDrawing("{}", {});
    // Set on the finished drawing, so it is ReadFile that has to refuse it, not the reading of the
    // container.
    drawing.info.version = version;
    SketchFileAssembler assembler(std::move(drawing));
    auto result = assembler.ReadFile(sketch, documents);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), kVarnelFileVersionErrorText);
    const auto* payload = result.error().Payload<VarnelFileVersionError>();
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->name, "VarnelFileVersionError");
    EXPECT_EQ(Encoded(json::Value(payload->user_info)), "{\"varnelFileVersion\":" + std::to_string(version) + "}");
    EXPECT_TRUE(sketch.Documents().empty());
  }
  // Version 1, and a container without a version (read as 1), are assembled.
  fs::create_directories(home_ / "c");
  // The folder holds nothing but this info file: neither a version nor a manifest, and no items.
  testutil::WriteFileOrDie(home_ / "c/info", R"({"id": "DOC", "name": "Doc", "type": "sketch"})");
  auto tree = container::ReadFileWrapper(home_ / "c");
  ASSERT_TRUE(tree.has_value());
  auto assembler = SketchFileAssembler::FromVarnelFile(*tree);
  ASSERT_TRUE(assembler.has_value());
  auto result = assembler->ReadFile(sketch, documents);
  ASSERT_TRUE(result.has_value());
  ASSERT_NE(result->document, nullptr);
  EXPECT_EQ(result->name, "Doc");
  EXPECT_TRUE(result->document->DocumentDataObject()->Pages().empty());  // a manifest without pages
  // A successful ReadFile leaves the new document open in the host, so closing it falls to the
  // caller.
  documents.CloseDocument(result->document);
  EXPECT_TRUE(sketch.Documents().empty());
}

// Each corpus document, taken apart and put back together, saves as a
// .sketch that equals the original but for the assembly's defaults (python3
// compares), carries the same image bytes, and passes `unzip -t` and the
// public schemas wherever the original does.
TEST_F(AssemblerTest, CorpusRoundTrip) {
  host::StandInSketch sketch(95, 146);
  runtime::SketchDocumentUtils documents(sketch);
  size_t done = 0;
  for (const auto& path : testsupport::CorpusPackages()) {
    SCOPED_TRACE(path.filename().string());
    auto doc = sketch.OpenDocumentWithContentsOfURL(path, false);
    // Packages in the legacy format can't be opened by the host and are passed over without being
    // counted; any other error fails the test.
    if (!doc && base::Is(doc.error(), files::sketch::ErrLegacySketchFormat)) continue;
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    const fs::path container = home_ / (path.stem().string() + ".container");
    testsupport::WriteCorpusContainer(*doc, path, container);
    // A fatal assertion inside the helper returns only from the helper, so the test has to stop
    // itself here.
    if (HasFatalFailure()) return;
    // The original is closed before assembly, so that the container on disk is the source of the
    // new document.
    documents.CloseDocument(*doc);

    auto tree = container::ReadFileWrapper(container);
    ASSERT_TRUE(tree.has_value());
    auto assembler = SketchFileAssembler::FromVarnelFile(*tree);
    ASSERT_TRUE(assembler.has_value());
    testsupport::KeptLog log;
    auto result = assembler->ReadFile(sketch, documents);
    ASSERT_TRUE(result.has_value());
    // A failed assembly still returns a result, only without a document, so both checks are
    // needed; the reason is then found in the log.
    ASSERT_NE(result->document, nullptr) << log.Find("Exception assembling");
    const fs::path out = home_ / (path.stem().string() + ".sketch");
    // Saving reports through a callback that refers to this local promise. Waiting on its future
    // keeps the promise alive until the callback has run, and the checks below need the finished
    // file.
    std::promise<base::Error> saved;
    documents.SaveDocumentAndSkipVarnelVersion(result->document, out,
                                               [&](const base::Error& err) { saved.set_value(err); });
    auto err = saved.get_future().get();
    ASSERT_FALSE(err) << err.Message();
    documents.CloseDocument(result->document);

    EXPECT_EQ(testutil::MustRun("unzip -tq '" + out.string() + "'"),
              "No errors detected in compressed data of " + out.string() + ".\n");
    EXPECT_EQ(testutil::MustRun("/usr/bin/python3 '" + (TestData() / "compare_sketch.py").string() + "' '" +
                                path.string() + "' '" + out.string() + "'"),
              "same\n");
    // The images are the original's, byte for byte.
    const std::string hashes =
        "/usr/bin/python3 -c \"import hashlib, sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
        "print(sorted(hashlib.sha1(z.read(n)).hexdigest() for n in z.namelist() "
        "if n.startswith('images/')))\" ";
    EXPECT_EQ(testutil::MustRun(hashes + "'" + out.string() + "'"),
              testutil::MustRun(hashes + "'" + path.string() + "'"));
    const std::string validate = "/usr/bin/python3 '" + (TestData() / "validate_sketch.py").string() + "' '" +
                                 (testutil::SharedDir() / "schemas" / "sketch-file-format").string() + "' ";
    auto original = testutil::Lines(testutil::MustRun(validate + "'" + path.string() + "'"));
    auto assembled = testutil::Lines(testutil::MustRun(validate + "'" + out.string() + "'"));
    ASSERT_EQ(assembled.size(), 3u);
    // The meta part has to pass whatever the original does; the other two lines count only where
    // the original passes, since a corpus file may itself deviate from the schemas.
    EXPECT_EQ(assembled[1], "meta ok");
    for (size_t i : {0u, 2u}) {
      if (original[i].ends_with(" ok")) {
        EXPECT_EQ(assembled[i], original[i]);
      }
    }
    ++done;
  }
  // Keeps the test from passing on an empty corpus or one in which every package was skipped.
  EXPECT_GT(done, 0u);
  EXPECT_TRUE(sketch.Documents().empty());
}

}  // namespace
}  // namespace sketchplugin::assembly
