/*
 * Tests the drawing model by writing sample containers and reading them back, both with the
 * model's own reader and with others: python3, the own format's reader and the stored-document
 * reader. Most round trips start from SampleDrawing, go to a temporary folder through WriteSample
 * and are compared field by field. The edge cases skip the disk and hand-build FileWrapper trees,
 * which lets them hold content the writer would not produce. The rest cover the printed form of a
 * tree and names that must not become paths.
 */
#include "VarnelSketchPlugin/container/drawing.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "VarnelSketchPlugin/container/file_saver.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "base/json/decode.h"
#include "files/fileapi/file.h"
#include "files/varnel/internal/digest.h"
#include "files/varnel/varnelv2/file.h"
#include "foundation/fileutil/path_segment.h"
#include "store/fs/tree.h"
#include "testutil/testutil.h"
#include "zub/file/sketch/file.h"
#include "zub/file/sketch/reader.h"

namespace sketchplugin::container {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// The result is taken without a check, so pass only text known to be valid JSON.
json::Value Parsed(std::string_view text) { return json::Decode(text).value(); }

// Sets every field that writing requires, so tests can change one thing and know that any failure
// comes from it. The page has a filled meta and the shared style the default empty one, which
// covers both forms.
Drawing SampleDrawing() {
  Drawing drawing;
  drawing.info.documentIdentifier = "DOC-1";
  drawing.info.documentType = "sketch";
  drawing.info.applicationVersion = "48.2";
  drawing.info.applicationBuildNumber = 47100;
  drawing.info.applicationDocumentVersion = 93;
  drawing.info.varnelVersion = "1.0";
  drawing.info.name = "Icons";
  drawing.manifest.infoDictionary = Parsed(R"({"pages":[{"id":"P1","name":"Page 1"}]})").AsMap();
  auto item = DrawingItem::DrawingItemWithIdentifier(
      "P1", "Page 1", "page", Parsed(R"({"$class":"MSImmutablePage","name":"Page 1","layers":[]})"));
  item.meta = Parsed(R"({"order":0})").AsMap();
  drawing.data.AddItem(std::move(item));
  auto colors = DrawingSharedDataCollection::SharedDataCollection("layerStyles");
  colors.AddItem(DrawingItem::DrawingItemWithIdentifier("S1", "Red", "style", Parsed(R"({"$class":"MSSharedStyle"})")));
  drawing.sharedData.AddSharedDataCollection(std::move(colors));
  // Both byte strings are unlike plain text: the first starts with a byte outside ASCII, the
  // second has a zero in the middle. The length 12 is 6 + 1 + 5; without it the string would end
  // after "second". The SHA-1 of the bytes serves as the key, which the python3 test recomputes.
  for (const std::string& bytes : {std::string("\x89PNG image one"), std::string("second\0image", 12)}) {
    drawing.resources.AddResource({files::varnel::internal::SHA1Hex(bytes), bytes});
  }
  return drawing;
}

// Goes through the disk, so a failure may come from reading the files or from building the model;
// the error is passed on either way.
base::Result<Drawing> ReadBack(const fs::path& path) {
  auto tree = ReadFileWrapper(path);
  if (!tree) return std::unexpected(tree.error());
  return Drawing::FromFileWrapper(*tree);
}

// Uses EXPECT because gtest's ASSERT macros return without a value and this function returns a
// path. An error that tests false means success, hence EXPECT_FALSE on the writer's result.
fs::path WriteSample(const testutil::TempDir& dir, const Drawing& drawing, std::string_view name = "doc.container") {
  auto path = dir / std::string(name);
  auto tree = drawing.ToFileWrapper();
  EXPECT_TRUE(tree.has_value()) << tree.error().Message();
  EXPECT_FALSE(ReplaceContainer(*tree, path));
  return path;
}

// Items are matched by identifier, so a change of order is not noticed; the equal sizes rule out
// extra items. An ASSERT that fails here leaves only this helper, and the calling test goes on.
void ExpectSameItems(const DrawingItemCollection& want, const DrawingItemCollection& got) {
  ASSERT_EQ(want.Items().size(), got.Items().size());
  for (const auto& item : want.Items()) {
    SCOPED_TRACE(*item.identifier);
    const auto* read = got.DataItemForIdentifier(*item.identifier);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->name, item.name);
    EXPECT_EQ(read->type, item.type);
    EXPECT_EQ(*read->meta, *item.meta);
    EXPECT_EQ(read->data, item.data);
    // Item metas are written without a version, and a reader that finds none sets 1.
    EXPECT_EQ(read->version, 1);
    // The writer names each folder after the item's identifier, so the folder read from must equal
    // it.
    EXPECT_EQ(read->fileWrapperKey, item.identifier);
  }
}

