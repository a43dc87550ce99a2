// Writing XD packages: the corpus and the synthetic package read, written and
// read again, every package checked by unzip, zipinfo, python3 and xmllint;
// the steps' rewrites, the resource file names and the failures.
#include "files/xd/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "base/context.h"
#include "base/file.h"
#include "base/io.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/text.h"
#include "base/version.h"
#include "files/fileapi/ref_helper.h"
#include "files/registry/registry.h"
#include "files/serializer/json.h"
#include "files/varnel/varnelv3/file.h"
#include "files/xd/internal/members.h"
#include "files/xd/internal/reader.h"
#include "files/xd/internal/writer.h"
#include "files/xd/new_file.h"
#include "files/xd/reader.h"
#include "files/xd/testdata/packages_test.h"
#include "foundation/logger/error_lines_test.h"
#include "testutil/testutil.h"

namespace files::xd {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace tp = testpackages;
using FilePtr = std::shared_ptr<fileapi::File>;

const base::Context kBg = base::Context::Background();

using tp::Encoded;
using tp::TestRefHelper;

FilePtr MustRead(const fs::path& path, std::shared_ptr<fileapi::RefHelper> helper = nullptr) {
  std::shared_ptr<fileapi::Reader> r = NewPathReader(path);
  if (helper) r = r->WithRefHelper(std::move(helper));
  base::Result<FilePtr> file = r->Read(kBg);
  EXPECT_TRUE(file.has_value()) << path << ": " << file.error().Message();
  return file.value_or(nullptr);
}

std::string DataText(fileapi::Object& object) {
  base::Result<json::Value> data = object.Data();
  return data ? Encoded(*data) : "error: " + data.error().Message();
}

// The document as one comparable value: pages and their items (id, name,
// type, meta extra, data), shared items by type, resources, dependencies.
json::Map Snapshot(fileapi::File& file) {
  json::Map out;
  json::List pages;
  const std::vector<std::shared_ptr<fileapi::Page>> all_pages = file.Pages().value();
  for (const std::shared_ptr<fileapi::Page>& page : all_pages) {
    json::List items;
    for (const std::shared_ptr<fileapi::PageItem>& item : page->Items()) {
      std::shared_ptr<fileapi::ObjectMeta> meta = item->Meta().value();
      items.Append(json::List{item->ID(), meta->Name(), meta->Type(), meta->Meta(), DataText(*item)});
    }
    pages.Append(json::List{page->ID(), page->Meta().value()->Name(), DataText(*page), items});
  }
  out.Set("pages", pages);
  json::Map shared;
  const fileapi::SharedItems all_shared = file.Shared().value();
  for (const auto& [type, list] : all_shared) {
    json::List items;
    // Items of equal content share their id; the package holds them once.
    std::set<std::string> seen;
    for (const std::shared_ptr<fileapi::SharedItem>& item : list) {
      if (!seen.insert(item->ID()).second) continue;
      items.Append(json::List{item->ID(), item->Meta().value()->Name(), DataText(*item)});
    }
    shared.Set(type, items);
  }
  out.Set("shared", shared);
  json::Map resources;
  const fileapi::Resources all_resources = file.Resources().value();
  for (const auto& [id, resource] : all_resources) {
    resources.Set(id, json::List{resource->Name(), resource->Type(), resource->Bytes().value().size()});
  }
  out.Set("resources", resources);
  json::Map dependencies;
  const fileapi::Dependencies all_dependencies = file.Manifest().value()->Dependencies();
  for (const auto& [id, dependency] : all_dependencies) {
    json::List dependents;
    for (const std::string& d : dependency->DependentIDs()) dependents.Append(d);
    dependencies.Set(id, json::List{dependency->ObjectType(), dependency->Type(), dependents});
  }
  out.Set("dependencies", dependencies);
  return out;
}

// What python3 finds of the references of a package's shapes: the number
// of gradients it holds, the number of clip path and gradient references
// and the kinds of those that name nothing in the resources document (a
// fill may name a gradient of the document library).
std::string References(const fs::path& package) {
  return testutil::MustRun(R"(python3 -c '
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
res = json.loads(z.read("resources/graphics/graphicContent.agc"))["resources"]
refs = []
def walk(o):
    if isinstance(o, dict):
        style = o.get("style")
        if isinstance(style, dict):
            clip, fill = style.get("clipPath"), style.get("fill")
            if isinstance(clip, dict) and "ref" in clip: refs.append(("clipPaths", clip["ref"]))
            if isinstance(fill, dict) and fill.get("type") == "gradient" and "ref" in fill["gradient"]:
                refs.append(("gradients", fill["gradient"]["ref"]))
        for v in o.values(): walk(v)
    elif isinstance(o, list):
        for v in o: walk(v)
for n in z.namelist():
    if n.endswith(".agc"): walk(json.loads(z.read(n)))
named = set()
def names(o):
    if isinstance(o, dict):
        named.update(o.keys())
        for v in o.values(): names(v)
    elif isinstance(o, list):
        for v in o: names(v)
names(res)
print(len(res.get("gradients", {})), len(refs), sorted(set(k for k, r in refs if r not in named)))
' ')" + package.string() + "'");
}

std::string DamagePackages() { return (testutil::SourceDir() / "testutil/python/damage_packages.py").string(); }

// What python3 finds of the clip path and gradient references of a package
// that name nothing its resources document holds: [entry, path in the
// entry, kind, reference] each.
std::string Dangling(const fs::path& package) {
  return testutil::MustRun("python3 '" + DamagePackages() + "' references '" + package.string() + "'");
}

// The corpus, and a corpus package whose artwork names clip paths and
// gradients that its resources document does not hold: those references are
// the document's own, logged once and written back as they are.
TEST(XdWriterCorpus, ReadWriteReadKeepsEveryPackage) {
  testutil::TempDir dir;
  std::vector<fs::path> packages;
  for (const auto& entry : fs::directory_iterator(testutil::SharedDir() / "corpus/xd")) packages.push_back(entry.path());
  const fs::path damaged = dir / "Dangling.xd";
  testutil::MustRun("python3 '" + DamagePackages() + "' dangling '" +
                    (testutil::SharedDir() / "corpus/xd/TheMovieFinder-iOS--Design.xd").string() + "' '" +
                    damaged.string() + "'");
  packages.push_back(damaged);
  fs::create_directories(dir / "written");
  for (const fs::path& original : packages) {
    SCOPED_TRACE(original.filename().string());
    const std::string dangling = Dangling(original);
    const size_t dangling_count = json::Decode(dangling).value().AsList().Size();
    EXPECT_EQ(dangling_count == 0, original != damaged) << dangling;
    std::shared_ptr<foundation::logger::testing::ErrorLines> errors = foundation::logger::testing::ErrorLines::Install();
    FilePtr first = MustRead(original);
    errors->Remove();
    ASSERT_NE(first, nullptr);
    if (dangling_count == 0) {
      EXPECT_EQ(errors->Text(), "");
    } else {
      EXPECT_EQ(testutil::Lines(errors->Text()).size(), 1u) << errors->Text();
      EXPECT_NE(errors->Text().find(original.string() + ": kept as they are, naming nothing that the package holds: " +
                                    std::to_string(dangling_count) + " references: "),
                std::string::npos)
          << errors->Text();
      EXPECT_NE(errors->Text().find(" more\n"), std::string::npos) << errors->Text();
    }
    // What the first read gives, before the write changes the data in place.
    const json::Map want = Snapshot(*first);
    const fs::path written = dir / "written" / original.filename();
    base::Error err = tp::WriteXd(first, written);
    ASSERT_FALSE(err) << err.Message();
    tp::ExpectSoundPackage(written);
    // As many references as the original has, every one to an item the
    // package holds (gradients merged, so their number is left out) but the
    // document's own, which name the same ids at the same places.
    const std::string references = References(written);
    const std::string before_references = References(original);
    EXPECT_EQ(references.substr(references.find(' ')), before_references.substr(before_references.find(' ')));
    EXPECT_EQ(Dangling(written), dangling);
    // python3 finds the same artboards, objects, assets and resources; the
    // library in the document's order, clip paths and gradients under their
    // content ids.
    json::Map seen = tp::PackageOracle(written);
    json::Map before = tp::PackageOracle(original);
    for (json::Map* oracle : {&seen, &before}) {
      for (auto& [type, ids] : oracle->Find("library")->AsMap()) {
        std::sort(ids.AsList().Items().begin(), ids.AsList().Items().end(),
                  [](const json::Value& a, const json::Value& b) { return a.AsText() < b.AsText(); });
      }
    }
    for (std::string_view type : {"clipPath", "gradient"}) {
      const std::string key = std::string(type) + "s";
      std::set<std::string> ids;
      if (const json::Value* items = want.Find("shared")->Find(type)) {
        for (const json::Value& item : items->AsList()) ids.insert(item.AsList()[0].AsText());
      }
      std::set<std::string> got;
      for (const json::Value& id : seen.Find(key)->AsList()) got.insert(id.AsText());
      EXPECT_EQ(got, ids) << type;
      EXPECT_LE(got.size(), before.Find(key)->AsList().Size());
      seen.Erase(key);
      before.Erase(key);
    }
    // As many distinct clip paths and gradients as the package had.
    for (std::string_view key : {"clipPaths", "gradients"}) {
      EXPECT_EQ(seen.Find("distinct")->Find(key)->AsList().Size(), before.Find("distinct")->Find(key)->AsList().Size())
          << key;
    }
    seen.Erase("distinct");
    before.Erase("distinct");
    EXPECT_EQ(Encoded(seen), Encoded(before));
    FilePtr again = MustRead(written);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Name(), first->Name());
    // The format version is the document's own.
    EXPECT_EQ(again->Info()->AppFileVersion(), first->Info()->AppFileVersion());
    const json::Map got = Snapshot(*again);
    for (std::string_view part : {"pages", "shared", "resources", "dependencies"}) {
      EXPECT_EQ(Encoded(*got.Find(part)), Encoded(*want.Find(part))) << part;
    }
  }
}

