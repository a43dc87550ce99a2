/*
 * Checks the view records against independent readers: Python parses the encoded JSON and git
 * supplies the expected hashes and times. The fixture's helpers write a view to a temporary
 * directory and run commands on it, so python3 and git must be available. Tests built on the
 * fixture convert real branches, commits and a Sketch document, while the plain tests encode and
 * decode records by hand and compare the whole text. Key order is part of what is checked, so
 * reordering fields in views.h makes these tests fail.
 */
#include "zub/json/jsonv1/views.h"

#include <gtest/gtest.h>

#include "files/registry/registry.h"
#include "testutil/testutil.h"
#include "zub/branch.h"
#include "zub/branch_meta.h"
#include "zub/commit.h"
#include "zub/internal/project_fixture_test.h"

namespace zub::json::jsonv1 {
namespace {

namespace fileapi = files::fileapi;
// The context handed to the document reader, the one call here that needs one.
const base::Context kBg = base::Context::Background();

// What python's json module reads: "key:type" for each member in order
// (numbers as num: a measure of 0 is written as 0).
const char* kKeys = R"(import json, sys
pairs = json.loads(sys.stdin.read(), object_pairs_hook=lambda p: p)
kind = lambda v: 'num' if type(v) in (int, float) else type(v).__name__
print(' '.join('%s:%s' % (k, kind(v)) for k, v in pairs))
)";

// Takes the project, the temporary directory and Trimmed from ProjectTest. Both helpers below
// write to the same view.json, so each call replaces the file of the one before.
class JsonViewTest : public zub::internal::ProjectTest {
 protected:
  // Gives the keys and types of the top level only. The script reads the object as a list of
  // pairs, so the order in the text is kept and a repeated key would show up twice.
  template <class T>
  std::string Keys(const T& view) {
    testutil::WriteFileOrDie(tmp_ / "keys.py", kKeys);
    testutil::WriteFileOrDie(tmp_ / "view.json", *base::json::EncodeRecord(view));
    std::string out = testutil::MustRun("python3 " + (tmp_ / "keys.py").string() + " < " + (tmp_ / "view.json").string());
    // Drops the newline that Python's print adds.
    out.pop_back();
    return out;
  }
  // A python expression over the view bound to v.
  template <class T>
  std::string Py(const T& view, const std::string& expr) {
    // The expression ends up inside a single-quoted shell argument, so it must not contain single
    // quotes; callers use double quotes for keys. Several expressions separated by commas are
    // printed with a space between them.
    testutil::WriteFileOrDie(tmp_ / "view.json", *base::json::EncodeRecord(view));
    std::string out = testutil::MustRun("python3 -c 'import json,sys; v=json.load(open(sys.argv[1])); print(" + expr +
                                        ")' " + (tmp_ / "view.json").string());
    out.pop_back();
    return out;
  }
  // git's commit time in the views' UTC form.
  std::string GitTime(const std::string& rev) {
    // Git stores whole seconds, so the milliseconds are a fixed 000. The $(...) stands outside the
    // single quotes, so the shell replaces it with the commit time before Python starts.
    return Trimmed("python3 -c 'import datetime,sys; t=datetime.datetime.fromtimestamp(int(sys.argv[1]), "
                   "datetime.timezone.utc); print(t.strftime(\"%Y-%m-%dT%H:%M:%S.000Z\"))' $(git log -1 --format=%ct " +
                   rev + ")");
  }
};

TEST_F(JsonViewTest, CommitKeysTypesAndTime) {
  auto master = project_->GetBranch("master");
  ASSERT_TRUE(master.has_value());
  // The description has a blank line of its own, which shows that the message is split at the
  // first one only.
  auto commit = (*master)->WriteCommit({{"a", "1"}, {"commit.json", ""}}, "Title", "Second\n\nThird");
  ASSERT_TRUE(commit.has_value()) << commit.error().Message();
  auto view = NewCommit(**commit);
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  EXPECT_EQ(Keys(*view),
            "sha:str userName:str userEmail:str userId:str title:str description:str time:str parents:list type:str "
            "fileIds:list sourceBranchId:str sourceBranchName:str destinationBranchId:str destinationBranchName:str");
  // repr prints line breaks as \n, which keeps the output on one line and explains the doubled
  // backslashes in the expected text.
  EXPECT_EQ(Py(*view, "v[\"type\"], v[\"fileIds\"], v[\"title\"], repr(v[\"description\"])"),
            "NORMAL [] Title 'Second\\n\\nThird'");
  EXPECT_EQ(view->Time, GitTime((*commit)->SHA()));
  // %P lists the parent hashes separated by spaces, hence the join.
  EXPECT_EQ(Py(*view, "\" \".join(v[\"parents\"])"), Trimmed("git log -1 --format=%P " + (*commit)->SHA()));
  EXPECT_EQ(view->UserID, "u1");

  // The commit without parents, as a second input that WriteCommit did not make in this test.
  auto root = project_->GetCommit(Trimmed("git rev-list --max-parents=0 master"));
  auto views = NewCommits({*root, *commit});
  ASSERT_TRUE(views.has_value());
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[0].Description, "");
  // An empty list is a success with no records, not an error.
  EXPECT_TRUE(NewCommits({})->empty());
}

