/*
 * Builds a commit tree from literal files in a scratch repository and reads documents back through
 * the functions that start from a commit. One test follows the default processor of a sketch
 * document down to the JSON of its items; the other passes a counting processor to see for which
 * types it is called.
 */
#include "files/file/read.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "files/file/varnel/git_tree_test.h"

namespace files::file {
namespace {

using varnel::fixtures::Repo;

// The document "doc-1" of a commit as older Sketch plug-ins stored it, under
// "doc-1.varnel", beside an Illustrator one under "doc-2.varnel".
std::map<std::string, std::string> CommitTree() {
  // meta("A", "rectangle") gives {"id":"A","meta":{},"type":"rectangle"}.
  auto meta = [](const std::string& id, const std::string& type) {
    return R"({"id":")" + id + R"(","meta":{},"type":")" + type + R"("})";
  };
  // The ids in a manifest lead to the folders: pages and layers lie under data/<id>, shared items
  // under shared/<kind>/<id>. An id added to a manifest here needs its meta and data files as
  // well.
  return {
      {"doc-1.varnel/info", R"({"id":"doc-1","name":"Icons","type":"sketch","version":2})"},
      {"doc-1.varnel/manifest",
       R"({"pages":[{"id":"page-1","layers":[{"id":"A"}]}],)"
       R"("shared":{"colors":[{"id":"colors-1"}],"text-styles":[{"id":"T"}]}})"},
      {"doc-1.varnel/data/page-1/meta", meta("page-1", "page")},
      {"doc-1.varnel/data/page-1/data", R"({"name":"Page 1"})"},
      {"doc-1.varnel/data/A/meta", meta("A", "rectangle")},
      {"doc-1.varnel/data/A/data", R"({"do_objectID":"A"})"},
      {"doc-1.varnel/shared/colors/colors-1/meta", meta("colors-1", "colors")},
      {"doc-1.varnel/shared/colors/colors-1/data", R"([{"red":1},{"red":0.5}])"},
      {"doc-1.varnel/shared/text-styles/T/meta", meta("T", "text-styles")},
      {"doc-1.varnel/shared/text-styles/T/data", R"({"name":"Body"})"},
      {"doc-2.varnel/info", R"({"id":"doc-2","name":"Art","type":"illustrator","version":2})"},
      {"doc-2.varnel/manifest", R"({"pages":[{"id":"page-1","layers":[]}]})"},
      {"doc-2.varnel/data/page-1/meta", meta("page-1", "page")},
      {"doc-2.varnel/data/page-1/data", R"({"name":"Artboard"})"},
  };
}

// Counts its calls and keeps what the reader gave it.
class Counting final : public varnel::Processor {
 public:
  int calls = 0;
  // Reports success and leaves info and builder untouched, so the reader's own result can be seen
  // unaltered.
  base::Error ProcessInfo(varnel::Info&, varnel::Builder&, const store::storeapi::TreePtr&) override {
    ++calls;
    return {};
  }
};

TEST(ReadFileFromCommit, StoredSketchDocumentsReadAsJSON) {
  Repo repo;
  const store::storeapi::TreePtr commit = repo.Tree(repo.MakeTree(CommitTree()));
  auto read = ReadFileFromCommit(base::Context::Background(), "doc-1", commit);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  const varnel::File& file = **read;

  // The cast succeeds only because the default sketch processor was at work; with another
  // processor the same cast yields null, as the next test shows.
  auto colors = std::dynamic_pointer_cast<varnel::JSONArray>(file.Shared.at("colors").at(0));
  ASSERT_TRUE(colors);
  auto color_list = colors->Data();
  ASSERT_TRUE(color_list.has_value()) << color_list.error().Message();
  // The stored array has two colors, {"red":1} and {"red":0.5}.
  EXPECT_EQ((*color_list)->Size(), 2u);
  auto style = std::dynamic_pointer_cast<varnel::JSONObject>(file.Shared.at("text-styles").at(0));
  ASSERT_TRUE(style);
  auto style_data = style->Data();
  ASSERT_TRUE(style_data.has_value()) << style_data.error().Message();
  EXPECT_EQ((*style_data)->Find("name")->AsText(), "Body");

  ASSERT_EQ(file.Pages.size(), 1u);
  auto page = std::dynamic_pointer_cast<varnel::JSONPage>(file.Pages[0]);
  ASSERT_TRUE(page);
  EXPECT_EQ((*page->Data())->Find("name")->AsText(), "Page 1");
  ASSERT_EQ(page->Items().size(), 1u);  // the page keeps the items it was read with
  auto item = std::dynamic_pointer_cast<varnel::JSONObject>(page->Items()[0]);
  ASSERT_TRUE(item);
  EXPECT_EQ((*item->Data())->Find("do_objectID")->AsText(), "A");
  // Compares pointers: the page and the index by id must share one object, not hold equal copies.
  EXPECT_EQ(file.Objects.at("A"), item);
}

TEST(ReadFileFromCommit, AGivenProcessorServesSketchButNotIllustrator) {
  Repo repo;
  const store::storeapi::TreePtr commit = repo.Tree(repo.MakeTree(CommitTree()));
  auto processor = std::make_shared<Counting>();
  auto sketch = ReadFileFromCommitWithProcessor(base::Context::Background(), "doc-1", commit, processor);
  ASSERT_TRUE(sketch.has_value()) << sketch.error().Message();
  // One document read, one call of the hook.
  EXPECT_EQ(processor->calls, 1);
  // The caller's processor stands in for the default: the shared items stay
  // as the reader made them.
  EXPECT_FALSE(std::dynamic_pointer_cast<varnel::JSONArray>((*sketch)->Shared.at("colors").at(0)));

  auto illustrator = ReadFileFromCommitWithProcessor(base::Context::Background(), "doc-2", commit, processor);
  ASSERT_TRUE(illustrator.has_value()) << illustrator.error().Message();
  // Still 1 from the sketch document: the Illustrator one is read without the processor, yet
  // completely enough to have its name.
  EXPECT_EQ(processor->calls, 1);
  EXPECT_EQ((*illustrator)->Name(), "Art");

  // The tree holds no "doc-3.varnel", and that must surface as an error rather than an empty
  // document.
  EXPECT_FALSE(ReadFileFromCommit(base::Context::Background(), "doc-3", commit).has_value());
}

}  // namespace
}  // namespace files::file
