/*
 * Writes documents of the file model to real .sketch packages in a temporary folder and inspects
 * the result with zip tools and the JSON decoder. A rich document, built to look as if a package
 * had been read into the model, is written twice to check entry order, restored members and stable
 * ids. The other tests cover ids that cannot be entry names, objects that cannot be read, the
 * choice of the compatibility version, and failures that must leave an existing package untouched.
 * Helpers at the top add objects to a document and extract entries from a package.
 */
#include "files/sketch/writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <limits>
#include <string>

#include "base/context.h"
#include "base/file.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/uuid.h"
#include "files/fileapi/object.h"
#include "files/sketch/constants.h"
#include "files/sketch/new_file.h"
#include "files/sketch/package.h"
#include "foundation/logger/logger.h"
#include "testutil/testutil.h"

namespace files::sketch {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// Extracts one entry to standard output and decodes it. Bad JSON is recorded as a test failure and
// gives an empty value, so the caller's later checks still run. The names go into a shell command
// inside single quotes and must not contain one themselves.
json::Value Entry(const fs::path& pkg, const std::string& name) {
  base::Result<json::Value> v = json::Decode(testutil::MustRun("unzip -p '" + pkg.string() + "' '" + name + "'"));
  if (!v) {
    ADD_FAILURE() << name << ": " << v.error().Message();
    return json::Value();
  }
  return *v;
}

// Comparing encoded text shows a whole nested value in one line. Members of a decoded map come out
// sorted, so tests that care about the order in the package look at the raw entry text instead.
std::string Encoded(const json::Value& v) { return json::Encode(v).value_or("?"); }

// Per entry, in archive order as zipinfo shows it: its method, its name,
// and "+" when its header carries an extra field or a comment.
std::string Layout(const fs::path& pkg) {
  // The entry's name stands three lines below its heading, hence the three getline calls. The
  // method is the last word of its line, with the brackets removed. The comment length is the last
  // of the matched lines, so the record is printed there, with "+" if the extra field and comment
  // lengths add up to more than zero.
  return testutil::MustRun("zipinfo -v '" + pkg.string() +
                           "' | awk '/^Central directory entry/ {getline; getline; getline; name=$1} "
                           "/compression method:/ {m=$NF; gsub(/[()]/, \"\", m)} "
                           "/length of extra field:/ {x=$(NF-1)} "
                           "/length of file comment:/ {print m, name (x + $(NF-1) > 0 ? \" +\" : \"\")}'");
}

// The ids are kept here because the tests need them to find entries and layers after the write.
struct Doc {
  std::shared_ptr<fileapi::File> file;
  std::string page_id, board_id, layer_id;
};

// The data must have a "name", which is read without a check. An id in the data becomes the item's
// id as well; without one the item keeps the id it was created with, or the one the caller sets
// afterwards.
std::shared_ptr<fileapi::PageItem> AddItem(fileapi::File& file, fileapi::Page& page, std::string_view type,
                                           json::Map data) {
  std::shared_ptr<fileapi::PageItem> item = file.NewPageItem();
  const json::Value* id = data.Find("do_objectID");
  if (id != nullptr) item->SetID(id->AsText());
  item->SetType(type).SetName(data.Find("name")->AsText()).SetData(data);
  page.AddItem(item);
  return item;
}

// The type doubles as the name, since no test looks at the name. The extra members go into the
// meta record and not into the data. The item is returned so that a caller can still change it, as
// is done for the workspace settings.
std::shared_ptr<fileapi::SharedItem> AddShared(fileapi::File& file, std::string_view type, json::Value data,
                                               json::Map extra = {}) {
  std::shared_ptr<fileapi::SharedItem> item = file.NewSharedItem();
  item->SetType(type).SetName(type).SetData(std::move(data)).SetMetaExtra(std::move(extra));
  file.AddSharedItem(item);
  return item;
}

// The resource is given its name and bytes before it joins the document; the writer decides by the
// name which folder it goes to.
void AddResource(fileapi::File& file, std::string_view name, std::string bytes) {
  std::shared_ptr<fileapi::Resource> resource = file.NewResource();
  resource->SetName(name).SetBytes(std::move(bytes));
  file.AddResource(resource);
}

// A document with what reading a package leaves in the model: stripped
// keys, state in user preferences, shared items of every kind, resources.
Doc RichDocument() {
  Doc d;
  d.file = NewFile();
  fileapi::File& file = *d.file;
  std::shared_ptr<fileapi::Page> page = file.NewPage();
  d.page_id = page->ID();
  json::Map page_data = NewSketchPage(page->ID(), "Cover");
  // Takes out the members that reading strips, so the write has to put their default values back.
  for (std::string_view key : kPageStrippedKeys) page_data.Erase(key);
  page->SetName("Cover").SetData(page_data);

  json::Map board = NewSketchLayer("artboard", "", "Board");
  for (std::string_view key : kArtboardStrippedKeys) board.Erase(key);
  d.board_id = AddItem(file, *page, "artboard", board)->ID();
  json::Map master = NewSketchLayer("symbolMaster", "", "Button");
  // The master has a symbol id but no object id, which the writer has to make up. The item itself
  // goes by the symbol id.
  master.Erase("do_objectID");
  master.Set("symbolID", "sym-1");
  AddItem(file, *page, "symbol", master)->SetID("sym-1");
  // A group whose child lost its list state and its empty export options to
  // reading.
  json::Map group = NewSketchLayer("group", "", "Box");
  json::Map child = NewSketchLayer("rectangle", "child-1", "Inner");
  child.Erase("exportOptions");
  // The child exists solely inside the group's data and is no page item of its own, so restoring
  // its members requires the writer to descend into nested layers.
  group.Set("layers", json::List{child});
  d.layer_id = AddItem(file, *page, "layer", group)->ID();
  file.AddPage(page);

  // A library page is a container for foreign symbols: they end up in document.json, and the page
  // gets no entry in the package.
  std::shared_ptr<fileapi::Page> library = file.NewPage();
  library->SetType("library").SetName("Library").SetData(json::Map());
  AddItem(file, *library, "symbol",
          json::Map{{"_class", "MSImmutableForeignSymbol"}, {"name", "Foreign"}, {"do_objectID", "foreign-1"}});
  file.AddPage(library);

  AddShared(file, "file-data", json::Map{{"colorSpace", 1}});
  // One wrapped and one bare colour in the same list, because the two forms are written to
  // different places in the document's assets.
  AddShared(file, "colors",
            json::List{json::Map{{"_class", "colorAsset"}, {"color", json::Map{{"red", 1}}}},
                       json::Map{{"_class", "color"}, {"red", 0}}});
  AddShared(file, "gradient", json::Map{{"_class", "gradient"}, {"gradientType", 0}});
  AddShared(file, "layer-style", json::Map{{"_class", "sharedStyle"}, {"name", "local"}});
  // The class marks this style as foreign, which sends it to another list than the local style
  // above, although both have the same type.
  AddShared(file, "layer-style", json::Map{{"_class", "MSImmutableForeignLayerStyle"}},
            json::Map{{"foreignTextStyle", json::Map{{"libraryId", "L"}}}});
  AddShared(file, "text-style", json::Map{{"_class", "sharedStyle"}, {"name", "body"}});
  AddShared(file, "swatch", json::Map{{"_class", "swatch"}, {"name", "red"}});
  // This id differs from the font's file name, so it counts as a real id and must survive the
  // write.
  AddShared(
      file, "font",
      json::Map{
          {"_class", "fontReference"}, {"do_objectID", "old"}, {"fontData", json::Map{{"_ref", "fonts/Inter.ttf"}}}});
  // As reading left font references before they kept their ids.
  AddShared(file, "font",
            json::Map{{"_class", "fontReference"},
                      {"do_objectID", "Other.otf"},
                      {"fontData", json::Map{{"_ref", "fonts/Other.otf"}}}});
  AddShared(file, "assistant", json::Map{{"rules", json::List{"a"}}});
  AddShared(file, "workspace", json::Map{{"enabled", true}})->SetID("assistants-settings");
  // Inter.ttf is named by a font reference and goes to the fonts folder; abc.png is not and goes
  // to the images folder.
  AddResource(file, "abc.png", "PNG bytes");
  AddResource(file, "Inter.ttf", "font bytes");

  // The preferences have several destinations. Page state and dotted keys go to user.json, layer
  // list state goes back into the layers, and the page index, slice setting and userInfo go to
  // document.json. The odd keys test the splitting: "a.b.c" becomes b inside a, and "nodot" is
  // dropped.
  file.SetUserPrefs(json::Map{
      {"document.pageListHeight", 120},
      {PrefKeyWithIdentifier(d.page_id, "zoomValue"), 2},
      {PrefKeyWithIdentifier(d.layer_id, "layerListExpandedType"), 1},
      {PrefKeyWithIdentifier("child-1", "layerListExpandedType"), 2},
      {"a.b.c", 3},
      {"nodot", 4},
      {"currentPageIndex", 0},
      {"enableSliceInteraction", nullptr},
      {"userInfo", json::Map{{"other.plugin", json::Map{{"k", 1}}}}},
  });
  std::shared_ptr<fileapi::Metadata> metadata = file.NewMetadata();
  metadata->SetFileID("F").SetBranchID("B").SetProjectID("P").SetName("n");
  file.SetMetadata(metadata);
  return d;
}

// Follows one document through every entry of its package, then writes it again and finally looks
// at the document itself, because the writer changes the model's data in place.
TEST(Writer, WritesEntriesInOrderWithStateAndDefaultsPutBack) {
  testutil::TempDir tmp;
  Doc d = RichDocument();
  const fs::path pkg = tmp / "doc.sketch";
  ASSERT_FALSE(WriteToPath(base::Context::Background(), d.file, pkg));

  // Makes unzip read every entry and verify its checksum before the details are examined.
  testutil::MustRun("unzip -tq '" + pkg.string() + "'");
  // Fonts and images are stored as they are, while JSON is deflated. Other.otf has a reference but
  // no resource, so it has no entry, and a "+" in any line would reveal an extra field or comment.
  EXPECT_EQ(Layout(pkg), "deflated user.json\ndeflated pages/" + d.page_id +
                             ".json\ndeflated document.json\ndeflated meta.json\n"
                             "stored fonts/Inter.ttf\nstored images/abc.png\ndeflated workspace/assistants.json\n");
  // The assistant's data is encoded twice: it appears as a JSON text inside the JSON, next to the
  // members of the workspace settings.
  EXPECT_EQ(testutil::MustRun("unzip -p '" + pkg.string() + "' workspace/assistants.json"),
            R"({"dependencies":{"assistant":"{\"rules\":[\"a\"]}"},"enabled":true})");
  const json::Map want_user{{"a", json::Map{{"b", 3.0}}},
                            {"document", json::Map{{"pageListHeight", 120.0}}},
                            {d.page_id, json::Map{{"zoomValue", 2.0}}}};
  EXPECT_EQ(Entry(pkg, "user.json"), json::Value(want_user));

