/*
 * Tests the writer by reading its archives back through other code: the zip reader, the unzip and
 * zipinfo commands, a schema validator and the registry's reader. One test takes a corpus of
 * documents through reading, storing, loading and writing. Those that check single rules of the
 * archive start from SmallFile, a hand-made document, and alter it to reach the case they need.
 * The helpers turn an archive into a list of entries, a decoded map or a text of schema
 * violations.
 */
#include "zub/file/sketch/sketch_file_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "files/registry/registry.h"
#include "files/sketch/constants.h"
#include "files/varnel/varnelv2/metadata.h"
#include "foundation/fileutil/path_segment.h"
#include "foundation/zip/reader.h"
#include "testutil/sketch/schema.h"
#include "zub/file/sketch/internal/fixture_test.h"

namespace zub::file::sketch {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace zip = foundation::zip;

const base::Context kBg;

struct ZipEntry {
  std::string name;
  uint16_t method;
};

// The archive's entries in order, checking that none carries a time.
std::vector<ZipEntry> EntriesOf(const fs::path& archive) {
  // If the archive cannot be opened, the failure is recorded and the list is empty. The corpus
  // test therefore asserts the number of entries before it indexes them.
  std::vector<ZipEntry> entries;
  auto reader = zip::OpenReader(archive);
  EXPECT_TRUE(reader.has_value());
  if (!reader) return entries;
  for (const zip::File& f : (*reader)->File()) {
    EXPECT_EQ(f.ModifiedDate(), 0) << f.Name();
    EXPECT_EQ(f.ModifiedTime(), 0) << f.Name();
    EXPECT_EQ(f.Extra(), "") << f.Name();
    entries.push_back({std::string(f.Name()), f.Method()});
  }
  return entries;
}

// Uses the unzip command, so the content is also proved readable by a tool that shares no code
// with the writer. A failure to decode is recorded and gives an empty map.
json::Map Entry(const fs::path& archive, const std::string& name) {
  auto value = json::Decode(testutil::MustRun("unzip -p '" + archive.string() + "' '" + name + "'"));
  EXPECT_TRUE(value.has_value() && value->IsMap()) << name;
  return value && value->IsMap() ? value->AsMap() : json::Map();
}

// A value that cannot be encoded becomes "?", which fails the comparison instead of stopping the
// test. The expected strings have their keys in sorted order, whatever order the writer set them
// in: "_ref" stands before "_ref_class".
std::string Encoded(const json::Value& v) { return json::Encode(v).value_or("?"); }

// The store keeps layers without their default-valued members, and this
// writer restores only some: the others are put back before the check.
void RestoreStrippedDefaults(const json::Value& value) {
  // A map with both "_class" and "frame" is taken for a layer. Changes are made in place through
  // the const reference, so the caller's value is complete afterwards. The default is cloned per
  // layer so that no two layers hold the same value.
  static constexpr std::string_view kNotRestored[] = {"exportOptions", "layerListExpandedType", "shouldBreakMaskChain"};
  if (const json::List* list = value.IfList()) {
    for (const json::Value& v : *list) RestoreStrippedDefaults(v);
    return;
  }
  const json::Map* map = value.IfMap();
  if (map == nullptr) return;
  if (map->Contains("_class") && map->Contains("frame")) {
    for (std::string_view key : kNotRestored) {
      if (!map->Contains(key)) map->Set(key, files::sketch::DefaultValue(key)->Clone());
    }
  }
  for (const json::Map::Entry& e : *map) RestoreStrippedDefaults(e.value);
}

// The schema violations of the written package's entries that the source's
// same entries do not have, leaving out what this writer is known to differ
// in: no asset presets, lower-case ids, compatibility version 93 for newer
// documents.
std::string NewViolations(const fs::path& source, const fs::path& written) {
  static constexpr std::string_view kKnown[] = {
      "assets: colorAssets is required", "assets: gradientAssets is required", "assets: exportPresets is required",
      "compatibilityVersion: Failed to match expected value set by 'const' constraint."};
  const fs::path schemas = testutil::SharedDir() / "schemas" / "sketch-file-format";
  std::string out;
  for (const ZipEntry& e : EntriesOf(written)) {
    // Entries for which no schema is known, signalled by an empty name, are passed over.
    const std::string schema = files::sketch::SchemaFileFor(e.name);
    if (schema.empty()) continue;
    auto ours = json::Decode(testutil::MustRun("unzip -p '" + written.string() + "' '" + e.name + "'"));
    // An entry that does not decode is returned as a violation, so the caller's comparison with ""
    // fails and shows the reason.
    if (!ours) return e.name + ": " + ours.error().Message();
    RestoreStrippedDefaults(*ours);
    // Run and not MustRun, because the source may lack the entry. An empty map then takes its
    // place, and the violations of that empty map are the ones not counted against the writer.
    const std::string theirs_text = testutil::Run("unzip -p '" + source.string() + "' '" + e.name + "'").out;
    const json::Value theirs = json::Decode(theirs_text).value_or(json::Value(json::Map()));
    const std::string had = files::sketch::SchemaViolations(schemas / schema, theirs);
    for (const std::string& line :
         testutil::Lines(files::sketch::WithoutKnownDifferences(files::sketch::SchemaViolations(schemas / schema, *ours)))) {
      // A violation is dropped if the source has the same line, if it is about the pattern of an
      // id, or, below, if it equals a known line in full. What is left is prefixed with the
      // entry's name.
      if (line.empty() || had.find(line + "\n") != std::string::npos || line.ends_with("do_objectID: Does not match pattern")) {
        continue;
      }
      if (std::find(std::begin(kKnown), std::end(kKnown), line) != std::end(kKnown)) continue;
      out += e.name + ": " + line + "\n";
    }
  }
  return out;
}

class SketchFileWriterTest : public internal::StoredDocTest {};

// Takes each package through the whole chain: read, store as a folder, load, write, check, read
// back. The object counts taken at the start must come out again at the end, which shows losses
// that a valid but incomplete archive would hide.
TEST_F(SketchFileWriterTest, CorpusDocumentsBecomeValidSketchFiles) {
  const std::vector<fs::path> packages = files::sketch::CorpusPackages(tmp_ / "packages");
  // Guards against a missing or nearly empty corpus, with which the loop would pass without
  // testing much.
  ASSERT_GT(packages.size(), 50u);
  for (const fs::path& in : packages) {
    SCOPED_TRACE(in.filename().string());
    auto doc = files::registry::NewPathReader(in)->Read(kBg);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    const internal::Counts want = internal::CountsOf(**doc);
    const fs::path stored = tmp_ / "stored" / ((*doc)->ID() + ".varnel");
    fs::create_directories(stored.parent_path());
    base::Error saved = files::registry::WriteToPath(kBg, *doc, stored, false);
    ASSERT_FALSE(saved) << saved.Message();
    auto file = FolderReader(stored.string())->ReadFile(kBg);
    ASSERT_TRUE(file.has_value()) << file.error().Message();

    // The same path serves every package, so from the second one on the writer also has to replace
    // an existing file.
    const fs::path out = tmp_ / "out.sketch";
    SketchFileWriter writer{out.string(), *file};
    base::Error err = writer.WriteFile();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(testutil::Run("unzip -tq '" + out.string() + "'").exit_code, 0);
    // Entry order and methods, also as zipinfo reads them.
    const std::vector<ZipEntry> entries = EntriesOf(out);
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "user.json");
    // Walks the entries in step with the manifest. A page id that is not in Pages is skipped here
    // as in the writer, so it must not move the position on.
    size_t at = 1;
    for (const auto& page_ref : (*file)->Manifest.PageRefs) {
      if (!(*file)->Pages.contains(page_ref.ID)) continue;
      ASSERT_LT(at, entries.size());
      EXPECT_EQ(entries[at++].name, "pages/" + page_ref.ID + ".json");
    }
    // Two entries are read next, at and at + 1, so both positions must exist.
    ASSERT_LT(at + 1, entries.size());
    EXPECT_EQ(entries[at++].name, "document.json");
    EXPECT_EQ(entries[at++].name, "meta.json");
    for (; at < entries.size(); ++at) {
      const std::string& name = entries[at].name;
      if (name == "workspace/assistants.json") {
        // The assistants entry is optional, but if present it has to be the last.
        EXPECT_EQ(at, entries.size() - 1);
        continue;
      }
      EXPECT_TRUE(name.starts_with("images/") || name.starts_with("fonts/")) << name;
      EXPECT_EQ(entries[at].method, zip::kStore) << name;
    }
    for (const ZipEntry& e : entries) {
      if (e.name.ends_with(".json")) {
        EXPECT_EQ(e.method, zip::kDeflate) << e.name;
      }
    }
    const std::string zipinfo = testutil::MustRun("zipinfo -v '" + out.string() + "'");
    size_t deflated = 0, stored_count = 0;
    for (const std::string& line : testutil::Lines(zipinfo)) {
      if (line.find("compression method:") != std::string::npos) {
        if (line.find("deflated") != std::string::npos) ++deflated;
        if (line.find("none (stored)") != std::string::npos) ++stored_count;
      }
      if (line.find("file last modified on (DOS date/time):") != std::string::npos) {
        // A zero DOS date reads as 1980, because years count from there, with month 0 and day 0.
        // No real date looks like this, so the text shows that the field was left unset.
        EXPECT_NE(line.find("1980 000 0 00:00:00"), std::string::npos) << line;
      }
      if (line.find("extended local header:") != std::string::npos) {
        // With "no" here, sizes and checksum stand in the local header and no data descriptor
        // follows the entry's data.
        EXPECT_NE(line.find(" no"), std::string::npos);
      }
      // The extended timestamp field would bring a time back in although the DOS fields are zero.
      EXPECT_EQ(line.find("file last modified on (UT extra field"), std::string::npos) << line;
    }
    // Each entry adds one method line, so the sum shows that zipinfo sees as many entries as the
    // zip reader, and no third method among them.
    EXPECT_EQ(deflated + stored_count, entries.size());
    // The schemas are checked on the reference documents: the validator
    // takes minutes over the large real ones.
    if (in.parent_path() == tmp_ / "packages") {
      EXPECT_EQ(NewViolations(in, out), "");
    }

    auto back = files::registry::NewPathReader(out)->Read(kBg);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    internal::Counts got = internal::CountsOf(**back);
    EXPECT_EQ(got, want);
    // Clears the stored folder so that the next document starts from an empty one.
    fs::remove_all(tmp_ / "stored");
  }
}

