// Reference documents of every Sketch version we read go into a stored tree
// of the own format, in a git repository, and come back as packages. What comes back may differ from what went in
// only where reading and writing say it does; Expected() below spells out
// each of those differences, and everything else must match member by member.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json/decode.h"
#include "base/json/encode.h"
#include "files/fileapi/file.h"
#include "files/sketch/constants.h"
#include "files/sketch/identity.h"
#include "files/sketch/reader.h"
#include "files/sketch/writer.h"
#include "files/varnel/varnelv2/file.h"
#include "files/varnel/varnelv2/writer.h"
#include "store/g2g/g2g.h"
#include "foundation/zip/reader.h"
#include "testutil/testutil.h"

namespace files::sketch {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace zip = foundation::zip;

// A package's entries in archive order: JSON entries decoded, others as bytes.
struct Entry {
  std::string name;
  json::Value value;  // null for entries that are not JSON
  std::string bytes;
};

std::vector<Entry> ReadEntries(const fs::path& path) {
  std::vector<Entry> out;
  auto archive = zip::OpenReader(path);
  EXPECT_TRUE(archive.has_value()) << path;
  if (!archive) return out;
  for (const zip::File& f : (*archive)->File()) {
    if (f.Name.ends_with("/")) continue;
    auto r = f.Open();
    EXPECT_TRUE(r.has_value()) << f.Name;
    if (!r) continue;
    auto content = base::ReadAll(**r);
    EXPECT_FALSE((*r)->Close());
    Entry e{f.Name, json::Value(), content.value_or("")};
    if (f.Name.ends_with(".json")) {
      auto decoded = json::Decode(e.bytes);
      EXPECT_TRUE(decoded.has_value()) << f.Name;
      if (decoded) e.value = *decoded;
    }
    out.push_back(std::move(e));
  }
  EXPECT_FALSE((*archive)->Close());
  return out;
}

// Reading moves view state into user preferences, keyed "<id>.<member>".
using Prefs = std::map<std::string, json::Value>;

bool IsArtboard(const json::Map& layer) { return TypeForObj(layer) == "artboard"; }

// What reading does to every layer of a tree: list state into preferences,
// an artboard's stripped members and empty export options dropped, override
// properties sorted.
void StripLayer(const json::Map& layer, Prefs& prefs) {
  const std::string id = IDForObj(layer);
  if (const json::Value* v = layer.Find("layerListExpandedType")) {
    prefs[id + ".layerListExpandedType"] = *v;
    layer.Erase("layerListExpandedType");
  }
  if (IsArtboard(layer)) {
    for (std::string_view key : kArtboardStrippedKeys) layer.Erase(key);
  }
  const json::Value* formats = json::Value(layer).FindPath({"exportOptions", "exportFormats"});
  if (formats == nullptr || !formats->IsList() || formats->AsList().Empty()) layer.Erase("exportOptions");
  SortOverrideProperties(layer);
  for (const char* list : {"layers"}) {
    if (const json::Value* children = layer.Find(list); children != nullptr && children->IsList()) {
      for (const json::Value& c : children->AsList()) {
        if (c.IsMap()) StripLayer(c.AsMap(), prefs);
      }
    }
  }
  if (const json::Value* master = json::Value(layer).FindPath({"symbolMaster", "layers"});
      master != nullptr && master->IsList()) {
    for (const json::Value& c : master->AsList()) {
      if (c.IsMap()) StripLayer(c.AsMap(), prefs);
    }
  }
}

void RestoreDefaults(const json::Map& obj, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const json::Value* d = DefaultValue(key); d != nullptr && !obj.Contains(key)) obj.Set(key, *d);
  }
}

const json::Value* Pref(const Prefs& prefs, const std::string& key) {
  auto it = prefs.find(key);
  return it == prefs.end() || it->second.IsNull() ? nullptr : &it->second;
}

