// Collection data of corpus documents committed on a branch: which layers are
// shown at which commit, and the last changes git itself names.
#include "zub/collections/collections.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json/decode.h"
#include "base/json/record.h"
#include "files/fileapi/object.h"
#include "files/registry/registry.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/errors.h"
#include "zub/internal/project_fixture_test.h"
#include "zub/project.h"

namespace zub::collections {
namespace {

namespace fileapi = files::fileapi;
using json::jsonv1::Collection;
using json::jsonv1::CollectionLayer;

const base::Context kBg = base::Context::Background();

std::shared_ptr<fileapi::File> ReadCorpus(const std::string& rel) {
  auto doc = files::registry::NewPathReader(testutil::SharedDir() / "corpus" / rel)->Read(kBg);
  EXPECT_TRUE(doc.has_value()) << rel << ": " << (doc ? "" : doc.error().Message());
  return doc ? *doc : nullptr;
}

// Two layers of one page that the file still has in its newer version, one
// without dependencies where the page has such a layer.
std::vector<std::string> TwoLayersOfOnePage(fileapi::File& old_doc, fileapi::File& new_doc) {
  auto pages = old_doc.Pages();
  EXPECT_TRUE(pages.has_value());
  std::vector<std::string> best;
  for (const auto& page : *pages) {
    std::vector<std::string> plain, other;
    for (const auto& item : page->Items()) {
      if (!new_doc.PageItem(item->ID()).has_value()) continue;
      (item->Dependencies().empty() ? plain : other).push_back(item->ID());
    }
    plain.insert(plain.end(), other.begin(), other.end());
    if (plain.size() < 2) continue;
    plain.resize(2);
    if (best.empty() || (*old_doc.PageItem(plain[0]))->Dependencies().empty()) best = plain;
  }
  return best;
}

class CollectionDataTest : public internal::ProjectTest {
 protected:
  // A commit on `ref` of its head's tree with the documents put in and the
  // named file folders taken out; its SHA.
  std::string CommitDocs(const std::string& ref, const std::vector<std::shared_ptr<fileapi::File>>& docs,
                         const std::vector<std::string>& removed = {}) {
    auto head = project_->GetCommit(Trimmed("git rev-parse " + ref));
    EXPECT_TRUE(head.has_value());
    auto root = (*head)->TreeBuilder();
    for (const auto& doc : docs) {
      auto tree = files::registry::WriteTree(kBg, doc, project_->Repo()->NewTreeBuilder());
      EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error().Message());
      EXPECT_FALSE(root->WriteTree(doc->Filename(), *tree));
    }
    for (const auto& name : removed) EXPECT_FALSE(root->Remove(name));
    auto tree = root->Tree();
    EXPECT_TRUE(tree.has_value());
    auto made = project_->Repo()->CreateCommit(ref, store_->GitSignature(), "c", *tree, {(*head)->SHA()});
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Message());
    return (*made)->SHA();
  }
  std::string LastChange(const std::string& sha, const std::string& path) {
    return Trimmed("git log -1 --first-parent --format=%H " + sha + " -- " + path);
  }
};

using Shown = std::set<std::pair<std::string, std::string>>;  // id, sha

template <class View>
Shown ShownOf(const std::vector<View>& views) {
  Shown out;
  for (const View& v : views) out.insert({v.ID, v.Sha});
  return out;
}