// The full round trip through the disk. Versions are the one thing expected to differ from the
// model: they are not written, so the reader's default of 1 applies and the drawing counts as
// legacy.
TEST(Drawing, WrittenContainerReadsBackAsTheModel) {
  testutil::TempDir dir;
  auto want = SampleDrawing();
  auto path = WriteSample(dir, want);
  auto got = ReadBack(path);
  ASSERT_TRUE(got.has_value()) << got.error().Message();

  EXPECT_EQ(got->info.documentIdentifier, want.info.documentIdentifier);
  EXPECT_EQ(got->info.documentType, want.info.documentType);
  EXPECT_EQ(got->info.applicationVersion, want.info.applicationVersion);
  EXPECT_EQ(got->info.applicationBuildNumber, want.info.applicationBuildNumber);
  EXPECT_EQ(got->info.applicationDocumentVersion, want.info.applicationDocumentVersion);
  EXPECT_EQ(got->info.varnelVersion, want.info.varnelVersion);
  EXPECT_EQ(got->info.name, want.info.name);
  EXPECT_EQ(got->info.version, 1);  // no version is written anywhere
  EXPECT_TRUE(got->IsLegacy());
  EXPECT_EQ(*got->manifest.infoDictionary, *want.manifest.infoDictionary);
  ExpectSameItems(want.data, got->data);
  ASSERT_EQ(got->sharedData.CollectionNames(), std::vector<std::string>{"layerStyles"});
  ExpectSameItems(*want.sharedData.SharedDataCollectionWithName("layerStyles"),
                  *got->sharedData.SharedDataCollectionWithName("layerStyles"));
  ASSERT_EQ(got->resources.resources.size(), 2u);
  // Comparing the bytes under each key shows that the embedded zero and the non-ASCII byte survive
  // the disk.
  for (const auto& [key, resource] : want.resources.resources) {
    ASSERT_NE(got->resources.ResourceWithKey(key), nullptr);
    EXPECT_EQ(got->resources.ResourceWithKey(key)->resourceData, resource.resourceData);
  }
  EXPECT_EQ(got->data.FilePathForIdentifier("P1"), "data/P1");
  EXPECT_EQ(got->data.FilePathForIdentifier("nope"), std::nullopt);
}

// python3 reads the files as plain JSON: the info's seven members, the
// metas' four, and resource names that are the SHA-1 of their bytes.
// The diagnostic print of a container's tree: the banner, one line a node
// with two hyphens a level, the closing line as long as the banner.
TEST(Drawing, DebugPrintLogsTheTree) {
  // Room for 50 messages, well above the 11 lines expected; a smaller buffer would drop the oldest
  // ones.
  auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(50);
  logging::Destinations()->add_sink(log);
  // The logger and its destinations are shared by the process, so the level is saved here and both
  // are put back before the checks, whatever those find.
  const auto level = logging::Logger()->level();
  logging::Logger()->set_level(spdlog::level::info);
  auto page = FileWrapper::Directory();
  page.AddChild("data", FileWrapper::RegularFile("{}"));
  page.AddChild("meta", FileWrapper::RegularFile("{}"));
  auto data = FileWrapper::Directory();
  data.AddChild("P1", page);
  auto tree = FileWrapper::Directory();
  tree.AddChild("info", FileWrapper::RegularFile("{}"));
  tree.AddChild("data", data);
  DebugPrint(tree, "saving", "doc.container");
  // The second call leaves out the action and the name to show their defaults, "n/a" and an empty
  // name, and prints a single file that has no children.
  DebugPrint(FileWrapper::RegularFile("x"));
  logging::Logger()->set_level(level);
  logging::Destinations()->remove_sink(log);

  std::vector<std::string> lines;
  for (const auto& message : log->last_raw()) lines.emplace_back(message.payload.data(), message.payload.size());
  const std::string stars(25, '*');
  // The closing lines follow from the banners: 25 + 8 + 25 = 58 for "[saving]" and 25 + 5 + 25 =
  // 55 for "[n/a]". A node three levels down, such as the page's "meta", gets six hyphens. "data"
  // comes before "info" although it was added after it.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       stars + "[saving]" + stars, "| doc.container", "|-- data", "|---- P1", "|------ data",
                       "|------ meta", "|-- info", std::string(58, '*'),
                       stars + "[n/a]" + stars, "| ", std::string(55, '*')}));
}