  const json::Value page = Entry(pkg, "pages/" + d.page_id + ".json");
  for (std::string_view key : {"isFlippedHorizontal", "isFlippedVertical", "hasClickThrough", "nameIsFixed", "isLocked",
                               "shouldBreakMaskChain"}) {
    EXPECT_EQ(*page.Find(key), json::Value(false)) << key;
  }
  EXPECT_EQ(*page.Find("rotation"), json::Value(0.0));
  // Style and frame are stripped by reading too, but they have no default to return to and stay
  // absent.
  EXPECT_EQ(page.Find("style"), nullptr);
  EXPECT_EQ(page.Find("frame"), nullptr);
  const std::string empty_options =
      R"({"_class":"exportOptions","exportFormats":[],"includedLayerIds":[],"layerOptions":0,"shouldTrim":false})";
  EXPECT_EQ(Encoded(*page.Find("exportOptions")), empty_options);
  // View state of the page goes to user.json alone.
  EXPECT_EQ(page.Find("zoomValue"), nullptr);
  const json::List& layers = page.Find("layers")->AsList();
  // The layers follow the order in which the items were added: artboard, symbol master, group.
  ASSERT_EQ(layers.Size(), 3u);
  EXPECT_EQ(*layers[0].Find("isLocked"), json::Value(false));
  EXPECT_EQ(layers[0].Find("style"), nullptr);
  const std::string master_id = layers[1].Find("do_objectID")->AsText();
  EXPECT_TRUE(base::IsUUID(master_id)) << master_id;
  // The expanded state was a preference under the layer's id and has moved back into the layer;
  // below, the same is checked for the nested child.
  EXPECT_EQ(*layers[2].Find("layerListExpandedType"), json::Value(1.0));
  const json::Value& inner = layers[2].Find("layers")->AsList()[0];
  EXPECT_EQ(*inner.Find("layerListExpandedType"), json::Value(2.0));
  EXPECT_EQ(Encoded(*inner.Find("exportOptions")), empty_options);

