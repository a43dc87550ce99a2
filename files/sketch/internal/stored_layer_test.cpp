// Stored documents written as packages with their page items taken from their
// stored bytes give exactly the entries that decoding every item first gives,
// for every corpus document and for stored layers that only decoding can
// write.
#include "files/sketch/internal/stored_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "files/sketch/concurrent_writer.h"
#include "files/sketch/reader.h"
#include "files/sketch/writer.h"
#include "files/varnel/varnelv2/file.h"
#include "files/varnel/varnelv2/writer.h"
#include "store/mock/tree.h"
#include "testutil/sketch/schema.h"
#include "testutil/testutil.h"

namespace files::sketch::internal {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// A font reference that has no id of its own gets a new one on every write.
std::string WithoutMadeFontIDs(std::string_view document) {
  auto value = json::Decode(document);
  if (!value) return std::string(document);
  if (const json::Value* fonts = value->Find("fontReferences"); fonts != nullptr && fonts->IsList()) {
    for (const json::Value& font : fonts->AsList()) {
      if (const json::Map* m = font.IfMap()) m->Erase("do_objectID");
    }
  }
  return *json::Encode(*value);
}

// Packages entry by entry, byte for byte, and in order unless the writer
// writes entries as they are ready.
void ExpectSameEntries(const fs::path& want, const fs::path& got, bool in_order) {
  std::vector<ArchiveEntry> a = ArchiveEntries(want), b = ArchiveEntries(got);
  ASSERT_EQ(a.size(), b.size());
  if (!in_order) {
    for (std::vector<ArchiveEntry>* entries : {&a, &b}) std::ranges::sort(*entries, {}, &ArchiveEntry::name);
  }
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(a[i].name);
    EXPECT_EQ(a[i].name, b[i].name);
    if (a[i].name == "document.json") {
      EXPECT_EQ(WithoutMadeFontIDs(a[i].bytes), WithoutMadeFontIDs(b[i].bytes));
    } else {
      EXPECT_TRUE(a[i].bytes == b[i].bytes)
          << "differs from byte " << std::mismatch(a[i].bytes.begin(), a[i].bytes.end(), b[i].bytes.begin(), b[i].bytes.end()).first - a[i].bytes.begin();
    }
  }
}

// A package stored as the system stores it, and written back from the tree.
class Stored {
 public:
  Stored(const fs::path& package, const fs::path& prefs_dir) : prefs_dir_(prefs_dir.string()) {
    auto file = NewPathReader(package)->Read({});
    EXPECT_TRUE(file.has_value()) << file.error().Message();
    if (!file) return;
    (*file)->SetUserPrefsDir(prefs_dir_);
    builder_ = store::mock::MemTreeBuilder::New();
    EXPECT_FALSE(varnel::varnelv2::NewWriter(*file, builder_).Write());
  }

  std::string& Blob(const std::string& path) { return builder_->MockTree()->Data().at(path); }

  // The document opened from the tree as an export opens it.
  std::shared_ptr<fileapi::File> Open() const {
    auto file = varnel::varnelv2::FromTree(builder_->MockTree());
    EXPECT_TRUE(file.has_value()) << file.error().Message();
    if (!file) return nullptr;
    (*file)->SetUserPrefsDir(prefs_dir_);
    return *file;
  }

  // Writes the package; with `decoded`, every page item is decoded first,
  // so that the writer restores the decoded layers.
  void Write(const fs::path& out, bool concurrent, bool decoded) const {
    std::shared_ptr<fileapi::File> file = Open();
    ASSERT_TRUE(file);
    if (decoded) {
      auto pages = file->Pages();
      ASSERT_TRUE(pages.has_value());
      for (const auto& page : *pages) {
        for (const auto& item : page->Items()) (void)item->DataAsMap();
      }
    }
    base::Result<base::File> f = base::File::Create(out);
    ASSERT_TRUE(f.has_value());
    base::Error err = (concurrent ? NewConcurrentWriter(file, &*f) : NewWriter(file, &*f))->Write({});
    ASSERT_FALSE(err) << err.Message();
  }

