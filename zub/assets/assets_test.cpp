/*
 * Tests asset names, cache paths, and reading and exporting whole documents. The helpers build
 * layers as JSON text, and the fixture puts them into a copy of a reference document, zips it and
 * reads it back through the registry, so each document test starts from a real package. Export
 * runs against a StandInSketch, whose recorded calls and output files are then compared with the
 * returned assets.
 */
#include "zub/assets/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/decode.h"
#include "base/json/encode.h"
#include "files/fileapi/file.h"
#include "files/registry/registry.h"
#include "files/sketch/sketchtool/sketchtool.h"
#include "foundation/native/app_manager.h"
#include "testutil/sketch/app.h"
#include "testutil/testutil.h"

namespace zub::assets {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using assetapi::Asset;

const base::Context kBg;
constexpr std::string_view kSketch = "com.bohemiancoding.sketch3";
constexpr std::string_view kPage = "pages/AA5DF5B8-97FF-4A78-9AB0-47844B1A9444.json";

// The name "stored" and naming scheme 1 differ from what Read writes back, so a test can tell a
// rewritten format from an untouched one. The file format goes in unescaped, so it must be valid
// inside a JSON string.
std::string Format(double scale, std::string_view file_format = "png") {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", scale);
  return R"({"_class":"exportFormat","absoluteSize":0,"fileFormat":")" + std::string(file_format) +
         R"(","name":"stored","namingScheme":1,"scale":)" + buf + R"(,"visibleScaleType":0})";
}

// The 10000 by 10000 frame puts the size limit between two scales: at 2 a side is 20000 and
// passes, at 3 it is 30000 and the asset is too large. A non-empty extra must begin with a comma,
// because it follows the last member of the object.
std::string Layer(std::string_view cls, std::string_view id, const std::vector<std::string>& formats,
                  std::string_view extra = "") {
  std::string list;
  for (const std::string& f : formats) list += (list.empty() ? "" : ",") + f;
  return R"({"_class":")" + std::string(cls) + R"(","do_objectID":")" + std::string(id) + R"(","name":"n-)" +
         std::string(id) + R"(","frame":{"_class":"rect","x":0,"y":0,"width":10000,"height":10000},)" +
         R"("exportOptions":{"_class":"exportOptions","exportFormats":[)" + list +
         R"(],"includedLayerIds":[],"layerOptions":0,"shouldTrim":false})" + std::string(extra) + "}";
}

class AssetsTest : public ::testing::Test {
 protected:
  // The reference empty document with these top-level layers.
  std::shared_ptr<files::fileapi::File> Doc(const std::vector<std::string>& layers) {
    const fs::path folder = tmp_ / "doc";
    // A test may call Doc more than once. If the folder were still there, cp -r would put the copy
    // inside it instead of in its place.
    fs::remove_all(folder);
    testutil::MustRun("cp -r '" + (testutil::SharedDir() / "corpus/sketch-reference/121/empty").string() + "' '" +
                      folder.string() + "'");
    auto page = json::Decode(testutil::ReadFileOrDie(folder / kPage));
    std::string list;
    for (const std::string& l : layers) list += (list.empty() ? "" : ",") + l;
    // Replaces only the layers; the rest of the page stays as the reference document has it.
    page->AsMap().Set("layers", *json::Decode("[" + list + "]"));
    testutil::WriteFileOrDie(folder / kPage, *json::Encode(*page));
    const fs::path package = tmp_ / "doc.sketch";
    // zip adds to an archive that exists, so entries of an earlier document could survive without
    // this.
    fs::remove(package);
    // Run from inside the folder, so that entry names start at the package root and not at "doc/".
    testutil::MustRun("cd '" + folder.string() + "' && zip -q -r -X '" + package.string() + "' .");
    auto doc = files::registry::NewPathReader(package)->Read(kBg);
    EXPECT_TRUE(doc.has_value()) << doc.error().Message();
    return *doc;
  }
  // The options point at the fixture's apps_, so they must not outlive the test.
  ExportOptions Options(bool add_default) {
    ExportOptions options;
    options.AddDefaultAsset = add_default;
    options.BundleID = kSketch;
    options.AppManager = &apps_;
    options.TmpDir = tmp_ / "tmp";
    return options;
  }

  // Must come before sketch_, which is constructed from its path; members are built in order of
  // declaration.
  testutil::TempDir tmp_;
  testutil::sketch::StandInSketch sketch_{tmp_.path()};
  foundation::native::DefaultAppManager apps_;
};