TEST_F(JsonViewTest, BranchFromTheModelAndFromMetadata) {
  // The arrow goes through the Result to the optional inside: a null input succeeds and holds
  // nothing.
  EXPECT_FALSE(NewBranch(nullptr)->has_value());
  EXPECT_FALSE(NewBranchFromMeta("p", "", nullptr)->has_value());
  EXPECT_TRUE(NewBranches({})->empty());
  auto master = project_->GetBranch("master");
  ASSERT_TRUE(master.has_value());
  auto made = project_->CreateBranch(**master, "Feature", "what for");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto view = NewBranch(made->get());
  ASSERT_TRUE(view.has_value() && view->has_value()) << (view ? "" : view.error().Message());
  const Branch& b = **view;
  // The unset child list must appear as null and not be left out, hence NoneType at the end.
  EXPECT_EQ(Keys(b),
            "id:str name:str description:str userName:str userId:str createdAt:str updatedAt:str status:str "
            "parent:str startedAtSha:str head:str mergeSha:str mergedIntoBranchId:str divergedFromBranchId:str "
            "projectId:str originalStartedAtSha:str metaOnly:bool childBranchIDs:NoneType");
  EXPECT_EQ(b.Name, "Feature");
  EXPECT_EQ(b.Description, "what for");
  EXPECT_EQ(b.Parent, "master");
  EXPECT_EQ(b.Head, Trimmed("git rev-parse master"));
  // The new branch has no commits of its own yet, so its start and its head are the same commit.
  EXPECT_EQ(b.StartedAtSHA, b.Head);
  EXPECT_EQ(b.ProjectID, project_->ID());
  // The branch's own record lies under refs/meta/, and with a single entry its last commit is also
  // its first, so git log -1 gives the creation time.
  EXPECT_EQ(b.CreatedAt, GitTime("refs/meta/" + b.ID));
  EXPECT_FALSE(b.MetaOnly);

  // The same branch without a head: everything from the metadata remains, and only this makes it
  // metadata-only.
  auto from_meta = NewBranchFromMeta(project_->ID(), "", (*made)->Meta.get());
  ASSERT_TRUE(from_meta.has_value() && from_meta->has_value());
  EXPECT_TRUE((*from_meta)->MetaOnly);
  EXPECT_EQ((*from_meta)->Head, "");
  EXPECT_EQ((*from_meta)->Name, "Feature");
  // master's record has no commits: the zero time.
  auto master_view = NewBranchFromMeta(project_->ID(), "abc", (*master)->Meta.get());
  // The head "abc" is no real commit; the conversion takes it as given.
  ASSERT_TRUE(master_view.has_value() && master_view->has_value());
  EXPECT_EQ((*master_view)->CreatedAt, "0001-01-01T00:00:00.000Z");
  EXPECT_EQ((*master_view)->UserName, "");
}

