/*
 * Exercises the package reader from outside: entry lists held in memory are zipped into temporary
 * .sketch files, read into a document, and the document's parts are compared, mostly as encoded
 * JSON text. One large fixture covers the mapping of entries to pages, shared items, preferences,
 * dependencies and resources, and smaller packages pin down precedence, ordering and failure.
 * Entry order is part of the input, because the reader has to give the same document whether
 * document.json comes before or after the pages. The legacy and stored-bytes tests read files of
 * the shared corpus instead of building their own.
 */
#include "files/sketch/reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/json/decode.h"
#include "base/json/encode.h"
#include "files/fileapi/file.h"
#include "files/fileapi/metadata.h"
#include "files/fileapi/object.h"
#include "files/sketch/constants.h"
#include "files/sketch/metadata.h"
#include "files/serializer/json.h"
#include "files/sketch/package.h"
#include "files/sketch/v2/processor.h"
#include "files/varnel/varnelv2/model.h"
#include "foundation/zip/reader.h"
#include "testutil/testutil.h"

namespace files::sketch {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Zips each package's entries in the given order with python3's zipfile, all
// in one process.
void MakePackages(const std::vector<std::pair<fs::path, Entries>>& packages) {
  // The list handed to the script has the shape [[path, [[name, content], ...]], ...]. Lists are
  // used instead of objects so that entry order survives the trip and becomes the order inside the
  // archive.
  json::List list;
  for (const auto& [path, entries] : packages) {
    json::List pairs;
    for (const auto& [name, content] : entries) pairs.Append(json::List{name, content});
    list.Append(json::List{path.string(), pairs});
  }
  // The listing sits beside the first package and borrows its name, so at least one package must
  // be given. Paths go into the command between single quotes and so must not contain one.
  const fs::path listing = packages.front().first.string() + ".entries.json";
  testutil::WriteFileOrDie(listing, json::Encode(list).value());
  testutil::MustRun("python3 -c \"import json, sys, zipfile\n"
                    "for path, entries in json.load(open(sys.argv[1])):\n"
                    "  with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                    "    for name, content in entries: z.writestr(name, content)\" '" +
                    listing.string() + "'");
  // Tests that check a directory is empty after reading depend on this file being gone.
  fs::remove(listing);
}

void MakePackage(const fs::path& path, const Entries& entries) { MakePackages({{path, entries}}); }

// Encoding writes object members in key order whatever order they were given in, so expected
// strings below list members sorted, while lists keep their own order. A value that cannot be
// encoded ends the test through value().
std::string Text(const json::Value& v) { return json::Encode(v).value(); }

// A failed read is recorded with its message and comes back as null, without stopping the caller.
// Tests therefore assert on the pointer before they use it.
std::shared_ptr<fileapi::File> MustRead(const fs::path& path) {
  auto file = NewPathReader(path)->Read(base::Context::Background());
  EXPECT_TRUE(file.has_value()) << file.error().Message();
  return file.value_or(nullptr);
}

// Data that is not a map is recorded as a failure and replaced by an empty map. Checks that a
// member is absent would pass on that empty map, so the failure recorded here is what makes them
// count.
json::Map DataOf(fileapi::Object& object) {
  auto data = object.DataAsMap();
  EXPECT_TRUE(data.has_value()) << object.ID();
  return data.value_or(json::Map());
}

// Accepts a list of pointers to objects with an ID. The order is kept, so comparing the result
// checks order as well as membership.
std::vector<std::string> IDs(const auto& objects) {
  std::vector<std::string> ids;
  for (const auto& o : objects) ids.push_back(o->ID());
  return ids;
}

// Held as a std::string so that it can be joined with raw string literals on both sides when the
// fixtures are built.
const std::string kPlugin(kPluginKey);

// A document that touches every kind of entry and collection. document.json
// comes last, after the pages, so that page order must be applied at the end.
Entries FullDocument() {
  // Entries of the wrong kind are mixed in on purpose: the 7 among the gradients and the 5 among
  // the pages have to be passed over without failing the read. The two foreign text styles share a
  // library id but disagree on its name and come in descending id order, which lets one fixture
  // check both the choice of the library's name and the sorting on its page.
  const std::string document = R"({
    "_class": "document", "do_objectID": "DOC-1", "colorSpace": 1, "currentPageIndex": 0,
    "userInfo": {")" + kPlugin + R"(": {"metadata": {"fileId": "F-1", "branchId": "B-1", "version": 2}},
                 "other.plugin": {"x": 1}},
    "assets": {"colorAssets": [{"_class": "MSImmutableColorAsset", "name": "Red", "color": {"red": 1}}],
               "gradientAssets": [{"_class": "MSImmutableGradientAsset", "do_objectID": "G-1"}, 7],
               "images": [{"_class": "MSJSONFileReference", "_ref": "images/abc.png"}]},
    "layerStyles": {"objects": [{"_class": "sharedStyle", "do_objectID": "LS-1", "name": "Shadow",
                                 "value": {"fills": [{"color": {"swatchID": "SW-1"}}]}}]},
    "layerTextStyles": {"objects": []},
    "layerSymbols": {"objects": [{"_class": "symbolMaster", "symbolID": "SYM-S", "name": "Legacy",
                                  "layers": [{"_class": "text", "do_objectID": "T-S", "sharedStyleID": "LS-1"}]}]},
    "sharedSwatches": {"objects": [{"_class": "swatch", "do_objectID": "SW-1", "name": "Brand"}]},
    "fontReferences": [{"_class": "fontReference", "do_objectID": "old", "fontData": {"_ref": "fonts/F00D"},
                        "fontFileName": "Inter.ttf"},
                       {"_class": "fontReference", "do_objectID": "FR-2", "fontFileName": "Local.ttf"}],
    "foreignTextStyles": [
      {"_class": "MSImmutableForeignTextStyle", "libraryID": "LIB-1", "sourceLibraryName": "Kit",
       "localSharedStyle": {"do_objectID": "TS-B", "name": "B"}},
      {"_class": "MSImmutableForeignTextStyle", "libraryID": "LIB-1", "sourceLibraryName": "Renamed",
       "localSharedStyle": {"do_objectID": "TS-A", "name": "A"}}],
    "foreignSymbols": [
      {"_class": "MSImmutableForeignSymbol", "libraryID": "LIB-1",
       "symbolMaster": {"_class": "symbolMaster", "symbolID": "SYM-F", "name": "Button",
                        "frame": {"x": 1, "y": 2, "width": 3},
                        "layers": [{"_class": "rectangle", "do_objectID": "R-F", "sharedStyleID": "LS-9"}]},
       "originalMaster": {"overrideProperties": [{"overrideName": "b"}, {"overrideName": "a"}],
                          "layers": [{"overrideProperties": [{"overrideName": "d"}, {"overrideName": "c"}]}]}}],
    "pages": [{"_class": "MSJSONFileReference", "_ref": "pages/P2"}, {"_ref": "pages/P1"}, {"_ref": "pages/GONE"}, 5]
  })";
  // Pairs members at their default with members that carry something, to show which are dropped.
  // The instance I1 sits one level below the artboard so that its references must be credited to
  // A1. Of its three override values only the first names a symbol: the second is empty and the
  // third has a name that does not end in "_symbolID". The master has two properties named "A",
  // told apart by "n", to show that sorting is stable.
  const std::string p1 = R"({
    "_class": "page", "do_objectID": "P1", "name": "First", "zoomValue": 2, "frame": {"x": 0}, "style": {},
    "isLocked": false, "hasClickThrough": true, "exportOptions": {}, "userInfo": {")" + kPlugin + R"(": {}, "keep": 1},
    "layers": [
      {"_class": "artboard", "do_objectID": "A1", "name": "Board", "isLocked": false,
       "style": {"fills": [{"color": {"swatchID": "SW-X"}}]}, "layerListExpandedType": 1,
       "exportOptions": {"_class": "exportOptions", "exportFormats": [], "includedLayerIds": [], "layerOptions": 0,
                         "shouldTrim": false},
       "layers": [{"_class": "symbolInstance", "do_objectID": "I1", "symbolID": "SYM-L",
                   "layerListExpandedType": 2, "exportOptions": {"exportFormats": []},
                   "style": {"sharedObjectID": "LS-1"},
                   "overrideValues": [{"overrideName": "x_symbolID", "value": "SYM-O"},
                                      {"overrideName": "y_symbolID", "value": ""},
                                      {"overrideName": "z_stringValue", "value": "SYM-NOT"}]}]},
      {"_class": "symbolMaster", "do_objectID": "M1", "symbolID": "SYM-L", "name": "Local",
       "overrideProperties": [{"overrideName": "B"}, {"overrideName": "A", "n": 1}, {"_class": "x"},
                              {"overrideName": "A", "n": 2}],
       "exportOptions": {"exportFormats": [{"_class": "exportFormat"}]}}]
  })";
  // A raw line feed and tab inside a string: parsed again after cleaning.
  const std::string p2 = "{\"_class\": \"page\", \"do_objectID\": \"P2\", \"name\": \"Sec\nond\t\", \"layers\": []}";
  // Not listed in document.json: read, but not added.
  const std::string p3 = R"({"_class": "page", "do_objectID": "P3", "zoomValue": 3,
    "layers": [{"_class": "rectangle", "do_objectID": "R3", "sharedStyleID": "LS-1"}]})";
  // user.json comes before the pages it describes, and its "bad" member is a number where an
  // object of preferences is expected. In the assistants file "n" has a number for its version, so
  // only "@sketch/a" can become an assistant.
  return {
      {"user.json", R"({"document": {"pageListHeight": 85}, "P1": {"scrollOrigin": "{0, 0}"}, "bad": 3})"},
      {"pages/P1.json", p1},
      {"pages/P2.json", p2},
      {"pages/P3.json", p3},
      {"meta.json", R"({"appVersion": "99.1", "version": 136, "compatibilityVersion": 99, "fonts": []})"},
      {"images/abc.png", "PNG"},
      {"fonts/F00D", "FONT"},
      {"previews/preview.png", "P"},
      {"workspace/assistants.json", R"({"dependencies": {"@sketch/a": "^1.0", "n": 1}, "ignore": {"x": 1}})"},
      {"document.json", document},
  };
}

