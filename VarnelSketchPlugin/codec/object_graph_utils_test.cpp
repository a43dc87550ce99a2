#include "VarnelSketchPlugin/codec/object_graph_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ranges>

#include "VarnelSketchPlugin/codec/layer_utils.h"
#include "VarnelSketchPlugin/host/sketch.h"
#include "VarnelSketchPlugin/sdk/json_coder.h"
#include "base/json/decode.h"
#include "testutil/testutil.h"

namespace sketchplugin::codec {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

json::Value Parsed(std::string_view text) { return json::Decode(text, {.keep_integers = true}).value(); }

TEST(SketchObjectGraphUtils, KeyPathsFollowTheHostVersion) {
  struct Case {
    std::string version, path, want;
  };
  const Case kCases[] = {
      {"96.1", "style.fills.array_do.image", "style.fills.image"},
      {"39", "pages.array_do", "pages"},
      {"38", "style.fills.array_do.image", "style.fills.array_do.image"},
      {"96.1", "array_do", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version + " " + c.path);
    EXPECT_EQ(SketchObjectGraphUtils(c.version).ResolveKeyPath(c.path), c.want);
  }
}

TEST(SketchObjectGraphUtils, SafeValuesDropNullsAndFailures) {
  SketchObjectGraphUtils modern("96.1");
  auto layer = Parsed(R"({"name":"n","style":{"fills":[{"image":{"x":1}},{"color":2},{"image":{"x":3}}]}})");
  auto images = modern.SafeValueForKeyPath("style.fills.array_do.image", layer);
  ASSERT_TRUE(images.has_value());
  EXPECT_EQ(*images, Parsed(R"([{"x":1},{"x":3}])"));

  auto no_images = Parsed(R"({"style":{"fills":[{"color":2}]}})");
  EXPECT_EQ(*modern.SafeValueForKeyPath("style.fills.array_do.image", no_images), Parsed("[]"));
  EXPECT_FALSE(modern.SafeValueForKeyPath("name.length", layer).has_value());  // a segment on a text
  EXPECT_FALSE(modern.SafeValueForKeyPath("missing", layer).has_value());

  SketchObjectGraphUtils old("38");
  auto old_layer = Parsed(R"({"style":{"fills":{"$class":"MSImmutableArray","array_do":[{"image":{"x":1}}]}}})");
  EXPECT_EQ(*old.SafeValueForKeyPath("style.fills.array_do.image", old_layer), Parsed(R"([{"x":1}])"));
}

TEST(SketchObjectGraphUtils, WalksVisitGroupsBeforeTheirChildren) {
  auto page = Parsed(R"({"layers":[{"n":"g","layers":[{"n":"g1"},{"n":"g2","layers":[{"n":"g21"}]}]},{"n":"s"}]})");
  SketchObjectGraphUtils utils("96.1");
  struct Case {
    bool recurse;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {true, {"g", "g1", "g2", "g21", "s"}},
      {false, {"g", "s"}},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> seen;
    utils.EnumerateLayers(page, c.recurse, [&](const json::Value& layer) { seen.push_back(layer.Find("n")->AsText()); });
    EXPECT_EQ(seen, c.want);
  }
  int count = 0;
  utils.EnumerateLayers(Parsed(R"({"name":"empty page"})"), [&](const json::Value&) { ++count; });
  EXPECT_EQ(count, 0);

  std::vector<size_t> indexes;
  utils.EnumeratePages(Parsed(R"({"pages":[{},{},{}]})"), [&](const json::Value&, size_t index, bool& stop) {
    indexes.push_back(index);
    stop = index == 1;
  });
  EXPECT_EQ(indexes, (std::vector<size_t>{0, 1}));
}

TEST(SketchObjectGraphUtils, SketchArraysBeforeAndAfterVersion39) {
  json::List list{1, 2};
  EXPECT_EQ(SketchObjectGraphUtils("38").CreateSketchArrayFromArray(list),
            Parsed(R"({"$class":"MSImmutableArray","array_do":[1,2]})"));
  EXPECT_EQ(SketchObjectGraphUtils("39").CreateSketchArrayFromArray(list), Parsed("[1,2]"));
}

std::vector<fs::path> CorpusFiles() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(testutil::SharedDir() / "corpus" / "sketch")) {
    if (entry.path().extension() == ".sketch") files.push_back(entry.path());
  }
  std::ranges::sort(files);
  return files;
}