// Uses a JSON parser unrelated to the coder, so a quirk that the coder both writes and accepts
// would still show up.
TEST(Drawing, FilesAsPython3ReadsThem) {
  testutil::TempDir dir;
  auto path = WriteSample(dir, SampleDrawing());
  // The script sorts keys and file names before printing, so the expected text does not depend on
  // the order in which members or folder entries come. It prints one True for each resource whose
  // name matches its hash.
  testutil::WriteFileOrDie(dir / "check.py", R"(
import hashlib, json, os, sys
root = sys.argv[1]
info = json.load(open(os.path.join(root, "info")))
print(sorted(info), info["applicationBuildNNumber"])
for folder in ("data/P1", "shared/layerStyles/S1"):
    print(sorted(json.load(open(os.path.join(root, folder, "meta")))))
print(json.load(open(os.path.join(root, "data/P1/meta")))["meta"])
for name in sorted(os.listdir(os.path.join(root, "resources"))):
    print(name == hashlib.sha1(open(os.path.join(root, "resources", name), "rb").read()).hexdigest())
print(sorted(os.listdir(root)))
)");
  // The last line expected is the list of the container's five top-level parts, which also shows
  // that nothing else was left beside them.
  EXPECT_EQ(testutil::MustRun("/usr/bin/python3 check.py " + path.string(), dir.path()),
            "['applicationBuildNNumber', 'applicationDocumentVersion', 'applicationVersion', 'id', 'name', "
            "'type', 'varnelVersion'] 47100\n"
            "['id', 'meta', 'name', 'type']\n['id', 'meta', 'name', 'type']\n{'order': 0}\nTrue\nTrue\n"
            "['data', 'info', 'manifest', 'resources', 'shared']\n");
}

// The own format's reader opens what is written here, with its info fields.
TEST(Drawing, OwnFormatReaderOpensTheContainer) {
  testutil::TempDir dir;
  auto path = WriteSample(dir, SampleDrawing());
  // The reader works on a store tree over the written folder, so it opens the files themselves and
  // shares no Drawing object with the writer.
  auto file = files::varnel::varnelv2::FromTree(std::make_shared<store::fs::Tree>(path.string()));
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  EXPECT_EQ((*file)->Info()->ID(), "DOC-1");
  EXPECT_EQ((*file)->Info()->Name(), "Icons");
  EXPECT_EQ((*file)->Info()->Type(), "sketch");
  EXPECT_EQ((*file)->Info()->AppVersion(), "48.2");
  EXPECT_EQ((*file)->Info()->Version(), 0);  // no "version" member: the version-2 reader's case
  // These two numbers are looked up in the raw info record, parsed again from its bytes.
  auto record = Parsed((*file)->Info()->Bytes().value());
  for (auto [key, want] : {std::pair{"applicationBuildNNumber", 47100.0}, {"applicationDocumentVersion", 93.0}}) {
    const auto* value = record.AsMap().Find(key);
    ASSERT_TRUE(value && value->IsNumber()) << key;
    // The check accepts an integer or a floating form and compares both as double, which holds
    // values as small as 47100 exactly.
    EXPECT_EQ(value->IsInt() ? static_cast<double>(value->AsInt()) : value->AsDouble(), want) << key;
  }
}

// Points HOME at another folder for the length of a scope and puts the old value back at its end.
// The environment belongs to the whole process, so code running at the same time would see the
// change. Declare it after the temporary folder: locals are destroyed in reverse order, so HOME
// stops naming that folder before it goes away.
struct HomeScope {
  explicit HomeScope(const fs::path& home) {
    if (const char* old = getenv("HOME")) old_home = old;
    setenv("HOME", home.c_str(), 1);
  }
  ~HomeScope() { setenv("HOME", old_home.c_str(), 1); }
  std::string old_home;
};