  const json::Value meta = Entry(pkg, "meta.json");
  // Keys come out sorted and both ids are generated, so either the artboard or the master may be
  // first; the expected text is built for whichever order applies. The plain group is not listed.
  EXPECT_EQ(
      Encoded(*meta.Find("pagesAndArtboards")),
      R"({")" + d.page_id + R"(":{"artboards":{")" +
          (master_id < d.board_id ? master_id + R"(":{"name":"Button"},")" + d.board_id + R"(":{"name":"Board"})"
                                  : d.board_id + R"(":{"name":"Board"},")" + master_id + R"(":{"name":"Button"})") +
          R"(},"name":"Cover"}})");
  // Records keep their declared member order.
  const std::string meta_text = testutil::MustRun("unzip -p '" + pkg.string() + "' meta.json");
  EXPECT_NE(meta_text.find(R"({"name":"Cover","artboards":)"), std::string::npos) << meta_text;
  // A new document's own file version is 112, and with no compatibility version of its own the
  // table supplies 99.
  EXPECT_EQ(*meta.Find("version"), json::Value(112.0));
  EXPECT_EQ(*meta.Find("compatibilityVersion"), json::Value(99.0));
  EXPECT_EQ(*meta.FindPath({"created", "appVersion"}), json::Value("52.1"));

  const std::string doc_text = testutil::MustRun("unzip -p '" + pkg.string() + "' document.json");
  // Checked in the raw text because decoding would lose the member order. There is one page
  // reference, as the library page is not counted.
  EXPECT_NE(doc_text.find(R"("pages":[{"_class":"MSJSONFileReference","_ref_class":"MSImmutablePage","_ref":"pages/)" +
                          d.page_id + R"("}])"),
            std::string::npos);
  const json::Value doc = Entry(pkg, "document.json");
  EXPECT_EQ(*doc.Find("do_objectID"), json::Value(d.file->ID()));
  EXPECT_EQ(*doc.Find("colorSpace"), json::Value(1.0));
  // The colour inside the asset is also listed here in bare form, exactly as it was held, so it
  // has no "_class"; the colour that was bare from the start keeps its own.
  EXPECT_EQ(Encoded(*doc.FindPath({"assets", "colors"})), R"([{"red":1},{"_class":"color","red":0}])");
  EXPECT_EQ(Encoded(*doc.FindPath({"assets", "colorAssets"})), R"([{"_class":"colorAsset","color":{"red":1}}])");
  EXPECT_EQ(Encoded(*doc.FindPath({"assets", "gradients"})), R"([{"_class":"gradient","gradientType":0}])");
  // A list with nothing in it is still written, as an empty list rather than a missing member.
  EXPECT_EQ(Encoded(*doc.FindPath({"assets", "gradientAssets"})), "[]");
  // Just the local style is here; the foreign one is in its own list, without the extra member
  // from its meta record.
  EXPECT_EQ(Encoded(*doc.FindPath({"layerStyles", "objects"})), R"([{"_class":"sharedStyle","name":"local"}])");
  EXPECT_EQ(Encoded(*doc.Find("foreignLayerStyles")), R"([{"_class":"MSImmutableForeignLayerStyle"}])");
  EXPECT_EQ(Encoded(*doc.FindPath({"layerTextStyles", "objects"})), R"([{"_class":"sharedStyle","name":"body"}])");
  EXPECT_EQ(Encoded(*doc.FindPath({"sharedSwatches", "objects"})), R"([{"_class":"swatch","name":"red"}])");
  EXPECT_EQ(Encoded(*doc.Find("foreignSymbols")),
            R"([{"_class":"MSImmutableForeignSymbol","do_objectID":"foreign-1","name":"Foreign"}])");
  EXPECT_EQ(doc.Find("fonts"), nullptr);
  const json::List& fonts = doc.Find("fontReferences")->AsList();
  ASSERT_EQ(fonts.Size(), 2u);
  EXPECT_EQ(fonts[0].Find("do_objectID")->AsText(), "old");
  const std::string font_id = fonts[1].Find("do_objectID")->AsText();
  // The second reference used its file name as id, which the writer treats as having none, so it
  // now has a generated one.
  EXPECT_TRUE(base::IsUUID(font_id)) << font_id;
  EXPECT_EQ(*doc.Find("currentPageIndex"), json::Value(0.0));
  // The preference was null, and the default of true is written in its place.
  EXPECT_EQ(*doc.Find("enableSliceInteraction"), json::Value(true));
  EXPECT_EQ(*doc.FindPath({"userInfo", "other.plugin", "k"}), json::Value(1.0));
  // The document's metadata is added beside the other plug-in's entry, which must not be lost.
  EXPECT_EQ(*doc.FindPath({"userInfo", kPluginKey, "metadata", "fileId"}), json::Value("F"));

  // A second write keeps both: the id made by the first is the reference's
  // own from then on.
  ASSERT_FALSE(WriteToPath(base::Context::Background(), d.file, pkg));
  const json::Value again = Entry(pkg, "document.json");
  EXPECT_EQ(again.Find("fontReferences")->AsList()[0].Find("do_objectID")->AsText(), "old");
  EXPECT_EQ(again.Find("fontReferences")->AsList()[1].Find("do_objectID")->AsText(), font_id);

  // The document's layers hold what the writes put back.
  int groups = 0;
  // Pages()[0] is the Cover page, the first one added. The counter ensures that the checks in the
  // loop really ran: without it, a group that was not found would pass unnoticed.
  for (const std::shared_ptr<fileapi::PageItem>& item : d.file->Manifest().value()->Pages()[0]->Items()) {
    if (item->ID() != d.layer_id) continue;
    ++groups;
    const json::Map group = item->DataAsMap().value();
    EXPECT_EQ(Encoded(*group.Find("layerListExpandedType")), "1");
    const json::Value& child = group.Find("layers")->AsList()[0];
    EXPECT_EQ(Encoded(*child.Find("layerListExpandedType")), "2");
    EXPECT_EQ(Encoded(*child.Find("exportOptions")), empty_options);
  }
  EXPECT_EQ(groups, 1);
}

