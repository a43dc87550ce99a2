#include "files/varnel/varnelv2/writer.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/serializer/json.h"
#include "files/varnel/varnelv2/file.h"
#include "files/varnel/varnelv2/layout.h"
#include "files/varnel/varnelv2/model.h"
#include "store/fs/tree.h"
#include "store/g2g/g2g.h"
#include "store/mock/tree.h"
#include "testutil/testutil.h"

namespace files::varnel::varnelv2 {
namespace {

namespace json = base::json;

// One page P1 with the layers L1 and L2 (L2 a symbol), the colour C1, the
// gradient G1 used by L1, and colour space 1: the layout's worked example.
// With `written_out`, the layers go to it as they are made and the page is
// given their records in their place, as the Sketch reader leaves a page.
std::shared_ptr<fileapi::File> ExampleDocument(const fileapi::Object::EntrySink* written_out = nullptr) {
  auto file = NewFile();
  file->SetSerializer(std::make_shared<serializer::JSONSerializer>()).SetType("sketch");
  auto page = file->NewPage();
  page->SetID("P1").SetName("Page 1").SetData(json::Map{{"name", "Page 1"}});
  std::vector<WrittenItem> records;
  for (std::string_view id : {"L1", "L2"}) {
    auto item = file->NewPageItem();
    item->SetID(id).SetData(json::Map{{"do_objectID", id}, {"frame", json::Map{{"x", 1.5}}}});
    if (id == "L2") item->SetType("symbol");
    if (written_out == nullptr) {
      page->AddItem(item);
      continue;
    }
    EXPECT_TRUE(item->WriteOutData(*written_out, *file->Serializer()).has_value());
    records.push_back(*WrittenItemOf(*item));
  }
  if (written_out != nullptr) PutWrittenItems(*page, WrittenItems(records));
  file->AddPage(page);
  auto colour = file->NewSharedItem();
  colour->SetID("C1").SetType("colors").SetData(json::List{json::Map{{"red", 1}}});
  auto gradient = file->NewSharedItem();
  gradient->SetID("G1").SetType("gradient").SetBytes(R"({"stops":[]})");
  auto file_data = file->NewSharedItem();
  file_data->SetID("file-data").SetType("file-data").SetData(json::Map{{"colorSpace", 1.0}});
  file->AddSharedItem(colour).AddSharedItem(gradient).AddSharedItem(file_data).AddDependencyOn(*gradient, "L1");
  return file;
}

// The tree that git names for the folder `dir` that the whole write of the
// example document gives, its id D1 (so that its info is the same as that
// of another such document).
std::string WholeExampleTree(const std::filesystem::path& dir) {
  auto example = ExampleDocument();
  example->SetID("D1");
  EXPECT_FALSE(NewWriter(example, std::make_shared<store::fs::TreeWriter>(dir.string())).Write());
  return testutil::MustRun("git init -q && git add -A && git write-tree", dir);
}

TEST(Writer, ExampleDocumentThroughTheGitTreeBuilder) {
  testutil::TempRepo repo(true);
  auto opened = store::g2g::OpenRepository(base::Context::Background(), repo.path().string());
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  auto builder = (*opened)->NewTreeBuilder();
  auto file = ExampleDocument();
  ASSERT_FALSE(NewWriter(file, builder).Write());
  auto sha = builder->Write();
  ASSERT_TRUE(sha.has_value()) << sha.error().Message();

  EXPECT_EQ(repo.Git("git ls-tree -r --name-only " + *sha),
            "data/L1/data\ndata/L1/meta\ndata/L2/data\ndata/L2/meta\ndata/P1/data\ndata/P1/meta\ninfo\nmanifest\n"
            "shared/colors/C1/data\nshared/colors/C1/meta\nshared/gradients/G1/data\nshared/gradients/G1/meta\n");
  EXPECT_EQ(repo.Git("git cat-file -p " + *sha + ":manifest"),
            R"({"colorSpace":1,"libraries":[],"pages":[{"id":"P1","layers":[{"id":"L1"},{"id":"L2"}]}],)"
            R"("shared":{"colors":[{"id":"C1"}],"gradients":[{"id":"G1","instances":["L1"]}],"images":[],)"
            R"("layer-styles":[],"text-styles":[]},"symbols":[{"id":"L2","instances":null}]})");
  EXPECT_EQ(repo.Git("git cat-file -p " + *sha + ":info"),
            R"({"name":"Untitled","id":")" + file->ID() + R"(","type":"sketch","version":2})");
  EXPECT_EQ(repo.Git("git cat-file -p " + *sha + ":data/P1/meta"),
            R"({"id":"P1","meta":{},"name":"Page 1","type":"page","version":2})");
  EXPECT_EQ(repo.Git("git cat-file -p " + *sha + ":data/L2/meta"),
            R"({"id":"L2","meta":{},"name":"Untitled","type":"symbol","version":2})");
  EXPECT_EQ(repo.Git("git cat-file -p " + *sha + ":data/L1/data"), R"({"do_objectID":"L1","frame":{"x":1.5}})");

  std::vector<std::pair<std::string, std::shared_ptr<fileapi::Object>>> objects = {
      {"data/P1/data", *file->Object("P1")},
      {"data/L1/data", *file->Object("L1")},
      {"data/L2/data", *file->Object("L2")},
      {"shared/colors/C1/data", *file->Object("C1")},
      {"shared/gradients/G1/data", *file->Object("G1")}};
  for (const auto& [path, object] : objects) {
    SCOPED_TRACE(path);
    EXPECT_EQ(repo.Git("git cat-file -p " + *sha + ":" + path + " | sha1sum | cut -c1-40"), *object->BytesSHA() + "\n");
  }
  repo.Git("git fsck --strict --no-dangling 2>&1");

  // A package folder holds the same entries: git makes the same tree of it.
  testutil::TempDir dir;
  const auto folder = dir / (file->ID() + ".varnel");
  ASSERT_FALSE(NewWriter(file, std::make_shared<store::fs::TreeWriter>(folder.string())).Write());
  EXPECT_EQ(testutil::MustRun("git init -q && git add -A && git write-tree", folder), *sha + "\n");
}

// Every object written out as the document was read (L2, a symbol, and the
// gradient, a shared item) hands its meta record over with its content and
// keeps only its id and type: the writer that keeps what was written out
// leaves both entries and gives the folder the whole write gives; one that
// does not fails rather than lose them. A setter afterwards starts a new
// record, which is then written.
TEST(Writer, MetaRecordsWrittenOutWithTheContentStayAsWritten) {
  testutil::TempDir dir;
  const auto whole = dir / "whole.varnel", direct = dir / "direct.varnel";
  auto file = ExampleDocument();
  ASSERT_FALSE(NewWriter(file, std::make_shared<store::fs::TreeWriter>(whole.string())).Write());

  auto sink = std::make_shared<store::fs::TreeWriter>(direct.string());
  std::vector<std::string> sent;
  const fileapi::Object::EntrySink entries = [&](std::string_view path, const fileapi::Object::PieceFiller& fill) {
    sent.emplace_back(path);
    return sink->WriteBlobInPieces(path, fill);
  };
  for (const std::shared_ptr<fileapi::Object>& object : {*file->Object("L2"), *file->Object("G1")}) {
    const std::string type = object->Type();
    ASSERT_TRUE(object->WriteOutData(entries, *file->Serializer()).has_value());
    EXPECT_TRUE(base::Is(object->Meta().error(), fileapi::ErrContentWrittenOut));
    EXPECT_EQ(object->Type(), type);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"data/L2/meta", "data/L2/data", "shared/gradients/G1/meta",
                                            "shared/gradients/G1/data"}));
  EXPECT_TRUE(base::Is(NewWriter(file, store::mock::MemTreeBuilder::New()).Write(),
                       fileapi::ErrContentWrittenOut));
  ASSERT_FALSE(NewWriter(file, sink).KeepingWrittenOut().Write());
  EXPECT_EQ(testutil::MustRun("git init -q && git add -A && git write-tree", direct),
            testutil::MustRun("git init -q && git add -A && git write-tree", whole));

