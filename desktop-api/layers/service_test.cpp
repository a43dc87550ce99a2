/*
 * Runs the layers service against documents committed to a git repository. Each test reads or
 * builds documents, commits them to master through the fixture, resolves a descriptor at one of
 * the commits and calls the service with it. The expected values come from outside the service:
 * layer ids from a Python script that reads the Sketch package, commits from git log, and small
 * pages built by hand. A document has to be committed before the descriptor is resolved, since the
 * service sees only what its commit holds.
 */
#include "desktop-api/layers/service.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "desktop-api/apiutil/errors.h"
#include "files/varnel/varnelv2/file.h"
#include "zubapi/internal/fixture_test.h"

namespace desktopapi::layers {
namespace {

namespace jsonv1 = zub::json::jsonv1;
using zubapi::internal::Corpus;

constexpr const char* kIcons = "sketch/OpenInTerminal--icons.sketch";
constexpr const char* kComponents = "sketch/varlet-design-resources--components.sketch";
// The latest-commit test commits these two as successive states of one file. It needs at least one
// layer of the first to be missing from the second and at least one to be in both, so a
// replacement must keep that.
constexpr const char* kVaultOld = "sketch/vault--Design-428c04a.sketch";
constexpr const char* kVaultNew = "sketch/vault--Design-d066aa6.sketch";

// Each page's layer ids in python's reading of a .sketch package: pages in
// document order, layers as stored (a symbol master under its symbol id).
constexpr const char* kPythonPages = R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
doc = json.loads(z.read("document.json"))
for ref in doc["pages"]:
    page = json.loads(z.read(ref["_ref"] + ".json"))
    print(page["do_objectID"] + " " + " ".join(l["symbolID"] if l["_class"] == "symbolMaster" else l["do_objectID"]
                                     for l in page["layers"]))
)";

// Shares one service and the helpers below between the tests. The helpers return values, so they
// check with EXPECT and not ASSERT, which needs a void function; after a failure they hand back a
// fallback value and the test goes on.
class LayersTest : public zubapi::internal::ServiceTest {
 protected:
  // An empty sha resolves at the head of the branch, and an empty branch leaves the descriptor
  // without one. SkipNetworkOps is set so that resolving stays within the local store.
  Descriptor Resolve(const std::string& sha, const std::string& branch = "master") {
    auto d = layers_->ResolveDescriptor(bg_, store_, project_->ID(),
                                        {.BranchID = branch, .SHA = sha, .SkipNetworkOps = true});
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    return d ? *d : Descriptor();
  }
  std::shared_ptr<files::fileapi::File> Stored(const char* corpus) {
    auto doc = Read(Corpus(corpus));
    EXPECT_NE(doc, nullptr);
    return doc;
  }
  // Keeps the order, so comparing the result checks the listing's order as well as its members.
  std::vector<std::string> Ids(const std::vector<jsonv1::Layer>& layers) {
    std::vector<std::string> ids;
    for (const auto& l : layers) ids.push_back(l.ID);
    return ids;
  }
  // An error is recorded as a test failure and gives an empty list. A test that only loops over
  // the result must therefore check that it is not empty, or the loop would check nothing.
  std::vector<jsonv1::Layer> MustList(const Descriptor& d, const std::string& file_id, ListParams params = {}) {
    auto got = layers_->List(bg_, d, file_id, params);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got ? *got : std::vector<jsonv1::Layer>{};
  }