// The older-container reader of stored documents reads a container written
// here: info fields, pages and layers, shared styles and resources.
TEST(Drawing, StoredDocumentReaderReadsTheContainer) {
  testutil::TempDir dir;
  HomeScope home(dir.path());  // the reader keeps user preferences below HOME
  auto drawing = SampleDrawing();
  // Replaces the sample's manifest with one that lists artboard A1 below page P1; the data item A1
  // added next gives that entry its content.
  drawing.manifest.infoDictionary = Parsed(R"({"pages":[{"id":"P1","layers":[{"id":"A1"}]}]})").AsMap();
  drawing.data.AddItem(DrawingItem::DrawingItemWithIdentifier(
      "A1", "Board", "artboard",
      Parsed(R"({"$class":"MSImmutableArtboardGroup","do_objectID":"A1","layers":[]})")));
  // The id S1 is also used in the sample's "layerStyles". That is allowed, because identifiers
  // need to be unique only within one collection.
  auto text_styles = DrawingSharedDataCollection::SharedDataCollection("text-styles");
  text_styles.AddItem(DrawingItem::DrawingItemWithIdentifier(
      "S1", "Body", "text-style", Parsed(R"({"$class":"MSImmutableSharedStyle","do_objectID":"S1"})")));
  drawing.sharedData.AddSharedDataCollection(std::move(text_styles));
  auto path = WriteSample(dir, drawing, "DOC-1.varnel");

  zub::file::sketch::VarnelFileReader reader;
  reader.FilePath = path.string();
  auto file = reader.ReadFile(base::Context());
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  // A successful ReadFile is not enough here: each entry in DataErrors fails the test as well,
  // with its own message.
  for (const auto& err : reader.DataErrors) ADD_FAILURE() << err.Message();
  const auto& info = (*file)->Info;
  EXPECT_EQ(info.ID, "DOC-1");
  EXPECT_EQ(info.Name, "Icons");
  EXPECT_EQ(info.AppVersion, "48.2");
  EXPECT_EQ(info.AppLegacyBuildNumber, 47100);
  EXPECT_EQ(info.AppFileVersion, 93);
  // This reader leaves the version at 0 when the info has none, where Drawing::FromFileWrapper
  // would give 1.
  EXPECT_EQ(info.Version, 0);
  EXPECT_TRUE((*file)->Pages.contains("P1"));
  EXPECT_TRUE((*file)->Artboards.contains("A1"));
  EXPECT_TRUE((*file)->SharedTextStyles.contains("S1"));
  EXPECT_EQ((*file)->Resources.size(), 2u);
}

// These three are the only info fields without a usable default; the application version and the
// name start as empty strings, and those may be written.
TEST(Drawing, EmptyDrawingWritesEmptyParts) {
  auto drawing = Drawing();
  drawing.info.documentIdentifier = "D";
  drawing.info.documentType = "sketch";
  drawing.info.varnelVersion = "1";
  auto tree = drawing.ToFileWrapper();
  ASSERT_TRUE(tree.has_value()) << tree.error().Message();
  // A new manifest holds an empty map rather than none, so it is written as an empty object and
  // not refused.
  EXPECT_EQ(tree->Child("manifest")->contents, "{}");
  for (auto name : {"shared", "data", "resources"}) {
    ASSERT_NE(tree->Child(name), nullptr) << name;
    EXPECT_TRUE(tree->Child(name)->is_directory && tree->Child(name)->children.empty()) << name;
  }
  // Empty parts are still written: info, shared, resources, manifest and data make five.
  EXPECT_EQ(tree->children.size(), 5u);
  EXPECT_TRUE(base::Is(Drawing().ToFileWrapper().error(), ErrMissingField));  // fresh info has no id
}

// Builds an item folder from raw text without the coder, so a test can put in members the writer
// leaves out, such as "version", or text that is not JSON.
FileWrapper Item(std::string_view meta, std::string_view data = "{}") {
  auto folder = FileWrapper::Directory();
  folder.AddChild("meta", FileWrapper::RegularFile(std::string(meta)));
  folder.AddChild("data", FileWrapper::RegularFile(std::string(data)));
  return folder;
}