// Each bad id is used for a page and for a resource name. Such objects are skipped and the write
// still succeeds, so the package holds just what belongs to the default page.
TEST(Writer, IdsAndNamesThatAreNotOnePathSegmentWriteNothing) {
  testutil::TempDir tmp;
  std::shared_ptr<fileapi::File> file = NewFileWithDefaultPage();
  for (const char* id : {"../../evil", "a/b", ".."}) {
    std::shared_ptr<fileapi::Page> page = file->NewPage();
    page->SetData(NewSketchPage(id, "bad"));
    // Set on the page as well as in its data, since the entry is named after the page's own id.
    page->SetID(id);
    file->AddPage(page);
    AddResource(*file, id, "x");
  }
  const fs::path pkg = tmp / "doc.sketch";
  ASSERT_FALSE(WriteToPath(base::Context::Background(), file, pkg));
  // Prints the sorted entry names as the archive records them, so a name with ".." in it would be
  // seen as it is.
  const std::string names = testutil::MustRun(
      "python3 -c 'import sys,zipfile; print(\" \".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' '" +
      pkg.string() + "'");
  const std::string page_id = (*file->Pages())[0]->ID();
  EXPECT_EQ(names, "document.json meta.json pages/" + page_id + ".json user.json\n");
  // A page that was left out must not be referred to either, or the document would point to an
  // entry that does not exist.
  EXPECT_EQ(Entry(pkg, "document.json").Find("pages")->AsList().Size(), 1u);
  EXPECT_EQ(Entry(pkg, "meta.json").Find("pagesAndArtboards")->AsMap().Size(), 1u);
  EXPECT_FALSE(fs::exists(tmp / "evil"));
}