struct XdWriterSynthetic : ::testing::Test {
  testutil::TempDir dir;
  fs::path source = dir / "Synthetic.xd";
  fs::path target = dir / "out" / "Written.xd";
  std::shared_ptr<TestRefHelper> helper = std::make_shared<TestRefHelper>();
  void SetUp() override {
    tp::WritePackage(source, tp::SyntheticEntries());
    fs::create_directories(target.parent_path());
  }
};

TEST_F(XdWriterSynthetic, PutsTheReferencesBack) {
  FilePtr file = MustRead(source, helper);
  ASSERT_NE(file, nullptr);
  const json::Map want = Snapshot(*file);
  ASSERT_FALSE(tp::WriteXd(file, target, helper));
  const json::Map oracle = tp::ExpectSoundPackage(target);

  const json::Map& resources = oracle.Find("resources")->AsMap();
  const json::Map& ux = resources.Find("resources")->FindPath({"meta", "ux"})->AsMap();
  // Symbols in the document's order with their list positions; the linked
  // one gets its reference back, relative to the package's folder.
  const json::List& symbols = ux.Find("symbols")->AsList();
  ASSERT_EQ(symbols.Size(), 2u);
  const json::Map& linked = symbols[0].FindPath({"meta", "ux"})->AsMap();
  EXPECT_EQ(linked.Find("symbolId")->AsText(), "sym1");
  EXPECT_EQ(linked.Find("listViewPosition")->AsNumber(), 0);
  EXPECT_FALSE(linked.Contains("varnelFileRef"));
  std::string rel;
  for (char c : target.parent_path().string()) {
    if (c == '/') rel += "..%2F";
  }
  EXPECT_EQ(linked.Find("linkedElementRef")->AsText(),
            "data:text/plain;path=%2Fedits%2Fp1%2Fb1%2Ff1.xd;relativePath=" + rel + "edits%2Fp1%2Fb1%2Ff1.xd,");
  EXPECT_EQ(symbols[1].FindPath({"meta", "ux", "listViewPosition"})->AsNumber(), 1);
  // The nested instance in the outer symbol gets the linked symbol's
  // contents and reference.
  const json::Value* nested = symbols[1].Find("children")->AsList()[0].Find("meta");
  EXPECT_EQ(nested->FindPath({"ux", "linkedElementRef"})->AsText(), linked.Find("linkedElementRef")->AsText());

  // Library elements: "index" across the types, "listViewPosition" within.
  std::vector<std::string> order;
  for (const json::Value& e : internal::At(ux, {"documentLibrary", "elements"})->AsList()) {
    order.push_back(e.Find("id")->AsText() + ":" + base::FormatG(e.Find("index")->AsNumber()) + ":" +
                    base::FormatG(e.Find("listViewPosition")->AsNumber()));
    for (const json::Value& r : e.Find("representations") ? e.Find("representations")->AsList() : json::List()) {
      EXPECT_FALSE(r.IsMap() && r.AsMap().Contains("varnelResourceId"));
    }
  }
  // An element keeps its place in XD's library ("index"); one without gets
  // the next. The library's version is the package's.
  EXPECT_EQ(order, (std::vector<std::string>{"col-a:0:0", "col-b:3:1", "cs1:2:0", "audio-el:3:0"}));
  EXPECT_EQ(internal::At(ux, {"documentLibrary", "version"})->AsNumber(), 1);
  EXPECT_EQ(ux.Find("colorSwatches")->AsList().Size(), 2u);
  EXPECT_EQ(internal::At(resources, {"resources", "clipPaths"})->AsMap().Size(), 1u);
  EXPECT_EQ(internal::At(resources, {"resources", "gradients"})->AsMap().Size(), 1u);
  // The package's artboard had no viewport height: none is added.
  EXPECT_EQ(Encoded(*resources.Find("artboards")), R"({"ab-A":{"height":812,"name":"A","width":375,"x":0,"y":0}})");

  // The audio file is stored under its content GUID, the image under its
  // name; the components say the same.
  std::set<std::string> names;
  for (const json::Value& e : oracle.Find("entries")->AsList()) names.insert(e.Find("name")->AsText());
  EXPECT_TRUE(names.contains("resources/aud1"));
  EXPECT_TRUE(names.contains("resources/photo.png"));
  std::set<std::string> paths;
  for (const json::Value& c : oracle.Find("manifest")->Find("children")->AsList()[2].Find("components")->AsList()) {
    paths.insert(c.Find("path")->AsText() + "|" + c.Find("name")->AsText() + "|" + c.Find("type")->AsText());
  }
  // The audio file had the empty display name in the package, and keeps it.
  EXPECT_EQ(paths, (std::set<std::string>{"aud1||audio/mpeg", "photo.png|photo.png|image/png"}));

  // Interactions merged again, with the home artboard.
  EXPECT_EQ(Encoded(*oracle.Find("interactions")),
            R"({"homeArtboard":"ab-A","interactions":{"ab-A":[{"guid":"i-ab","properties":{"volume":1}}],)"
            R"("in-grid":[{"guid":"i-grid"}]},"version":"1.0"})");
  EXPECT_EQ(testutil::MustRun("unzip -p '" + target.string() + "' resources/aud1"), "MP3 audio bytes");

  // Read again with the same helper: the same document, apart from the
  // symbol contents now held by the instances and the image stored under
  // its display name (which pattern fills do not name).
  FilePtr again = MustRead(target, helper);
  ASSERT_NE(again, nullptr);
  const json::Map got = Snapshot(*again);
  EXPECT_EQ(Encoded(*got.Find("resources")), Encoded(*want.Find("resources")));
  json::Map want_deps = want.Find("dependencies")->AsMap().Clone();
  json::Map got_deps = got.Find("dependencies")->AsMap().Clone();
  const fileapi::Resources again_resources = again->Resources().value();
  for (const auto& [id, resource] : again_resources) {
    if (resource->Name() == "photo.png") {
      want_deps.Erase(id);
      got_deps.Erase(id);
    }
  }
  EXPECT_EQ(Encoded(got_deps), Encoded(want_deps));
  const std::string instance = DataText(*again->Object("ab-A").value());
  EXPECT_NE(instance.find(R"("group":null,"id":"inst1")"), std::string::npos) << instance;
}

