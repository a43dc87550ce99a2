/*
 * Checks the JSON that NewInspectData yields for one layer of a small in-memory sketch document.
 * Document and SymbolsDocument build the stored entries, and the fixture's Inspect writes them to
 * a commit, reads the layer back with its masters, encodes the record and decodes it again. The
 * tests then compare single paths of that JSON: At renders what was found and N puts the expected
 * text into the same form. Ids tie the pieces together, since the same short strings name storage
 * entries, JSON members and expected descriptors. The last test also redirects process-wide
 * logging and error reporting, so its setup must come before its call to Inspect.
 */
#include "zub/json/jsonv1/inspect_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io.h"
#include "base/json/decode.h"
#include "base/json/members.h"
#include "foundation/plog/plog.h"
#include "foundation/ravenclient/ravenclient.h"
#include "testutil/capture_server.h"
#include "zub/file/sketch/internal/fixture_test.h"

namespace zub::json::jsonv1 {
namespace {

namespace json = base::json;
using zub::file::sketch::internal::Entries;

const base::Context kBg;

// The members of a document whose layers are given as their stored data.
Entries Document(const std::vector<std::string>& page_layers, const std::map<std::string, std::string>& data,
                 const std::map<std::string, std::string>& metas = {}) {
  // Joins the page's layer references with commas, none before the first: "A" and "A2" give
  // {"id":"A"},{"id":"A2"}. Ids go in unescaped, here and below, so they must not hold quotes or
  // backslashes.
  std::string refs;
  for (const std::string& id : page_layers) refs += std::string(refs.empty() ? "" : ",") + R"({"id":")" + id + R"("})";
  // The fixed part of each document: one page P, a layer style LS (blue fill, opacity 0.5, named
  // Card) and a text style TS (Inter 14, green). The override test refers to these ids and values,
  // so a change here changes its expectations.
  Entries entries = {
      {"info", R"({"name":"doc","id":"D","type":"sketch","version":2,"appVersion":"99.1"})"},
      {"manifest", R"({"colorSpace":0,"libraries":[],"pages":[{"id":"P","layers":[)" + refs +
                       R"(]}],"shared":{"colors":[],"gradients":[],"images":[],"layer-styles":[{"id":"LS"}],)"
                       R"("text-styles":[{"id":"TS"}]},"symbols":[]})"},
      {"data/P/data", R"({"_class":"page","do_objectID":"P","name":"Page","layers":[]})"},
      {"data/P/meta", R"({"id":"P","meta":{},"name":"Page","type":"page","version":2})"},
      {"shared/layer-styles/LS/data",
       R"({"_class":"sharedStyle","do_objectID":"LS","name":"Card","value":{"_class":"style","borders":[],)"
       R"("fills":[{"_class":"fill","isEnabled":true,"fillType":0,"color":{"_class":"color","red":0,"green":0,)"
       R"("blue":1,"alpha":1}}],"contextSettings":{"blendMode":2,"opacity":0.5}}})"},
      {"shared/layer-styles/LS/meta", R"({"id":"LS","meta":{},"name":"Card","type":"layer-style","version":2})"},
      {"shared/text-styles/TS/data",
       R"({"_class":"sharedStyle","do_objectID":"TS","name":"Body","value":{"_class":"style","textStyle":{)"
       R"("_class":"textStyle","encodedAttributes":{"MSAttributedStringFontAttribute":{"_class":"fontDescriptor",)"
       R"("attributes":{"name":"Inter","size":14}},"MSAttributedStringColorAttribute":{"_class":"color","red":0,)"
       R"("green":1,"blue":0,"alpha":1}}}}})"},
      {"shared/text-styles/TS/meta", R"({"id":"TS","meta":{},"name":"Body","type":"text-style","version":2})"},
  };
  // Each id gets both a data and a meta entry, whether or not the page lists it; masters are
  // stored this way without being page layers. Without an entry in metas the type is "layer", so
  // symbols have to bring their own meta. A meta whose id has no data is ignored.
  for (const auto& [id, bytes] : data) {
    entries["data/" + id + "/data"] = bytes;
    auto meta = metas.find(id);
    entries["data/" + id + "/meta"] =
        meta != metas.end() ? meta->second : R"({"id":")" + id + R"(","meta":{},"type":"layer","version":2})";
  }
  return entries;
}

// Opaque red with components from 0 to 1, expected later as #FF0000FF.
constexpr std::string_view kRed = R"({"_class":"color","red":1,"green":0,"blue":0,"alpha":1})";

// Fixture that takes a document through commit, read and encoding. The expectations in Inspect do
// not stop a test, so a failed read shows up next to the failures it causes further on.
class InspectSketchTest : public zub::file::sketch::internal::StoredDocTest {
 protected:
  // The inspection JSON of one layer, read with its masters at a commit
  // whose tree holds the document and the given "project.json".
  json::Value Inspect(const Entries& doc, const std::string& layer_id, std::string_view project_json = "{}") {
    // The project file sits at the root of the tree and the document's entries under "D.varnel/",
    // which matches the id "D" given to CommitReader below.
    std::map<std::string, std::string> files{{"project.json", std::string(project_json)}};
    for (const auto& [path, bytes] : doc) files["D.varnel/" + path] = bytes;
    // A test may call Inspect more than once, so the counter gives each commit its own ref:
    // inspect1, then inspect2.
    auto made = project_->WriteCommit("refs/heads/inspect" + std::to_string(++commits_), files, "doc");
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    auto commit = project_->GetCommit((*made)->SHA());
    EXPECT_TRUE(commit.has_value());
    auto meta = (*commit)->ProjectMeta();
    EXPECT_TRUE(meta.has_value()) << meta.error().Message();
    auto reader = CommitReader("D", *commit);
    base::Error read = reader->ReadPageLayerWithSymbols(kBg, layer_id);
    EXPECT_FALSE(read) << read.Message();
    // Data errors are gathered on the reader apart from the returned error, so a read that
    // succeeds can still carry some. Each one fails the test.
    for (const base::Error& err : reader->DataErrors) ADD_FAILURE() << err.Message();
    // The ids and the SHA are fixed strings, not those of the commit just written. That lets the
    // tests spell out URLs and descriptors literally, such as .../commits/c0ffee/files/D/...
    InspectDataParams params{.ProjectID = "p1",
                             .BranchID = "b1",
                             .SHA = "c0ffee",
                             .ProjectMeta = meta.value_or(ProjectMeta()),
                             .File = reader->File,
                             .Object = reader->File->Objects.at(layer_id),
                             .AssetURL = "https://assets.example.com",
                             .AppVersion = "99.1"};
    InspectData data = NewInspectData(params);
    // Going through text and back means the tests see what a client would parse, including which
    // members are left out and which are null.
    auto text = json::EncodeRecord(data);
    EXPECT_TRUE(text.has_value());
    auto value = json::Decode(*text);
    EXPECT_TRUE(value.has_value());
    return value.value_or(json::Value());
  }