  // Both roads, with both writers, give the same package.
  void ExpectBothRoadsAlike(const fs::path& dir) const {
    for (const bool concurrent : {false, true}) {
      SCOPED_TRACE(concurrent ? "concurrent" : "sequential");
      const fs::path stored = dir / "stored.sketch", decoded = dir / "decoded.sketch";
      ASSERT_NO_FATAL_FAILURE(Write(stored, concurrent, false));
      ASSERT_NO_FATAL_FAILURE(Write(decoded, concurrent, true));
      testutil::MustRun("unzip -tq '" + stored.string() + "'");
      ExpectSameEntries(decoded, stored, !concurrent);
    }
  }

 private:
  std::string prefs_dir_;
  std::shared_ptr<store::mock::MemTreeBuilder> builder_;
};

TEST(StoredLayer, CorpusDocumentsAreWrittenFromTheirStoredLayersAsWhenDecoded) {
  testutil::TempDir tmp;
  const std::vector<fs::path> packages = CorpusPackages(tmp.path());
  ASSERT_GT(packages.size(), 60u);
  for (size_t i = 0; i < packages.size(); ++i) {
    SCOPED_TRACE(packages[i].filename().string());
    Stored stored(packages[i], tmp / ("prefs-" + std::to_string(i)));
    ASSERT_NO_FATAL_FAILURE(stored.ExpectBothRoadsAlike(tmp.path()));
    // Every layer the system stored is one its bytes can stand for.
    std::shared_ptr<fileapi::File> file = stored.Open();
    auto pages = file->Pages();
    ASSERT_TRUE(pages.has_value());
    for (const auto& page : *pages) {
      if (page->Type() == "library") continue;
      for (const auto& item : page->Items()) {
        auto bytes = item->Bytes();
        ASSERT_TRUE(bytes.has_value());
        EXPECT_TRUE(RestoreStoredLayer(*bytes, item->ID(), {})) << item->ID();
      }
    }
  }
}

// A page of what restoring a layer has to mind: an artboard with some of its
// defaults, layer list states at every depth, export options with formats,
// texts with escapes, numbers of every layout, elements of "layers" that are
// no layers, a foreign symbol's master inside a group, a layer named by its
// shared style.
constexpr std::string_view kCraftedPage = R"({"_class":"page","do_objectID":"P0","name":"Crafted","layers":[
 {"_class":"artboard","do_objectID":"A1","name":"Board","isLocked":true,"rotation":0,"layerListExpandedType":1,
  "layers":[{"_class":"group","do_objectID":"G1","name":"Group","layerListExpandedType":2,
    "exportOptions":{"_class":"exportOptions","includedLayerIds":[],"layerOptions":0,"shouldTrim":false,"exportFormats":[]},
    "layers":[{"_class":"rectangle","do_objectID":"R1","name":"R \u00e9 <b> & \"q\"\t\u001f",
               "exportOptions":{"_class":"exportOptions","exportFormats":[{"_class":"exportFormat","scale":2}],
                                "includedLayerIds":[],"layerOptions":0,"shouldTrim":false},
               "frame":{"_class":"rect","x":0.5921568627450981,"y":1e-7,"width":12345678901234567,"height":-0,"z":1.5e300}},
              "not a layer", 7, null,
              {"_class":"text","do_objectID":"T1","name":"Line\u2028break","layers":{}}]}]},
 {"_class":"symbolMaster","do_objectID":"M1","symbolID":"S1","name":"Master","layerListExpandedType":2,
  "layers":[{"_class":"oval","do_objectID":"O1","layerListExpandedType":1}]},
 {"_class":"group","do_objectID":"G2","name":"Foreign inside",
  "layers":[{"_class":"MSImmutableForeignSymbol","do_objectID":"F1","layerListExpandedType":1,
             "symbolMaster":{"_class":"symbolMaster","do_objectID":"M9","symbolID":"S9",
                             "layers":[{"_class":"oval","do_objectID":"O9","layerListExpandedType":2}]}}]},
 {"_class":"group","do_objectID":"G3","name":"Styled",
  "layers":[{"_class":"shapePath","localSharedStyle":{"do_objectID":"LS1"},"do_objectID":"X1","layerListExpandedType":1}]},
 {"_class":"artboard","do_objectID":"A2","name":"Empty board","layers":[]}
]})";