  std::shared_ptr<Service> layers_ = NewServiceWithOpts();
};

// The script prints layers as stored, so each page's ids are reversed while the pages keep their
// order. Pages holding a, b and then c give the expected list b, a, c.
TEST_F(LayersTest, ListPagesSketchLayersLastStoredFirst) {
  auto doc = Stored(kIcons);
  auto commit = CommitDocs("master", {doc}, "icons");
  Descriptor d = Resolve(commit->SHA());

  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "pages.py", kPythonPages);
  std::vector<std::string> expected;
  std::vector<std::string> first_page;
  std::string first_page_id;
  for (const std::string& line :
       testutil::Lines(testutil::MustRun("/usr/bin/python3 pages.py '" + Corpus(kIcons).string() + "'", dir.path()))) {
    std::vector<std::string> ids;
    std::string word;
    // The added space ends the last word of the line, which would otherwise never be pushed.
    for (char c : line + " ") {
      if (c != ' ') {
        word += c;
      } else if (!word.empty()) {
        // A moved-from string has an unspecified value, so it is cleared before it takes the next
        // word.
        ids.push_back(std::move(word));
        word.clear();
      }
    }
    // The first word of a line is the page id. A page without layers leaves nothing after it and
    // adds nothing to the expected list.
    const std::string page_id = ids.front();
    ids.erase(ids.begin());
    std::vector<std::string> reversed(ids.rbegin(), ids.rend());
    if (first_page_id.empty()) {
      first_page_id = page_id;
      first_page = reversed;
    }
    expected.insert(expected.end(), reversed.begin(), reversed.end());
  }
  // With six layers or more, the window at offset 2 with limit 3 is full and still has a layer
  // after it.
  ASSERT_GE(expected.size(), 6u);

  const std::vector<jsonv1::Layer> all = MustList(d, doc->ID());
  EXPECT_EQ(Ids(all), expected);
  for (const auto& l : all) {
    EXPECT_EQ(l.ProjectID, project_->ID());
    EXPECT_EQ(l.Sha, commit->SHA());
    EXPECT_EQ(l.FileID, doc->ID());
  }

  const int64_t n = static_cast<int64_t>(expected.size());
  struct Case {
    int64_t offset, limit;
  };
  // The windows cover no limit, the start, the middle, an overlap of the end and offsets at or
  // past it. With n = 10, offset 9 and limit 5 give from 9 and to 10, one layer; offset 14 is
  // clamped to 10 and gives an empty list, not an error.
  for (const Case c : {Case{0, 0}, Case{0, 1}, Case{2, 3}, Case{n - 1, 5}, Case{n, 0}, Case{n + 4, 2}, Case{1, n}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit));
    const auto page = MustList(d, doc->ID(), {.Limit = c.limit, .Offset = c.offset});
    const int64_t from = std::min(c.offset, n);
    const int64_t to = c.limit == 0 ? n : std::min(n, from + c.limit);
    EXPECT_EQ(Ids(page), std::vector<std::string>(expected.begin() + from, expected.begin() + to));
  }

  EXPECT_EQ(Ids(MustList(d, doc->ID(), {.PageID = first_page_id})), first_page);
  // An unknown page id filters everything out and is not refused.
  EXPECT_TRUE(MustList(d, doc->ID(), {.PageID = "no-such-page"}).empty());
  // A version-3 file has no library pages.
  EXPECT_TRUE(MustList(d, doc->ID(), {.FromLibraries = "only"}).empty());
  EXPECT_EQ(Ids(MustList(d, doc->ID(), {.FromLibraries = "exclude"})), expected);
}

// The second commit adds another file and leaves the first untouched. Listing at the second commit
// must still give each layer the commit that changed it, not the one the descriptor was resolved
// at.
TEST_F(LayersTest, ListShowsEachLayersLastChangeAsGitLogDoes) {
  auto doc = Stored(kIcons);
  auto first = CommitDocs("master", {doc}, "icons");
  auto other = Stored(kComponents);
  auto second = CommitDocs("master", {other}, "components");
  Descriptor d = Resolve(second->SHA());
  const auto all = MustList(d, doc->ID());
  ASSERT_FALSE(all.empty());
  for (const auto& l : all) {
    SCOPED_TRACE(l.ID);
    const std::string path = doc->ID() + ".varnel/" + doc->PathToDataObjectID(l.ID);
    // The path names the layer's own data object, so git reports the last change of that layer and
    // not of the whole file.
    EXPECT_EQ(l.LastChangedAtSHA, Trimmed("git log -1 --first-parent --format=%H " + second->SHA() + " -- " + path));
    EXPECT_FALSE(l.UpdatedAt.empty());
  }
}