TEST_F(XdWriterSynthetic, WithoutARefHelperTheFileRefIsDropped) {
  FilePtr file = MustRead(source, helper);
  ASSERT_NE(file, nullptr);
  ASSERT_FALSE(tp::WriteXd(file, target));
  const json::Map oracle = tp::WrittenOracle(target);
  const json::Value* linked = oracle.Find("resources")->FindPath({"resources", "meta", "ux", "symbols"});
  const json::Map& ux = linked->AsList()[0].FindPath({"meta", "ux"})->AsMap();
  EXPECT_FALSE(ux.Contains("varnelFileRef"));
  EXPECT_FALSE(ux.Contains("linkedElementRef"));
}

// A document with the given resources (name and bytes) and nothing else.
FilePtr WithResources(const std::vector<std::pair<std::string, std::string>>& resources) {
  FilePtr file = NewFile("Resources");
  for (const auto& [name, bytes] : resources) {
    std::shared_ptr<fileapi::Resource> r = file->NewResource();
    r->SetName(name).SetType("image/png").SetBytes(bytes);
    file->AddResource(std::move(r));
  }
  return file;
}

TEST(XdWriterResourceFiles, NamesStayInsideResourcesAndUnique) {
  testutil::TempDir dir;
  FilePtr file = WithResources({{"../x", "up"},
                                {"a/b", "slash"},
                                {"", "empty"},
                                {"..", "dots"},
                                {"same", "one"},
                                {"same", "two"},
                                {"graphics", "folder"},
                                {"plain.png", "plain"}});
  const fs::path target = dir / "r.xd";
  ASSERT_FALSE(tp::WriteXd(file, target));
  const json::Map oracle = tp::ExpectSoundPackage(target);
  std::map<std::string, std::string> by_content;  // bytes -> entry
  std::set<std::string> entries;
  for (const json::Value& e : oracle.Find("entries")->AsList()) {
    const std::string& name = e.Find("name")->AsText();
    EXPECT_TRUE(entries.insert(name).second) << name;
    if (!name.starts_with("resources/") || name.starts_with("resources/graphics/")) continue;
    const std::string rest = name.substr(std::string_view("resources/").size());
    EXPECT_EQ(rest.find('/'), std::string::npos) << name;
    EXPECT_NE(rest, "..");
    by_content[testutil::MustRun("unzip -p '" + target.string() + "' '" + name + "'")] = rest;
  }
  ASSERT_EQ(by_content.size(), 8u);
  EXPECT_EQ(by_content["plain"], "plain.png");
  for (const char* unsafe : {"up", "slash", "empty", "dots", "folder"}) {
    EXPECT_EQ(by_content[unsafe], varnel::varnelv3::NewFile()->NewResource()->SetBytes(unsafe).ID()) << unsafe;
  }
  // One of the two "same" keeps the name, the other takes its id.
  EXPECT_TRUE((by_content["one"] == "same") != (by_content["two"] == "same"));
  // The components name the files as stored, and keep the display names.
  std::set<std::string> paths;
  for (const json::Value& c : oracle.Find("manifest")->Find("children")->AsList()[2].Find("components")->AsList()) {
    paths.insert(c.Find("path")->AsText());
  }
  std::set<std::string> stored;
  for (const auto& [bytes, name] : by_content) stored.insert(name);
  EXPECT_EQ(paths, stored);
  // unzip extracts nothing outside its folder.
  testutil::MustRun("mkdir x && cd x && unzip -q '" + target.string() + "'", dir.path());
  EXPECT_FALSE(fs::exists(dir / "x" / "x"));
}