TEST(Reader, FillsTheDocumentFromEveryEntry) {
  testutil::TempDir tmp;
  const fs::path path = tmp / "Logo.final.sketch";
  MakePackage(path, FullDocument());
  std::shared_ptr<fileapi::File> file = MustRead(path);
  ASSERT_NE(file, nullptr);

  EXPECT_EQ(file->ID(), "DOC-1");
  // Only the last extension is removed, so the inner dot of "Logo.final.sketch" stays in the name.
  EXPECT_EQ(file->Name(), "Logo.final");
  EXPECT_EQ(file->Type(), "sketch");
  EXPECT_EQ(file->Version(), 2);
  EXPECT_EQ(file->Info()->AppVersion(), "99.1");
  // meta.json holds these versions as numbers, while the info gives them as text: 136 becomes
  // "136".
  EXPECT_EQ(file->Info()->AppFileVersion(), "136");
  EXPECT_EQ(file->Info()->AppCompatFileVersion(), "99");
  EXPECT_NE(std::dynamic_pointer_cast<v2::SketchProcessor>(file->Serializer()), nullptr);
  ASSERT_NE(file->Metadata(), nullptr);
  EXPECT_EQ(file->Metadata()->FileID(), "F-1");
  EXPECT_EQ(file->Metadata()->BranchID(), "B-1");

  // Document order, then the library page; P3 is not listed, GONE has no entry.
  auto pages = file->Pages();
  ASSERT_TRUE(pages.has_value()) << pages.error().Message();
  ASSERT_EQ(IDs(*pages), (std::vector<std::string>{"P2", "P1", "LIB-1"}));
  EXPECT_EQ((*pages)[0]->Type(), "page");
  // P2's name was written as "Sec", a raw line feed, "ond" and a raw tab. JSON allows neither
  // character unescaped in a string, and cleaning removes them instead of escaping them, which
  // leaves "Second".
  EXPECT_EQ(DataOf(*(*pages)[0]).Find("name")->AsText(), "Second");

  fileapi::Page& p1 = *(*pages)[1];
  const json::Map p1_data = DataOf(p1);
  // Members that hold their default go, the page's own stay.
  for (const char* gone : {"isLocked", "layers", "zoomValue"}) EXPECT_FALSE(p1_data.Contains(gone)) << gone;
  for (const char* kept : {"frame", "style", "hasClickThrough", "exportOptions"}) {
    EXPECT_TRUE(p1_data.Contains(kept)) << kept;
  }
  // The plugin's own record is taken out of the page's userInfo and the other members stay. P2 has
  // no userInfo at all and still ends up with an empty one, as checked two lines down.
  EXPECT_EQ(Text(*p1_data.Find("userInfo")), R"({"keep":1})");
  // Items follow layer order. The artboard goes by its do_objectID, but the symbol master goes by
  // its symbolID: it is found as "SYM-L" and not as "M1", which is the id that instances refer to.
  ASSERT_EQ(IDs(p1.Items()), (std::vector<std::string>{"A1", "SYM-L"}));
  EXPECT_TRUE(DataOf(*(*pages)[0]).Find("userInfo")->AsMap().Empty());

  const json::Map board = DataOf(*p1.Items()[0]);
  EXPECT_EQ(p1.Items()[0]->Type(), "artboard");
  // The artboard's exportOptions list every setting at its empty value, so the whole member goes.
  // The expansion state leaves the layer because it moves to the user preferences checked below.
  for (const char* gone : {"isLocked", "layerListExpandedType", "exportOptions"}) {
    EXPECT_FALSE(board.Contains(gone)) << gone;
  }
  EXPECT_TRUE(board.Contains("style"));
  // Export options without formats but with settings of their own stay.
  const json::Value* instance = json::Value(board).FindPath({"layers"});
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(Text(*instance->AsList()[0].Find("exportOptions")), R"({"exportFormats":[]})");
  // View state is taken out of nested layers too, not just out of the top-level item that holds
  // them.
  EXPECT_FALSE(instance->AsList()[0].AsMap().Contains("layerListExpandedType"));
  const json::Map master = DataOf(*p1.Items()[1]);
  EXPECT_TRUE(master.Contains("exportOptions"));
  // The entry without a name counts as an empty name and comes first. The two "A" entries keep
  // their reading order, n 1 before n 2, and "B", which was read first, ends last.
  EXPECT_EQ(Text(*master.Find("overrideProperties")),
            R"([{"_class":"x"},{"n":1,"overrideName":"A"},{"n":2,"overrideName":"A"},{"overrideName":"B"}])");

  // View state as user preferences.
  const std::vector<std::pair<std::string, std::string>> kPrefs = {
      {"P1.zoomValue", "2"},
      {"P3.zoomValue", "3"},
      {"P1.scrollOrigin", R"("{0, 0}")"},
      {"A1.layerListExpandedType", "1"},
      {"I1.layerListExpandedType", "2"},
      {"document.pageListHeight", "85"},
      {"currentPageIndex", "0"},
  };
  // Keys are made of an object's id, a dot and the member's name, except currentPageIndex, which
  // belongs to the document and has no prefix. P3.zoomValue is present although P3 is not among
  // the pages: preferences are gathered while an entry is read, before the page list decides what
  // is kept.
  for (const auto& [key, value] : kPrefs) {
    auto pref = file->UserPref(key);
    ASSERT_TRUE(pref.has_value()) << key;
    EXPECT_EQ(Text(*pref), value) << key;
  }
  // A member of user.json that is not an object gives no preference, and does not fail the read
  // either.
  EXPECT_FALSE(file->UserPref("bad").has_value());
  auto user_info = file->UserPref("userInfo");
  ASSERT_TRUE(user_info.has_value());
  // The document's userInfo becomes a preference as a whole, including the plugin record that is
  // stripped from pages.
  EXPECT_TRUE(user_info->AsMap().Contains(kPlugin));
  EXPECT_TRUE(user_info->AsMap().Contains("other.plugin"));

  // References, each owned by the top of its tree.
  auto manifest = file->Manifest();
  ASSERT_TRUE(manifest.has_value());
  // An owner is the top-level layer or shared object a reference was found under. I1 uses symbol
  // SYM-L inside artboard A1, so A1 is the dependent. LS-1 is reached in three ways: by I1's
  // style, by R3 on the unlisted page P3, and by text layer T-S inside the shared symbol SYM-S.
  // Unlisted pages therefore still contribute dependents.
  const fileapi::Dependencies deps = (*manifest)->Dependencies();
  const std::vector<std::pair<std::string, std::vector<std::string>>> kDeps = {
      {"SYM-L", {"A1"}},  // the master itself records nothing
      {"SYM-O", {"A1"}},
      {"LS-1", {"A1", "R3", "SYM-S"}},
      {"SW-1", {"LS-1"}},
      {"LS-9", {"SYM-F"}},
      {"SW-X", {"A1"}},  // the artboard's own style
  };
  for (const auto& [id, dependents] : kDeps) {
    auto it = deps.find(id);
    ASSERT_NE(it, deps.end()) << id;
    EXPECT_EQ(it->second->DependentIDs(), dependents) << id;
  }
  // The empty override value and the string override must not have created entries of their own.
  for (const char* none : {"", "SYM-NOT"}) EXPECT_EQ(deps.count(none), 0u) << none;
  EXPECT_EQ(deps.at("SYM-L")->Type(), "symbol");
  EXPECT_EQ(deps.at("LS-1")->Type(), "layer-style");
  EXPECT_EQ(deps.at("SW-1")->Type(), "swatch");

  // Shared items by type.
  auto shared = file->Shared();
  ASSERT_TRUE(shared.has_value());
  const std::vector<std::pair<std::string, std::vector<std::string>>> kShared = {
      {"file-data", {"file-data"}}, {"colors", {"colors"}}, {"gradient", {"G-1"}},
      {"image", {"abc.png"}},       {"layer-style", {"LS-1"}}, {"text-style", {"TS-B", "TS-A"}},
      {"symbol", {"SYM-S"}},        {"font", {"F00D", "FR-2"}}, {"swatch", {"SW-1"}},
      {"assistants-settings", {"assistants-settings"}},
  };
  // Lists are compared in the order read, so TS-B stays before TS-A here although the library page
  // sorts them. Ids come from different places: the image and the first font take the last part of
  // their "_ref", while FR-2 has no font data to refer to and uses its do_objectID.
  for (const auto& [type, ids] : kShared) {
    auto it = shared->find(type);
    ASSERT_NE(it, shared->end()) << type;
    EXPECT_EQ(IDs(it->second), ids) << type;
  }
  // What remains in file-data is the part of document.json that has no other home. The id, the
  // class, the page index and the collections have all been taken out.
  EXPECT_EQ(Text(DataOf(*shared->at("file-data")[0])), R"({"colorSpace":1})");
  auto colors = shared->at("colors")[0]->DataAsSlice();
  ASSERT_TRUE(colors.has_value());
  // All color assets go into one shared item whose data is a list, unlike gradients, which get an
  // item each.
  EXPECT_EQ(colors->Size(), 1u);
  // The dependencies have become assistants of their own, so the settings keep only the other
  // members of the file.
  EXPECT_EQ(Text(DataOf(*shared->at("assistants-settings")[0])), R"({"ignore":{"x":1}})");
  auto font = file->SharedItem("font", "F00D");
  ASSERT_TRUE(font.has_value());
  EXPECT_EQ((*font)->Meta().value()->Name(), "Inter.ttf");
  // Stored under its file's name, it keeps its own id.
  EXPECT_EQ(DataOf(**font).Find("do_objectID")->AsText(), "old");
  auto local_font = file->SharedItem("font", "FR-2");
  ASSERT_TRUE(local_font.has_value());
  EXPECT_EQ((*local_font)->Meta().value()->Name(), "Local.ttf");
  auto foreign = file->SharedItem("text-style", "TS-A");
  ASSERT_TRUE(foreign.has_value());
  // Each foreign style records the library name of its own object, "Renamed" for TS-A, even though
  // the library page is named after the first object seen.
  EXPECT_EQ(Text((*foreign)->Meta().value()->Meta()),
            R"({"foreignTextStyle":{"libraryId":"LIB-1","sourceLibraryName":"Renamed"}})");

  // An assistant's id is the SHA-1 of its package name in hex. printf is used because echo would
  // add a line feed to the hashed bytes. The command's output does end in a line feed, hence the
  // "\n" added to the id in the comparison.
  const std::string assistant_id = testutil::MustRun("printf '%s' '@sketch/a' | sha1sum | cut -c1-40");
  ASSERT_EQ(shared->at("assistant").size(), 1u);
  EXPECT_EQ(shared->at("assistant")[0]->ID() + "\n", assistant_id);
  // The version range is stored as plain bytes, not as a JSON string, so no quotes are expected
  // around it.
  EXPECT_EQ(shared->at("assistant")[0]->Bytes().value(), "^1.0");

  // The library page: symbols as items, styles by id, each sorted; the name
  // of the first object seen.
  fileapi::Page& library = *(*pages)[2];
  EXPECT_EQ(library.Type(), "library");
  EXPECT_EQ(library.Meta().value()->Name(), "Kit");
  ASSERT_EQ(IDs(library.Items()), (std::vector<std::string>{"SYM-F"}));
  EXPECT_EQ(library.Items()[0]->Type(), "symbol");
  // The page's own data lists the styles and swatches by id, with an empty list for a kind the
  // library has none of. Symbols are absent from it because they are the page's items.
  EXPECT_EQ(Text(DataOf(library)), R"({"layer-style":[],"swatch":[],"text-style":[{"id":"TS-A"},{"id":"TS-B"}]})");
  const json::Map symbol = DataOf(*library.Items()[0]);
  // Override lists are sorted at both levels: "b", "a" on the original master itself and "d", "c"
  // on the layer below it.
  EXPECT_EQ(Text(*symbol.Find("originalMaster")),
            R"({"layers":[{"overrideProperties":[{"overrideName":"c"},{"overrideName":"d"}]}],)"
            R"("overrideProperties":[{"overrideName":"a"},{"overrideName":"b"}]})");

  auto resources = file->Resources();
  ASSERT_TRUE(resources.has_value());
  std::map<std::string, std::string> by_name;
  // Resources are keyed here by name instead of id. One whose bytes cannot be read shows up as "?"
  // and so fails the comparison with its name visible.
  for (const auto& [id, resource] : *resources) by_name[resource->Name()] = resource->Bytes().value_or("?");
  // The preview is kept under a name no image takes; the info keeps its
  // place in the package and what meta.json holds besides the versions.
  const std::string preview = testutil::MustRun("printf P | sha1sum | cut -c1-40").substr(0, 40) + "-preview.png";
  // The preview's name is the SHA-1 of its content "P" followed by "-preview.png". The substr
  // above drops the line feed that ends the command's output.
  EXPECT_EQ(by_name,
            (std::map<std::string, std::string>{{"F00D", "FONT"}, {"abc.png", "PNG"}, {preview, "P"}}));
  const auto* info = dynamic_cast<varnel::varnelv2::InfoHolder*>(file->Info().get());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(Text(info->AppPackage()), R"({"files":{"previews/preview.png":")" + preview + R"("},"meta":{"fonts":[]}})");
}