  // Tells a missing member from a null one: no value at the path gives "<absent>", while a JSON
  // null gives "null". Several tests depend on that difference.
  static std::string At(const json::Value& v, std::initializer_list<std::string_view> path) {
    const json::Value* found = v.FindPath(path);
    if (found == nullptr) return "<absent>";
    return json::Encode(*found).value_or("<bad>");
  }

  // Expected JSON in the form At gives (members in key order); texts that
  // are no JSON stay as they are.
  static std::string N(std::string_view expected) {
    // Both sides pass through the same encoder, so spacing and member order in the expected text
    // do not matter. "<absent>" does not decode and comes back unchanged, which is how
    // N("<absent>") matches the result of At.
    auto value = json::Decode(expected);
    return value.has_value() ? json::Encode(*value).value_or("<bad>") : std::string(expected);
  }

  // Number of commits written so far by this test; gtest builds a new fixture for each test, so it
  // starts at 0 again.
  int commits_ = 0;
};

// Inspects artboard A, whose children cover a mask, an image fill, a nested group, hidden layers
// and two flows.
TEST_F(InspectSketchTest, WalkKeepsVisibleLayersReversedWithMasksAndGeometry) {
  // Stored order under A is M, B, C, H, N, T, U. H is hidden and N has no isVisible at all;
  // neither appears in the result, so a missing flag counts as hidden.
  const Entries doc = Document(
      {"A"},
      {{"A", std::string(R"({"_class":"artboard","do_objectID":"A","name":"Art","isVisible":true,)"
                         R"("frame":{"x":5,"y":6,"width":100.123,"height":200},"hasBackgroundColor":true,)"
                         R"("includeBackgroundColorInExport":true,"backgroundColor":)") +
                 std::string(kRed) +
                 R"(,"layers":[)"
                 R"({"_class":"rectangle","do_objectID":"M","isVisible":true,"hasClippingMask":true,)"
                 R"("frame":{"x":12.345,"y":10.25,"width":1,"height":1},"points":[{"cornerRadius":1},)"
                 R"({"cornerRadius":2},{"cornerRadius":3},{"cornerRadius":4}],"resizingConstraint":1e30},)"
                 R"({"_class":"shapePath","do_objectID":"B","isVisible":true,"style":{"fills":[{"isEnabled":true,)"
                 R"("fillType":4,"image":{"_ref":"images/abc.png"}}],"contextSettings":{"opacity":0.25}}},)"
                 R"({"_class":"group","do_objectID":"C","isVisible":true,"layers":[)"
                 R"({"_class":"rectangle","do_objectID":"C1","isVisible":true},)"
                 R"({"_class":"rectangle","do_objectID":"C2","isVisible":true,"hasClippingMask":true},)"
                 R"({"_class":"rectangle","do_objectID":"C3","isVisible":false},)"
                 R"({"_class":"rectangle","do_objectID":"C4","isVisible":true}]},)"
                 R"({"_class":"rectangle","do_objectID":"H","isVisible":false},)"
                 R"({"_class":"rectangle","do_objectID":"N"},)"
                 R"({"_class":"MSImmutableHotspotLayer","do_objectID":"T","isVisible":true,)"
                 R"("flow":{"destinationArtboardID":"back"}},)"
                 R"({"_class":"rectangle","do_objectID":"U","isVisible":true,)"
                 R"("flow":{"destinationArtboardID":"elsewhere"}}]})"}});
  const json::Value v = Inspect(doc, "A");
  std::vector<std::string> ids;
  for (const auto& [id, layer] : v.Find("layers")->AsMap()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "C", "C1", "C2", "C4", "M", "T", "U"}));
  // Children are listed in reverse of the stored order with the hidden ones dropped: M, B, C, H,
  // N, T, U becomes U, T, C, B, M.
  EXPECT_EQ(At(v, {"layers", "A", "childIds"}), N(R"(["U","T","C","B","M"])"));
  EXPECT_EQ(At(v, {"layers", "C", "childIds"}), N(R"(["C4","C2","C1"])"));
  // An empty parentId marks a root of the result, here the inspected layer itself.
  EXPECT_EQ(At(v, {"layers", "A", "parentId"}), N(R"("")"));
  EXPECT_EQ(At(v, {"layers", "M", "parentId"}), N(R"("A")"));
  // The inspected layer sits at the origin; the others are rounded.
  EXPECT_EQ(At(v, {"layers", "A", "properties", "x"}), N("0"));
  // Rounding is not simply to whole numbers: 100.123 becomes 100 and 12.345 becomes 12, but 10.25
  // stays 10.25.
  EXPECT_EQ(At(v, {"layers", "A", "properties", "width"}), N("100"));
  EXPECT_EQ(At(v, {"layers", "M", "properties", "x"}), N("12"));
  EXPECT_EQ(At(v, {"layers", "M", "properties", "y"}), N("10.25"));
  // The four points give their corner radii clockwise from the top left, so the third is
  // bottomRight and the fourth bottomLeft.
  EXPECT_EQ(At(v, {"layers", "M", "properties", "borderRadius"}),
            N(R"({"topLeft":1,"topRight":2,"bottomRight":3,"bottomLeft":4})"));
  // A huge mask saturates: every bit set, every flag false.
  EXPECT_EQ(At(v, {"layers", "M", "properties", "resizingConstraint"}),
            N(R"({"left":false,"right":false,"top":false,"bottom":false,"fixedWidth":false,"fixedHeight":false})"));
  // Opacity is stored as a fraction and given in percent: 0.25 becomes 25.
  EXPECT_EQ(At(v, {"layers", "B", "properties", "opacity"}), N("25"));
  // The URL is made of the asset base, project, branch, SHA and file id, followed by the fill's
  // _ref as it is stored.
  const std::string image_url =
      R"("imageUrl":"https://assets.example.com/projects/p1/branches/b1/commits/c0ffee/files/D/images/abc.png")";
  // Looks for the URL as a substring, so the other members of the fill are free to change; the
  // whole value is printed on failure.
  EXPECT_NE(At(v, {"layers", "B", "properties", "fills"}).find(image_url), std::string::npos)
      << At(v, {"layers", "B", "properties", "fills"});
  // Masks: B and C under M; C4 under C2 (C3 hidden does not break it: C4's
  // previous sibling C3 is not in the result, so it has none).
  EXPECT_EQ(At(v, {"layers", "B", "properties", "underClippingMask"}), N(R"("M")"));
  EXPECT_EQ(At(v, {"layers", "C", "properties", "underClippingMask"}), N(R"("M")"));
  // C1 comes before the mask C2, so nothing masks it. The mask M that covers the group C is not
  // repeated on C's children.
  EXPECT_EQ(At(v, {"layers", "C1", "properties", "underClippingMask"}), N("<absent>"));
  // The sibling stored directly before C4 is the hidden C3, so the search ends there and does not
  // go back to C2.
  EXPECT_EQ(At(v, {"layers", "C4", "properties", "underClippingMask"}), N("<absent>"));
  EXPECT_EQ(At(v, {"layers", "T", "type"}), N(R"("hotspot")"));
  // The destination "back" stands for the previous screen, so the link has a flag and no target.
  EXPECT_EQ(At(v, {"layers", "T", "properties", "link"}), N(R"({"previous":true,"fixPositionWhenScrolling":false})"));
  // "elsewhere" matches no artboard in the document. The link member is still present, but null,
  // and neither this flow nor the one of T adds to the top-level links.
  EXPECT_EQ(At(v, {"layers", "U", "properties", "link"}), N("null"));
  EXPECT_EQ(At(v, {"links"}), N("{}"));
  // The background colour is counted on the inspected layer only.
  EXPECT_EQ(At(v, {"layers", "A", "properties", "colorIndex"}),
            N(R"J([{"hex8":"#FF0000FF","rgba":"rgba(255,0,0,1)","components":{"red":1,"green":0,"blue":0,"alpha":1},)J"
              R"("count":1}])"));
  EXPECT_EQ(At(v, {"layers", "B", "properties", "colorIndex"}), N("[]"));
  EXPECT_EQ(At(v, {"layers", "B", "properties", "textStyleIndex"}), N("[]"));
  EXPECT_EQ(At(v, {"layers", "B", "properties", "styleName"}), N("<absent>"));
  // Without ruler data the object is still written, with base 0 and null guides.
  EXPECT_EQ(At(v, {"horizontalRulerData"}), N(R"({"base":0,"guides":null})"));
}