TEST(XdWriterMetadataXml, ValuesAreEscapedAndTheDateIsXMPs) {
  const std::string stamp = metadataTimestamp();
  EXPECT_EQ(stamp.size(), std::string("2024-01-01T12:00:00Z").size()) << stamp;
  EXPECT_TRUE(stamp.starts_with("20") && stamp[10] == 'T' && stamp.ends_with("Z")) << stamp;

  testutil::TempDir dir;
  FilePtr file = NewFile("Tom & Jerry <draft> \"1\"");
  file->SetID("id&<1>");
  const fs::path target = dir / "m.xd";
  ASSERT_FALSE(tp::WriteXd(file, target));
  tp::ExpectSoundPackage(target);
  testutil::MustRun("unzip -p '" + target.string() + "' META-INF/metadata.xml > m.xml", dir.path());
  EXPECT_EQ(testutil::MustRun("xmllint --xpath 'string(//*[local-name()=\"title\"]//*[local-name()=\"li\"])' m.xml",
                              dir.path()),
            "Tom & Jerry <draft> \"1\"\n");
  EXPECT_EQ(testutil::MustRun("xmllint --xpath 'string(//@*[local-name()=\"OriginalDocumentID\"])' m.xml", dir.path()),
            "id&<1>\n");
  EXPECT_EQ(testutil::MustRun("xmllint --xpath 'count(//@*[local-name()=\"instanceID\" and .=\"id&<1>\"])' m.xml",
                              dir.path()),
            "2\n");
}

