/*
 * Tests the older file model: record decoding and defaults, metadata comparison and extended
 * attributes, the JSON wrappers, and the builder alone and under several threads. Small in-memory
 * objects stand in for stored ones, and expected results are mostly exact JSON text, so a change
 * in key names or key order shows up. Two checks lean on the command-line tools getfattr and
 * sha1sum, to compare with something other than this code base.
 */
#include "files/file/varnel/model.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/xattr/xattr.h"
#include "testutil/testutil.h"

namespace files::file::varnel {
namespace {

namespace json = base::json;

// Shared by FailingObject and the checks below, which compare errors for equality to see that they
// come back unwrapped.
const base::Error kBroken = base::Error::New("broken bytes");

// Makes an object from an id and a type; the default bytes are an empty JSON object, so it can
// also be wrapped in a JSONObject.
ObjectPtr Plain(std::string id, std::string type, std::string bytes = "{}") {
  ObjectMeta meta;
  meta.ID = std::move(id);
  meta.Type = std::move(type);
  return NewObject(std::move(bytes), std::move(meta));
}

// An object whose bytes cannot be read.
class FailingObject final : public Object {
 public:
  base::Result<std::string> Bytes() override { return std::unexpected(kBroken); }
  std::string ID() override { return "bad"; }
  std::string Kind() override { return "layer"; }
  base::Result<ObjectMeta> Meta() override { return ObjectMeta{}; }
  std::string Type() override { return "layer"; }
};

TEST(OlderModelRecords, NewInfoAndNewFile) {
  const Info a = NewInfo(), b = NewInfo();
  EXPECT_NE(a.ID, b.ID);
  // A UUID in text form has 32 hex digits and 4 hyphens. Index 14 follows 8 digits, a hyphen, 4
  // digits and a hyphen, which is where the version digit stands, 4 for a random id.
  EXPECT_EQ(a.ID.size(), 36u);
  EXPECT_EQ(a.ID[14], '4') << a.ID;
  for (const Info& info : {a, b}) {
    EXPECT_EQ(info.Name, "Untitled");
    EXPECT_EQ(info.Version, 3);
    EXPECT_EQ(info.Type, "");
  }
  FilePtr file = NewFile();
  EXPECT_EQ(file->Version(), 3);
  // An unset optional, which is different from an empty table of preferences.
  EXPECT_FALSE(file->UserPrefs);
  EXPECT_FALSE(file->Metadata);
  EXPECT_TRUE(file->Manifest.PageRefs.empty());
  // The manifest encodes with the stored key names, "layers" for a page's items.
  file->Manifest.PageRefs.push_back({"p", {{"a"}}});
  EXPECT_EQ(*json::EncodeRecord(file->Manifest),
            R"({"dependencies":{},"pages":[{"id":"p","layers":[{"id":"a"}]}],"resources":{},"shared":{}})");
}

TEST(OlderModelRecords, ObjectMetaDecoding) {
  struct Case {
    std::string_view bytes;
    std::string id;
    std::string meta;
  };
  // The cases cover a full record, a missing inner meta, a null inner meta, and a whole record
  // that is null with blanks around it. The last three all give an empty meta object.
  for (const Case& c : std::vector<Case>{{R"({"id":"x","type":"layer","meta":{"w":1}})", "x", R"({"w":1})"},
                                         {R"({"id":"x"})", "x", "{}"},
                                         {R"({"id":"x","meta":null})", "x", "{}"},
                                         {" null\n", "", "{}"}}) {
    auto meta = DecodeObjectMeta(c.bytes);
    ASSERT_TRUE(meta.has_value()) << c.bytes << ": " << meta.error().Message();
    EXPECT_EQ(meta->ID, c.id) << c.bytes;
    EXPECT_EQ(*json::Encode(json::Value(meta->Meta)), c.meta) << c.bytes;
  }
  EXPECT_FALSE(DecodeObjectMeta("{").has_value());
}

TEST(OlderModelMetadata, EqualsComparesCurrentFieldsButVersion) {
  Metadata base;
  base.ProjectID = "P";
  base.BranchID = "B";
  base.FileID = "F";
  base.Name = "Doc";
  struct Case {
    const char* what;
    void (*change)(Metadata&);
    bool equal;
  };
  // Each case alters one aspect of a copy of the base record. The lambdas capture nothing, which
  // lets them convert to the plain function pointer in Case.
  const Case cases[] = {
      {"same", [](Metadata&) {}, true},
      {"version", [](Metadata& m) { m.Version = 7; }, true},
      {"deprecated", [](Metadata& m) { m.SavePathDeprecated = "/x"; m.VersionDeprecated = 2; }, true},
      {"sha", [](Metadata& m) { m.SHA = "s"; }, false},
      {"read-only", [](Metadata& m) { m.ReadOnly = true; }, false},
      {"project name", [](Metadata& m) { m.ProjectName = "n"; }, false},
      {"tree sha", [](Metadata& m) { m.FileTreeSHA = "t"; }, false},
  };
  for (const Case& c : cases) {
    // A fresh copy for every case, so that changes do not add up.
    Metadata other = base;
    c.change(other);
    EXPECT_EQ(Equals(&base, &other), c.equal) << c.what;
  }
  EXPECT_TRUE(Equals(nullptr, nullptr));
  // One absent record is unequal from either side, so both argument orders are tried.
  EXPECT_FALSE(Equals(&base, nullptr));
  EXPECT_FALSE(Equals(nullptr, &base));
  EXPECT_TRUE(base.IsValid());
}

TEST(OlderModelMetadata, XattrsShowInGetfattrAndUnsupportedFileSystemsFail) {
  Metadata record;
  record.ProjectID = "P";
  record.Name = "Doc";
  record.ReadOnly = true;
  record.Version = 12;
  testutil::TempDir dir;
  const auto file = dir / "doc.sketch";
  testutil::WriteFileOrDie(file, "x");
  // Setting a probe attribute shows whether the temporary directory's file system takes them.
  // Skipping leaves the test at once, so the /proc check at the end is not run either.
  if (platform::xattr::IsNotSupported(platform::xattr::Set(file, "varnel.probe", "1"))) {
    GTEST_SKIP() << "no user extended attributes on " << dir.path();
  }
  ASSERT_FALSE(WriteXattrMetadata(file, record));
  // Reading back with getfattr checks the names and values as another program sees them. The
  // option keeps it from stripping the leading slash of the path.
  const std::string dump = testutil::MustRun("getfattr -d --absolute-names " + file.string());
  // On Linux the names gain the "user." namespace in front, and the boolean and the number are
  // stored as text.
  for (const char* line : {"user.com.varnelapp.metadata.readOnly=\"true\"",
                           "user.com.varnelapp.metadata.version=\"12\"", "user.com.varnelapp.metadata.name=\"Doc\""}) {
    EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
  }
  // The record sets no save path, and no attribute of that name may turn up.
  EXPECT_EQ(dump.find("savePath"), std::string::npos) << dump;

  // A file under /proc serves as one on a file system without user attributes, so the failure path
  // is tested without a special mount.
  base::Error err = WriteXattrMetadata("/proc/self/comm", record);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("keeps no extended attributes"), std::string::npos) << err.Message();
}

TEST(OlderModelJSON, DataBytesAndDigest) {
  auto object = std::make_shared<JSONObject>(Plain("o", "layer", R"({ "b": 1, "a": [true] })"));
  // Before the data is read, the bytes are the stored ones.
  EXPECT_EQ(*object->Bytes(), R"({ "b": 1, "a": [true] })");
  // From here on Bytes answers from the decoded data, which is why the same call gives different
  // text before and after this line.
  auto data = object->Data();
  ASSERT_TRUE(data.has_value()) << data.error().Message();
  EXPECT_EQ((*data)->Find("b")->AsDouble(), 1);
  // Re-encoded: compact, keys in byte order; the digest is over those bytes.
  EXPECT_EQ(*object->Bytes(), R"({"a":[true],"b":1})");
  // For standard input sha1sum prints the digest, two spaces, a hyphen and a newline, so that tail
  // is added before comparing.
  EXPECT_EQ(*object->SHA1() + "  -\n", testutil::MustRun("printf '%s' '{\"a\":[true],\"b\":1}' | sha1sum"));
  (*data)->Set("c", "<x>");
  // The edit went in through the pointer from Data, and Bytes shows it with no step to write it
  // back. The encoder escapes the angle brackets.
  EXPECT_EQ(*object->Bytes(), R"({"a":[true],"b":1,"c":"\u003cx\u003e"})");
  EXPECT_EQ(object->ID(), "o");
  EXPECT_EQ(object->Type(), "layer");

  auto colors = std::make_shared<JSONArray>(Plain("c", "colors", R"([ {"red": 1} ])"));
  ASSERT_TRUE(colors->Data().has_value());
  EXPECT_EQ((*colors->Data())->Size(), 1u);
  EXPECT_EQ(*colors->Bytes(), R"([{"red":1}])");

  // The wrapped object's failure comes back as it is; the wrong kind of JSON
  // and broken JSON fail.
  EXPECT_EQ(JSONObject(std::make_shared<FailingObject>()).Data().error(), kBroken);
  // Data was not called on this object, so the failure reaches SHA1 by way of Bytes.
  EXPECT_EQ(JSONObject(std::make_shared<FailingObject>()).SHA1().error(), kBroken);
  EXPECT_EQ(JSONArray(std::make_shared<FailingObject>()).Data().error(), kBroken);
  // Matched with base::Is and not by equality, as only the kind of error matters here.
  EXPECT_TRUE(base::Is(JSONObject(Plain("l", "layer", "[1]")).Data().error(), json::ErrWrongType));
  EXPECT_TRUE(base::Is(JSONArray(Plain("l", "layer", "{}")).Data().error(), json::ErrWrongType));
  EXPECT_FALSE(JSONObject(Plain("l", "layer", "{")).Data().has_value());
}

TEST(OlderModelJSON, PageKeepsOnlyJSONObjects) {
  JSONPage page(std::make_shared<JSONObject>(Plain("p", "page", R"({"name":"Page 1"})")));
  auto layer = std::make_shared<JSONObject>(Plain("a", "layer"));
  // The plain object is dropped, yet the page itself is still returned, so chained calls work on.
  EXPECT_EQ(&page.AddItem(Plain("b", "layer")), &page);
  page.AddItem(layer).AddItem(std::make_shared<JSONArray>(Plain("c", "colors", "[]")));
  ASSERT_EQ(page.Items().size(), 1u);
  // The very same pointer is kept, not a copy of the layer.
  EXPECT_EQ(page.Items()[0], layer);
  EXPECT_EQ((*page.Data())->Find("name")->AsText(), "Page 1");
  // The page has been decoded by now and hashes its re-encoding, while the fresh object hashes its
  // stored text. They agree because that text is already in the encoder's compact form.
  EXPECT_EQ(*page.SHA1(), *JSONObject(Plain("p", "page", R"({"name":"Page 1"})")).SHA1());
}

TEST(OlderModelBuilder, ListsEachIdOnceAndKeepsDependencyTypes) {
  Manifest manifest;
  manifest.PageRefs.push_back({"listed-page", {}});
  manifest.SharedRefs["symbol"].push_back({"listed-symbol"});
  // Starts with dependent x and its own types, so the later calls can show that neither is
  // repeated or replaced.
  manifest.Dependencies["r"] = Dependency{.DependentIDs = std::vector<std::string>{"x"}, .ID = "r",
                                          .ObjectType = "resource", .Rel = "", .Type = "image/png"};
  Builder builder(NewFile());
  builder.WithManifest(manifest);
  const FilePtr& file = builder.File();

  auto page = NewPage(Plain("page-1", "page"), {Plain("a", "layer"), Plain("b", "layer")});
  builder.AddPage(page).AddPage(page).AddPage(NewPage(Plain("listed-page", "page")));
  builder.AddSharedItem(Plain("listed-symbol", "symbol")).AddSharedItem(Plain("s2", "symbol"));
  // The object type "layer" is ignored because r exists already; x is known, and only y is
  // appended.
  builder.AddDependency("layer", "r", "x").AddDependency("layer", "r", "y");
  // The second call passes an empty type, which must not clear "symbol", and repeats a dependent.
  builder.AddDependencyWithType("shared-item", "symbol", "s2", "a").AddDependency("shared-item", "s2", "a");
  builder.AddResource(NewResource("img", "one.png", "image/png", "1"))
      .AddResource(NewResource("img", "two.png", "image/png", "2"));

  // page-1 counts twice and listed-page once. In the manifest listed-page comes first, from the
  // stored list, and page-1 is at index 1.
  EXPECT_EQ(file->Pages.size(), 3u);
  ASSERT_EQ(file->Manifest.PageRefs.size(), 2u);
  EXPECT_EQ(*json::EncodeRecord(file->Manifest.PageRefs[1]), R"({"id":"page-1","layers":[{"id":"a"},{"id":"b"}]})");
  EXPECT_EQ(file->Objects.at("a"), page->Items()[0]);
  // Ids page-1, a, b, listed-page, listed-symbol and s2; adding page-1 twice makes no second
  // entry.
  EXPECT_EQ(file->Objects.size(), 6u);
  EXPECT_EQ(file->Shared.at("symbol").size(), 2u);
  EXPECT_EQ(file->Manifest.SharedRefs.at("symbol").size(), 2u);
  EXPECT_EQ(*json::EncodeRecord(file->Manifest.Dependencies),
            R"({"r":{"dependentIds":["x","y"],"id":"r","objectType":"resource","type":"image/png"},)"
            R"("s2":{"dependentIds":["a"],"id":"s2","objectType":"shared-item","type":"symbol"}})");
  // The second resource with the id img replaced the first in both the manifest and the resource
  // table.
  EXPECT_EQ(file->Manifest.ResourceRefs.at("img").Name, "two.png");
  EXPECT_EQ(*file->Resources.at("img")->Bytes(), "2");
}

TEST(OlderModelBuilder, ConcurrentAddsLoseNothing) {
  constexpr int kTasks = 8, kEach = 40;
  Manifest manifest;
  // Listed beforehand, so the first page of task 0 must not be listed a second time.
  manifest.PageRefs.push_back({"page-0-0", {}});
  Builder builder(NewFile());
  builder.WithManifest(manifest);
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    // The task number is captured by value because the loop goes on changing t; the builder
    // outlives the threads, which are joined below.
    tasks.emplace_back([&builder, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string n = std::to_string(t) + "-" + std::to_string(i);
        builder.AddPage(NewPage(Plain("page-" + n, "page"), {Plain("layer-" + n, "layer")}));
        // Every task adds the shared item of its own i again: listed once.
        builder.AddSharedItem(Plain("symbol-" + std::to_string(i), "symbol"));
        builder.AddResource(NewResource("res-" + n, "", "image/png", ""));
        builder.AddDependency("resource", "res-0-0", "layer-" + std::to_string(i));
        builder.AddUserPref("pref-" + n, json::Value(i));
      }
    });
  }
  // File takes no lock, so the results are read only after the last thread has ended.
  for (std::thread& task : tasks) task.join();

  const File& file = *builder.File();
  EXPECT_EQ(file.Pages.size(), size_t(kTasks * kEach));
  // With 8 tasks of 40 rounds there are 320 pages, 320 layers and 40 distinct symbols, 680 in all.
  EXPECT_EQ(file.Objects.size(), size_t(2 * kTasks * kEach + kEach));
  // Shared keeps every one of the 320 adds, while the manifest further down lists the 40 distinct
  // ids.
  EXPECT_EQ(file.Shared.at("symbol").size(), size_t(kTasks * kEach));
  EXPECT_EQ(file.Resources.size(), size_t(kTasks * kEach));
  EXPECT_EQ(file.Manifest.ResourceRefs.size(), size_t(kTasks * kEach));
  EXPECT_EQ(file.UserPrefs->size(), size_t(kTasks * kEach));
  std::set<std::string> pages;
  for (const PageRef& ref : file.Manifest.PageRefs) EXPECT_TRUE(pages.insert(ref.ID).second) << ref.ID;
  // The page listed beforehand and the 319 others make 320, each seen once by the insert check
  // above.
  EXPECT_EQ(pages.size(), size_t(kTasks * kEach));
  EXPECT_EQ(file.Manifest.SharedRefs.at("symbol").size(), size_t(kEach));
  const auto& dependents = *file.Manifest.Dependencies.at("res-0-0").DependentIDs;
  // Equal sizes mean no duplicates: 320 calls name only 40 different layers.
  EXPECT_EQ(std::set<std::string>(dependents.begin(), dependents.end()).size(), dependents.size());
  EXPECT_EQ(dependents.size(), size_t(kEach));
}

}  // namespace
}  // namespace files::file::varnel
