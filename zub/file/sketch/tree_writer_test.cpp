/*
 * Checks the document writer against git itself and against exact expected bytes. Corpus documents
 * are written through both sinks, and the tree id built in memory must equal the one git computes
 * for the folder on disk. A small handmade document pins the layout, the metadata and the version
 * change, and further tests cover the git sink alone and the refusal of bad names. `SmallFile`
 * supplies the document for the layout and refusal tests, and each use builds a fresh one because
 * writing changes the versions in memory.
 */
#include "zub/file/sketch/tree_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json/decode.h"
#include "files/registry/registry.h"
#include "foundation/fileutil/path_segment.h"
#include "testutil/sketch/schema.h"
#include "zub/file/sketch/internal/fixture_test.h"

namespace zub::file::sketch {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

const base::Context kBg;

class TreeWriterTest : public internal::StoredDocTest {
 protected:
  git_repository* Repo() {
    auto repo = project_->GitRepo();
    EXPECT_TRUE(repo.has_value());
    return *repo;
  }
  // git's own tree id of a folder: a fresh index, git add, git write-tree.
  std::string GitWriteTree(const fs::path& folder) {
    const std::string git = "git --git-dir='" + (tmp_ / "index.git").string() + "' --work-tree='" + folder.string() + "'";
    // The repository is bare and lies outside `folder`, so none of git's own files end up in the
    // tree being measured. Deleting it first keeps entries of an earlier document out of the
    // index.
    testutil::MustRun("rm -rf '" + (tmp_ / "index.git").string() + "' && git init -q --bare '" +
                      (tmp_ / "index.git").string() + "' && " + git + " add -A . && " + git + " write-tree");
    // The index has not changed since the run above, so this prints the same id; that run makes
    // sure the commands succeed.
    return Trimmed(git + " write-tree");
  }
  fs::path AppData() { return tmp_ / "home/Library/Application Support/Varnel"; }
};

TEST_F(TreeWriterTest, CorpusDocumentsGiveGitsTreeIdsAndWriteBackTheSame) {
  const std::vector<fs::path> packages = files::sketch::CorpusPackages(tmp_ / "packages");
  // Guards against a missing or shrunken corpus, with which the loop below would pass without
  // testing much.
  ASSERT_GT(packages.size(), 50u);
  for (const fs::path& in : packages) {
    SCOPED_TRACE(in.filename().string());
    auto doc = files::registry::NewPathReader(in)->Read(kBg);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    const std::string id = (*doc)->ID();
    const fs::path stored = tmp_ / "stored" / (id + ".varnel");
    fs::create_directories(stored.parent_path());
    base::Error saved = files::registry::WriteToPath(kBg, *doc, stored, false);
    ASSERT_FALSE(saved) << saved.Message();

    auto file = FolderReader(stored.string())->ReadFile(kBg);
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    auto tree = WriteFileToGit(Repo(), *file);
    ASSERT_TRUE(tree.has_value()) << tree.error().Message();
    const fs::path written = tmp_ / "written" / (id + ".varnel");
    VarnelFileWriter to_disk;
    to_disk.File = *file;
    FolderWriter folder(written);
    ASSERT_FALSE(to_disk.WriteFile(folder));
    // The two sinks share no storage code, so equal ids mean the same paths, bytes and file modes
    // from both.
    EXPECT_EQ(*tree, GitWriteTree(written));
    // The preferences belong beside the store. Had they gone through the sink, they would also
    // have changed the tree id.
    EXPECT_TRUE(fs::exists(AppData() / "UserPreferences" / (id + ".json")));

    // Read back what was written and write it again.
    auto again = FolderReader(written.string())->ReadFile(kBg);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(internal::CountsOf(**again), internal::CountsOf(**file));
    auto second = WriteFileToGit(Repo(), *again);
    ASSERT_TRUE(second.has_value());
    // An equal id after reading back means that the round trip lost and altered nothing in the
    // written files.
    EXPECT_EQ(*second, *tree);
    fs::remove_all(tmp_ / "stored");
    fs::remove_all(tmp_ / "written");
  }
  // No commit refers to the trees made above, so dangling objects are expected and left out of the
  // report.
  EXPECT_EQ(testutil::Run("git fsck --no-dangling", dir_).exit_code, 0);
}

// A small document: a page with an artboard, a foreign swatch beside an own
// one, an assistant kept as raw bytes.
std::shared_ptr<File> SmallFile(bool colors) {
  auto file = NewFile();
  file->Info.ID = "abc";
  file->Info.Name = "small";
  file->Info.Version = 1;
  // The ID serves as both table key and `Meta.ID`. Version 1 is set so that the tests can see
  // whether a write raised it to 2.
  const auto add = [&](Table& table, std::string id, std::string type, json::Map data) {
    auto object = std::make_shared<Object>();
    object->Data = std::move(data);
    object->Meta.ID = id;
    object->Meta.Type = std::move(type);
    object->Meta.Version = 1;
    table[id] = object;
    return object;
  };
  add(file->Data, "P", "page", json::Map{{"_class", "page"}, {"do_objectID", "P"}, {"layers", json::List()}});
  add(file->SharedSwatches, "S1", "swatch", json::Map{{"_class", "swatch"}});
  add(file->ForeignSwatches, "S2", "swatch", json::Map{{"_class", "MSImmutableForeignSwatch"}});
  auto assistant = std::make_shared<Object>();
  assistant->Meta.ID = "as";
  assistant->Meta.Type = "assistant";
  // These bytes are not JSON, so they can come out the same only if the writer passes them through
  // without encoding.
  assistant->SetRawBytes("\x01raw <bytes>");
  file->SharedAssistants["as"] = assistant;
  if (colors) file->SharedColors = json::List{json::Map{{"_class", "color"}, {"red", 1}}};
  file->Resources["r1"] = Resource{"r1", "PNG"};
  file->UserPrefs.Set("P.zoomValue", 2);
  return file;
}

TEST_F(TreeWriterTest, WritesTheContainerLayout) {
  // Without colours the "shared/colors" folder must be missing altogether, not present and empty.
  for (bool colors : {false, true}) {
    SCOPED_TRACE(colors ? "colours" : "no colours");
    auto file = SmallFile(colors);
    auto tree = WriteFileToGit(Repo(), file);
    ASSERT_TRUE(tree.has_value()) << tree.error().Message();
    // Git lists paths in sorted order, not in the order they were written, so the colours belong
    // between the assistants and the swatches.
    std::string want =
        "data/P/data\ndata/P/meta\ninfo\nmanifest\nresources/r1\nshared/assistants/as/data\n"
        "shared/assistants/as/meta\n";
    if (colors) want += "shared/colors/colors/data\nshared/colors/colors/meta\n";
    // S1 comes from the own table and S2 from the foreign one, yet both land in the same folder.
    want += "shared/swatches/S1/data\nshared/swatches/S1/meta\nshared/swatches/S2/data\nshared/swatches/S2/meta\n";
    EXPECT_EQ(testutil::MustRun("git ls-tree -r --name-only " + *tree, dir_), want);
    const auto blob = [&](const std::string& path) {
      return testutil::MustRun("git cat-file blob " + *tree + ":" + path, dir_);
    };
    EXPECT_EQ(blob("shared/assistants/as/data"), "\x01raw <bytes>");
    // The object was given no name, and the expected record has no "name" key.
    EXPECT_EQ(blob("data/P/meta"), R"({"id":"P","meta":{},"type":"page","version":2})");
    EXPECT_EQ(blob("info"), R"({"name":"small","id":"abc","type":"sketch","version":2})");
    if (colors) {
      EXPECT_EQ(blob("shared/colors/colors/data"), R"([{"_class":"color","red":1}])");
      EXPECT_EQ(blob("shared/colors/colors/meta"), R"({"id":"colors","meta":{},"name":"colors","type":"colors","version":2})");
    }
    // The versions changed in memory too.
    EXPECT_EQ(file->Info.Version, 2);
    for (const Table* table : {&file->Data, &file->SharedSwatches, &file->ForeignSwatches, &file->SharedAssistants}) {
      for (const auto& [id, object] : *table) EXPECT_EQ(object->Meta.Version, 2) << id;
    }
    EXPECT_EQ(testutil::ReadFileOrDie(AppData() / "UserPreferences/abc.json"), R"({"P.zoomValue":2})");
    // The same content by another writer: the same tree.
    EXPECT_EQ(WriteFileToGit(Repo(), SmallFile(colors)).value_or(""), *tree);
  }
}

TEST_F(TreeWriterTest, TreeWriterRecordsFolders) {
  auto writer = NewGitTreeWriter(Repo());
  ASSERT_TRUE(writer.has_value());
  ASSERT_FALSE((*writer)->WriteBytesTo("one", "data/x/data"));
  ASSERT_FALSE((*writer)->WriteBytesTo("meta", "data/x/meta"));
  // Repeats the first path: the later bytes must win, and the listing below must still show the
  // file once.
  ASSERT_FALSE((*writer)->WriteBytesTo("two", "data/x/data"));
  ASSERT_FALSE((*writer)->WriteBytesTo("top", "info"));
  auto tree = (*writer)->Write();
  ASSERT_TRUE(tree.has_value()) << tree.error().Message();
  EXPECT_EQ(testutil::MustRun("git cat-file blob " + *tree + ":data/x/data", dir_), "two");
  EXPECT_EQ(testutil::MustRun("git ls-tree --name-only -r " + *tree, dir_), "data/x/data\ndata/x/meta\ninfo\n");
  // The sink can be written once, so a second call has to fail.
  EXPECT_FALSE((*writer)->Write().has_value());
}

// Each case spoils one name in an otherwise good document. The write must then fail with the path
// segment error and leave no output folder, no preferences and no changed version.
TEST_F(TreeWriterTest, UnsafeNamesFailBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    void (*spoil)(File&);
  };
  const Case cases[] = {
      {"file id", [](File& f) { f.Info.ID = "../abc"; }},
      {"object id", [](File& f) { f.Data.begin()->second->Meta.ID = "../../x"; }},
      {"shared object id", [](File& f) { f.SharedSwatches.begin()->second->Meta.ID = "a/b"; }},
      {"resource name", [](File& f) { f.Resources["r1"].Name = ".."; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the preferences left by earlier writes, so that their absence can be tested below.
    fs::remove_all(AppData());
    auto file = SmallFile(true);
    c.spoil(*file);
    const fs::path out = tmp_ / "out";
    FolderWriter folder(out);
    VarnelFileWriter writer;
    writer.File = file;
    base::Error err = writer.WriteFile(folder);
    EXPECT_TRUE(base::Is(err, foundation::fileutil::ErrUnsafePathSegment)) << err.Message();
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(AppData() / "UserPreferences"));
    // Still 1, because the names are checked before the version is set.
    EXPECT_EQ(file->Info.Version, 1);
  }
}

}  // namespace
}  // namespace zub::file::sketch
