/*
 * Checks that NewReader and NewWriter pick the varnelv2 or varnelv3 model by a version number: the
 * one in the stored "info" when reading, the one the document carries when writing. The first
 * three tests work mostly on in-memory trees, whose entries and read counts can be looked at
 * directly. The last one sends a whole document through a git repository and back, comparing tree
 * ids, then copies the blobs into a counting tree to see when each entry is read.
 */
#include "files/varnel/varnel.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "files/serializer/json.h"
#include "files/varnel/internal/digest.h"
#include "files/varnel/varnelv2/file.h"
#include "files/varnel/varnelv2/model.h"
#include "files/varnel/varnelv3/file.h"
#include "files/varnel/varnelv3/model.h"
#include "store/g2g/g2g.h"
#include "store/mock/tree.h"
#include "testutil/testutil.h"

namespace files::varnel {
namespace {

namespace json = base::json;
using Strings = std::vector<std::string>;

const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// `info` is stored as given, so a case can pass text that does not decode. The manifest beside it
// has no entries.
std::shared_ptr<store::mock::Tree> TreeWithInfo(std::string_view info) {
  auto tree = store::mock::Tree::New();
  tree->AddEntry("info", info);
  tree->AddEntry("manifest", R"({"dependencies":{},"pages":[],"resources":{},"shared":{}})");
  return tree;
}

TEST(VersionDispatchRead, ChoosesTheModelByVersion) {
  struct Case {
    std::string_view info;
    int model;  // 2 or 3; 0 for a failure
    std::string_view message;
  };
  // An absent, null or zero version selects model 2, and the key matches in another case, as
  // {"VERSION":3} selects model 3. A text, a fraction, a list at the top or a second value after
  // the first fails as a decoding error, while a whole number outside the range fails as an
  // unsupported version.
  const Case kCases[] = {
      {"{}", 2, ""},
      {"null", 2, ""},
      {R"({"version":0})", 2, ""},
      {R"({"version":1})", 2, ""},
      {R"({"Version":2})", 2, ""},
      {R"({"version":null})", 2, ""},
      {R"({"version":3,"id":"F"})", 3, ""},
      {R"({"VERSION":3})", 3, ""},
      {R"({"version":4})", 0, "unsupported file version: 4"},
      {R"({"version":-1})", 0, "unsupported file version: -1"},
      {R"({"version":"3"})", 0, "error unmarshalling file info: "},
      {R"({"version":3.5})", 0, "error unmarshalling file info: "},
      {"[3]", 0, "error unmarshalling file info: "},
      {R"({"version":3} {})", 0, "error unmarshalling file info: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.info);
    auto tree = TreeWithInfo(c.info);
    auto file = NewReader(tree)->Read(Ctx());
    if (c.model == 0) {
      ASSERT_FALSE(file.has_value());
      // rfind with position 0 is a prefix test: the decoder's own detail follows the fixed text
      // and is not pinned down here.
      EXPECT_EQ(file.error().Message().rfind(c.message, 0), 0u) << file.error().Message();
      continue;
    }
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    // Both casts are checked, so a file of the wrong model fails twice and a file of neither model
    // cannot pass.
    EXPECT_EQ(dynamic_cast<varnelv2::File*>(file->get()) != nullptr, c.model == 2);
    EXPECT_EQ(dynamic_cast<varnelv3::File*>(file->get()) != nullptr, c.model == 3);
  }

  // A missing document is told by identity.
  auto empty = store::mock::Tree::New();
  auto missing = NewReader(empty)->Read(Ctx());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), fileapi::ErrObjectNotFound);
  testutil::TempRepo repo(true);
  auto opened = store::g2g::OpenRepository(Ctx(), repo.path().string());
  ASSERT_TRUE(opened.has_value());
  auto builder = (*opened)->NewTreeBuilder();
  // The blob "other" gives a stored tree that has an entry but no "info". The git-backed tree must
  // report that with the same error value as the mock does.
  ASSERT_FALSE(builder->WriteBlob("other", "x"));
  auto sha = builder->Write();
  ASSERT_TRUE(sha.has_value());
  auto git_tree = (*opened)->GetTree(*sha);
  ASSERT_TRUE(git_tree.has_value());
  auto from_git = NewReader(*git_tree)->Read(Ctx());
  ASSERT_FALSE(from_git.has_value());
  EXPECT_EQ(from_git.error(), fileapi::ErrObjectNotFound);
}

TEST(VersionDispatchRead, SerializerAndRefHelperGiveCopies) {
  auto tree = TreeWithInfo(R"({"version":3})");
  auto reader = NewReader(tree);
  auto serializer = std::make_shared<serializer::JSONSerializer>();
  auto with = reader->WithSerializer(serializer);
  EXPECT_EQ((*with->Read(Ctx()))->Serializer(), serializer);
  // Read after `with` was made, so a serializer set on shared state instead of on a copy would
  // show up here.
  EXPECT_EQ((*reader->Read(Ctx()))->Serializer(), nullptr) << "the first reader is unchanged";
  EXPECT_NE(reader->WithRefHelper(nullptr), reader);
}

TEST(VersionDispatchWrite, ChoosesTheWriterByVersion) {
  struct Case {
    std::function<std::shared_ptr<fileapi::File>()> make;
    int64_t version;
    std::string_view info_prefix;  // of the stored "info"; empty for a failure
    std::string_view message;
  };
  // The prefix follows the document's model: varnelv2 puts "name" first, varnelv3 puts "id" first.
  // That is why the varnelv3 file at version 0 still expects "id", though it is stored as version
  // 2.
  const Case kCases[] = {
      {varnelv2::NewFile, 0, R"({"name":"Untitled","id":")", ""},
      {varnelv2::NewFile, 1, R"({"name":"Untitled","id":")", ""},
      {varnelv2::NewFile, 2, R"({"name":"Untitled","id":")", ""},
      {varnelv3::NewFile, 3, R"({"id":")", ""},
      // Version 0 is the older writer's, whatever model the document has.
      {varnelv3::NewFile, 0, R"({"id":")", ""},
      {varnelv3::NewFile, 4, "", "unsupported file version: 4"},
      {varnelv2::NewFile, -1, "", "unsupported file version: -1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.version);
    auto file = c.make();
    file->SetVersion(c.version);
    auto sink = store::mock::MemTreeBuilder::New();
    base::Error err = NewWriter(file, sink)->Write(Ctx());
    if (c.info_prefix.empty()) {
      EXPECT_EQ(err.Message(), c.message);
      // An unsupported version must be refused before anything is written, so the sink stays
      // empty.
      EXPECT_TRUE(sink->MockTree()->Data().empty());
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    const std::string& info = sink->MockTree()->Data()["info"];
    EXPECT_EQ(info.rfind(c.info_prefix, 0), 0u) << info;
    // Version 0 is stored as 2 and the others as they are. The closing brace in the search text
    // makes "version" the last field and keeps 2 from matching a longer number.
    const int64_t stored = c.version == 0 ? 2 : c.version;
    EXPECT_NE(info.find(R"("version":)" + std::to_string(stored) + "}"), std::string::npos) << info;
  }
  // A null sink is accepted by NewWriter and reported only by Write, for either model.
  EXPECT_EQ(NewWriter(varnelv3::NewFile(), nullptr)->Write(Ctx()).Message(), "no writer implementation");
  EXPECT_EQ(NewWriter(varnelv2::NewFile(), nullptr)->Write(Ctx()).Message(), "no writer implementation");

  // The writer's With... change the document itself.
  auto file = varnelv3::NewFile();
  auto serializer = std::make_shared<serializer::JSONSerializer>();
  auto writer = NewWriter(file, store::mock::MemTreeBuilder::New());
  (void)writer->WithSerializer(serializer);
  EXPECT_EQ(file->Serializer(), serializer);
  EXPECT_FALSE(writer->Close());
}

// An Illustrator-like document (no serializer: data is bytes), written
// through the libgit2 tree builder, opened through the dispatch, written
// again: the same tree, and opening reads "info" alone.
TEST(VersionDispatchRoundTrip, SameTreeAndLazyReads) {
  auto file = varnelv3::NewFile();
  file->SetType("illustrator").SetID("doc").SetName("Poster").SetAppFileVersion("27").SetAppCompatFileVersion("17");
  auto artboards = file->NewPage();
  artboards->SetID("artboards").SetName("Artboards").SetBytes("%AI artboards");
  auto layer = file->NewPageItem();
  layer->SetID("layer-1").SetName("Layer 1").SetMetaExtra(json::Map{{"locked", true}, {"n", 3}}).SetBytes("%AI l1");
  artboards->AddItem(layer);
  file->AddPage(artboards);
  auto swatch = file->NewSharedItem();
  swatch->SetID("sw-1").SetType("swatch").SetName("Red").SetBytes("red");
  auto font = file->NewResource();
  font->SetBytes("FONT").SetName("Font.otf");
  file->AddSharedItem(swatch).AddResource(font).AddDependencyOn(*artboards, "layer-1").AddDependencyOn(*font, "sw-1");

  testutil::TempRepo repo(true);
  auto opened = store::g2g::OpenRepository(Ctx(), repo.path().string());
  ASSERT_TRUE(opened.has_value());
  auto write = [&](const std::shared_ptr<fileapi::File>& doc) {
    auto builder = (*opened)->NewTreeBuilder();
    base::Error err = NewWriter(doc, builder)->Write(Ctx());
    EXPECT_FALSE(err) << err.Message();
    // A failed write gives an empty id here, which then fails at GetTree or in the comparison of
    // ids.
    return builder->Write().value_or("");
  };
  const std::string sha = write(file);
  // The test makes no commit that holds the tree, so without --no-dangling git would report it as
  // dangling.
  repo.Git("git fsck --strict --no-dangling 2>&1");
  auto tree = (*opened)->GetTree(sha);
  ASSERT_TRUE(tree.has_value());
  auto back = NewReader(*tree)->Read(Ctx());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ((*back)->Name(), "Poster");
  // A git tree id is a hash over names and contents, so equal ids mean that every entry came out
  // the same, byte for byte.
  EXPECT_EQ(write(*back), sha);

  // The same through a tree that counts its reads.
  auto counted = store::mock::Tree::New();
  // With -r the listing gives full paths of blobs only, so each line can be used as an entry name
  // and in "sha:path".
  std::istringstream paths(repo.Git("git ls-tree -r --name-only " + sha));
  for (std::string path; std::getline(paths, path);) {
    counted->AddEntry(path, repo.Git("git cat-file blob " + sha + ":" + path));
  }
  auto lazy = *NewReader(counted)->Read(Ctx());
  // The counts are not reset between checks, so each expected list holds the earlier paths plus
  // the one just read. Sorting makes the comparison independent of the order in which Data() lists
  // entries.
  auto read = [&] {
    Strings paths;
    for (const auto& [path, bytes] : counted->Data()) {
      if (counted->ReadCount(path) > 0) paths.push_back(path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  EXPECT_EQ(read(), Strings{"info"});
  // Finding the item needs the manifest only; its data and its meta are two further entries, each
  // read when asked for.
  auto item = *lazy->PageItem("layer-1");
  EXPECT_EQ(read(), (Strings{"info", "manifest"}));
  EXPECT_EQ(*item->Bytes(), "%AI l1");
  EXPECT_EQ(read(), (Strings{"data/layer-1/data", "info", "manifest"}));
  EXPECT_EQ((*item->Meta())->Meta().Find("locked")->AsBool(), true);
  EXPECT_EQ(read(), (Strings{"data/layer-1/data", "data/layer-1/meta", "info", "manifest"}));
  // A resource is looked up by the SHA-1 of its bytes in hex, not by its name "Font.otf".
  EXPECT_EQ(*(*lazy->Resource(internal::SHA1Hex("FONT")))->Bytes(), "FONT");
}

}  // namespace
}  // namespace files::varnel