// The walk over the archived graph of each page, and the layers found by
// their ids in the open document, against python's walk of the file.
TEST(SketchObjectGraphUtils, CorpusWalksAgreeWithPython) {
  host::StandInSketch sketch;
  auto script = testutil::SourceDir() / "VarnelSketchPlugin/codec/testdata/walk_pages.py";
  SketchObjectGraphUtils utils("96.1");
  int walked = 0;
  for (const auto& path : CorpusFiles()) {
    SCOPED_TRACE(path.filename().string());
    auto document = sketch.OpenDocumentWithContentsOfURL(path, false);
    if (!document && base::Is(document.error(), files::sketch::ErrLegacySketchFormat)) continue;
    ASSERT_TRUE(document.has_value()) << document.error().Message();
    std::string lines;
    std::vector<std::string> ids;
    for (const auto& page : (*document)->DocumentDataObject()->Pages()) {
      sdk::JSONCoder coder;
      auto tree = coder.ArchiveRootObject(sdk::GraphValue::Of(page), false, false);
      ASSERT_TRUE(tree.has_value());
      lines += "page " + page->ObjectID() + "\n";
      utils.EnumerateLayers(*tree, [&](const json::Value& layer) {
        const auto* id = layer.Find("do_objectID");
        const auto* name = layer.Find("name");
        ids.push_back(id && id->IsText() ? id->AsText() : "");
        lines += ids.back() + "\t" + (name && name->IsText() ? name->AsText() : "") + "\n";
      });
    }
    EXPECT_EQ(lines, testutil::MustRun("/usr/bin/python3 '" + script.string() + "' '" + path.string() + "'"));

    std::string found_lines;
    for (const auto& found : SketchLayerUtils::FindLayersWithObjectIDs(ids, **document)) {
      found_lines += found.id + "\t" + found.name + "\n";
    }
    std::string want;
    for (const auto& line : std::views::split(lines, '\n')) {
      std::string_view text(line.begin(), line.end());
      if (!text.empty() && !text.starts_with("page ")) want += std::string(text) + "\n";
    }
    EXPECT_EQ(found_lines, want);
    (*document)->Close();
    ++walked;
  }
  EXPECT_GE(walked, 9);
}

TEST(SketchLayerUtils, ClassesGroupsAndMissingIds) {
  auto layer = [](std::string_view file_class) {
    return std::make_shared<host::JsonModelObject>(json::Map{{"_class", file_class}, {"do_objectID", file_class}},
                                                   false);
  };
  std::vector<std::shared_ptr<hostapi::ModelObject>> layers = {layer("artboard"), layer("group"), layer("shapeGroup"),
                                                               layer("symbolMaster"), layer("rectangle")};
  struct Case {
    size_t index;
    bool group;
  };
  for (auto [index, group] : {Case{0, true}, Case{1, true}, Case{2, false}, Case{3, true}, Case{4, false}}) {
    SCOPED_TRACE(layers[index]->ClassName());
    EXPECT_EQ(SketchLayerUtils::LayerIsGroup(*layers[index]), group);
  }
  EXPECT_TRUE(SketchLayerUtils::LayerIsKind(*layers[3]->ImmutableModelObject(), "MSArtboardGroup"));

  std::vector<std::string> kept;
  for (const auto& l : SketchLayerUtils::PickLayersExcept({"MSArtboardGroup"}, layers)) kept.push_back(l->ObjectID());
  EXPECT_EQ(kept, (std::vector<std::string>{"group", "shapeGroup", "rectangle"}));
  EXPECT_EQ(SketchLayerUtils::PickLayersExcept({}, layers).size(), layers.size());

  // An id that names nothing is left out; a symbol master is found by its symbol id.
  host::StandInSketch sketch;
  testutil::TempDir dir;
  auto path = CorpusFiles().front();
  auto document = sketch.OpenDocumentWithContentsOfURL(path, false);
  ASSERT_TRUE(document.has_value());
  EXPECT_TRUE(SketchLayerUtils::FindLayersWithObjectIDs({"no such id"}, **document).empty());
}

}  // namespace
}  // namespace sketchplugin::codec