TEST_F(LayersTest, ListRefusals) {
  auto doc = Stored(kIcons);
  auto commit = CommitDocs("master", {doc}, "icons");
  Descriptor with = Resolve(commit->SHA());
  Descriptor without;
  struct Case {
    const Descriptor* d;
    std::string file_id;
    ListParams params;
    std::string field, text;
  };
  // Each case breaks one input and leaves the others valid, so the reported field shows which
  // check refused it. The value Include is refused because the match is case-sensitive.
  const std::vector<Case> cases = {
      {&without, doc->ID(), {}, "sha", "no commit provided"},
      {&with, "", {}, "file-id", "no file provided"},
      {&with, doc->ID(), {.FromLibraries = "Include"}, "from-libraries", "invalid value Include"},
      {&with, doc->ID(), {.Limit = -1}, "limit", "limit cannot be below 0"},
      {&with, doc->ID(), {.Offset = -1}, "offset", "offset cannot be below 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto got = layers_->List(bg_, *c.d, c.file_id, c.params);
    ASSERT_FALSE(got.has_value());
    const auto* invalid = base::As<apiutil::ValidationError>(got.error());
    ASSERT_NE(invalid, nullptr) << got.error().Message();
    EXPECT_EQ(invalid->Field, c.field);
    EXPECT_EQ(invalid->Err.Message(), c.text);
  }
}

TEST_F(LayersTest, InfoGivesTheThreeViewsAndTheTwoFixedErrors) {
  auto doc = Stored(kIcons);
  auto commit = CommitDocs("master", {doc}, "icons");
  Descriptor d = Resolve(commit->SHA());
  const auto all = MustList(d, doc->ID());
  ASSERT_FALSE(all.empty());
  // As each page lists its last-stored layer first, the last entry is a first-stored layer, so a
  // lookup that just took the top of the list would fail here.
  const jsonv1::Layer& layer = all.back();

  auto got = layers_->Info(bg_, d, doc->ID(), layer.ID);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->File.ID, doc->ID());
  EXPECT_EQ(got->File.Type, "sketch");
  EXPECT_EQ(got->File.LastChangedAtSHA, Trimmed("git log -1 --first-parent --format=%H -- " + doc->ID() + ".varnel"));
  EXPECT_EQ(got->Page.ID, layer.PageID);
  EXPECT_EQ(got->Page.FileID, doc->ID());
  EXPECT_EQ(got->Layer.ID, layer.ID);
  EXPECT_EQ(got->Layer.LastChangedAtSHA, layer.LastChangedAtSHA);
  auto text = base::json::EncodeRecord(*got);
  ASSERT_TRUE(text.has_value());
  // The record starts with the file, as the response's field list does; the other two are only
  // checked to follow some earlier member.
  EXPECT_TRUE(text->starts_with("{\"file\":{")) << *text;
  EXPECT_NE(text->find(",\"page\":{"), std::string::npos);
  EXPECT_NE(text->find(",\"layer\":{"), std::string::npos);

  auto no_file = layers_->Info(bg_, d, base::NewUUID(), layer.ID);
  ASSERT_FALSE(no_file.has_value());
  EXPECT_TRUE(base::Is(no_file.error(), ErrNoMatchingFile)) << no_file.error().Message();
  auto no_layer = layers_->Info(bg_, d, doc->ID(), "not-a-layer");
  ASSERT_FALSE(no_layer.has_value());
  EXPECT_TRUE(base::Is(no_layer.error(), ErrNoMatchingLayer)) << no_layer.error().Message();
  // An empty layer id is a validation error on the field, unlike an unknown one, which gives
  // ErrNoMatchingLayer.
  auto no_id = layers_->Info(bg_, d, doc->ID(), "");
  ASSERT_FALSE(no_id.has_value());
  ASSERT_NE(base::As<apiutil::ValidationError>(no_id.error()), nullptr);
  EXPECT_EQ(base::As<apiutil::ValidationError>(no_id.error())->Field, "layer-id");
}