// Each case gives an info file and the children of "data", then the numbers and item ids expected
// after reading.
TEST(Drawing, ReadEdgeCases) {
  struct Case {
    std::string name;
    std::string info;
    std::vector<std::pair<std::string, FileWrapper>> data;
    int64_t build, document_version, version;
    std::vector<std::string> ids;
  };
  // Has data but no meta, so the reader should skip it rather than fail for want of an id.
  auto no_meta = FileWrapper::Directory();
  no_meta.AddChild("data", FileWrapper::RegularFile("{}"));
  // In the third case the info says 2 and the item 3, so 3 is expected. Where neither gives a
  // version, the default is 1. Folder names differ from the ids in several cases (A1 holds "A"),
  // which shows that the id comes from the meta.
  const Case cases[] = {
      {"defaults", R"({"id":"D"})", {}, 78, 0, 1, {}},
      {"info version 2", R"({"id":"D","version":2,"applicationBuildNNumber":5})", {{"A1", Item(R"({"id":"A"})")}}, 5, 0, 2, {"A"}},
      {"item version 3 raises", R"({"id":"D","version":2})", {{"A1", Item(R"({"id":"A","version":3})")}}, 78, 0, 3, {"A"}},
      {"duplicate ids give one item", "{}", {{"A1", Item(R"({"id":"A"})")}, {"A2", Item(R"({"id":"A"})")}}, 78, 0, 1, {"A"}},
      {"stray file and folders without meta or data", "{}",
       {{"stray", FileWrapper::RegularFile("x")}, {"nometa", no_meta}, {"B", Item(R"({"id":"B"})")}}, 78, 0, 1, {"B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto top = FileWrapper::Directory();
    top.AddChild("info", FileWrapper::RegularFile(c.info));
    auto data = FileWrapper::Directory();
    for (const auto& [name, node] : c.data) data.AddChild(name, node);
    top.AddChild("data", data);
    // The same odd content goes into every case: a plain file under "shared", which must not
    // become a collection, and a folder under "resources", which must become a resource.
    auto shared = FileWrapper::Directory();
    shared.AddChild("stray", FileWrapper::RegularFile("x"));
    top.AddChild("shared", shared);
    auto resources = FileWrapper::Directory();
    resources.AddChild("folder", FileWrapper::Directory());
    top.AddChild("resources", resources);
    auto drawing = Drawing::FromFileWrapper(top);
    ASSERT_TRUE(drawing.has_value()) << drawing.error().Message();
    EXPECT_EQ(drawing->info.applicationBuildNumber, c.build);
    EXPECT_EQ(drawing->info.applicationDocumentVersion, c.document_version);
    EXPECT_EQ(drawing->info.version, c.version);
    EXPECT_EQ(drawing->IsLegacy(), c.version < 2);
    std::vector<std::string> ids;
    for (const auto& item : drawing->data.Items()) ids.push_back(*item.identifier);
    EXPECT_EQ(ids, c.ids);
    EXPECT_TRUE(drawing->sharedData.collections.empty());
    EXPECT_NE(drawing->resources.ResourceWithKey("folder"), nullptr);  // every child of resources
  }
}

// Both metas end in the same error: the first parses but has no id, and the second fails to parse,
// which is only logged and leaves the id unset. The reader wraps the error with the folder name,
// so it is matched with base::Is.
TEST(Drawing, ItemMetaWithoutIdFailsTheRead) {
  for (std::string_view meta : {R"({"name":"x"})", "not json"}) {
    SCOPED_TRACE(meta);
    auto top = FileWrapper::Directory();
    auto data = FileWrapper::Directory();
    data.AddChild("A1", Item(meta));
    top.AddChild("data", data);
    auto drawing = Drawing::FromFileWrapper(top);
    ASSERT_FALSE(drawing.has_value());
    EXPECT_TRUE(base::Is(drawing.error(), ErrItemWithoutID));
  }
}

// Ids, collection names and resource keys become folder and file names only
// as single safe segments: nothing lands outside the container.
TEST(Drawing, UnsafeNamesAreRefused) {
  for (std::string bad : {"../escape", "a/b", "..", ".", ""}) {
    // The number picks the place of the bad name: 0 an item id, 1 a shared collection's name, 2 a
    // resource key. Five names in three places make 15 runs, each on a new sample so that nothing
    // else can fail.
    for (int where = 0; where < 3; ++where) {
      SCOPED_TRACE(bad + " in part " + std::to_string(where));
      auto drawing = SampleDrawing();
      // AddItem takes any identifier that is set and new, even an empty one; the name is refused
      // only when the tree is built.
      if (where == 0) drawing.data.AddItem(DrawingItem::DrawingItemWithIdentifier(bad, "n", "page", json::Map()));
      if (where == 1) {
        // The collection stays empty, which shows that its name is checked even with no items to
        // write.
        auto collection = DrawingSharedDataCollection::SharedDataCollection(bad);
        drawing.sharedData.AddSharedDataCollection(std::move(collection));
      }
      if (where == 2) drawing.resources.AddResource({bad, "bytes"});
      auto tree = drawing.ToFileWrapper();
      ASSERT_FALSE(tree.has_value());
      EXPECT_TRUE(base::Is(tree.error(), foundation::fileutil::ErrUnsafePathSegment)) << tree.error().Message();
    }
  }
  // A crafted tree handed to the writer directly is refused before anything is written.
  testutil::TempDir dir;
  auto tree = FileWrapper::Directory();
  auto data = FileWrapper::Directory();
  // This tree does not come from ToFileWrapper, so its name checks never ran and the writer has to
  // make its own.
  data.AddChild("../../outside", FileWrapper::RegularFile("x"));
  tree.AddChild("data", data);
  EXPECT_TRUE(base::Is(ReplaceContainer(tree, dir / "c"), foundation::fileutil::ErrUnsafePathSegment));
  // The target's parent folder must still be empty, so neither the container nor a temporary
  // leftover may appear in it.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace sketchplugin::container