TEST_F(CollectionDataTest, CollectionDataOfCorpusDocuments) {
  auto a_old = ReadCorpus("sketch/vault--Design-428c04a.sketch");
  auto a_new = ReadCorpus("sketch/vault--Design-d066aa6.sketch");
  auto b = ReadCorpus("sketch/Geranium--icon.sketch");
  ASSERT_TRUE(a_old && a_new && b);
  ASSERT_EQ(a_old->ID(), a_new->ID());
  const std::vector<std::string> plain = TwoLayersOfOnePage(*a_old, *a_new);
  ASSERT_EQ(plain.size(), 2u);
  auto b_pages = b->Pages();
  ASSERT_TRUE(b_pages.has_value() && !b_pages->empty() && !(*b_pages)[0]->Items().empty());
  const std::string b_layer = (*b_pages)[0]->Items()[0]->ID();
  const std::string page = (*a_old->PageItem(plain[0]))->Page()->ID();

  const std::string c1 = CommitDocs("refs/heads/master", {a_old, b});
  auto other = project_->CreateBranch(**project_->GetBranch("master"), "other", "");
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  const std::string elsewhere = CommitDocs((*other)->LocalRefName(), {a_new}, {b->Filename()});
  const std::string c2 = CommitDocs("refs/heads/master", {a_new});
  const std::string c3 = CommitDocs("refs/heads/master", {}, {b->Filename()});  // B deleted at the head

  const std::string a = a_old->ID();
  auto layer = [&](const std::string& file, const std::string& id, const std::string& sha, bool latest) {
    return CollectionLayer{.ID = "cl-" + id,
                           .ProjectID = project_->ID(),
                           .FileID = file,
                           .LayerID = id,
                           .SHA = sha,
                           .UseLatestCommit = latest};
  };
  Collection collection{.ID = "col", .ProjectID = project_->ID(), .BranchID = "master"};
  collection.Layers = {
      layer(a, plain[0], c1, false),         // pinned
      layer(a, plain[1], c1, false),         // pinned, same page and commit
      layer(a, plain[0], c1, true),          // latest: at the head
      layer(b->ID(), b_layer, c1, true),     // latest, deleted at the head: at its own commit
      layer(a, plain[1], elsewhere, false),  // another branch's commit: left out
      layer(a, "no-such-layer", c2, true),   // nowhere: left out
  };

  FileDataOptions all{.LoadFiles = true, .LoadPages = true};
  auto data = LoadFileDataWithContext(kBg, project_, collection, &all);
  ASSERT_TRUE(data.has_value()) << data.error().Message();
  EXPECT_EQ(ShownOf(data->Layers), (Shown{{plain[0], c1}, {plain[1], c1}, {plain[0], c3}, {b_layer, c1}}));
  // Two layers of one page at one commit: one page view and one file view.
  EXPECT_EQ(ShownOf(data->Pages), (Shown{{page, c1}, {page, c3}, {(*b_pages)[0]->ID(), c1}}));
  EXPECT_EQ(ShownOf(data->Files), (Shown{{a, c1}, {a, c3}, {b->ID(), c1}}));
  // A layer without dependencies last changed where git last changed its
  // folder; one with them no earlier.
  int plain_checked = 0;
  for (const auto& view : data->Layers) {
    SCOPED_TRACE(view.ID + "@" + view.Sha);
    auto shown = project_->GetCommit(view.Sha);
    ASSERT_TRUE(shown.has_value());
    auto item = (*(*shown)->File(kBg, view.FileID))->PageItem(view.ID);
    ASSERT_TRUE(item.has_value());
    const std::string git_last = LastChange(view.Sha, view.FileID + ".varnel/data/" + view.ID);
    if ((*item)->Dependencies().empty()) {
      EXPECT_EQ(view.LastChangedAtSHA, git_last);
      ++plain_checked;
    } else {
      EXPECT_EQ(Git("git merge-base --is-ancestor " + git_last + " " + view.LastChangedAtSHA + " && echo yes"),
                "yes\n");
    }
  }
  EXPECT_GT(plain_checked, 0);
  // A file's history is looked up at the head: shown at an older commit, it
  // has no last change.
  for (const auto& view : data->Files) {
    SCOPED_TRACE(view.ID + "@" + view.Sha);
    EXPECT_EQ(view.LastChangedAtSHA, view.Sha == c3 ? LastChange(c3, view.ID + ".varnel") : "");
  }

  // Only the first layers count under a limit; null options give layer
  // views alone.
  FileDataOptions three{.Limit = 3};
  auto limited = LoadFileDataWithContext(kBg, project_, collection, &three);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(ShownOf(limited->Layers), (Shown{{plain[0], c1}, {plain[1], c1}, {plain[0], c3}}));
  FileDataOptions ten{.Limit = 10};
  EXPECT_EQ(ShownOf(LoadFileDataWithContext(kBg, project_, collection, &ten)->Layers), ShownOf(data->Layers));
  auto bare = LoadFileDataWithContext(kBg, project_, collection, nullptr);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(ShownOf(bare->Layers), ShownOf(data->Layers));
  EXPECT_TRUE(bare->Files.empty());
  EXPECT_TRUE(bare->Pages.empty());

  auto [cancelled, cancel] = base::WithCancel(kBg);
  cancel();
  auto stopped = LoadFileDataWithContext(cancelled, project_, collection, nullptr);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(base::Is(stopped.error(), ErrExecutionTimeout));

  auto missing = LoadFileDataWithContext(kBg, project_, Collection{.BranchID = "gone"}, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrBranchNotFound)) << missing.error().Message();
}

// The records decode from the values in which the web-API client keeps the
// answers, and encode with their keys in order.
TEST(CollectionDataRecords, DecodeAndEncodeInKeyOrder) {
  const std::string text =
      R"({"id":"c","userId":"u","user":{"id":"u","email":"e","primaryEmailId":"","createdAt":"","updatedAt":"",)"
      R"("deletedAt":"","username":"una","name":"Una","organizationIds":["o"],"avatarUrl":""},"projectId":"p",)"
      R"("branchId":"master","branchHead":"h","name":"N","description":"D","order":2,)"
      R"("thumbnailCollectionLayerSha":"s","thumbnailCollectionLayerId":"t","createdAt":"x","updatedAt":"y",)"
      R"("publishedAt":"z","layers":[{"id":"l","projectId":"p","collectionId":"c","fileId":"f","pageId":"g",)"
      R"("layerId":"L","sha":"s","useLatestCommit":true,"order":1}]})";
  auto decoded = base::json::DecodeRecord<Collection>(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  EXPECT_EQ(decoded->User.Username, "una");
  ASSERT_EQ(decoded->Layers.size(), 1u);
  EXPECT_TRUE(decoded->Layers[0].UseLatestCommit);
  EXPECT_EQ(decoded->Layers[0].Order, 1);
  EXPECT_EQ(*base::json::EncodeRecord(*decoded), text);

  auto value = base::json::Decode(text, {.keep_integers = true});
  ASSERT_TRUE(value.has_value());
  Collection from_value;
  ASSERT_FALSE(base::json::FromValue(*value, from_value));
  EXPECT_EQ(from_value.Layers[0].LayerID, "L");
  EXPECT_EQ(from_value.Order, 2);
}

}  // namespace
}  // namespace zub::collections