// Without a "pages" list, page P is read but not added, so the library pages are the whole result.
// L2 is met first and L1 still comes first, since libraries are put in ascending order of id.
TEST(Reader, DocumentWithoutPageListStillGetsLibraryPages) {
  testutil::TempDir tmp;
  const fs::path path = tmp / "x.sketch";
  MakePackage(path, {{"document.json", R"({"do_objectID": "D", "foreignSwatches": [
                         {"_class": "MSImmutableForeignSwatch", "libraryID": "L2", "localSwatch": {"do_objectID": "S2"}},
                         {"_class": "MSImmutableForeignSwatch", "libraryID": "L1", "localSwatch": {"do_objectID": "S1"}}]})"},
                     {"pages/P.json", R"({"_class": "page", "do_objectID": "P", "layers": []})"}});
  // A serializer given to the reader is the one the document gets.
  auto serializer = std::make_shared<serializer::JSONSerializer>();
  std::shared_ptr<fileapi::Reader> reader = NewPathReader(path);
  // Both setters give back the same reader, so calls can be chained. A null helper is accepted
  // because a Sketch document has no links to resolve.
  EXPECT_EQ(reader->WithRefHelper(nullptr), reader);
  auto read = reader->WithSerializer(serializer)->Read(base::Context::Background());
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  std::shared_ptr<fileapi::File> file = *read;
  EXPECT_EQ(file->Serializer(), serializer);
  auto pages = file->Pages();
  ASSERT_TRUE(pages.has_value());
  EXPECT_EQ(IDs(*pages), (std::vector<std::string>{"L1", "L2"}));
  EXPECT_EQ(Text(DataOf(*(*pages)[0]).Find("swatch")->AsList()), R"([{"id":"S1"}])");
  // No meta.json: the versions stay empty, and no metadata anywhere.
  EXPECT_EQ(file->Info()->AppVersion(), "");
  EXPECT_EQ(file->Metadata(), nullptr);
}