// The visibility filter applies to children, not to the inspected layer: G is hidden and still
// returned with isVisible false, while its hidden child D is left out.
TEST_F(InspectSketchTest, HiddenInspectedLayerAndMaskChains) {
  const Entries doc =
      Document({"G"}, {{"G", R"({"_class":"group","do_objectID":"G","isVisible":false,"frame":{"x":3,"y":4},"layers":[)"
                             R"({"_class":"rectangle","do_objectID":"A","isVisible":true,"hasClippingMask":true},)"
                             R"({"_class":"rectangle","do_objectID":"B","isVisible":true,"hasClippingMask":true},)"
                             R"({"_class":"rectangle","do_objectID":"C","isVisible":true},)"
                             R"({"_class":"rectangle","do_objectID":"D","isVisible":false}]})"}});
  const json::Value v = Inspect(doc, "G");
  EXPECT_EQ(At(v, {"layers", "G", "properties", "isVisible"}), N("false"));
  EXPECT_EQ(At(v, {"layers", "G", "childIds"}), N(R"(["C","B","A"])"));
  // B is itself a mask under A, so C is under A.
  EXPECT_EQ(At(v, {"layers", "B", "properties", "underClippingMask"}), N(R"("A")"));
  // A sibling that is already under a mask hands on that mask, even if it is a mask itself. A has
  // no mask, B takes A from its neighbour, and C takes A from B rather than B.
  EXPECT_EQ(At(v, {"layers", "C", "properties", "underClippingMask"}), N(R"("A")"));
  EXPECT_EQ(At(v, {"layers", "D"}), N("<absent>"));
}