  auto symbol = *file->PageItem("L2");
  symbol->SetName("Renamed");
  EXPECT_EQ((*symbol->Meta())->Name(), "Renamed");
  ASSERT_FALSE(NewWriter(file, sink).KeepingWrittenOut().Write());
  EXPECT_EQ(testutil::ReadFileOrDie(direct / "data/L2/meta"),
            R"({"id":"L2","meta":{},"name":"Renamed","type":"symbol","version":2})");
}

// A page given the records of its written-out items is encoded into the
// manifest and written from them, into the folder the whole write gives;
// asked for, its items are made as they were left, and the document's
// lookups find them as they would have found them added whole (of two
// items with one id, the one of the page added later). A writer that does
// not keep what was written out fails rather than lose their entries.
TEST(Writer, PageItemsGivenAsRecordsOfWhatWasWrittenOut) {
  testutil::TempDir dir;
  const auto direct = dir / "direct.varnel";
  auto sink = std::make_shared<store::fs::TreeWriter>(direct.string());
  const fileapi::Object::EntrySink entries = [&](std::string_view path, const fileapi::Object::PieceFiller& fill) {
    return sink->WriteBlobInPieces(path, fill);
  };
  auto file = ExampleDocument(&entries);
  file->SetID("D1");
  ASSERT_FALSE(NewWriter(file, sink).KeepingWrittenOut().Write());
  EXPECT_EQ(testutil::MustRun("git init -q && git add -A && git write-tree", direct),
            WholeExampleTree(dir / "whole.varnel"));

  auto later = file->NewPage();
  later->SetID("P2");
  auto again = file->NewPageItem();
  again->SetID("L2");
  later->AddItem(again);
  file->AddPage(later);
  EXPECT_EQ(*file->PageItem("L2"), again);
  std::shared_ptr<fileapi::PageItem> first = *file->PageItem("L1");
  EXPECT_EQ(first->Page()->ID(), "P1");
  EXPECT_EQ(*first->BytesSHA(), *(*ExampleDocument()->PageItem("L1"))->BytesSHA());
  std::vector<std::string> made;
  for (const auto& item : (*file->Page("P1"))->Items()) made.push_back(item->ID() + " " + item->Type());
  EXPECT_EQ(made, (std::vector<std::string>{"L1 layer", "L2 symbol"}));
  EXPECT_TRUE(base::Is(NewWriter(file, store::mock::MemTreeBuilder::New()).Write(),
                       fileapi::ErrContentWrittenOut));
}