// Of two page entries with one id, the one read last is the document's page,
// in the place the page list gives it.
TEST(Reader, PagesOfOneIDKeepTheOneReadLast) {
  testutil::TempDir tmp;
  const fs::path path = tmp / "x.sketch";
  // The second "P" is in an entry called P2.json, which the page list does not name, so the
  // mismatch between entry name and id is tolerated. A listed entry holding another page's id
  // fails instead, as the broken packages below show. Each version has a group of its own, so a
  // mix of one page's name with the other's items would be noticed.
  MakePackage(path, {{"pages/P.json", R"({"_class": "page", "do_objectID": "P", "name": "first", "layers": [
                         {"_class": "group", "do_objectID": "G1"}]})"},
                     {"pages/Q.json", R"({"_class": "page", "do_objectID": "Q", "name": "other", "layers": []})"},
                     {"pages/P2.json", R"({"_class": "page", "do_objectID": "P", "name": "second", "layers": [
                         {"_class": "group", "do_objectID": "G2"}]})"},
                     {"document.json", R"({"do_objectID": "D", "pages": [{"_ref": "pages/Q"}, {"_ref": "pages/P"}]})"}});
  std::shared_ptr<fileapi::File> file = MustRead(path);
  ASSERT_NE(file, nullptr);
  auto pages = file->Pages();
  ASSERT_TRUE(pages.has_value());
  ASSERT_EQ(IDs(*pages), (std::vector<std::string>{"Q", "P"}));
  auto meta = (*pages)[1]->Meta();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ((*meta)->Name(), "second");
  EXPECT_EQ(IDs((*pages)[1]->Items()), (std::vector<std::string>{"G2"}));
}