TEST(AssetNames, FileNamesAndCachePaths) {
  struct Case {
    double scale;
    std::string name;
  };
  // 100 needs three digits, so "%.2g" turns to the exponent form and gives "1e+02".
  for (const Case& c : {Case{1, "o@1x.png"}, {2, "o@2x.png"}, {0.5, "o@0.5x.png"}, {1.5, "o@1.5x.png"},
                        {0.75, "o@0.75x.png"}, {100, "o@1e+02x.png"}}) {
    Asset asset{.ObjectID = "o", .FileFormat = "png", .Scale = c.scale, .ExportID = "e"};
    EXPECT_EQ(asset.Filename(), c.name);
    EXPECT_EQ(asset.ExportedFilename(), "e" + c.name.substr(1));
  }
  const std::string project = "0c5bd3a5-6c3a-4a4e-8d9c-2f1b7c6e5a41";
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  auto path = assetapi::FileAssetsPath("/s", project, sha, "f1");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->string(), "/s/DerivedData/" + project + "/assets/01/" + sha.substr(2) + "/f1");
  // Each case spoils one argument and keeps the other two valid, so a refusal can only come from
  // the check on that argument.
  for (auto [p, s, f] : {std::tuple{"../x", sha.c_str(), "f1"}, {project.c_str(), "0", "f1"},
                         {project.c_str(), "../../../../../../../../../../../etc/pwd", "f1"},
                         {project.c_str(), sha.c_str(), "../f"}}) {
    EXPECT_FALSE(assetapi::FileAssetsPath("/s", p, s, f).has_value()) << p << " " << s << " " << f;
  }
}