TEST_F(InspectSketchTest, RulersAndGrids) {
  const Entries doc = Document(
      {"A"}, {{"A", R"({"_class":"artboard","do_objectID":"A","isVisible":true,)"
                    R"("horizontalRulerData":{"base":3,"guides":[10,"x",20.5]},"verticalRulerData":{"guides":["y"]},)"
                    R"("layout":{"isEnabled":true,"columnWidth":60.123,"gutterWidth":20.5,"numberOfColumns":12,)"
                    R"("drawVertical":true,"totalWidth":1000.456},"grid":{"isEnabled":true,"gridSize":8,)"
                    R"("thickGridTimes":10},"layers":[]})"},
              {"E", R"({"_class":"artboard","do_objectID":"E","isVisible":true,"layers":[]})"}});
  const json::Value v = Inspect(doc, "A");
  // Guides that are not numbers are skipped and the rest keep their order: 10, "x", 20.5 becomes
  // 10, 20.5.
  EXPECT_EQ(At(v, {"horizontalRulerData"}), N(R"({"base":3,"guides":[10,20.5]})"));
  // The single guide "y" is skipped, which leaves none, and that is written as null just like
  // missing guides.
  EXPECT_EQ(At(v, {"verticalRulerData"}), N(R"({"base":0,"guides":null})"));
  // Members missing from the stored layout come out as false or 0. The sizes are rounded as frames
  // are: 60.123 to 60 and 1000.456 to 1000, with 20.5 kept.
  EXPECT_EQ(At(v, {"layout"}),
            N(R"({"isEnabled":true,"columnWidth":60,"drawHorizontal":false,)"
              R"("drawHorizontalLines":false,"drawVertical":true,"gutterHeight":0,"gutterWidth":20.5,)"
              R"("guttersOutside":false,"horizontalOffset":0,"numberOfColumns":12,)"
              R"("rowHeightMultiplication":0,"totalWidth":1000})"));
  EXPECT_EQ(At(v, {"grid"}), N(R"({"isEnabled":true,"gridSize":8,"thickGridTimes":10})"));
  // E is stored but not listed on the page, and is still found by its id. It has neither grid nor
  // layout, so both come out as disabled objects instead of being absent.
  const json::Value plain = Inspect(doc, "E");
  EXPECT_EQ(At(plain, {"grid"}), N(R"({"isEnabled":false,"gridSize":0,"thickGridTimes":0})"));
  EXPECT_EQ(At(plain, {"layout", "isEnabled"}), N("false"));
}