// View state read more than once for a key keeps the value read last, in
// whatever order the keys come.
TEST(Reader, UserPreferencesKeepTheLastValueReadForAKey) {
  testutil::TempDir tmp;
  const fs::path path = tmp / "x.sketch";
  // Two keys collide. B.zoomValue is 3 in the page and then 7 in user.json, and L's expansion
  // state is 1 under page B and then 2 under page A, so 7 and 2 must win. Z is read before L, and
  // B before A, so the expected text also shows that the keys come out sorted.
  MakePackage(path, {{"pages/B.json", R"({"_class": "page", "do_objectID": "B", "zoomValue": 3, "layers": [
                         {"_class": "group", "do_objectID": "Z", "layerListExpandedType": 1},
                         {"_class": "group", "do_objectID": "L", "layerListExpandedType": 1}]})"},
                     {"pages/A.json", R"({"_class": "page", "do_objectID": "A", "layers": [
                         {"_class": "group", "do_objectID": "L", "layerListExpandedType": 2}]})"},
                     {"user.json", R"({"B": {"zoomValue": 7}, "A": {"scrollOrigin": "{1, 2}"}})"},
                     {"document.json", R"({"do_objectID": "D", "pages": [{"_ref": "pages/A"}, {"_ref": "pages/B"}]})"}});
  std::shared_ptr<fileapi::File> file = MustRead(path);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Text(file->UserPrefs()),
            R"({"A.scrollOrigin":"{1, 2}","B.zoomValue":7,"L.layerListExpandedType":2,"Z.layerListExpandedType":1})");
}