// A document of one page with an artboard, a symbol master without an id,
// colours, a font and its file, preferences and a version.
std::shared_ptr<File> SmallFile() {
  auto file = NewFile();
  file->Info.ID = "D";
  file->Info.AppVersion = "70";
  file->Info.AppFileVersion = 116;
  // Registers the object under its Meta.ID in Objects, which is where the writer looks up a page's
  // ChildIDs.
  const auto add = [&](json::Map data, std::string type, std::string name) {
    ObjectPtr object = NewObjectWithType(data, type);
    object->Meta.Name = std::move(name);
    file->Objects[object->Meta.ID] = object;
    return object;
  };
  // "hasClickThrough" is false here while the page default is true, so a default that overwrote
  // stored values would be noticed.
  ObjectPtr page = add(json::Map{{"_class", "page"}, {"do_objectID", "P"}, {"hasClickThrough", false}}, "page", "Page");
  file->Pages["P"] = page;
  ObjectPtr artboard = add(json::Map{{"_class", "artboard"}, {"do_objectID", "A"}}, "artboard", "Board");
  ObjectPtr master = add(json::Map{{"_class", "symbolMaster"}, {"symbolID", "SYM"}}, "symbol", "Master");
  // "missing" names no object and "gone" below names no page: both have to be skipped without
  // failing the write.
  page->ChildIDs = {artboard->Meta.ID, "missing", master->Meta.ID};
  file->Manifest.PageRefs.push_back({"P", {}});
  file->Manifest.PageRefs.push_back({"gone", {}});
  // One plain colour and one asset wrapping a colour, so both branches of the split are taken.
  file->SharedColors = json::List{json::Map{{"_class", "color"}, {"red", 1}},
                                  json::Map{{"_class", "MSImmutableColorAsset"}, {"color", json::Map{{"red", 0.5}}}}};
  auto font = std::make_shared<Object>();
  // The last part of "_ref" equals the name of the resource abc, which sends that file to
  // "fonts/", while img has no font and goes to "images/".
  font->Data = json::Map{{"_class", "fontReference"}, {"fontData", json::Map{{"_ref", "fonts/abc"}}}};
  font->Meta.ID = "F";
  file->SharedFonts["F"] = font;
  file->Resources["abc"] = Resource{"abc", "font bytes"};
  file->Resources["img"] = Resource{"img", "image bytes"};
  // Covers the key forms: one dot, two dots, the property that is left out, and no dot, which
  // belongs to document.json.
  file->UserPrefs.Set("P.zoomValue", 2);
  file->UserPrefs.Set("P.a.b", 3);
  file->UserPrefs.Set("A.layerListExpandedType", 1);
  file->UserPrefs.Set("currentPageIndex", 0);
  return file;
}