// A master S1 (with a text layer), a second master S2, a library master and
// an unlisted library's master; instances of each, and an instance without
// symbol id.
Entries SymbolsDocument(const std::string& instances) {
  // The instances text is pasted into A's layer list, so it must be JSON objects separated by
  // commas. S1's object id is S1o, which shows that results are keyed by the id S1 and not by the
  // object id. S1 refuses overrides of B1 and of the path Q1/Q2 but allows T1. F1 and F2 wrap
  // their masters, and their metas name the libraries L1 and L2. A2 is there as a target for
  // flows.
  return Document(
      {"A", "A2"},
      {{"A", R"({"_class":"artboard","do_objectID":"A","isVisible":true,"layers":[)" + instances + "]}"},
       {"A2", R"({"_class":"artboard","do_objectID":"A2","isVisible":true,"layers":[]})"},
       {"S1", R"({"_class":"symbolMaster","do_objectID":"S1o","symbolID":"S1","isVisible":true,"name":"Master",)"
              R"("frame":{"x":50,"y":60,"width":7,"height":8},"overrideProperties":[)"
              R"({"_class":"MSImmutableOverrideProperty","overrideName":"B1_stringValue","canOverride":false},)"
              R"({"_class":"MSImmutableOverrideProperty","overrideName":"Q1/Q2_stringValue","canOverride":false},)"
              R"({"_class":"MSImmutableOverrideProperty","overrideName":"T1_stringValue","canOverride":true}],)"
              R"("layers":[{"_class":"text","do_objectID":"T1","isVisible":true}]})"},
       {"S2", R"({"_class":"symbolMaster","do_objectID":"S2o","symbolID":"S2","isVisible":true,"frame":{"x":9,"y":9},)"
              R"("layers":[{"_class":"oval","do_objectID":"S2a","isVisible":true}]})"},
       {"F1", R"({"_class":"MSImmutableForeignSymbol","do_objectID":"F1","originalMaster":{"symbolID":"O1"},)"
              R"("symbolMaster":{"_class":"symbolMaster","do_objectID":"F1m","symbolID":"F1s","isVisible":true,)"
              R"("layers":[]}})"},
       {"F2", R"({"_class":"MSImmutableForeignSymbol","do_objectID":"F2","originalMaster":{"symbolID":"O2"},)"
              R"("symbolMaster":{"_class":"symbolMaster","do_objectID":"F2m","symbolID":"F2s","isVisible":true,)"
              R"("layers":[]}})"}},
      {{"S1", R"({"id":"S1","meta":{},"type":"symbol","version":2})"},
       {"S2", R"({"id":"S2","meta":{},"type":"symbol","version":2})"},
       {"F1", R"({"id":"F1","meta":{"foreignSymbol":{"libraryId":"L1","sourceLibraryName":"Lib One",)"
              R"("originalSymbolId":"O1"}},"type":"symbol","version":2})"},
       {"F2", R"({"id":"F2","meta":{"foreignSymbol":{"libraryId":"L2","sourceLibraryName":"Lib Two",)"
              R"("originalSymbolId":"O2"}},"type":"symbol","version":2})"}});
}