TEST(Reader, MetadataAttributesComeBeforeTheDocumentsRecord) {
  testutil::TempDir tmp;
  const fs::path path = tmp / "m.sketch";
  MakePackage(path, {{"document.json", R"({"do_objectID": "D", "userInfo": {")" + kPlugin +
                                           R"(": {"metadata": {"fileId": "IN-DOC", "version": 2}}}})"}});
  // With "set -e" the shell stops at the first attribute it cannot set, so the exit code covers
  // all four. Without it only the last command would count, and a partly marked file could go on
  // to the checks.
  std::string set = "set -e";
  for (const auto& [key, value] :
       {std::pair<const char*, const char*>{"fileId", "IN-ATTRS"}, {"branchId", "B"}, {"projectId", "P"}, {"name", "N"}}) {
    set += std::string("; setfattr -n 'user.com.varnelapp.metadata.") + key + "' -v '" + value + "' '" +
           path.string() + "'";
  }
  // Extended attributes depend on the file system and on the setfattr tool, so the test is skipped
  // where they cannot be set.
  if (testutil::Run(set + " 2>/dev/null").exit_code != 0) GTEST_SKIP() << "no extended attributes here";
  std::shared_ptr<fileapi::File> file = MustRead(path);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(file->Metadata(), nullptr);
  // Both places hold a file id, and the one from the file's attributes wins over "IN-DOC" from
  // document.json.
  EXPECT_EQ(file->Metadata()->FileID(), "IN-ATTRS");
}