// Compares the entries of one small document member by member, including members that must be
// absent.
TEST_F(SketchFileWriterTest, RebuildsTheDocumentParts) {
  auto file = SmallFile();
  const fs::path out = tmp_ / "small.sketch";
  ASSERT_FALSE((SketchFileWriter{out.string(), file}.WriteFile()));
  std::vector<std::string> names;
  for (const ZipEntry& e : EntriesOf(out)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"user.json", "pages/P.json", "document.json", "meta.json", "fonts/abc",
                                             "images/img"}));
  // "P.a.b" has become "a", and A is missing altogether because its sole preference was the one
  // left out.
  EXPECT_EQ(Encoded(Entry(out, "user.json")), R"({"P":{"a":3,"zoomValue":2}})");
  const json::Map page = Entry(out, "pages/P.json");
  EXPECT_EQ(Encoded(*page.Find("hasClickThrough")), "false");
  EXPECT_EQ(Encoded(*page.Find("layerListExpandedType")), "0");
  // The writer fills in its own short list of defaults, so other members that the page lacks stay
  // absent.
  EXPECT_EQ(page.Find("style"), nullptr);
  EXPECT_EQ(page.Find("frame"), nullptr);
  const json::List& layers = page.Find("layers")->AsList();
  // Three child ids, one of them unknown, leave two layers.
  ASSERT_EQ(layers.Size(), 2u);
  EXPECT_EQ(Encoded(*layers[0].AsMap().Find("hasClickThrough")), "true");
  EXPECT_EQ(layers[0].AsMap().Find("layerListExpandedType"), nullptr);
  const std::string* master_id = layers[1].AsMap().Find("do_objectID")->IfText();
  ASSERT_NE(master_id, nullptr);
  // The master had no id, so this one was made during the write: 32 hex digits and 4 hyphens give
  // 36 characters. It is used below to find the same master in meta.json.
  EXPECT_EQ(master_id->size(), 36u);

  const json::Map meta = Entry(out, "meta.json");
  EXPECT_EQ(Encoded(*meta.Find("compatibilityVersion")), "99");
  EXPECT_EQ(Encoded(*meta.Find("pagesAndArtboards")),
            Encoded(json::Map{{"P", json::Map{{"artboards", json::Map{{"A", json::Map{{"name", "Board"}}},
                                                                       {*master_id, json::Map{{"name", "Master"}}}}},
                                               {"name", "Page"}}}}));
  EXPECT_EQ(Encoded(*meta.Find("created")),
            R"({"app":"com.bohemiancoding.sketch3","appVersion":"70","compatibilityVersion":99,"variant":"NONAPPSTORE","version":116})");

  const json::Map doc = Entry(out, "document.json");
  EXPECT_EQ(Encoded(*doc.Find("pages")), R"([{"_class":"MSJSONFileReference","_ref":"pages/P","_ref_class":"MSImmutablePage"}])");
  const json::Map& assets = doc.Find("assets")->AsMap();
  // The asset's inner colour is listed here next to the plain one, and the whole asset again under
  // "colorAssets".
  EXPECT_EQ(Encoded(*assets.Find("colors")), R"([{"_class":"color","red":1},{"red":0.5}])");
  EXPECT_EQ(Encoded(*assets.Find("colorAssets")), R"([{"_class":"MSImmutableColorAsset","color":{"red":0.5}}])");
  EXPECT_EQ(Encoded(*doc.Find("currentPageIndex")), "0");
  EXPECT_EQ(doc.Find("userInfo"), nullptr);
  EXPECT_EQ(doc.Find("fontReferences")->AsList().Size(), 1u);
  EXPECT_EQ(doc.Find("do_objectID")->AsText(), "D");
}