TEST_F(InspectSketchTest, InstancesBringTheirMastersOnceWithDescriptors) {
  const Entries doc =
      SymbolsDocument(R"({"_class":"symbolInstance","do_objectID":"I1","symbolID":"S1","isVisible":true},)"
                      R"({"_class":"symbolInstance","do_objectID":"I2","symbolID":"S1","isVisible":true},)"
                      R"({"_class":"symbolInstance","do_objectID":"IF","symbolID":"F1","isVisible":true},)"
                      R"({"_class":"symbolInstance","do_objectID":"IG","symbolID":"F2","isVisible":true})");
  // The library of F1 is listed in the project's metadata, with its branch
  // and no project of its own.
  const json::Value v = Inspect(doc, "A", R"({"libraries":{"L1":{"fileId":"L1","branchId":"lb"}}})");
  // Masters are added next to the inspected layer as further roots, so they have no parent and sit
  // at the origin: x 50 becomes 0 while the width 7 is kept.
  EXPECT_EQ(At(v, {"layers", "S1", "parentId"}), N(R"("")"));
  EXPECT_EQ(At(v, {"layers", "S1", "properties", "x"}), N("0"));
  EXPECT_EQ(At(v, {"layers", "S1", "properties", "width"}), N("7"));
  EXPECT_EQ(At(v, {"layers", "S1", "childIds"}), N(R"(["T1"])"));
  EXPECT_EQ(At(v, {"layers", "T1", "parentId"}), N(R"("S1")"));
  // Both instances of S1 point to the same entry. The master lives in this document, so project,
  // file and branch are those of the inspected layer and the library id is empty.
  for (const char* instance : {"I1", "I2"}) {
    EXPECT_EQ(At(v, {"layers", instance, "symbolMasterDescriptor"}),
              N(R"({"projectId":"p1","fileId":"D","branchId":"b1","layerId":"S1"})"));
    EXPECT_EQ(At(v, {"layers", instance, "libraryId"}), N(R"("")"));
  }
  // A listed library with an empty project id: the envelope's project, the
  // library's branch and the original master's id.
  EXPECT_EQ(At(v, {"layers", "IF", "symbolMasterDescriptor"}),
            N(R"({"projectId":"p1","fileId":"L1","branchId":"lb","layerId":"O1"})"));
  EXPECT_EQ(At(v, {"layers", "IF", "libraryId"}), N(R"("L1")"));
  EXPECT_EQ(At(v, {"layers", "IF", "libraryName"}), N(R"("Lib One")"));
  // An unlisted one names the instance's own file and keeps the name.
  EXPECT_EQ(At(v, {"layers", "IG", "symbolMasterDescriptor"}),
            N(R"({"projectId":"p1","fileId":"D","branchId":"b1","layerId":"F2"})"));
  // The meta of F2 does name L2, but the project does not list that library, so the id is left
  // empty and the descriptor uses F2, the local id, rather than the original O2.
  EXPECT_EQ(At(v, {"layers", "IG", "libraryId"}), N(R"("")"));
  EXPECT_EQ(At(v, {"layers", "IG", "libraryName"}), N(R"("Lib Two")"));
  // The type is taken from the master wrapped inside the foreign symbol, while the key stays F1.
  EXPECT_EQ(At(v, {"layers", "F1", "type"}), N(R"("symbolMaster")"));
  EXPECT_EQ(At(v, {"layers", "I1", "properties", "overrides"}), N("<absent>"));
}