// The package the writer gives back for `in`, by the rules of reading and
// writing.
std::map<std::string, json::Value> Expected(const std::vector<Entry>& in) {
  Prefs prefs;
  json::Map document, meta;
  std::map<std::string, json::Map> pages;
  for (const Entry& e : in) {
    const json::Value v = e.value.Clone();
    if (e.name == "document.json") {
      document = v.AsMap();
    } else if (e.name == "meta.json") {
      meta = v.AsMap();
    } else if (e.name == "user.json") {
      for (const auto& [outer, record] : v.AsMap()) {
        if (!record.IsMap()) continue;
        for (const auto& [inner, value] : record.AsMap()) prefs[outer + "." + inner] = value;
      }
    } else if (e.name.starts_with("pages")) {
      const json::Map& page = v.AsMap();
      const std::string id = IDForObj(page);
      for (std::string_view key : kPageUserPrefKeys) {
        if (const json::Value* pv = page.Find(key)) prefs[PrefKeyWithIdentifier(id, key)] = *pv;
        page.Erase(key);
      }
      for (std::string_view key : kPageStrippedKeys) page.Erase(key);
      if (const json::Value* user_info = page.Find("userInfo"); user_info != nullptr && user_info->IsMap()) {
        user_info->AsMap().Erase(kPluginKey);
      } else {
        page.Set("userInfo", json::Map());
      }
      if (const json::Value* layers = page.Find("layers"); layers != nullptr && layers->IsList()) {
        for (const json::Value& l : layers->AsList()) {
          if (l.IsMap()) StripLayer(l.AsMap(), prefs);
        }
      }
      pages[id] = page;
    }
  }

  std::map<std::string, json::Value> out;
  // Pages: listed ones only, in document order, with defaults and state back.
  json::List page_refs;
  json::Map pages_and_artboards;
  for (const json::Value& ref : document.Find("pages")->AsList()) {
    std::string id = ref.Find("_ref")->AsText().substr(std::string_view("pages/").size());
    auto it = pages.find(id);
    if (it == pages.end()) continue;
    const json::Map& page = it->second;
    RestoreDefaults(page, kPageStrippedKeys);
    for (std::string_view key : kPageUserPrefKeys) {
      if (const json::Value* pv = Pref(prefs, PrefKeyWithIdentifier(id, key))) page.Set(key, *pv);
    }
    json::Map artboards;
    json::List layers;
    if (const json::Value* list = page.Find("layers"); list != nullptr && list->IsList()) {
      for (const json::Value& l : list->AsList()) {
        if (!l.IsMap()) continue;
        const json::Map& layer = l.AsMap();
        const std::string type = TypeForObj(layer);
        if (type == "symbol") artboards.Set(layer.Find("do_objectID")->AsText(), json::Map{{"name", NameForObj(layer)}});
        if (type == "artboard") {
          RestoreDefaults(layer, kArtboardStrippedKeys);
          artboards.Set(IDForObj(layer), json::Map{{"name", NameForObj(layer)}});
        }
        if (const json::Value* pv = Pref(prefs, IDForObj(layer) + ".layerListExpandedType")) {
          layer.Set("layerListExpandedType", *pv);
        }
        layers.Append(layer);
      }
    }
    page.Set("layers", layers);
    out["pages/" + id + ".json"] = page;
    page_refs.Append(json::Map{{"_class", "MSJSONFileReference"}, {"_ref_class", "MSImmutablePage"}, {"_ref", ref.Find("_ref")->AsText()}});
    pages_and_artboards.Set(id, json::Map{{"name", NameForObj(page)}, {"artboards", artboards}});
  }

  // user.json: every "<id>.<member>" preference but list state.
  json::Map user;
  for (const auto& [key, value] : prefs) {
    const size_t dot = key.find('.');
    if (dot == std::string::npos) continue;
    const std::string id = key.substr(0, dot);
    std::string member = key.substr(dot + 1);
    member = member.substr(0, member.find('.'));
    if (member == "layerListExpandedType") continue;
    if (!user.Contains(id)) user.Set(id, json::Map());
    user.Find(id)->AsMap().Set(member, value);
  }
  out["user.json"] = user;

  // document.json: the writer's skeleton, filled from what reading kept.
  json::Map doc = NewSketchFileDocument(IDForObj(document));
  doc.Set("pages", page_refs);
  if (const json::Value* cs = document.Find("colorSpace")) doc.Set("colorSpace", *cs);
  for (std::string_view key : kDocumentUserPrefKeys) {
    const json::Value* v = document.Find(key);
    if (v == nullptr || v->IsNull()) continue;
    if (key != "userInfo") doc.Set(key, *v);
  }
  doc.Set("userInfo", document.Contains("userInfo") ? *document.Find("userInfo") : json::Value(json::Map()));
  for (const char* key : {"foreignLayerStyles", "foreignTextStyles", "foreignSwatches"}) {
    if (const json::Value* v = document.Find(key)) doc.Set(key, *v);
  }
  for (const auto& [collection, type] : {std::pair<const char*, const char*>{"layerStyles", "layer-style"},
                                         {"layerTextStyles", "text-style"}, {"sharedSwatches", "swatch"}}) {
    if (const json::Value* v = json::Value(document).FindPath({collection, "objects"})) {
      doc.Find(collection)->AsMap().Set("objects", *v);
    }
  }
  // Foreign symbols: their masters' layers read as layer trees, override
  // lists sorted, in the order of their library pages (by library id, then
  // by symbol id).
  if (const json::Value* symbols = document.Find("foreignSymbols")) {
    std::vector<std::pair<std::pair<std::string, std::string>, json::Value>> sorted;
    for (const json::Value& s : symbols->AsList()) {
      const json::Map& symbol = s.AsMap();
      if (const json::Value* master = symbol.Find("symbolMaster")) {
        SortOverrideProperties(*master);
        for (const json::Value& l : master->Find("layers")->AsList()) StripLayer(l.AsMap(), prefs);
      }
      if (const json::Value* original = symbol.Find("originalMaster")) {
        SortOverrideProperties(*original);
        if (const json::Value* layers = original->Find("layers")) SortNestedOverrideProperties(layers->AsList());
      }
      sorted.push_back({{symbol.Find("libraryID")->AsText(), IDForObj(symbol)}, s});
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::List list;
    for (const auto& [key, s] : sorted) list.Append(s);
    doc.Set("foreignSymbols", list);
  }
  out["document.json"] = doc;

  // meta.json: the writer's skeleton with the versions read.
  json::Map m = NewSketchFileMeta();
  const json::Value app_version = *meta.Find("appVersion");
  const json::Value version = *meta.Find("version"), compat = *meta.Find("compatibilityVersion");
  m.Set("appVersion", app_version);
  m.Set("version", version);
  m.Set("compatibilityVersion", compat);
  for (const auto& [key, value] : {std::pair<const char*, json::Value>{"appVersion", app_version},
                                   {"version", version}, {"compatibilityVersion", compat}}) {
    m.Find("created")->AsMap().Set(key, value);
  }
  m.Set("pagesAndArtboards", pages_and_artboards);
  out["meta.json"] = m;
  return out;
}

// Font references get a new id on every write.
void ForgetFontIDs(const json::Value& document) {
  if (const json::Value* fonts = document.Find("fontReferences")) {
    for (const json::Value& f : fonts->AsList()) f.AsMap().Erase("do_objectID");
  }
}

// Values as the decoder gives them back (integers written by the writer come
// back as doubles), for comparing.
json::Value Normal(const json::Value& v) {
  base::Result<json::Value> decoded = json::Decode(json::Encode(v).value());
  EXPECT_TRUE(decoded.has_value());
  return decoded ? *decoded : json::Value();
}

// Reads the package at `in`, stores it as a tree of the own format in the
// repository, opens that tree and writes it as the package `out`.
void ThroughStoredTree(store::storeapi::Repository& repository, const fs::path& in, const std::string& prefs_dir,
                       const fs::path& out) {
  auto file = NewPathReader(in)->Read(base::Context::Background());
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  // User preferences live beside the tree, one file per document.
  (*file)->SetUserPrefsDir(prefs_dir);
  auto builder = repository.NewTreeBuilder();
  base::Error stored = varnel::varnelv2::NewWriter(*file, builder).Write();
  ASSERT_FALSE(stored) << stored.Message();
  auto tree = builder->Tree();
  ASSERT_TRUE(tree.has_value()) << tree.error().Message();
  auto back = varnel::varnelv2::FromTree(*tree);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  (*back)->SetUserPrefsDir(prefs_dir);
  base::Error packaged = WriteToPath(base::Context::Background(), *back, out);
  ASSERT_FALSE(packaged) << packaged.Message();
}

TEST(RoundTrip, ReferenceDocumentsComeBackAsReadingAndWritingSay) {
  testutil::TempDir tmp;
  const fs::path reference = testutil::SharedDir() / "corpus" / "sketch-reference";
  std::vector<fs::path> packages;
  // One shell for all of them: a process per document would dominate.
  std::string zip_all = "set -e";
  for (const auto& version : fs::directory_iterator(reference)) {
    if (!version.is_directory()) continue;
    for (const auto& doc : fs::directory_iterator(version.path())) {
      const fs::path out = tmp / (version.path().filename().string() + "-" + doc.path().filename().string() + ".sketch");
      zip_all += "; (cd '" + doc.path().string() + "' && zip -q -r -X -D '" + out.string() + "' .)";
      packages.push_back(out);
    }
  }
  testutil::MustRun(zip_all);
  ASSERT_GT(packages.size(), 40u);
  testutil::TempRepo repo(true);
  auto repository = store::g2g::OpenRepository(base::Context::Background(), repo.path().string());
  ASSERT_TRUE(repository.has_value()) << repository.error().Message();
  const std::string prefs_dir = (tmp / "prefs").string();

  for (const fs::path& in : packages) {
    SCOPED_TRACE(in.filename().string());
    const fs::path out = tmp / ("out-" + in.filename().string());
    ASSERT_NO_FATAL_FAILURE(ThroughStoredTree(**repository, in, prefs_dir, out));

    const std::vector<Entry> input = ReadEntries(in);
    std::map<std::string, json::Value> expected = Expected(input);
    std::map<std::string, Entry> written;
    for (Entry& e : ReadEntries(out)) written[e.name] = std::move(e);
    for (const auto& [name, value] : expected) {
      SCOPED_TRACE(name);
      auto it = written.find(name);
      ASSERT_NE(it, written.end());
      if (name == "document.json") {
        ForgetFontIDs(value);
        ForgetFontIDs(it->second.value);
      }
      const json::Value want = Normal(value);
      EXPECT_TRUE(want == it->second.value) << "want " << json::Encode(want).value() << "\ngot  "
                                             << json::Encode(it->second.value).value();
    }
    // Resources come back byte for byte; nothing else is written.
    for (const Entry& e : input) {
      if (!e.name.starts_with("images/") && !e.name.starts_with("fonts/")) continue;
      ASSERT_TRUE(written.contains(e.name)) << e.name;
      EXPECT_EQ(written[e.name].bytes, e.bytes) << e.name;
      expected[e.name];
    }
    for (const auto& [name, e] : written) EXPECT_TRUE(expected.contains(name)) << "unexpected entry " << name;

    // What the system wrote comes back unchanged the next time round.
    const fs::path again = tmp / ("again-" + in.filename().string());
    ASSERT_NO_FATAL_FAILURE(ThroughStoredTree(**repository, out, prefs_dir, again));
    std::vector<Entry> second = ReadEntries(again);
    ASSERT_EQ(second.size(), written.size());
    for (Entry& e : second) {
      SCOPED_TRACE("again " + e.name);
      Entry& first = written[e.name];
      if (e.name == "document.json") {
        ForgetFontIDs(first.value);
        ForgetFontIDs(e.value);
      }
      EXPECT_TRUE(e.value == first.value && e.bytes.size() == first.bytes.size()) << json::Encode(e.value).value();
    }
  }
  // The stored trees are sound git objects.
  repo.Git("git fsck --strict --no-dangling 2>&1");
  EXPECT_FALSE(fs::is_empty(prefs_dir));
}

// The collections the reference documents leave empty: colour and gradient
// assets, images, styles, swatches, library styles, fonts, assistants.
TEST(RoundTrip, DocumentCollectionsAndResourcesComeBack) {
  testutil::TempDir tmp;
  const std::string document = R"({"_class": "document", "do_objectID": "D", "colorSpace": 2,
    "assets": {"colorAssets": [{"_class": "MSImmutableColorAsset", "name": "Red", "color": {"red": 1}}], "colors": [],
               "gradientAssets": [{"_class": "MSImmutableGradientAsset", "do_objectID": "GA", "name": "G", "gradient": {"stops": []}}],
               "images": [{"_class": "MSJSONFileReference", "_ref": "images/abc.png"}]},
    "layerStyles": {"objects": [{"_class": "sharedStyle", "do_objectID": "LS", "name": "S", "value": {}}]},
    "sharedSwatches": {"objects": [{"_class": "swatch", "do_objectID": "SW", "name": "W"}]},
    "foreignTextStyles": [{"_class": "MSImmutableForeignTextStyle", "libraryID": "L", "sourceLibraryName": "Kit",
                           "localSharedStyle": {"do_objectID": "TS", "name": "T"}}],
    "fontReferences": [{"_class": "fontReference", "fontData": {"_ref": "fonts/F00D"}, "fontFileName": "Inter.ttf"}],
    "userInfo": {"other": {"a": 1}},
    "pages": [{"_class": "MSJSONFileReference", "_ref_class": "MSImmutablePage", "_ref": "pages/P"}]})";
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"document.json", document},
      {"pages/P.json", R"({"_class": "page", "do_objectID": "P", "name": "Page", "layers": []})"},
      {"meta.json", R"({"appVersion": "70", "version": 136, "compatibilityVersion": 99})"},
      {"images/abc.png", "PNG"},
      {"fonts/F00D", "FONT"},
      {"workspace/assistants.json", R"({"dependencies": {"@sketch/a": "^1.0"}, "ignore": {"x": 1}})"},
  };
  std::string make = "import zipfile\nwith zipfile.ZipFile('in.sketch', 'w', zipfile.ZIP_DEFLATED) as z:\n";
  for (const auto& [name, content] : entries) {
    make += "  z.writestr(" + json::Encode(name).value() + ", " + json::Encode(content).value() + ")\n";
  }
  testutil::WriteFileOrDie(tmp / "make.py", make);
  testutil::MustRun("python3 make.py", tmp.path());
  testutil::TempRepo repo(true);
  auto repository = store::g2g::OpenRepository(base::Context::Background(), repo.path().string());
  ASSERT_TRUE(repository.has_value()) << repository.error().Message();
  ASSERT_NO_FATAL_FAILURE(ThroughStoredTree(**repository, tmp / "in.sketch", (tmp / "prefs").string(), tmp / "out.sketch"));

  std::map<std::string, Entry> written;
  for (Entry& e : ReadEntries(tmp / "out.sketch")) written[e.name] = std::move(e);
  EXPECT_EQ(written["images/abc.png"].bytes, "PNG");
  EXPECT_EQ(written["fonts/F00D"].bytes, "FONT");
  EXPECT_EQ(json::Encode(written["workspace/assistants.json"].value).value(),
            R"({"dependencies":{"@sketch/a":"^1.0"},"ignore":{"x":1}})");
  const json::Value& doc = written["document.json"].value;
  ForgetFontIDs(doc);
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> kMembers = {
      {{"colorSpace"}, "2"},
      {{"assets", "colorAssets"}, R"([{"_class":"MSImmutableColorAsset","color":{"red":1},"name":"Red"}])"},
      {{"assets", "colors"}, R"([{"red":1}])"},
      {{"assets", "gradientAssets"}, R"([{"_class":"MSImmutableGradientAsset","do_objectID":"GA","gradient":{"stops":[]},"name":"G"}])"},
      {{"assets", "gradients"}, R"([{"stops":[]}])"},
      // Reading gave the image reference its id.
      {{"assets", "images"}, R"([{"_class":"MSJSONFileReference","_ref":"images/abc.png","do_objectID":"abc.png"}])"},
      {{"layerStyles", "objects"}, R"([{"_class":"sharedStyle","do_objectID":"LS","name":"S","value":{}}])"},
      {{"sharedSwatches", "objects"}, R"([{"_class":"swatch","do_objectID":"SW","name":"W"}])"},
      {{"foreignTextStyles"}, R"([{"_class":"MSImmutableForeignTextStyle","libraryID":"L",)"
                              R"("localSharedStyle":{"do_objectID":"TS","name":"T"},"sourceLibraryName":"Kit"}])"},
      {{"layerTextStyles", "objects"}, "[]"},
      {{"fontReferences"}, R"([{"_class":"fontReference","fontData":{"_ref":"fonts/F00D"},"fontFileName":"Inter.ttf"}])"},
      {{"userInfo"}, R"({"other":{"a":1}})"},
  };
  for (const auto& [path, want] : kMembers) {
    const json::Value* v = doc.FindPath(path);
    ASSERT_NE(v, nullptr) << path.front();
    EXPECT_EQ(json::Encode(*v).value(), want) << path.front();
  }
}

}  // namespace
}  // namespace files::sketch