// The metadata has to arrive twice, inside document.json and as attributes of the file, and must
// leave the "userInfo" that came from the preferences intact.
TEST_F(SketchFileWriterTest, WorkingCopyMetadataGoesIntoTheDocumentAndAttributes) {
  auto file = SmallFile();
  auto record = std::make_shared<files::varnelv2::Metadata>();
  file->Metadata = files::varnelv2::Wrap(record);
  file->Metadata->SetFileID("D").SetProjectID("p").SetBranchID("b").SetName("small");
  file->UserPrefs.Set("userInfo", json::Map{{"other", 1}});
  const fs::path out = tmp_ / "meta.sketch";
  ASSERT_FALSE((SketchFileWriter{out.string(), file}.WriteFile()));
  const json::Map doc = Entry(out, "document.json");
  const json::Map& user_info = doc.Find("userInfo")->AsMap();
  EXPECT_EQ(Encoded(*user_info.Find("other")), "1");
  const json::Value* metadata = json::Value(user_info).FindPath({files::sketch::kPluginKey, "metadata"});
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->Find("fileId")->AsText(), "D");
  EXPECT_EQ(metadata->Find("projectId")->AsText(), "p");
  auto attributes = files::varnelv2::ReadMetadataFromXattrs(out);
  ASSERT_TRUE(attributes.has_value()) << attributes.error().Message();
  // A file system without user attributes keeps none, and the write still succeeds.
  if ((*attributes)->Valid()) {
    EXPECT_EQ((*attributes)->FileID(), "D");
  }
}