TEST_F(InspectSketchTest, OverridesNestPermitSwapStyleAndLink) {
  // An override name is a path of layer ids joined by "/", then "_" and the kind of value.
  // "A1/B1_stringValue" thus sets the text of B1 inside A1. The list mixes values that apply with
  // ones that are refused or point nowhere, and one whose name is a number; I3 has an object where
  // a list is expected.
  const Entries doc = SymbolsDocument(
      R"({"_class":"symbolInstance","do_objectID":"I1","symbolID":"S1","isVisible":true,"overrideValues":[)"
      R"({"overrideName":"T1_stringValue","value":"hi"},)"
      R"({"overrideName":"T1_layerStyle","value":"LS"},)"
      R"({"overrideName":"A1/B1_stringValue","value":"nested"},)"
      R"({"overrideName":"B1_stringValue","value":"refused"},)"
      R"({"overrideName":"Q1/Q2_stringValue","value":"refused too"},)"
      R"({"overrideName":"W1_symbolID","value":"missing"},)"
      R"({"overrideName":"W2_symbolID","value":""},)"
      R"({"overrideName":"W3_symbolID","value":"S2"},)"
      R"({"overrideName":"H1_flowDestination","value":"A2"},)"
      R"({"overrideName":"H2_flowDestination","value":"back"},)"
      R"({"overrideName":"X1_textStyle","value":"TS"},)"
      R"({"overrideName":"X2_textStyle","value":"nowhere"},)"
      R"({"overrideName":"Y1_image","value":{"_ref":"images/pic.png"}},)"
      R"({"overrideName":5,"value":"x"}]},)"
      R"({"_class":"symbolInstance","do_objectID":"I3","symbolID":"S1","isVisible":true,"overrideValues":{}})");
  const json::Value v = Inspect(doc, "A");
  const std::string overrides = At(v, {"layers", "I1", "properties", "overrides"});
  EXPECT_EQ(At(v, {"layers", "I1", "properties", "overrides", "T1", "properties", "textContent"}), N(R"("hi")"));
  // The value "LS" is looked up among the shared styles, and its name and properties are merged
  // into the same T1 object that holds the text.
  EXPECT_EQ(At(v, {"layers", "I1", "properties", "overrides", "T1", "properties", "styleName"}), N(R"("Card")"));
  // The style's opacity 0.5 in percent; shadows, which the style lacks, are null rather than
  // absent.
  EXPECT_EQ(At(v, {"layers", "I1", "properties", "overrides", "T1", "properties", "opacity"}), N("50"));
  EXPECT_EQ(At(v, {"layers", "I1", "properties", "overrides", "T1", "properties", "shadows"}), N("null"));
  // S1 refuses B1 at its own level, but the refusal is matched on the full path, so B1 inside A1
  // is still allowed.
  EXPECT_EQ(At(v, {"layers", "I1", "properties", "overrides", "A1"}),
            N(R"({"B1":{"properties":{"textContent":"nested"}}})"));
  EXPECT_EQ(At(v, {"layers", "I1", "properties", "overrides", "B1"}), N("<absent>"));
  // The refused Q1/Q2 leaves the object for Q1 behind, empty, whereas the refused single-step B1
  // leaves nothing.
  EXPECT_EQ(At(v, {"layers", "I1", "properties", "overrides", "Q1"}), N("{}"));
  // A swap to an unknown symbol is dropped, but a swap to the empty id is kept, as the next
  // expectation shows.
  EXPECT_EQ(At(v, {"layers", "I1", "properties", "overrides", "W1"}), N("<absent>"));
  EXPECT_EQ(At(v, {"layers", "I1", "properties", "overrides", "W2"}), N(R"({"symbolId":""})"));
  EXPECT_EQ(At(v, {"layers", "I1", "properties", "overrides", "W3"}), N(R"({"symbolId":"S2"})"));
  // No instance uses S2 directly; the swap in W3 is enough to bring in the master and its child as
  // a further root.
  EXPECT_EQ(At(v, {"layers", "S2", "parentId"}), N(R"("")"));
  EXPECT_EQ(At(v, {"layers", "S2", "properties", "x"}), N("0"));
  EXPECT_EQ(At(v, {"layers", "S2a", "parentId"}), N(R"("S2")"));
  EXPECT_EQ(At(v, {"layers", "I1", "properties", "overrides", "H1"}),
            N(R"({"properties":{"link":{"target":{"projectId":"p1","fileId":"D","branchId":"b1","layerId":"A2"},)"
              R"("animation":0,"fixPositionWhenScrolling":false}}})"));
  // Links are keyed by the overridden layer's id. H2 goes back and has no target, so H1 is the one
  // entry.
  EXPECT_EQ(At(v, {"links"}), N(R"({"H1":{"projectId":"p1","fileId":"D","branchId":"b1","layerId":"A2"}})"));
  EXPECT_EQ(At(v, {"layers", "I1", "properties", "overrides", "H2"}),
            N(R"({"properties":{"link":{"previous":true,"fixPositionWhenScrolling":false}}})"));
  EXPECT_EQ(At(v, {"layers", "I1", "properties", "overrides", "X1", "properties", "text", "fontName"}),
            N(R"("Inter")"));
  // A text style id that is not found drops the override, so X2 does not appear even as an empty
  // object.
  EXPECT_EQ(At(v, {"layers", "I1", "properties", "overrides", "X2"}), N("<absent>"));
  // The image id is the last part of the reference: images/pic.png gives pic.png.
  EXPECT_EQ(At(v, {"layers", "I1", "properties", "overrides", "Y1"}), N(R"({"properties":{"imageId":"pic.png"}})"));
  // The style's blue and the text style's green are counted on the artboard.
  const std::string colors = At(v, {"layers", "A", "properties", "colorIndex"});
  EXPECT_NE(colors.find("#0000FFFF"), std::string::npos) << colors;
  EXPECT_NE(colors.find("#00FF00FF"), std::string::npos) << colors;
  EXPECT_NE(At(v, {"layers", "A", "properties", "textStyleIndex"}).find(R"("fontName":"Inter")"), std::string::npos);
  // overrideValues is an object here, not a list, and is treated as if there were none.
  EXPECT_EQ(At(v, {"layers", "I3", "properties", "overrides"}), N("<absent>"));
}