// Records the error lines of the default logger while it lives.
class ErrorLines final : public foundation::logger::Logger {
 public:
  ErrorLines() {
    // The logger wants shared ownership, but this object lives on the test's stack. The empty
    // deleter keeps the last shared pointer from deleting it, and the destructor takes it out of
    // the logger before it is gone.
    foundation::logger::Default()->AddLogger(std::shared_ptr<Logger>(this, [](Logger*) {}));
  }
  ~ErrorLines() override { foundation::logger::Default()->RemoveLogger(Name()); }
  base::Error Close() override { return {}; }
  void Debug(std::string_view) override {}
  // Lines are joined without a separator; the text expected below has a line end after each
  // message.
  void Error(std::string_view t) override { text += t; }
  void Info(std::string_view) override {}
  void Log(std::string_view) override {}
  // Also the key by which the destructor removes the logger, so no other logger should carry the
  // same name.
  std::string Name() const override { return "sketch writer test"; }
  std::string text;
};

// Spoils one object of each kind: a page whose data is a list, a layer that is a text, and a
// colour list that is a map. The write must succeed with the rest.
TEST(Writer, UnreadableObjectsAreLeftOut) {
  testutil::TempDir tmp;
  ErrorLines errors;
  std::shared_ptr<fileapi::File> file = NewFileWithDefaultPage();
  std::shared_ptr<fileapi::Page> broken = file->NewPage();
  broken->SetData(json::List{1});
  file->AddPage(broken);
  std::shared_ptr<fileapi::Page> first = (*file->Pages())[0];
  std::shared_ptr<fileapi::PageItem> item = file->NewPageItem();
  item->SetData("not a map");
  first->AddItem(item);
  AddShared(*file, "colors", json::Map{{"not", "a list"}});
  const fs::path pkg = tmp / "doc.sketch";
  ASSERT_FALSE(WriteToPath(base::Context::Background(), file, pkg));
  // The broken page has no entry, and no folder or placeholder stands in for it.
  EXPECT_EQ(Layout(pkg), "deflated user.json\ndeflated pages/" + first->ID() +
                             ".json\ndeflated document.json\ndeflated meta.json\n");
  // A bad layer costs just itself: its page is still written, with an empty layer list.
  EXPECT_EQ(Entry(pkg, "pages/" + first->ID() + ".json").Find("layers")->AsList().Size(), 0u);
  EXPECT_EQ(Encoded(*Entry(pkg, "document.json").FindPath({"assets", "colors"})), "[]");
  // Each is logged when met, and the whole once after the last entry.
  EXPECT_EQ(errors.text,
            "[Varnel] data is not a map\n[Varnel] data is not a map\n[Varnel] data is not a slice\n"
            "[Varnel] Varnel file contained invalid data when read from commit\n");
}