TEST(XdWriterInteractions, VersionAndHomeArtboard) {
  testutil::TempDir dir;
  FilePtr plain = NewFile("i");
  ASSERT_FALSE(tp::WriteXd(plain, dir / "plain.xd"));
  EXPECT_EQ(Encoded(*tp::WrittenOracle(dir / "plain.xd").Find("interactions")),
            R"({"interactions":{},"version":"0.17"})");

  FilePtr home = NewFile("i");
  std::shared_ptr<fileapi::SharedItem> item = home->NewSharedItem();
  item->SetID("home-artboard").SetType("interaction").SetAppFileVersion("9.9").SetData(json::Map{{"id", "ab"}});
  home->AddSharedItem(item);
  ASSERT_FALSE(tp::WriteXd(home, dir / "home.xd"));
  EXPECT_EQ(Encoded(*tp::WrittenOracle(dir / "home.xd").Find("interactions")),
            R"({"homeArtboard":"ab","interactions":{},"version":"0.17"})");
}

// A document with one artboard whose graphic content is `content`.
FilePtr WithArtboard(const std::string& content, const json::Map& extra = json::Map{{"x", 0}}) {
  FilePtr file = NewFile("a");
  std::shared_ptr<fileapi::PageItem> item = file->NewPageItem();
  item->SetID("A").SetName("A").SetType("artboard").SetMetaExtra(extra).SetData(json::Decode(content).value());
  file->Page("artboards").value()->AddItem(item);
  return file;
}

TEST(XdWriterFailures, StepsFailWithTheirPhrases) {
  struct Case {
    std::string name;
    std::function<FilePtr()> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"sketch document", [] { FilePtr f = NewFile("s"); f->SetType("sketch"); return f; },
       "tried to write sketch file as xd file"},
      {"artboard without children", [] { return WithArtboard(R"({"children":[]})"); },
       "write data: write artboards: error inserting artboard: no artboard children for artboard-A"},
      {"symbol without ux",
       [] {
         FilePtr f = NewFile("s");
         std::shared_ptr<fileapi::SharedItem> s = f->NewSharedItem();
         s->SetID("sym").SetType("symbol").SetData(json::Map{{"meta", "x"}});
         f->AddSharedItem(s);
         return f;
       },
       "write data: failed to insert symbol dependencies: symbol ux is not a map"},
      {"unreadable gradient",
       [] {
         FilePtr f = NewFile("g");
         std::shared_ptr<fileapi::SharedItem> g = f->NewSharedItem();
         g->SetID("g1").SetType("gradient").SetBytes("[1]");
         f->AddSharedItem(g);
         return f;
       },
       "write data: write resources: error reading gradient: data is not a map"},
      {"references the document resolved to items it no longer holds",
       [] {
         FilePtr f = WithArtboard(R"({"children":[{"id":"A","style":{"fill":{"type":"gradient","gradient":{"ref":"g0"}}},
             "artboard":{"children":[{"style":{"clipPath":{"ref":"c1"},"fill":{"type":"gradient","gradient":{"ref":"g1"}}}},
               {"group":{"children":[{"style":{"clipPath":{"ref":"c2"}}},{"style":{"clipPath":{"ref":"own"}}}]}},
               {"style":{"clipPath":{"ref":"held"}}}]}}]})");
         std::shared_ptr<fileapi::SharedItem> held = f->NewSharedItem();
         held->SetID("held").SetType("clipPath").SetData(json::Map{{"children", json::List()}});
         f->AddSharedItem(held);
         for (const auto& [id, type] : std::vector<std::pair<std::string, std::string>>{
                  {"g0", "gradient"}, {"c1", "clipPath"}, {"g1", "gradient"}, {"c2", "clipPath"}, {"held", "clipPath"}}) {
           std::shared_ptr<fileapi::Dependency> d = f->NewDependency();
           d->SetID(id).SetObjectType(fileapi::kObjectTypeSharedItem).SetType(type).SetDependentIDs({"A"});
           f->AddDependency(d);
         }
         return f;
       },
       "write data: write resources: the package written holds no clip path or gradient that the document "
       "resolved for 4 references: clip path c1 (in A), gradient g1 (in A), clip path c2 (in A) and 1 more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::StringWriter out;
    FilePtr file = c.make();
    base::Error err = NewWriter(file, &out, "")->Write(kBg);
    EXPECT_EQ(err.Message(), c.want);
    if (c.name == "sketch document") {
      EXPECT_EQ(out.str().size(), 0u);
    }
  }

  // Through the registry nothing is left behind.
  testutil::TempDir dir;
  FilePtr sketch = NewFile("s");
  sketch->SetType("sketch");
  EXPECT_EQ(registry::WriteToPath(kBg, sketch, dir / "s.xd", false).Message(), "tried to write sketch file as xd file");
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // No archive, and a second close.
  EXPECT_EQ(writer(NewFile("n"), nullptr, "").Write(kBg).Message(), "error writing file - no zip writer set");
  base::StringWriter out;
  std::shared_ptr<fileapi::Writer> w = NewWriter(NewFile("c"), &out, "");
  ASSERT_FALSE(w->Write(kBg));
  EXPECT_EQ(w->Close().Message(), "zip: writer closed twice");
}