// A corpus document with the crafted page added.
fs::path CraftedPackage(const fs::path& dir) {
  const fs::path unpacked = dir / "unpacked";
  testutil::MustRun("unzip -q '" + (testutil::SharedDir() / "corpus/sketch/Stacks-Icons--icons.sketch").string() +
                    "' -d '" + unpacked.string() + "'");
  testutil::WriteFileOrDie(unpacked / "pages/P0.json", kCraftedPage);
  auto document = json::Decode(testutil::ReadFileOrDie(unpacked / "document.json"));
  EXPECT_TRUE(document.has_value());
  document->Find("pages")->AsList().Append(
      json::Map{{"_class", "MSJSONFileReference"}, {"_ref_class", "MSImmutablePage"}, {"_ref", "pages/P0"}});
  testutil::WriteFileOrDie(unpacked / "document.json", *json::Encode(*document));
  const fs::path package = dir / "crafted.sketch";
  testutil::MustRun("cd '" + unpacked.string() + "' && zip -q -r '" + package.string() + "' .");
  return package;
}

// The stored bytes changed through their decoded value, encoded again.
std::function<std::string(const std::string&)> Edited(std::function<void(const json::Map&)> edit) {
  return [edit](const std::string& stored) {
    json::Value value = *json::Decode(stored);
    edit(value.AsMap());
    return *json::Encode(value);
  };
}

// The first layer of a layer's "layers".
json::Map Child(const json::Map& layer) { return layer.Find("layers")->AsList()[0].AsMap(); }

std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(StoredLayer, StoredLayersAreWrittenAsWhenDecoded) {
  struct Case {
    std::string_view name;
    std::function<std::string(const std::string&)> change;  // of the artboard's stored bytes
    bool from_stored_bytes;
  };
  const Case kCases[] = {
      {"as stored", [](const std::string& s) { return s; }, true},
      {"layer list states stored in the layers, one with a preference",
       Edited([](const json::Map& board) {
         Child(board).Set("layerListExpandedType", 3);
         Child(Child(board)).Set("layerListExpandedType", 4);
       }),
       true},
      {"defaults stored in the artboard", Edited([](const json::Map& board) {
         board.Set("rotation", 0);
         board.Set("isFlippedVertical", false);
         board.Set("exportOptions", *json::Decode(
             R"({"_class":"exportOptions","exportFormats":[],"includedLayerIds":[],"layerOptions":0,"shouldTrim":false})"));
       }),
       true},
      {"no longer an artboard", Edited([](const json::Map& board) { board.Set("_class", "group"); }), true},
      {"white space", [](const std::string& s) { return *json::Encode(*json::Decode(s), {.indent = " "}); }, false},
      {"an escape the encoder does not write",
       [](const std::string& s) { return Replaced(s, "\"name\":\"Board\"", "\"name\":\"Bo\\u0061rd\""); }, false},
      {"a number the encoder writes otherwise",
       [](const std::string& s) { return Replaced(s, "\"x\":0.592156862745098,", "\"x\":0.5921568627450980,"); },
       false},
      {"members out of order", [](const std::string& s) { return Replaced(s, "{\"_class\":\"artboard\",", "{\"_class\":\"artboard\",\"Z\":1,"); },
       false},
      {"a nested layer named by its reference only",
       Edited([](const json::Map& board) {
         const json::Map rectangle = Child(Child(board));
         rectangle.Erase("do_objectID");
         rectangle.Set("_ref", "images/R1");
       }),
       false},
      {"text after the layer", [](const std::string& s) { return s + "{}"; }, false},
  };
  testutil::TempDir tmp;
  const fs::path package = CraftedPackage(tmp.path());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir prefs;
    Stored stored(package, prefs.path());
    std::string& board = stored.Blob("data/A1/data");
    board = c.change(board);
    // The master's layer list state and the nested ones are preferences.
    std::shared_ptr<fileapi::File> file = stored.Open();
    ASSERT_TRUE(file->UserPref("S1.layerListExpandedType").has_value());
    ASSERT_TRUE(file->UserPref("G1.layerListExpandedType").has_value());
    ASSERT_TRUE(file->UserPref("LS1.layerListExpandedType").has_value());
    EXPECT_EQ(RestoreStoredLayer(board, "A1", {}).has_value(), c.from_stored_bytes);
    ASSERT_NO_FATAL_FAILURE(stored.ExpectBothRoadsAlike(tmp.path()));
  }
}

}  // namespace
}  // namespace files::sketch::internal