TEST_F(InspectSketchTest, InstanceWithoutSymbolIDIsReportedOnceAndStillInspected) {
  // Receives the error reports locally. Client and log output are set up before Inspect because
  // the report is sent while the data is built.
  testutil::CaptureServer server;
  foundation::ravenclient::Configure({.DSN = server.Dsn(), .Environment = "test", .Release = "1"});
  foundation::ravenclient::Enabled = true;
  base::StringWriter lines;
  foundation::plog::SetOutput(&lines);
  const Entries doc = SymbolsDocument(R"({"_class":"symbolInstance","do_objectID":"IN","isVisible":true})");
  const json::Value v = Inspect(doc, "A");
  // Detaches the log from the local writer before its text is read below and before it goes out of
  // scope.
  foundation::plog::SetOutput(nullptr);
  // The instance stays in the result with an empty symbolId. With no master to point to, the
  // descriptor is absent.
  EXPECT_EQ(At(v, {"layers", "IN", "symbolId"}), N(R"("")"));
  EXPECT_EQ(At(v, {"layers", "IN", "symbolMasterDescriptor"}), N("<absent>"));

  auto [request, event] = server.Event(1);
  // Wrapped as a JSON value so that At can read the report like an inspection result.
  const json::Value e(event);
  EXPECT_EQ(At(e, {"extra", "full-error"}), N(R"("symbolInstance missing symbolID")"));
  // The layer reported is the inspected one, A; the faulty instance IN is found through rawData.
  EXPECT_EQ(At(e, {"extra", "layerId"}), N(R"("A")"));
  EXPECT_EQ(At(e, {"extra", "commitSha"}), N(R"("c0ffee")"));
  EXPECT_EQ(At(e, {"extra", "appVersion"}), N(R"("99.1")"));
  EXPECT_NE(At(e, {"extra", "rawData"}).find("IN"), std::string::npos);
  // One instance without a symbol id must give exactly one report and, below, one log line.
  EXPECT_EQ(server.Count(), 1);
  const std::vector<std::string> logged = testutil::Lines(lines.str());
  // Asserted rather than expected, since logged[0] must exist for the lines that follow.
  ASSERT_EQ(logged.size(), 1u) << lines.str();
  EXPECT_NE(logged[0].find(R"("event":"symbolInstance missing symbolID")"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find(R"("layerId":"A")"), std::string::npos) << logged[0];
  // The switch is global, so it is turned off to keep later tests in this process from reporting
  // to this server.
  foundation::ravenclient::Enabled = false;
}

}  // namespace
}  // namespace zub::json::jsonv1