TEST(XdWriterDependencies, InstancesPatternsAndGroups) {
  FilePtr file = NewFile("d");
  std::shared_ptr<fileapi::SharedItem> symbol = file->NewSharedItem();
  symbol->SetID("sym").SetType("symbol").SetData(json::Decode(
      R"({"group":{"children":[{"id":"in"}]},"meta":{"ux":{"symbolId":"sym","linkedElementRef":"L"}}})").value());
  file->AddSharedItem(symbol);
  std::shared_ptr<fileapi::SharedItem> bare = file->NewSharedItem();
  bare->SetID("bare").SetType("symbol").SetData(json::Decode(R"({"meta":{"ux":{"symbolId":"bare"}}})").value());
  file->AddSharedItem(bare);
  std::shared_ptr<fileapi::Resource> image = file->NewResource();
  image->SetName("img.png").SetBytes("png");
  file->AddResource(image);
  file->SetSerializer(std::make_shared<serializer::JSONSerializer>());
  writer w(file, nullptr, "");
  const json::Map data = json::Decode(R"({"children":[
      {"meta":{"ux":{"symbolId":"sym"}}},
      {"meta":{"ux":{"symbolId":"bare"}}},
      {"meta":{"ux":{"symbolId":"nowhere"}}},
      {"group":{"children":[{"style":{"fill":{"pattern":{"meta":{"ux":{"uid":")" + image->ID() + R"("}}}}}}]},
       "meta":{"ux":{"symbolId":"sym"}}},
      {"style":{"fill":{"pattern":{"meta":{"ux":{"uid":"unknown"}}}}}},
      {"shape":{"children":[{"style":{"fill":{"pattern":{"meta":{"ux":{"uid":")" + image->ID() + R"("}}}}}}]}}]})").value().AsMap();
  ASSERT_FALSE(w.insertDependencies(data));
  const json::List& children = data.Find("children")->AsList();
  EXPECT_EQ(Encoded(children[0]),
            R"({"group":{"children":[{"id":"in"}]},"meta":{"ux":{"linkedElementRef":"L","symbolId":"sym"}}})");
  // The instance shares the symbol's contents.
  EXPECT_TRUE(children[0].Find("group")->AsMap().SameAs(symbol->DataAsMap().value().Find("group")->AsMap()));
  EXPECT_EQ(Encoded(children[1]), R"({"group":null,"meta":{"ux":{"symbolId":"bare"}}})");
  EXPECT_EQ(Encoded(children[2]), R"({"meta":{"ux":{"symbolId":"nowhere"}}})");
  // An instance that carries its contents keeps them and links to its
  // symbol's source again; its children's pattern fills are put back.
  EXPECT_EQ(Encoded(children[3]), R"({"group":{"children":[{"style":{"fill":{"pattern":{"meta":{"ux":{"uid":"img.png"}}}}}}]},)"
                                  R"("meta":{"ux":{"linkedElementRef":"L","symbolId":"sym"}}})");
  EXPECT_EQ(Encoded(children[4]), R"({"style":{"fill":{"pattern":{"meta":{"ux":{"uid":"unknown"}}}}}})");
  // So are those of a boolean group's members.
  EXPECT_EQ(Encoded(children[5]), R"({"shape":{"children":[{"style":{"fill":{"pattern":{"meta":{"ux":{"uid":"img.png"}}}}}}]}})");

  // An unreadable symbol fails, wrapped once for each level below the top.
  std::shared_ptr<fileapi::SharedItem> broken = file->NewSharedItem();
  broken->SetID("broken").SetType("symbol").SetBytes("not json");
  file->AddSharedItem(broken);
  const json::Map nested =
      json::Decode(R"({"children":[{"children":[{"meta":{"ux":{"symbolId":"broken"}}}]}]})").value().AsMap();
  const std::string message = w.insertDependencies(nested).Message();
  EXPECT_TRUE(message.starts_with("error inserting shape dependencies: error inserting shape dependencies: "
                                  "error reading symbol: "))
      << message;
}