TEST_F(JsonViewTest, FilePageAndLayerOfARealDocument) {
  auto doc = files::registry::NewPathReader(testutil::SharedDir() / "corpus/sketch/vault--Design-428c04a.sketch")
                 ->Read(kBg);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  fileapi::File& file = **doc;
  zub::ProjectMeta meta;
  // The library map is optional and starts unset, so it must be created before an entry can be
  // added.
  meta.Libraries.emplace();
  (*meta.Libraries)[file.ID()] = zub::LibraryFile{.FileID = file.ID(), .Name = "Lib"};

  File f = NewFile(file, "p", "s", "", &meta, "");
  // The last change and the time were passed as empty texts, so their two keys must be absent.
  EXPECT_EQ(Keys(f),
            "id:str name:str type:str isLibrary:bool applicationVersion:str applicationDocumentVersion:str "
            "version:num projectId:str sha:str");
  EXPECT_TRUE(f.IsLibrary);
  EXPECT_EQ(f.Type, "sketch");
  // Files are looked up under "f:" followed by their ID.
  const std::string history_key = "f:" + file.ID();
  // The lambda captures the key by reference, so it may be used only while history_key is in
  // scope.
  HistoryLookup history = [&](std::string_view key) -> std::optional<HistoryEntry> {
    if (key != history_key) return std::nullopt;
    return HistoryEntry{"c0ffee", {}};
  };
  File with = NewFileWithHistory(file, "p", "s", &history, nullptr);
  EXPECT_EQ(with.LastChangedAtSHA, "c0ffee");
  // The entry holds a default timestamp. It is written as the year 1 text and not left empty,
  // since the history did have an entry.
  EXPECT_EQ(with.UpdatedAt, "0001-01-01T00:00:00.000Z");
  // The same file is no library once no project metadata is given.
  EXPECT_FALSE(with.IsLibrary);

  auto pages = file.Pages();
  ASSERT_TRUE(pages.has_value());
  std::shared_ptr<fileapi::Page> page;
  for (const auto& p : *pages) {
    // Two items are needed to see the order reversed: with one, 0 would stay 0. There is no break,
    // so the last suitable page is used.
    if (p->Items().size() >= 2) page = p;
  }
  ASSERT_TRUE(page);
  auto page_view = NewPage(page.get(), "p", "s", nullptr);
  ASSERT_TRUE(page_view.has_value() && page_view->has_value());
  EXPECT_EQ(Keys(**page_view), "id:str name:str projectId:str sha:str fileId:str type:str order:num");
  // An ordinary page is named by its own metadata, even with no project metadata given.
  EXPECT_EQ((*page_view)->Name, (*page->Meta())->Name());

  auto items = page->Items();
  auto layers = NewLayers(items, "p", "s", nullptr);
  ASSERT_TRUE(layers.has_value()) << layers.error().Message();
  ASSERT_EQ(layers->size(), items.size());
  // Sketch lists layers top first: the order is reversed.
  EXPECT_EQ((*layers)[0].Order, static_cast<int64_t>(items.size()) - 1);
  // With no history and no library on this layer, four optional keys are absent; "pageId" is there
  // because the item has a page.
  EXPECT_EQ(Keys((*layers)[0]),
            "id:str name:str type:str width:num height:num x:num y:num projectId:str sha:str fileId:str "
            "pageId:str order:num version:num");
  // A position that is not a number reads as 0.
  auto item = items[0];
  // Changes a copy of the metadata and sets it back on the item, so the other members stay as they
  // were.
  base::json::Map extra = (*item->Meta())->Meta();
  extra.Set("x", base::json::Value("12"));
  extra.Set("y", base::json::Value(7.5));
  item->SetMetaExtra(extra);
  auto layer = NewLayer(*item, "p", "s", "", "");
  ASSERT_TRUE(layer.has_value());
  EXPECT_EQ(layer->X, 0);
  EXPECT_EQ(layer->Y, 7.5);
  // The 0 is written as a whole number; Python would print 0.0 if the JSON had a decimal point.
  EXPECT_EQ(Py(*layer, "v[\"x\"], v[\"y\"]"), "0 7.5");
}

TEST(JsonViewRecords, DecodeFromValuesAndLibraries) {
  // Covers a partial answer: absent keys keep their defaults, and the key "unknown" is skipped
  // without an error.
  auto user = base::json::DecodeRecord<User>(
      R"({"id":"u","email":"e","organizationIds":["o1","o2"],"avatarUrl":"a","unknown":1})");
  ASSERT_TRUE(user.has_value()) << user.error().Message();
  EXPECT_EQ(user->OrganizationIDs, (std::vector<std::string>{"o1", "o2"}));
  // Compares the whole text, so it fixes the key order and shows that empty texts and the empty
  // list are still written.
  EXPECT_EQ(*base::json::EncodeRecord(User{}),
            R"({"id":"","email":"","primaryEmailId":"","createdAt":"","updatedAt":"","deletedAt":"","username":"",)"
            R"("name":"","organizationIds":[],"avatarUrl":""})");
  ProjectMeta meta;
  // The first entry names another project and so counts as external; the second has no project and
  // does not.
  meta.Libraries["f1"] = LibraryFile{.FileID = "f1", .ProjectID = "other"};
  meta.Libraries["f2"] = LibraryFile{.FileID = "f2", .Name = "Two"};
  EXPECT_EQ(*base::json::EncodeRecord(meta),
            R"({"libraries":{"f1":{"fileId":"f1","projectId":"other"},"f2":{"fileId":"f2","name":"Two"}}})");
  EXPECT_TRUE(meta.Libraries["f1"].IsExternal());
  EXPECT_FALSE(meta.Libraries["f2"].IsExternal());
  EXPECT_EQ(*base::json::EncodeRecord(SharedItem{.ID = "i"}),
            R"({"projectId":"","sha":"","fileId":"","id":"i","name":"","type":"","version":0})");
  EXPECT_EQ(*base::json::EncodeRecord(Project{.ID = "p", .CurrentBranch = "master", .HasChanges = true}),
            R"({"id":"p","branchId":"master","hasChanges":true,"isUnsynced":false})");
  // Most keys are absent, at the top and inside "metadata", to show that nested records decode
  // partially too.
  auto asset = base::json::DecodeRecord<Asset>(R"({"path":"x.png","metadata":{"scale":"2","defaultVarnelFormat":true}})");
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->Metadata.Scale, "2");
  EXPECT_TRUE(asset->Metadata.DefaultVarnelFormat);
}