TEST_F(LayersTest, InspectSketchWithSymbolsXDAndRefusesIllustrator) {
  auto sketch = Stored(kComponents);
  auto xd = Stored("xd/pylodon--mockup.xd");
  auto ai = Stored("ai/juxtapo--logo.ai");
  auto commit = CommitDocs("master", {sketch, xd, ai}, "three kinds");
  Descriptor d = Resolve(commit->SHA());

  // Layers are inspected until one result holds a symbol instance with its symbol id. The check
  // after the loop also fails if the list was empty.
  bool with_symbols = false;
  for (const auto& layer : MustList(d, sketch->ID())) {
    auto got = layers_->Inspect(bg_, d, sketch->ID(), layer.ID, "https://api.example.com");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->LayerID, layer.ID);
    EXPECT_EQ(got->FileID, sketch->ID());
    EXPECT_EQ(got->BranchID, "master");
    EXPECT_EQ(got->SHA, commit->SHA());
    ASSERT_TRUE(got->Layers.contains(layer.ID));
    for (const auto& [id, inspected] : got->Layers) {
      if (!inspected.SymbolID.empty() && inspected.Type == "symbolInstance") with_symbols = true;
    }
    if (with_symbols) break;
  }
  EXPECT_TRUE(with_symbols);

  const auto xd_layers = MustList(d, xd->ID());
  ASSERT_FALSE(xd_layers.empty());
  auto got = layers_->Inspect(bg_, d, xd->ID(), xd_layers.front().ID, "https://api.example.com");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->ProjectID, project_->ID());
  EXPECT_EQ(got->FileID, xd->ID());
  EXPECT_EQ(got->LayerID, xd_layers.front().ID);
  EXPECT_EQ(got->SHA, commit->SHA());
  EXPECT_TRUE(got->Layers.contains(xd_layers.front().ID));
  EXPECT_TRUE(got->Links.empty());

  const auto ai_layers = MustList(d, ai->ID());
  // The refusal concerns the file type, so the placeholder id serves when the listing gives no
  // layer.
  auto refused = layers_->Inspect(bg_, d, ai->ID(), ai_layers.empty() ? "x" : ai_layers.front().ID, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "unsupported file type " + ai->Info()->Type());

  Descriptor no_branch = Resolve(commit->SHA(), "");
  auto invalid = layers_->Inspect(bg_, no_branch, sketch->ID(), "x", "");
  ASSERT_FALSE(invalid.has_value());
  ASSERT_NE(base::As<apiutil::ValidationError>(invalid.error()), nullptr);
}