TEST(Writer, CompatibilityVersionFromTheDocumentOrTheTable) {
  struct Case {
    const char* file_version;
    const char* compat;
    int want_version, want_compat;
  };
  // An empty text and "0" both mean that the document names no compatibility version, and the
  // table decides: 93 for version 101, and 99 for 112 and for the newer 120. A stated version
  // wins, as with 95. A version that is no number, "x1", is written as 0 and gets 99.
  const Case kCases[] = {
      {"101", "0", 101, 93}, {"112", "", 112, 99}, {"120", "0", 120, 99}, {"101", "95", 101, 95}, {"x1", "", 0, 99},
  };
  testutil::TempDir tmp;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.file_version) + "/" + c.compat);
    std::shared_ptr<fileapi::File> file = NewFile();
    file->SetAppFileVersion(c.file_version).SetAppCompatFileVersion(c.compat);
    ASSERT_FALSE(WriteToPath(base::Context::Background(), file, tmp / "v.sketch"));
    const json::Value meta = Entry(tmp / "v.sketch", "meta.json");
    EXPECT_EQ(*meta.Find("version"), json::Value(double(c.want_version)));
    EXPECT_EQ(*meta.Find("compatibilityVersion"), json::Value(double(c.want_compat)));
    EXPECT_EQ(*meta.FindPath({"created", "compatibilityVersion"}), json::Value(double(c.want_compat)));
  }
}