// Objects that hold their data alone (as the Sketch reader leaves them)
// encode it into the sink as it goes out: the folder is the one the whole
// write gives, and each keeps the SHA-1 of what it wrote. A value that
// cannot be encoded fails the write-out and sticks to the object, as Bytes
// would have; a sink's failure is the write-out's, the content kept.
TEST(Writer, DataWrittenOutIsEncodedIntoTheSink) {
  testutil::TempDir dir;
  const auto direct = dir / "direct.varnel";
  auto file = ExampleDocument();
  file->SetID("D1");
  auto sink = std::make_shared<store::fs::TreeWriter>(direct.string());
  const fileapi::Object::EntrySink entries = [&](std::string_view path, const fileapi::Object::PieceFiller& fill) {
    return sink->WriteBlobInPieces(path, fill);
  };
  for (std::string_view id : {"P1", "L1", "L2", "G1", "C1"}) {
    SCOPED_TRACE(id);
    std::shared_ptr<fileapi::Object> object = *file->Object(id);
    base::Result<std::string> written = object->WriteOutData(entries, *file->Serializer());
    ASSERT_TRUE(written.has_value()) << written.error().Message();
    EXPECT_EQ(testutil::MustRun("sha1sum < '" + (direct / *written).string() + "' | cut -c1-40"),
              *object->BytesSHA() + "\n");
  }
  ASSERT_FALSE(NewWriter(file, sink).KeepingWrittenOut().Write());
  EXPECT_EQ(testutil::MustRun("git init -q && git add -A && git write-tree", direct),
            WholeExampleTree(dir / "whole.varnel"));

  auto bad = file->NewPageItem();
  bad->SetID("NAN").SetData(json::Map{{"x", std::numeric_limits<double>::quiet_NaN()}});
  base::Result<std::string> refused = bad->WriteOutData(entries, *file->Serializer());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("failed to read object data NAN"), std::string::npos)
      << refused.error().Message();
  EXPECT_FALSE(bad->Bytes().has_value());

  const base::Error full = base::Error::New("disk full");
  auto kept = file->NewPageItem();
  kept->SetID("KEPT").SetData(json::Map{{"x", 1}});
  const fileapi::Object::EntrySink failing = [&](std::string_view path, const fileapi::Object::PieceFiller& fill) {
    return path.ends_with("/data") ? fill([&](std::string_view) { return full; }) : base::Error();
  };
  base::Result<std::string> failed = kept->WriteOutData(failing, *file->Serializer());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(base::Is(failed.error(), full));
  EXPECT_EQ(kept->WrittenDataPath(), "");
  EXPECT_EQ(*json::Encode(*kept->Data()), R"({"x":1})");
}