// The whole text of an asset's view: scale with at most two significant
// digits, naming scheme with one, and "2x" for the default format.
TEST(JsonViewRecords, AssetViewText) {
  // The part shared by all cases. It stops inside the metadata object, so a case's tail closes
  // that object and the "}" added in the comparison closes the outer one.
  const std::string head =
      R"({"path":"/d/a@2x.png","projectId":"p","fileId":"f","layerId":"root","sha":"s","metadata":{"projectId":"p",)"
      R"("fileId":"f","layerId":"root","sha":"s","nestedLayerId":"o",)";
  // The inputs that vary, with the end of the JSON expected for them. The scales show the
  // rounding: 1.25 becomes "1.2", as a tie goes to the even digit, and 100 becomes "1e+02", as it
  // has three digits before the point.
  struct Case {
    std::string_view name;
    double scale, naming_scheme;
    std::string format_name;
    bool default_format;
    std::string error, metadata_tail;
  };
  const Case cases[] = {
      {"default format", 2, 0, "@2x", true, "",
       R"("scale":"2","formatName":"2x","fileFormat":"png","namingScheme":"0","layerName":"Icon",)"
       R"("defaultVarnelFormat":true,"error":""})"},
      {"two digits", 1.25, 1, "big", false, "",
       R"("scale":"1.2","formatName":"big","fileFormat":"png","namingScheme":"1","layerName":"Icon",)"
       R"("defaultVarnelFormat":false,"error":""})"},
      {"half", 0.5, 2, "", false, "Asset too large",
       R"("scale":"0.5","formatName":"","fileFormat":"png","namingScheme":"2","layerName":"Icon",)"
       R"("defaultVarnelFormat":false,"error":"Asset too large"})"},
      {"one and a half", 1.5, 0, "1.5x", false, "",
       R"("scale":"1.5","formatName":"1.5x","fileFormat":"png","namingScheme":"0","layerName":"Icon",)"
       R"("defaultVarnelFormat":false,"error":""})"},
      {"large", 100, 0.4, "", false, "",
       R"("scale":"1e+02","formatName":"","fileFormat":"png","namingScheme":"0.4","layerName":"Icon",)"
       R"("defaultVarnelFormat":false,"error":""})"},
  };
  // Collects each case's asset so that the same inputs can go through NewAssets afterwards.
  std::vector<zub::assets::assetapi::Asset> assets;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The ExportID is set although the view has no place for it; the full text comparison shows
    // that it does not appear.
    zub::assets::assetapi::Asset asset{.Path = "/d/a@2x.png",
                                       .FileID = "f",
                                       .ObjectID = "o",
                                       .ObjectName = "Icon",
                                       .RootObjectID = "root",
                                       .FormatName = c.format_name,
                                       .FileFormat = "png",
                                       .NamingScheme = c.naming_scheme,
                                       .Scale = c.scale,
                                       .ExportID = "e",
                                       .IsDefaultVarnelFormat = c.default_format,
                                       .Error = c.error};
    EXPECT_EQ(*base::json::EncodeRecord(NewAsset(asset, "p", "s")), head + c.metadata_tail + "}");
    assets.push_back(asset);
  }
  const std::vector<Asset> views = NewAssets(assets, "p", "s");
  // The size comes first, as the loop below indexes both lists with the same position. Comparing
  // each record with a single NewAsset also proves that the order is kept.
  ASSERT_EQ(views.size(), assets.size());
  for (size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(*base::json::EncodeRecord(views[i]), *base::json::EncodeRecord(NewAsset(assets[i], "p", "s")));
  }
}

}  // namespace
}  // namespace zub::json::jsonv1
