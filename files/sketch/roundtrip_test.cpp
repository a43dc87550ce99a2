// Sketch documents go into a stored tree of the own format, in a git
// repository, and come back as packages. What comes back is compared with
// what went in, entry by entry and member by member: it may differ only as
// kKnownDifferences below says, each row with its reason.
#include <gtest/gtest.h>

#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json/decode.h"
#include "base/json/encode.h"
#include "files/fileapi/file.h"
#include "files/sketch/constants.h"
#include "files/sketch/identity.h"
#include "files/sketch/reader.h"
#include "testutil/sketch/schema.h"
#include "files/sketch/writer.h"
#include "files/varnel/varnelv2/file.h"
#include "files/varnel/varnelv2/writer.h"
#include "store/g2g/g2g.h"
#include "testutil/testutil.h"

namespace files::sketch {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// A package's entries in archive order: JSON entries decoded, others as bytes.
struct Entry {
  std::string name;
  json::Value value;  // null for entries that are not JSON
  std::string bytes;
};

std::vector<Entry> ReadEntries(const fs::path& path) {
  std::vector<Entry> out;
  for (ArchiveEntry& a : ArchiveEntries(path)) {
    if (a.name.ends_with("/")) continue;
    Entry e{std::move(a.name), json::Value(), std::move(a.bytes)};
    if (e.name.ends_with(".json")) {
      auto decoded = json::Decode(e.bytes);
      EXPECT_TRUE(decoded.has_value()) << e.name;
      if (decoded) e.value = *decoded;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// What a written package may differ in from the package it was read from:
// one row per member (or entry), with the reason. Members are named by their
// entry, ":" and their path, list elements as "#"; "*" matches anything.
enum class Change { kGone, kAdded, kChanged, kReordered };

struct KnownDifference {
  const char* where;
  Change change;
  const char* reason;
  bool by_chance = false;  // met or not as new random ids fall
};

constexpr KnownDifference kKnownDifferences[] = {
    // meta.json is made from its skeleton, the versions and what else the
    // package read held, and the pages written.
    // document.json is made from its skeleton and what reading kept.
    {"document.json:assets/do_objectID", Change::kGone, "the skeleton's containers have no ids; Sketch makes them"},
    {"document.json:layer*Styles/do_objectID", Change::kGone, "the skeleton's containers have no ids"},
    {"document.json:layerSymbols/do_objectID", Change::kGone, "the skeleton's containers have no ids"},
    {"document.json:sharedSwatches/do_objectID", Change::kGone, "the skeleton's containers have no ids"},
    {"document.json:assets/gradientAssets/#/do_objectID", Change::kAdded, "a gradient asset without an id gets one "
                                                                          "when it is stored as an object"},
    {"document.json:assets/*Assets", Change::kAdded, "the skeleton's empty lists, where the oldest documents have "
                                                     "none"},
    {"document.json:assets/exportPresets", Change::kAdded, "the skeleton's empty list of export presets"},
    {"document.json:assets/imageCollection", Change::kAdded, "the skeleton's empty image collection"},
    {"document.json:colorSpace", Change::kAdded, "the skeleton's colour space, where the oldest documents have none"},
    {"document.json:enable*Interaction", Change::kAdded, "the skeleton's defaults, where newer Sketch writes none"},
    {"document.json:fontReferences", Change::kAdded, "the skeleton's empty list"},
    {"document.json:foreign*", Change::kAdded, "the skeleton's empty lists"},
    {"document.json:layerSymbols", Change::kAdded, "the skeleton's legacy symbol container"},
    {"document.json:sharedSwatches", Change::kAdded, "the skeleton's empty swatch container"},
    {"document.json:userInfo", Change::kAdded, "every written document carries userInfo, empty when none was read"},
    {"document.json:perDocumentLibraries", Change::kGone, "libraries enabled per document are not kept (every "
                                                          "document here has none)"},
    // Pages
    {"pages/*:userInfo", Change::kAdded, "a page without userInfo is read with an empty one"},
    {"pages/*:hasClickThrough", Change::kAdded, "newer Sketch leaves out a page's click-through when it is off; the "
                                                "writer puts the default back"},
};

std::string_view ChangeName(Change c) {
  switch (c) {
    case Change::kGone: return "gone";
    case Change::kAdded: return "added";
    case Change::kChanged: return "changed";
    case Change::kReordered: return "reordered";
  }
  return "";
}

struct Difference {
  std::string where;    // with list indexes, for the message
  std::string pattern;  // list elements as "#", for the table
  Change change;
};

void Compare(const json::Value& in, const json::Value& out, const std::string& where, const std::string& pattern,
             std::vector<Difference>& diffs) {
  const auto join = [](const std::string& base, std::string_view key) {
    return base.ends_with(":") ? base + std::string(key) : base + "/" + std::string(key);
  };
  if (in.IsMap() && out.IsMap()) {
    for (const json::Map::Entry& member : in.AsMap()) {
      const json::Value* other = out.AsMap().Find(member.key);
      if (other == nullptr) {
        diffs.push_back({join(where, member.key), join(pattern, member.key), Change::kGone});
      } else {
        Compare(member.value, *other, join(where, member.key), join(pattern, member.key), diffs);
      }
    }
    for (const json::Map::Entry& member : out.AsMap()) {
      if (!in.AsMap().Contains(member.key)) {
        diffs.push_back({join(where, member.key), join(pattern, member.key), Change::kAdded});
      }
    }
    return;
  }
  if (in.IsList() && out.IsList() && in.AsList().Size() == out.AsList().Size()) {
    // Objects with ids that came back in another order are paired by id.
    std::vector<size_t> pairing(in.AsList().Size());
    for (size_t i = 0; i < pairing.size(); ++i) pairing[i] = i;
    const auto id_of = [](const json::Value& v) {
      const json::Value* id = v.Find("do_objectID");
      return id != nullptr && id->IsText() ? id->AsText() : std::string();
    };
    std::map<std::string, size_t> out_by_id;
    for (size_t i = 0; i < pairing.size(); ++i) out_by_id.emplace(id_of(out.AsList()[i]), i);
    bool moved = false, by_id = out_by_id.size() == pairing.size() && !out_by_id.contains("");
    for (size_t i = 0; by_id && i < pairing.size(); ++i) {
      auto it = out_by_id.find(id_of(in.AsList()[i]));
      by_id = it != out_by_id.end();
      if (by_id) {
        pairing[i] = it->second;
        moved = moved || it->second != i;
      }
    }
    if (!by_id) {
      // Objects without ids are stored under ids made for them, and so come
      // back in an order of their own: paired by content, less those ids.
      std::vector<bool> taken(pairing.size());
      by_id = true;
      moved = false;
      for (size_t i = 0; by_id && i < pairing.size(); ++i) {
        const json::Value& a = in.AsList()[i];
        by_id = false;
        for (size_t j = 0; j < pairing.size() && !by_id; ++j) {
          const json::Value b = out.AsList()[j].Clone();
          if (b.IsMap() && a.IsMap() && !a.AsMap().Contains("do_objectID")) b.AsMap().Erase("do_objectID");
          if (!taken[j] && a == b) {
            taken[j] = by_id = true;
            pairing[i] = j;
            moved = moved || j != i;
          }
        }
      }
    }
    if (by_id && moved) {
      diffs.push_back({where, pattern, Change::kReordered});
    } else {
      for (size_t i = 0; i < pairing.size(); ++i) pairing[i] = i;
    }
    for (size_t i = 0; i < pairing.size(); ++i) {
      Compare(in.AsList()[i], out.AsList()[pairing[i]], join(where, std::to_string(i)), join(pattern, "#"), diffs);
    }
    return;
  }
  if (!(in == out)) {
    // The values, short, for the message.
    const auto shown = [](const json::Value& v) { return json::Encode(v).value_or("?").substr(0, 60); };
    diffs.push_back({where + " (" + shown(in) + " -> " + shown(out) + ")", pattern, Change::kChanged});
  }
}

// The differences between the entries read and written, entry by entry and
// member by member. Page entries are paired by name.
std::vector<Difference> Differences(const std::vector<Entry>& input, const std::vector<Entry>& output) {
  std::map<std::string, const Entry*> written;
  for (const Entry& e : output) written[e.name] = &e;
  std::vector<Difference> diffs;
  for (const Entry& e : input) {
    auto it = written.find(e.name);
    if (it == written.end()) {
      diffs.push_back({e.name, e.name, Change::kGone});
      continue;
    }
    if (e.value.IsNull()) {
      if (e.bytes != it->second->bytes) diffs.push_back({e.name, e.name, Change::kChanged});
    } else {
      Compare(e.value, it->second->value, e.name + ":", e.name + ":", diffs);
    }
    written.erase(it);
  }
  for (const auto& [name, e] : written) diffs.push_back({name, name, Change::kAdded});
  return diffs;
}

const KnownDifference* Known(const Difference& d) {
  for (const KnownDifference& k : kKnownDifferences) {
    if (k.change == d.change && fnmatch(k.where, d.pattern.c_str(), 0) == 0) return &k;
  }
  return nullptr;
}

// A font reference without an id of its own gets a new one on every write.
void ForgetFontIDs(const json::Value& document) {
  if (const json::Value* fonts = document.Find("fontReferences")) {
    for (const json::Value& f : fonts->AsList()) f.AsMap().Erase("do_objectID");
  }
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

// Checks that `out` differs from `in` only as the table allows; marks the
// rows met in `used`.
void ExpectOnlyKnownDifferences(const fs::path& in, const fs::path& out, std::set<const KnownDifference*>& used) {
  std::string unknown;
  for (const Difference& d : Differences(ReadEntries(in), ReadEntries(out))) {
    const KnownDifference* known = Known(d);
    if (known == nullptr) {
      unknown += std::string(ChangeName(d.change)) + " " + d.where + "\n";
    } else {
      used.insert(known);
    }
  }
  EXPECT_EQ(unknown, "") << "differences not in the table";
}

TEST(RoundTrip, CorpusDocumentsComeBackWithOnlyTheKnownDifferences) {
  testutil::TempDir tmp;
  const std::vector<fs::path> packages = CorpusPackages(tmp.path());
  ASSERT_GT(packages.size(), 60u);
  testutil::TempRepo repo(true);
  auto repository = store::g2g::OpenRepository(base::Context::Background(), repo.path().string());
  ASSERT_TRUE(repository.has_value()) << repository.error().Message();

  std::set<const KnownDifference*> used;
  for (size_t i = 0; i < packages.size(); ++i) {
    const fs::path& in = packages[i];
    SCOPED_TRACE(in.filename().string());
    // Documents of different versions share ids: each keeps its own
    // preferences.
    const std::string prefs_dir = (tmp / ("prefs-" + std::to_string(i))).string();
    const fs::path out = tmp / ("out-" + in.filename().string());
    ASSERT_NO_FATAL_FAILURE(ThroughStoredTree(**repository, in, prefs_dir, out));
    ExpectOnlyKnownDifferences(in, out, used);

    // What the system wrote comes back unchanged the next time round.
    const fs::path again = tmp / ("again-" + in.filename().string());
    ASSERT_NO_FATAL_FAILURE(ThroughStoredTree(**repository, out, prefs_dir, again));
    std::string changed;
    for (const Difference& d : Differences(ReadEntries(out), ReadEntries(again))) {
      changed += std::string(ChangeName(d.change)) + " " + d.where + "\n";
    }
    EXPECT_EQ(changed, "") << "changed on the second round";
  }
  // The table holds no row that no document needs.
  for (const KnownDifference& k : kKnownDifferences) {
    EXPECT_TRUE(k.by_chance || used.contains(&k)) << "no document differs in " << ChangeName(k.change) << " " << k.where;
  }
  // The stored trees are sound git objects.
  repo.Git("git fsck --strict --no-dangling 2>&1");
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

// A real document given what a designer sets and reading used to lose: font
// references with and without their file, the page's own list state and
// click-through, layers with fixed names, click-through, list state and
// export options of their own.
TEST(RoundTrip, WhatTheDesignerSetComesBackAsRead) {
  testutil::TempDir tmp;
  const fs::path doc = testutil::SharedDir() / "corpus" / "sketch-reference" / "121" / "groups";
  const std::string make = R"(import json, os, sys, zipfile
src = sys.argv[1]
def load(name):
    with open(os.path.join(src, name)) as f: return json.load(f)
page_name = 'pages/' + os.listdir(os.path.join(src, 'pages'))[0]
document, meta, user, page = load('document.json'), load('meta.json'), load('user.json'), load(page_name)
# In the order of the ids they are stored under: the font file's name, the
# reference's own id.
document['fontReferences'] = [
    {'_class': 'fontReference', 'do_objectID': '0C1D2E3F-4A5B-4C6D-8E7F-9A0B1C2D3E4F',
     'fontData': {'_class': 'MSJSONFileReference', '_ref_class': 'MSFontData', '_ref': 'fonts/3f2a'},
     'fontFamilyName': 'Embedded', 'fontFileName': 'Embedded.otf', 'options': 3,
     'postscriptNames': ['Embedded-Bold']},
    {'_class': 'fontReference', 'do_objectID': '6A1D1C2B-55C4-4A1E-9D44-0F1B2C3D4E5F', 'fontFamilyName': 'Inter',
     'fontFileName': 'Inter.ttf', 'options': 3, 'postscriptNames': ['Inter-Regular']}]
page.update(hasClickThrough=False, nameIsFixed=True, layerListExpandedType=1)
board = page['layers'][0]
board.update(hasClickThrough=True, nameIsFixed=True, isLocked=True)
group = board['layers'][0]
group.update(hasClickThrough=True, nameIsFixed=True, layerListExpandedType=2)
group['exportOptions']['shouldTrim'] = True
with zipfile.ZipFile('in.sketch', 'w', zipfile.ZIP_DEFLATED) as z:
    for name, value in [('document.json', document), ('meta.json', meta), ('user.json', user), (page_name, page)]:
        z.writestr(name, json.dumps(value))
    z.writestr('fonts/3f2a', b'OTTO font bytes')
)";
  testutil::WriteFileOrDie(tmp / "make.py", make);
  testutil::MustRun("python3 make.py '" + doc.string() + "'", tmp.path());
  testutil::TempRepo repo(true);
  auto repository = store::g2g::OpenRepository(base::Context::Background(), repo.path().string());
  ASSERT_TRUE(repository.has_value()) << repository.error().Message();
  const fs::path in = tmp / "in.sketch", out = tmp / "out.sketch";
  ASSERT_NO_FATAL_FAILURE(ThroughStoredTree(**repository, in, (tmp / "prefs").string(), out));

  std::set<const KnownDifference*> used;
  ExpectOnlyKnownDifferences(in, out, used);
  // The members the fixture set, spelt out.
  std::map<std::string, Entry> read, written;
  for (Entry& e : ReadEntries(in)) read[e.name] = std::move(e);
  for (Entry& e : ReadEntries(out)) written[e.name] = std::move(e);
  const std::string page = std::find_if(read.begin(), read.end(), [](const auto& e) {
                             return e.first.starts_with("pages/");
                           })->first;
  const std::pair<std::string, std::vector<std::string_view>> kMembers[] = {
      {"document.json", {"fontReferences"}},
      {page, {"style"}},
      {page, {"frame"}},
      {page, {"hasClickThrough"}},
      {page, {"nameIsFixed"}},
      {page, {"layerListExpandedType"}},
      {page, {"layers"}},
      {"user.json", {}},
      {"fonts/3f2a", {}},
  };
  for (const auto& [entry, path] : kMembers) {
    SCOPED_TRACE(entry + " " + (path.empty() ? std::string() : std::string(path[0])));
    ASSERT_TRUE(written.contains(entry));
    const json::Value* want = &read[entry].value;
    const json::Value* got = &written[entry].value;
    for (std::string_view key : path) {
      want = want->Find(key);
      got = got->Find(key);
      ASSERT_NE(want, nullptr);
      ASSERT_NE(got, nullptr);
    }
    EXPECT_TRUE(*want == *got) << "want " << json::Encode(*want).value() << "\ngot  " << json::Encode(*got).value();
    if (want->IsNull()) {
      EXPECT_EQ(read[entry].bytes, written[entry].bytes);  // not JSON
    }
  }
}

}  // namespace
}  // namespace files::sketch