// Two equal gradients are merged into one item, and the clip path whose
// shape named the second one names the merged one after the round trip, as
// every other reference does, a member of a boolean group among them; a
// reference to nothing is the document's own, kept where it is.
TEST(XdWriterReferences, MergedGradientsNamedFromClipPathsResolve) {
  testutil::TempDir dir;
  const std::string stops = R"({"type":"linear","stops":[{"color":{"value":{"r":255,"g":0,"b":0}}},)"
                            R"({"color":{"value":{"r":0,"g":0,"b":255}}}]})";
  const std::string resources = R"({"version":"1.5.0","resources":{"gradients":{"g1":)" + stops + R"(,"g2":)" + stops +
                                R"(},"clipPaths":{
      "c1":{"children":[{"type":"shape","id":"clip-shape","style":{"fill":{"type":"gradient","gradient":{"ref":"g2"}}}}]},
      "c2":{"children":[{"type":"shape","id":"outer-clip","style":{"clipPath":{"ref":"c1"}}}]}},
    "meta":{"ux":{"documentLibrary":{"version":1,"elements":[]},"colorSwatches":[],"symbols":[]}}}})";
  const std::string artboard = R"({"version":"1.5.0","children":[{"id":"ab-A","type":"artboard",
      "style":{"fill":{"type":"gradient","gradient":{"ref":"g1"}}},"artboard":{"children":[
      {"type":"shape","id":"a","style":{"clipPath":{"ref":"c2"},"fill":{"type":"gradient","gradient":{"ref":"g1"}}}},
      {"type":"shape","id":"b","style":{"clipPath":{"ref":"c1"},"fill":{"type":"gradient","gradient":{"ref":"g2"}}}},
      {"type":"shape","id":"bool","shape":{"type":"compound","children":[
        {"type":"shape","id":"member","style":{"fill":{"type":"gradient","gradient":{"ref":"g2"}}}}]}}]}}]})";
  auto entries = [&](const std::string& board) {
    return tp::SyntheticEntries({{"resources/graphics/graphicContent.agc", resources},
                                 {"artwork/artboard-A/graphics/graphicContent.agc", board},
                                 {"interactions/interactions.json", std::string(R"({"version":"1.0"})")}});
  };
  const fs::path source = dir / "merged.xd";
  tp::WritePackage(source, entries(artboard));
  FilePtr file = MustRead(source);
  ASSERT_NE(file, nullptr);
  // Each item listed once, before and after the round trip.
  auto listed = [](const FilePtr& f) {
    fileapi::SharedItems shared = f->Shared().value();
    return std::to_string(shared["gradient"].size()) + " " + std::to_string(shared["clipPath"].size());
  };
  EXPECT_EQ(listed(file), "1 2");
  const fs::path written = dir / "written.xd";
  ASSERT_FALSE(tp::WriteXd(file, written));
  FilePtr again = MustRead(written);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(listed(again), "1 2");

  // python3 finds every reference of the written package among its items.
  EXPECT_EQ(References(written), "1 8 []\n");

  // A boolean group's member that names a gradient the package does not
  // hold, an instance of a symbol it does not hold and a pattern fill of an
  // image it does not hold: read with one line logged, written back with
  // the same ids at the same places, and read again as the same document.
  const fs::path dangling = dir / "dangling.xd";
  std::string broken = artboard;
  broken.replace(broken.rfind("g2"), 2, "g9");
  const std::string orphans = R"({"type":"syncRef","id":"orphan","meta":{"ux":{"symbolId":"nosym","linkedElementRef":"L"}}},)"
                              R"({"type":"shape","id":"pic","style":{"fill":{"type":"pattern",)"
                              R"("pattern":{"href":"noimg.png","meta":{"ux":{"uid":"noimg"}}}}}},)";
  broken.insert(broken.find(R"({"type":"shape","id":"bool")"), orphans);
  tp::WritePackage(dangling, entries(broken));
  std::shared_ptr<foundation::logger::testing::ErrorLines> errors = foundation::logger::testing::ErrorLines::Install();
  FilePtr kept = MustRead(dangling);
  errors->Remove();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(errors->Text(), "[Varnel] " + dangling.string() +
                                ": kept as they are, naming nothing that the package holds: 3 references: symbol "
                                "nosym (in ab-A), image noimg (in ab-A) and gradient g9 (in ab-A)\n");
  const json::Map want = Snapshot(*kept);
  const fs::path rewritten = dir / "rewritten.xd";
  ASSERT_FALSE(tp::WriteXd(kept, rewritten));
  const std::string place = R"(/children/0/artboard/children/4/shape/children/0/style/fill/gradient/ref", "gradient", "g9"]])";
  EXPECT_EQ(Dangling(dangling), R"([["artwork/artboard-A/graphics/graphicContent.agc", ")" + place + "\n");
  EXPECT_EQ(Dangling(rewritten), R"([["artwork/artboard-ab-A/graphics/graphicContent.agc", ")" + place + "\n");
  const std::string board =
      testutil::MustRun("unzip -p '" + rewritten.string() + "' artwork/artboard-ab-A/graphics/graphicContent.agc");
  for (const std::string_view want_text : {R"("id":"orphan","meta":{"ux":{"linkedElementRef":"L","symbolId":"nosym"}})",
                                           R"({"href":"noimg.png","meta":{"ux":{"uid":"noimg"}}})"}) {
    EXPECT_NE(board.find(want_text), std::string::npos) << want_text << " in " << board;
  }
  FilePtr read_back = MustRead(rewritten);
  ASSERT_NE(read_back, nullptr);
  const json::Map got = Snapshot(*read_back);
  // (The synthetic package's manifest is completed by the first write.)
  for (const json::Map* snapshot : {&got, &want}) snapshot->Find("shared")->AsMap().Erase("file-data");
  for (std::string_view part : {"pages", "shared", "resources", "dependencies"}) {
    EXPECT_EQ(Encoded(*got.Find(part)), Encoded(*want.Find(part))) << part;
  }
}