// The history is a with the old design, b with the new one under the same file id, and c with an
// unrelated file. Resolved at c, the service has to look back past a commit that does not touch
// the file.
TEST_F(LayersTest, LatestCommitOfChangedRemovedAndUnknownLayers) {
  auto old_doc = Stored(kVaultOld);
  auto a = CommitDocs("master", {old_doc}, "old design");
  auto new_doc = Stored(kVaultNew);
  // Sharing the id makes the second document a new state of the first file and not a separate
  // file.
  new_doc->SetID(old_doc->ID());
  auto b = CommitDocs("master", {new_doc}, "new design");
  auto c = CommitDocs("master", {Stored(kIcons)}, "unrelated");

  std::set<std::string> at_b;
  for (const auto& l : MustList(Resolve(b->SHA()), old_doc->ID())) at_b.insert(l.ID);
  // Each match overwrites the one before, so these end as the last removed and the last kept layer
  // in list order.
  std::string removed, kept;
  for (const auto& l : MustList(Resolve(a->SHA()), old_doc->ID())) {
    (at_b.contains(l.ID) ? kept : removed) = l.ID;
  }
  ASSERT_FALSE(removed.empty());
  ASSERT_FALSE(kept.empty());

  Descriptor d = Resolve(c->SHA());
  const std::string folder = old_doc->ID() + ".varnel/";
  // The layer is in a and gone in b. Without include_deleted the answer is a, the last commit that
  // had it; with it the answer is b, which removed it.
  auto last = layers_->LatestCommit(bg_, d, old_doc->ID(), removed, false);
  ASSERT_TRUE(last.has_value()) << last.error().Message();
  EXPECT_EQ((*last)->SHA(), a->SHA());
  auto deleted = layers_->LatestCommit(bg_, d, old_doc->ID(), removed, true);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
  EXPECT_EQ((*deleted)->SHA(), b->SHA());
  EXPECT_EQ((*deleted)->SHA(), Trimmed("git log -1 --first-parent --diff-filter=D --format=%H -- " + folder +
                                       old_doc->PathToDataObjectID(removed)));

  // The kept layer may or may not differ between the two designs, so git decides which commit is
  // expected.
  auto changed = layers_->LatestCommit(bg_, d, old_doc->ID(), kept, false);
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  EXPECT_EQ((*changed)->SHA(), Trimmed("git log -1 --first-parent --format=%H -- " + folder +
                                       old_doc->PathToDataObjectID(kept)));

  // Resolved at the branch head.
  Descriptor head = Resolve("");
  ASSERT_NE(head.Branch(), nullptr);
  auto from_head = layers_->LatestCommit(bg_, head, old_doc->ID(), removed, true);
  ASSERT_TRUE(from_head.has_value()) << from_head.error().Message();
  EXPECT_EQ((*from_head)->SHA(), (*deleted)->SHA());

  auto never = layers_->LatestCommit(bg_, d, old_doc->ID(), "never-there", false);
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().Message(),
            "could not find layer never-there in any commits of file " + old_doc->ID());
}


// A version-2 document with one page and one library page.
TEST_F(LayersTest, ListLibraryPagesOfAVersion2File) {
  auto doc = files::varnel::varnelv2::NewFile();
  // The type matters to the expected order: layers are listed last-stored first for Sketch files.
  doc->SetID(base::NewUUID()).SetName("Kit").SetType("sketch").SetVersion(2);
  auto add = [&](std::string_view page_id, std::string_view type, const std::vector<std::string>& ids) {
    auto page = doc->NewPage();
    page->SetID(page_id).SetName(std::string(page_id)).SetType(type).SetData(base::json::Map{{"name", "p"}});
    for (const std::string& id : ids) {
      auto item = doc->NewPageItem();
      item->SetID(id).SetName(id).SetType("artboard").SetData(base::json::Map{{"do_objectID", id}});
      page->AddItem(item);
    }
    doc->AddPage(page);
  };
  add("P", "page", {"A", "B"});
  add("Lib", "library", {"S1", "S2"});
  auto commit = CommitDocs("master", {doc}, "kit");
  Descriptor d = Resolve(commit->SHA());
  EXPECT_EQ(Ids(MustList(d, doc->ID(), {.FromLibraries = "include"})), (std::vector<std::string>{"B", "A", "S2", "S1"}));
  EXPECT_EQ(Ids(MustList(d, doc->ID(), {.FromLibraries = "only"})), (std::vector<std::string>{"S2", "S1"}));
  EXPECT_EQ(Ids(MustList(d, doc->ID(), {.FromLibraries = "exclude"})), (std::vector<std::string>{"B", "A"}));
  // The library filter comes before offset and limit. The filtered list is S2, S1, and skipping
  // one leaves S1; counted over all four layers, B, A, S2, S1, the same window would fall on A.
  EXPECT_EQ(Ids(MustList(d, doc->ID(), {.Limit = 1, .Offset = 1, .FromLibraries = "only"})),
            (std::vector<std::string>{"S1"}));
}

}  // namespace
}  // namespace desktopapi::layers