TEST(Reader, BrokenPackagesFailAndLeaveNothing) {
  testutil::TempDir tmp;
  const std::string good_doc = R"({"do_objectID": "D", "pages": [{"_ref": "pages/P"}]})";
  const std::string good_page = R"({"_class": "page", "do_objectID": "P", "layers": []})";
  // The message is a prefix the error has to start with. A null sentinel means that the text alone
  // is checked.
  struct Case {
    std::string name;
    Entries entries;
    std::string message;
    const base::Error* sentinel;
  };
  // Some cases put the page before document.json and some after it, because a listed page can be
  // found wrong only once both have been read. A page without a usable id gets a fresh one, which
  // cannot be predicted, so those messages stop just before it. The id cases cover "..", a slash
  // and an empty id, none of which can be one path segment.
  const std::vector<Case> kCases = {
      {"page not JSON", {{"document.json", good_doc}, {"pages/P.json", "not json"}}, "failed to read page: ", nullptr},
      {"empty page", {{"document.json", good_doc}, {"pages/P.json", ""}}, "failed to read page: ", nullptr},
      {"page is a list", {{"pages/P.json", "[1]"}, {"document.json", good_doc}}, "failed to read page: ",
       &ErrNotJSONObject},
      {"document not JSON", {{"document.json", "{"}, {"pages/P.json", good_page}}, "failed to read document.json: ",
       nullptr},
      {"no document.json", {{"pages/P.json", good_page}, {"meta.json", "{}"}}, "not a Sketch document",
       &ErrNotSketchDocument},
      {"page id with a slash", {{"document.json", good_doc}, {"pages/P.json", R"({"do_objectID": "../P"})"}},
       "failed to read page: page id \"../P\": unsafe name", &ErrUnsafeName},
      {"document id dot-dot", {{"document.json", R"({"do_objectID": ".."})"}}, "failed to read document.json: ",
       &ErrUnsafeName},
      // A listed page's entry holding a page of another id (or of none, or
      // of a number, which are given fresh ids): the page would be left out.
      {"listed page holding another id", {{"document.json", good_doc}, {"pages/P.json", R"({"do_objectID": "Q"})"}},
       "entry \"pages/P.json\": the entry holds page \"Q\", not the page \"P\"", nullptr},
      {"listed page without an id",
       {{"pages/P.json", R"({"_class": "page", "layers": []})"}, {"document.json", good_doc}},
       "entry \"pages/P.json\": the entry holds page ", nullptr},
      {"listed page with a number for its id", {{"document.json", good_doc}, {"pages/P.json", R"({"do_objectID": 7})"}},
       "entry \"pages/P.json\": the entry holds page ", nullptr},
      {"two listed pages of one id",
       {{"document.json", R"({"do_objectID": "D", "pages": [{"_ref": "pages/P"}, {"_ref": "pages/P2"}]})"},
        {"pages/P.json", good_page},
        {"pages/P2.json", good_page}},
       "entry \"pages/P2.json\": the entry holds page \"P\", not the page \"P2\"", nullptr},
      {"layer id with a slash",
       {{"document.json", good_doc}, {"pages/P.json", R"({"do_objectID": "P", "layers": [{"do_objectID": "a/b"}]})"}},
       "failed to read page: layer id \"a/b\"", &ErrUnsafeName},
      {"font reference leaving its folder",
       {{"document.json", R"({"do_objectID": "D", "fontReferences": [{"fontData": {"_ref": "fonts/../../x"}}]})"}},
       "failed to read document.json: shared item id", &ErrUnsafeName},
      {"library without id",
       {{"document.json", R"({"do_objectID": "D", "foreignSwatches": [{"_class": "MSImmutableForeignSwatch"}]})"}},
       "failed to read document.json: library id \"\"", &ErrUnsafeName},
  };
  std::vector<std::pair<fs::path, Entries>> packages;
  // Packages are named by case number, since the case names are not meant as file names, and are
  // all made by one python3 run.
  for (size_t i = 0; i < kCases.size(); ++i) packages.push_back({tmp / (std::to_string(i) + ".sketch"), kCases[i].entries});
  MakePackages(packages);
  for (size_t i = 0; i < kCases.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    auto file = NewPathReader(packages[i].first)->Read(base::Context::Background());
    ASSERT_FALSE(file.has_value());
    // substr shortens to what is there, so an error shorter than the expected prefix compares
    // unequal and is printed in full.
    EXPECT_EQ(file.error().Message().substr(0, c.message.size()), c.message) << file.error().Message();
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(base::Is(file.error(), *c.sentinel)) << file.error().Message();
    }
  }
  // Reading wrote nothing beside the packages.
  for (const auto& [path, entries] : packages) fs::remove(path);
  // With the packages removed, anything still here would have been left behind by a failed read.
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  // A truncated archive, and a path that is no archive at all.
  MakePackage(tmp / "good.sketch", {{"document.json", good_doc}, {"pages/P.json", good_page}});
  // A zip archive keeps its directory at the end, so the first 100 bytes lack it and cannot be
  // opened as an archive. The plain file has no archive structure at all.
  testutil::MustRun("head -c 100 good.sketch > cut.sketch && printf 'plain' > plain.sketch", tmp.path());
  for (const char* name : {"cut.sketch", "plain.sketch", "missing.sketch"}) {
    SCOPED_TRACE(name);
    auto file = NewPathReader(tmp / name)->Read(base::Context::Background());
    ASSERT_FALSE(file.has_value());
    // A path that does not exist reports the same prefix as a damaged archive, so callers see one
    // kind of message for a package that cannot be opened.
    EXPECT_TRUE(file.error().Message().starts_with("failed to read zip file: ")) << file.error().Message();
  }
  // Shows that the package the truncated file was cut from is itself readable, so the failure
  // above comes from the cut.
  EXPECT_TRUE(MustRead(tmp / "good.sketch") != nullptr);
}