// Starts from a target with recognisable content, mode and attribute, so that each failed attempt
// can be shown to leave it alone and the final successful one to replace the content while keeping
// the rest.
TEST(Writer, FailedWriteLeavesTheTargetAsItWas) {
  testutil::TempDir tmp;
  const fs::path pkg = tmp / "doc.sketch";
  testutil::WriteFileOrDie(pkg, "old package");
  // A mode that differs from the usual one for new files, so that it can have come from nowhere
  // but the old package.
  ASSERT_EQ(chmod(pkg.c_str(), 0640), 0);
  // Not every file system supports user attributes, so the check at the end is made only if this
  // one could be set.
  const bool xattrs = setxattr(pkg.c_str(), "user.kept", "v", 1, 0) == 0;

  // One write fails before its first entry, one in the middle of the stream.
  std::shared_ptr<fileapi::File> unversioned = NewFileWithDefaultPage();
  unversioned->SetAppVersion("");
  base::Error err = WriteToPath(base::Context::Background(), unversioned, pkg);
  EXPECT_TRUE(base::Is(err, ErrMissingVersion)) << err.Message();
  EXPECT_TRUE(testutil::ReadFileOrDie(pkg) == "old package");
  std::shared_ptr<fileapi::File> unencodable = NewFileWithDefaultPage();
  (*unencodable->Pages())[0]->DataAsMap()->Set("zoom", std::numeric_limits<double>::quiet_NaN());
  // The NaN sits in the page's data, and pages come after user.json, so the stream has already
  // begun when the encoder refuses the number.
  EXPECT_TRUE(WriteToPath(base::Context::Background(), unencodable, pkg));
  EXPECT_TRUE(testutil::ReadFileOrDie(pkg) == "old package");

  std::shared_ptr<fileapi::File> file = NewFile();
  EXPECT_TRUE(base::Is(NewWriter(file, nullptr)->Write(base::Context::Background()), ErrNoZipWriter));
  // With the folder missing, the new file beside the target cannot be created, and the failure
  // comes back as an error.
  EXPECT_TRUE(WriteToPath(base::Context::Background(), file, tmp / "no such folder" / "doc.sketch"));

  // Only the target is there: nothing of the failed attempts stayed beside it.
  EXPECT_EQ(testutil::MustRun("ls -A '" + tmp.path().string() + "'"), "doc.sketch\n");

  // Even a document without pages gives a complete package, which now takes the place of the old
  // content.
  ASSERT_FALSE(WriteToPath(base::Context::Background(), file, pkg));
  testutil::MustRun("unzip -tq '" + pkg.string() + "'");
  struct stat st {};
  ASSERT_EQ(stat(pkg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  if (xattrs) {
    char value[4] = {};
    // The call returns the length of the value, one byte for "v".
    EXPECT_EQ(getxattr(pkg.c_str(), "user.kept", value, sizeof value), 1);
  }
  EXPECT_EQ(testutil::MustRun("ls -A '" + tmp.path().string() + "'"), "doc.sketch\n");
}

}  // namespace
}  // namespace files::sketch