TEST_F(SketchFileWriterTest, CompatibilityVersions) {
  // 116 and 112 are listed for 99 and 92 for itself. 100 lies in a gap, 46 below the table, and
  // both fall to 93 like 93 and 101.
  const std::pair<int64_t, int64_t> cases[] = {{116, 99}, {92, 92}, {100, 93}, {46, 93}, {101, 93}, {93, 93}, {112, 99}};
  for (auto [version, want] : cases) EXPECT_EQ(SketchCompatibilityVersion(version), want) << version;
}

// The first half rebuilds one library symbol and compares both masters; the second changes one
// member at a time to a wrong type and expects the write to fail.
TEST_F(SketchFileWriterTest, ForeignSymbolsAreRebuiltAndBadTypesFail) {
  const auto with_foreign = [](json::Map data, json::Map link) {
    auto file = SmallFile();
    auto symbol = std::make_shared<Object>();
    symbol->Data = std::move(data);
    symbol->Meta.ID = "FS";
    symbol->Meta.Type = "symbol";
    symbol->Meta.Meta.Set("foreignSymbol", std::move(link));
    file->ForeignSymbols["FS"] = symbol;
    // The key is the library id, a slash and the original id, the form tried first. ORIG has no
    // mapping, so the id FS on the rebuilt master can only come from the object's own data.
    file->OriginalSymbolIDToSymbolID["L/inner-original"] = "inner-here";
    return file;
  };
  const json::Map link{{"libraryId", "L"}, {"originalSymbolId", "ORIG"}, {"sourceLibraryName", "Lib"},
                       {"do_objectID", "FOREIGN"}};
  const json::Map data{
      {"_class", "symbolMaster"},
      {"symbolID", "FS"},
      {"layers", json::List{json::Map{{"_class", "symbolInstance"}, {"symbolID", "inner-original"}}}},
      {"overrideValues",
       json::List{json::Map{{"overrideName", "x_symbolID"}, {"value", "inner-original"}},
                  json::Map{{"overrideName", "x_stringValue"}, {"value", "inner-original"}}}}};
  const fs::path out = tmp_ / "foreign.sketch";
  ASSERT_FALSE((SketchFileWriter{out.string(), with_foreign(data, link)}.WriteFile()));
  const json::Map doc = Entry(out, "document.json");
  const json::List& foreign = doc.Find("foreignSymbols")->AsList();
  ASSERT_EQ(foreign.Size(), 1u);
  const json::Map& symbol = foreign[0].AsMap();
  EXPECT_EQ(symbol.Find("_class")->AsText(), "MSImmutableForeignSymbol");
  EXPECT_EQ(symbol.Find("do_objectID")->AsText(), "FOREIGN");
  EXPECT_EQ(symbol.Find("sourceLibraryName")->AsText(), "Lib");
  EXPECT_EQ(json::Value(symbol).FindPath({"originalMaster", "symbolID"})->AsText(), "ORIG");
  EXPECT_EQ(json::Value(symbol).FindPath({"symbolMaster", "symbolID"})->AsText(), "FS");
  EXPECT_EQ(Encoded(*json::Value(symbol).FindPath({"symbolMaster", "layers"})),
            R"([{"_class":"symbolInstance","symbolID":"inner-here"}])");
  EXPECT_EQ(Encoded(*json::Value(symbol).FindPath({"symbolMaster", "overrideValues"})),
            R"([{"overrideName":"x_symbolID","value":"inner-here"},{"overrideName":"x_stringValue","value":"inner-original"}])");

  struct Bad {
    const char* name;
    json::Map data, link;
  };
  // Clones before it changes anything: Set on the map itself would alter data or link for the
  // later cases too.
  const auto with = [](const json::Map& from, std::string_view key, json::Value v) {
    json::Map copy = from.Clone();
    copy.Set(key, std::move(v));
    return copy;
  };
  // Each link keeps its text "originalSymbolId"; without it the symbol would be written as stored
  // and the wrong type would go unnoticed. The last case puts the bad id inside a layer, so the
  // error has to come up through the recursion.
  const Bad bad[] = {
      {"library id", data, with(link, "libraryId", 5)},
      {"symbol id", with(data, "symbolID", json::List()), link},
      {"layer", with(data, "layers", json::List{"text"}), link},
      {"override value", with(data, "overrideValues", json::List{1}), link},
      {"nested symbol id", with(data, "layers", json::List{json::Map{{"symbolID", 2}}}), link},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    base::Error err = SketchFileWriter{out.string(), with_foreign(b.data, b.link)}.WriteFile();
    EXPECT_TRUE(err);
  }
}