// Sketch before version 43 saved SQLite databases: reading one, or its
// metadata, names the format and changes nothing.
TEST(Reader, LegacyDocumentsFailWithTheirFormatNamed) {
  testutil::TempDir tmp;
  int legacy = 0;
  for (const auto& f : fs::directory_iterator(testutil::SharedDir() / "corpus" / "sketch")) {
    const std::string before = testutil::ReadFileOrDie(f.path());
    // Legacy files are recognized by the header SQLite puts at the start of its databases. The
    // other documents of the corpus are passed over.
    if (!before.starts_with("SQLite format 3")) continue;
    ++legacy;
    SCOPED_TRACE(f.path().filename().string());
    const fs::path copy = tmp.path() / f.path().filename();
    // The work is done on a copy, as one of the three calls below is a write and the corpus is
    // shared with other tests.
    fs::copy_file(f.path(), copy);
    fs::create_directory(tmp / "tmp");
    // Reading, reading metadata and writing metadata have to fail alike, so the same three checks
    // serve them all: the sentinel, the named format, and the closing words.
    const auto expect_legacy = [](const base::Error& err) {
      EXPECT_TRUE(base::Is(err, ErrLegacySketchFormat)) << err.Message();
      EXPECT_NE(err.Message().find("a Sketch document of a format older than version 43"), std::string::npos);
      EXPECT_TRUE(err.Message().ends_with("and is not read")) << err.Message();
    };
    auto file = NewPathReader(copy)->Read(base::Context::Background());
    ASSERT_FALSE(file.has_value());
    expect_legacy(file.error());
    auto record = ReadMetadataFromPackage(copy);
    ASSERT_FALSE(record.has_value());
    expect_legacy(record.error());
    expect_legacy(WriteMetadataIntoPackage(copy, json::Map{{"fileTreeSha", "abc"}}, tmp / "tmp"));
    // The refused write must leave the file's bytes as they were and nothing in its temporary
    // folder.
    EXPECT_EQ(testutil::ReadFileOrDie(copy), before);
    EXPECT_TRUE(fs::is_empty(tmp / "tmp"));
    // Removed so that the next legacy file starts with an empty folder and its own check is not
    // disturbed.
    fs::remove_all(tmp / "tmp");
  }
  // Guards against a pass without checks, should the corpus hold no legacy document.
  EXPECT_GE(legacy, 1);
}

TEST(Reader, OverrideProperties) {
  auto decoded = json::Decode(R"({"overrideProperties": [{"overrideName": "B"}, {"overrideName": "A"},
      {"overrideName": 5}, {}], "layers": [{"overrideProperties": [{"overrideName": "z"}, {"overrideName": "y"}]}, 3]})");
  ASSERT_TRUE(decoded.has_value());
  const json::Value layer = *decoded;
  // Sorting works in place through a const value: the list is shared with the decoded value, so
  // "layer" itself shows the result. This call sorts the object's own list alone, and the lists
  // under "layers" need the second call.
  SortOverrideProperties(layer);
  SortNestedOverrideProperties(layer.Find("layers")->AsList());
  // The name 5 is not text and {} has none, so both count as empty, come before "A" and keep their
  // order. The 3 among the layers is left where it is.
  EXPECT_EQ(Text(layer), R"({"layers":[{"overrideProperties":[{"overrideName":"y"},{"overrideName":"z"}]},3],)"
                           R"("overrideProperties":[{"overrideName":5},{},{"overrideName":"A"},{"overrideName":"B"}]})");
}

// A reader for storage leaves each object holding its bytes alone; they are
// the bytes the decoding reader's objects make, and Data decodes them back to
// the same data.
TEST(Reader, HoldingBytesKeepsEveryObjectsBytesAndData) {
  const fs::path corpus = testutil::SharedDir() / "corpus" / "sketch";
  // (A document whose objects lack ids would get new ones on each read.)
  for (const char* name : {"vault--Design-428c04a.sketch"}) {
    SCOPED_TRACE(name);
    // The same package is read twice, once decoded and once for storage, and the decoded document
    // serves as the reference for the other.
    std::shared_ptr<fileapi::File> decoded = MustRead(corpus / name);
    auto stored = NewStoringPathReader(corpus / name)->Read(base::Context::Background());
    ASSERT_TRUE(stored.has_value()) << stored.error().Message();
    ASSERT_TRUE(decoded);
    auto want = decoded->Manifest().value();
    auto got = (*stored)->Manifest().value();
    // Pages, items and shared items are paired by position. Each list of ids is asserted equal
    // before it is indexed, so a difference in length stops the test instead of reading past the
    // end.
    std::vector<std::pair<std::shared_ptr<fileapi::Object>, std::shared_ptr<fileapi::Object>>> objects;
    // Both reads give the same order.
    const auto pages = want->Pages(), other_pages = got->Pages();
    ASSERT_EQ(IDs(other_pages), IDs(pages));
    for (size_t p = 0; p < pages.size(); ++p) {
      objects.emplace_back(pages[p], other_pages[p]);
      const auto items = pages[p]->Items(), other_items = other_pages[p]->Items();
      ASSERT_EQ(IDs(other_items), IDs(items));
      for (size_t i = 0; i < items.size(); ++i) objects.emplace_back(items[i], other_items[i]);
    }
    // A copy that is not const, because operator[] may have to insert. A type the stored document
    // lacks then gives an empty list, which fails the id comparison.
    auto other_shared = got->Shared();
    for (const auto& [type, items] : want->Shared()) {
      ASSERT_EQ(IDs(other_shared[type]), IDs(items)) << type;
      for (size_t i = 0; i < items.size(); ++i) objects.emplace_back(items[i], other_shared[type][i]);
    }
    // Ensures that the loop below has a fair number of pairs to compare.
    ASSERT_GT(objects.size(), 10u);
    for (const auto& [object, other] : objects) {
      SCOPED_TRACE(object->ID());
      ASSERT_TRUE(other);
      // The bytes are compared before Data is called and again after it. The first check looks at
      // what the reader left in the object, the last at whether decoding it on demand disturbed
      // those bytes.
      EXPECT_EQ(other->Bytes().value(), object->Bytes().value());
      EXPECT_EQ(other->Dirty(), object->Dirty());
      EXPECT_EQ(Text(other->Data().value()), Text(object->Data().value()));
      EXPECT_EQ(other->Bytes().value(), object->Bytes().value());
    }
  }
}

}  // namespace
}  // namespace files::sketch