// An object written out as the document was read names the entry its
// content went to, worked out from its id and type; once a setter changes
// either, it still names that entry, so the writer that keeps what was
// written out refuses rather than leave the entry at the new path empty.
// A setter that moves nothing (a name) leaves the content where it was.
TEST(Writer, WrittenOutContentKeepsTheEntryItWentTo) {
  struct Case {
    std::string_view name, id;
    std::function<void(fileapi::File&)> change;
    bool refused;
  };
  const Case kCases[] = {
      {"page item renamed", "L2", [](fileapi::File& f) { (*f.PageItem("L2"))->SetName("Renamed"); }, false},
      {"page item given a new id", "L2", [](fileapi::File& f) { (*f.PageItem("L2"))->SetID("L9"); }, true},
      {"shared item given a new type", "G1",
       [](fileapi::File& f) { (*f.SharedItem("gradient", "G1"))->SetType("color"); }, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    auto file = ExampleDocument();
    auto sink = std::make_shared<store::fs::TreeWriter>((dir / "direct.varnel").string());
    const fileapi::Object::EntrySink entries = [&](std::string_view path, const fileapi::Object::PieceFiller& fill) {
      return sink->WriteBlobInPieces(path, fill);
    };
    std::shared_ptr<fileapi::Object> object = *file->Object(c.id);
    base::Result<std::string> written = object->WriteOutData(entries, *file->Serializer());
    ASSERT_TRUE(written.has_value()) << written.error().Message();
    EXPECT_EQ(object->WrittenDataPath(), *written);
    c.change(*file);
    EXPECT_EQ(object->WrittenDataPath(), *written);
    EXPECT_NE(object->Bytes().error().Message().find(*written), std::string::npos);
    base::Error err = NewWriter(file, sink).KeepingWrittenOut().Write();
    if (!c.refused) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    EXPECT_TRUE(base::Is(err, fileapi::ErrContentWrittenOut));
    EXPECT_NE(err.Message().find("was written to " + *written), std::string::npos) << err.Message();
  }
}

TEST(Writer, VersionsPreferencesAndResources) {
  testutil::TempDir dir;
  const std::string prefs_dir = (dir / "UserPreferences").string();
  auto file = NewFile();
  file->SetID("F").SetVersion(0).SetUserPrefsDir(prefs_dir);
  auto res = file->NewResource();
  res->SetName("a.png").SetBytes("png");
  file->AddResource(res);
  auto sink = store::mock::MemTreeBuilder::New();
  ASSERT_FALSE(NewWriter(file, sink).Write());
  auto& data = sink->MockTree()->Data();
  EXPECT_EQ(data["info"], R"({"name":"Untitled","id":"F","type":"","version":2})") << "version 0 is stored as 2";
  EXPECT_EQ(data["resources/a.png"], "png");
  EXPECT_FALSE(std::filesystem::exists(UserPrefsPath(prefs_dir, "F"))) << "no preferences, no file";

  testutil::WriteFileOrDie(UserPrefsPath(prefs_dir, "F"), "kept");
  ASSERT_FALSE(NewWriter(file, sink).Write());
  EXPECT_EQ(testutil::ReadFileOrDie(UserPrefsPath(prefs_dir, "F")), "kept") << "empty preferences leave the file";

  file->SetVersion(1).AddUserPref("zoom", 2);
  ASSERT_FALSE(NewWriter(file, sink).Write());
  EXPECT_EQ(testutil::ReadFileOrDie(UserPrefsPath(prefs_dir, "F")), R"({"zoom":2})");
  EXPECT_EQ(data["info"], R"({"name":"Untitled","id":"F","type":"","version":1})");
}

TEST(Writer, RefusesWhatWouldLandElsewhere) {
  struct Case {
    std::string_view name;
    std::function<void(fileapi::File&)> build;
    std::string_view message;
    const base::Error* cause;
    std::string_view landed;  // where the write would have gone
  };
  const Case kCases[] = {
      {"page id leaving its folder",
       [](fileapi::File& f) {
         auto page = f.NewPage();
         page->SetID("../x").SetBytes("{}");
         f.AddPage(page);
       },
       "error writing file data: error writing page: ../x: object id \"../x\": not a single safe path segment",
       &ErrUnsafePathSegment, "x/data"},
      {"item id with a slash",
       [](fileapi::File& f) {
         auto page = f.NewPage();
         page->SetID("P").SetBytes("{}");
         auto item = f.NewPageItem();
         item->SetID("a/b").SetBytes("{}");
         page->AddItem(item);
         f.AddPage(page);
       },
       "error writing file data: error writing page item: a/b: object id \"a/b\": not a single safe path segment",
       &ErrUnsafePathSegment, "data/a/b/data"},
      {"resource name leaving its folder",
       [](fileapi::File& f) {
         auto res = f.NewResource();
         res->SetName("../../info").SetBytes("x");
         f.AddResource(res);
       },
       "", &ErrUnsafePathSegment, "info"},
      {"a shared collection named data",
       [](fileapi::File& f) {
         auto item = f.NewSharedItem();
         item->SetID("S").SetType("data").SetBytes("{}");
         f.AddSharedItem(item);
       },
       "error writing file shared data: 'data' is not an allowed shared collection type", &ErrDataCollection,
       "shared/data/S/data"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto file = NewFile();
    c.build(*file);
    auto sink = store::mock::MemTreeBuilder::New();
    base::Error err = NewWriter(file, sink).Write();
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, *c.cause)) << err.Message();
    if (!c.message.empty()) {
      EXPECT_EQ(err.Message(), c.message);
    }
    auto& data = sink->MockTree()->Data();
    EXPECT_EQ(data["info"].rfind(R"({"name":"Untitled")", 0), 0u);
    if (c.landed != "info") {
      EXPECT_FALSE(data.contains(std::string(c.landed)));
    }
  }
  EXPECT_EQ(NewWriter(NewFile(), std::shared_ptr<BytesWriter>()).Write(), ErrNoWriter);
}

}  // namespace
}  // namespace files::varnel::varnelv2