TEST_F(SketchFileWriterTest, FailuresBeforeWriting) {
  const fs::path out = tmp_ / "bad.sketch";
  auto unsafe_page = SmallFile();
  unsafe_page->Manifest.PageRefs[0].ID = "../P";
  // The id has to be in Pages as well, since ids without a page are not checked.
  unsafe_page->Pages["../P"] = unsafe_page->Pages["P"];
  base::Error err = SketchFileWriter{out.string(), unsafe_page}.WriteFile();
  EXPECT_TRUE(base::Is(err, foundation::fileutil::ErrUnsafePathSegment)) << err.Message();
  auto unsafe_resource = SmallFile();
  // The map key stays "img", so this shows that the name is what gets checked.
  unsafe_resource->Resources["img"].Name = "../../evil";
  err = SketchFileWriter{out.string(), unsafe_resource}.WriteFile();
  EXPECT_TRUE(base::Is(err, foundation::fileutil::ErrUnsafePathSegment)) << err.Message();
  // Shows that the names are checked before the file is created. It must stand before the next
  // case, which fails later, in the meta step, when the file already exists.
  EXPECT_FALSE(fs::exists(out));

  auto no_version = SmallFile();
  no_version->Info.AppFileVersion = 0;
  err = SketchFileWriter{out.string(), no_version}.WriteFile();
  // The message is compared in full, so WriteFile has to pass the error on without adding to it.
  EXPECT_EQ(err.Message(), "missing sketch version information");
}

}  // namespace
}  // namespace zub::file::sketch