TEST_F(AssetsTest, ReadsExportFormats) {
  // Covers a top-level layer with several scales, a layer nested in a group, one without formats,
  // an unsafe object id and an unsafe file format.
  auto doc = Doc({Layer("artboard", "A", {Format(3), Format(2), Format(1)}),
                  Layer("group", "G", {}, R"(,"layers":[)" + Layer("rectangle", "L", {Format(0.5)}) + "]"),
                  Layer("rectangle", "N", {}),
                  Layer("group", "G2", {}, R"(,"layers":[)" + Layer("rectangle", "../x", {Format(1)}) + "]"),
                  Layer("rectangle", "B", {Format(1, "png/../../y")})});
  auto assets = assets::Read(kBg, doc, Options(true));
  ASSERT_TRUE(assets.has_value()) << assets.error().Message();
  struct Want {
    std::string object, root, format_name, error;
    double scale;
    bool is_default;
  };
  // Assets come in document order, each layer's stored formats before its default one. N has no
  // formats and gives no row. The bad id spoils both assets of "../x", while the bad file format
  // spoils only B's stored one, as the default brings its own format.
  const std::vector<Want> want = {
      {"A", "A", "stored", "Asset too large", 3, false},
      {"A", "A", "stored", "", 2, false},
      {"A", "A", "stored", "", 1, false},
      {"A", "A", "@2x", "", 2, true},
      {"L", "G", "stored", "", 0.5, false},
      {"L", "G", "@2x", "", 2, true},
      {"../x", "G2", "stored", "object id \"../x\": not a single safe path segment", 1, false},
      {"../x", "G2", "@2x", "object id \"../x\": not a single safe path segment", 2, true},
      {"B", "B", "stored", "file format \"png/../../y\": not a single safe path segment", 1, false},
      {"B", "B", "@2x", "", 2, true},
  };
  // Fatal on a mismatch, since the loop below indexes assets by the positions in want.
  ASSERT_EQ(assets->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const Asset& a = (*assets)[i];
    EXPECT_EQ(a.ObjectID, want[i].object);
    EXPECT_EQ(a.RootObjectID, want[i].root);
    EXPECT_EQ(a.FormatName, want[i].format_name);
    EXPECT_EQ(a.Error, want[i].error);
    EXPECT_EQ(a.Scale, want[i].scale);
    EXPECT_EQ(a.IsDefaultVarnelFormat, want[i].is_default);
    EXPECT_EQ(a.FileID, doc->ID());
  }
  // The formats were renamed for the tool, and the default one added.
  auto pages = doc->Pages();
  // Item 0 is the artboard A. Read changed the document held in memory, so its own data shows the
  // new formats: scale 3 became "@3x" with naming scheme 0, and the default stands last although a
  // 2x format was there already.
  auto data = (*pages)[0]->Items()[0]->DataAsMap();
  EXPECT_EQ(json::Encode(*json::Value(*data).FindPath({"exportOptions", "exportFormats"})).value_or(""),
            R"([{"_class":"exportFormat","absoluteSize":0,"fileFormat":"png","name":"@3x","namingScheme":0,"scale":3,"visibleScaleType":0},)"
            R"({"_class":"exportFormat","absoluteSize":0,"fileFormat":"png","name":"@2x","namingScheme":0,"scale":2,"visibleScaleType":0},)"
            R"({"_class":"exportFormat","absoluteSize":0,"fileFormat":"png","name":"@1x","namingScheme":0,"scale":1,"visibleScaleType":0},)"
            R"({"_class":"exportFormat","absoluteSize":0,"fileFormat":"png","name":"@2x","namingScheme":0,"scale":2,"visibleScaleType":0}])");
  // No formats: no asset, also with the default.
  auto none = assets::Read(kBg, Doc({Layer("rectangle", "N", {})}), Options(true));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(AssetsTest, ExportPlacesRenderedFilesAndSharesOne) {
  // Makes seven assets: three for A (2x, 0.5x and the default 2x), two for "../x" and two for B.
  // Indexes 3, 4 and 5 are the ones refused for their id or file format.
  auto doc = Doc({Layer("artboard", "A", {Format(2), Format(0.5)}),
                  Layer("group", "G2", {}, R"(,"layers":[)" + Layer("rectangle", "../x", {Format(1)}) + "]"),
                  Layer("rectangle", "B", {Format(1, "png/../../y")})});
  // Two names are enough for A's three assets, because the stored 2x and the default 2x have the
  // same file name.
  sketch_.Names("A", {"A@2x.png", "A@0.5x.png"});
  sketch_.Names("B", {"B@2x.png"});
  const fs::path dest = tmp_ / "cache/dest";
  std::vector<std::pair<size_t, size_t>> progress;
  ExportOptions options = Options(true);
  options.OnProgress = [&](size_t done, size_t total) { progress.emplace_back(done, total); };
  auto assets = assets::Export(kBg, doc, dest, options);
  ASSERT_TRUE(assets.has_value()) << assets.error().Message();
  ASSERT_EQ(assets->size(), 7u);
  EXPECT_EQ((*assets)[0].Path, (dest / "A@2x.png").string());
  EXPECT_EQ((*assets)[1].Path, (dest / "A@0.5x.png").string());
  EXPECT_EQ((*assets)[2].Path, (dest / "A@2x.png").string()) << "the default shares the 2x file";
  EXPECT_EQ((*assets)[2].Error, "");
  for (size_t i : {3, 4, 5}) {
    EXPECT_EQ((*assets)[i].Path, "");
    EXPECT_NE((*assets)[i].Error, "");
  }
  EXPECT_EQ((*assets)[6].Path, (dest / "B@2x.png").string());
  // Items: A three times, B once; nothing else was sent or written.
  ASSERT_EQ(sketch_.Calls().size(), 1u);
  // One run takes all the layers. A is listed once despite its three assets, and "../x" never
  // reaches the command line.
  EXPECT_EQ(sketch_.Calls()[0].back(), "--items=\",A,B,\"");
  // A single report, counting only the four usable assets: three of A and one of B.
  EXPECT_EQ(progress, (std::vector<std::pair<size_t, size_t>>{{4, 4}}));
  // Searches the whole temporary tree, so a file left behind or written outside dest would show
  // up; sort makes the order stable.
  EXPECT_EQ(testutil::MustRun("cd '" + tmp_.path().string() + "' && find . -name '*.png' | sort"),
            "./cache/dest/A@0.5x.png\n./cache/dest/A@2x.png\n./cache/dest/B@2x.png\n");
  EXPECT_TRUE(fs::is_empty(tmp_ / "tmp")) << "the temporary folder is removed";

  // A failing tool run ends the export.
  sketch_.Mark("fail", 2);
  auto failed = assets::Export(kBg, Doc({Layer("artboard", "A", {Format(2)})}), dest, Options(false));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(base::As<::files::sketch::sketchtool::CommandError>(failed.error()), nullptr) << failed.error().Message();
}

TEST_F(AssetsTest, OnlySketchDocuments) {
  auto doc = Doc({});
  // The document is otherwise a readable Sketch package, so only the type check can refuse it, in
  // Read and in Export alike.
  doc->SetType("xd");
  auto read = assets::Read(kBg, doc, Options(false));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "assets not supported for file type xd");
  auto exported = assets::Export(kBg, doc, tmp_ / "d", Options(false));
  ASSERT_FALSE(exported.has_value());
  EXPECT_EQ(exported.error().Message(), "assets not supported for file type xd");
}

}  // namespace
}  // namespace zub::assets