TEST(XdWriterBounds, PositionedTextAndArtboards) {
  const json::Map text = json::Decode(R"({"transform":{"tx":100,"ty":50},"text":{"frame":{"type":"positioned"},
      "paragraphs":[{"lines":[[{"x":-10,"y":5,"to":3}]]},{"lines":[1]},{"lines":[]}]}})").value().AsMap();
  std::optional<bounds> left = positionedTextBounds(text);
  ASSERT_TRUE(left);
  EXPECT_EQ(Encoded(left->Map()), R"({"height":28,"width":10,"x":90,"y":44})");
  text.Set("style", json::Map{{"textAttributes", json::Map{{"paragraphAlign", "center"}}}});
  EXPECT_EQ(Encoded(positionedTextBounds(text)->Map()), R"({"height":28,"width":20,"x":90,"y":47})");
  EXPECT_EQ(Encoded(positionedTextBounds(json::Decode(R"({"text":{"paragraphs":[]}})").value().AsMap())->Map()),
            R"({"height":20,"width":0,"x":0,"y":0})");
  EXPECT_FALSE(positionedTextBounds(json::Map{}));

  FilePtr file = NewFile("b");
  file->SetSerializer(std::make_shared<serializer::JSONSerializer>());
  writer w(file, nullptr, "");
  struct Case {
    std::string type;
    json::Map extra;
    std::string data;
    std::optional<extent> want;
  };
  const std::vector<Case> cases = {
      {"artboard", json::Map{{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}, "{}", extent{1, 2, 4, 6}},
      {"artboard", json::Map{{"x", 1}, {"y", 2}, {"width", 3}}, "{}", std::nullopt},
      {"artboard", json::Map{{"x", 1}, {"y", 2}, {"width", 3}, {"height", "4"}}, "{}", std::nullopt},
      {"shape", json::Map{}, R"({"transform":{"tx":5,"ty":6},"shape":{"type":"rect","x":0,"y":0,"width":10,"height":20}})",
       extent{5, 6, 15, 26}},
      {"shape", json::Map{}, R"({"transform":{"tx":5},"shape":{"type":"compound","width":10,"height":20}})",
       extent{5, 0, 15, 20}},
      {"symbolInstance", json::Map{}, "{}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.data);
    std::shared_ptr<fileapi::PageItem> item = file->NewPageItem();
    item->SetType(c.type).SetMetaExtra(c.extra).SetData(json::Decode(c.data).value());
    base::Result<std::optional<extent>> got = w.calculateBoundsFromLayerObject(*item);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(std::vector<double>({(*got)->x1, (*got)->y1, (*got)->x2, (*got)->y2}),
                std::vector<double>({c.want->x1, c.want->y1, c.want->x2, c.want->y2}));
    }
  }
}

TEST(XdWriterLinkedRef, PathsAndEscapes) {
  struct Case {
    std::string base, target, want;  // want empty: fails
  };
  const std::vector<Case> cases = {
      {"", "a/b.xd", "a/b.xd"},        {"", "/a/b.xd", ""},          {"/a/b", "/a/b", "."},
      {"/a/b", "/a/c/d.xd", "../c/d.xd"}, {"/a/b/", "/a//b/./e.xd", "e.xd"}, {"/", "/x", "x"},
      {"a", "/x", ""},                 {"../a", "b", ""},            {"a/b", "a/../c", "../../c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " -> " + c.target);
    base::Result<std::string> got = relativePath(c.base, c.target);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(linkedElementRefFromPaths("p1/f é;x,y?z@$&+:=~", "p1/f"),
            "data:text/plain;path=p1%2Ff%20%C3%A9%3Bx%2Cy%3Fz@$&+:=~;relativePath=p1%2Ff,");

  // Through a writer without a path: a relative editing path gives itself;
  // an absolute one fails.
  class Relative : public TestRefHelper {
   public:
    base::Result<std::string> EditPath(const varnelref::Ref& ref) override { return ref.ProjectID + "/" + ref.FileID; }
  };
  FilePtr file = NewFile("l");
  writer w(file, nullptr, "");
  w.fileRefHelper = std::make_shared<Relative>();
  EXPECT_EQ(w.createLinkedElementRef(json::Map{{"projectId", "p"}, {"fileId", "f"}}).value(),
            "data:text/plain;path=p%2Ff;relativePath=p%2Ff,");
  w.fileRefHelper = std::make_shared<TestRefHelper>();
  base::Result<std::string> failed = w.createLinkedElementRef(json::Map{{"projectId", "p"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Message().starts_with("failed to generate relative path: ")) << failed.error().Message();
}

}  // namespace
}  // namespace files::xd
