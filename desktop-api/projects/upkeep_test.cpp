/*
 * Drives HasChanges, Changeset, Remove and the two repacks against a real git repository and
 * judges them by their answers and by what is left on disk. The fixture commits one document and
 * resets the working tree to it, so a test starts without changes and then alters files, HEAD or
 * packs with outside commands. Remove gets a descriptor without a project and the id apart,
 * because it opens and closes the project itself under the write lock; the other calls take a
 * resolved descriptor. A base::Error is true when something failed, hence ASSERT_FALSE around
 * calls that must succeed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "base/json/record.h"
#include "base/uuid.h"
#include "desktop-api/apiutil/errors.h"
#include "desktop-api/projects/service.h"
#include "foundation/ravenclient/ravenclient.h"
#include "store/store.h"
#include "testutil/capture_server.h"
#include "zub/json/jsonv2/changeset.h"
#include "zub/objhistory/cache.h"
#include "zub/objhistory/history.h"
#include "zubapi/internal/fixture_test.h"

namespace desktopapi::projects {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGeranium = "sketch/Geranium--icon.sketch";

// A local project with a corpus document committed and checked out.
class ProjectsUpkeepTest : public zubapi::internal::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    doc_ = Read(zubapi::internal::Corpus(kGeranium));
    ASSERT_NE(doc_, nullptr);
    CommitDocs("master", {doc_}, "add");
    // Makes index and working tree equal to the new commit; the first HasChanges check counts on
    // there being no difference yet.
    Git("git reset -q --hard");
  }
  Descriptor Resolved() {
    auto d = projects_->ResolveDescriptor(bg_, store_, project_->ID(), {.SkipNetworkOps = true});
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    return *d;
  }
  // The keys of a response as python's json reads them.
  std::string Keys(const HasChangesResponse& response) {
    auto text = base::json::EncodeRecord(response);
    EXPECT_TRUE(text.has_value());
    // Python keeps the order of the keys, writes booleans as True and False and ends with a
    // newline, so {"projectId":"p","hasChanges":false} becomes "projectId=p,hasChanges=False\n".
    // The text stands in single quotes for the shell and must hold none itself.
    return testutil::MustRun("/usr/bin/python3 -c 'import json,sys; d=json.loads(sys.argv[1]); "
                             "print(\",\".join(f\"{k}={v}\" for k, v in d.items()))' '" + *text + "'");
  }
  // Lists what the refs can reach, sorted so that two lists compare equal however the objects are
  // spread over packs.
  std::string Objects() { return Git("git rev-list --all --objects | sort"); }
  std::vector<fs::path> Packs() {
    std::vector<fs::path> packs;
    for (const auto& e : fs::directory_iterator(fs::path(dir_) / ".git/objects/pack")) {
      // Each pack has an index of the same name beside it, which must not be counted.
      if (e.path().extension() == ".pack") packs.push_back(e.path());
    }
    return packs;
  }
  // A repack may move objects between packs but must lose none: git checks the repository and each
  // pack, then the reachable objects are compared with the list taken before.
  void ExpectSound(const std::string& objects) {
    Git("git fsck --full");
    for (const fs::path& pack : Packs()) Git("git verify-pack -v '" + pack.string() + "' > /dev/null");
    EXPECT_EQ(Objects(), objects);
  }

  std::shared_ptr<Service> projects_ = NewServiceWithOpts();
  std::shared_ptr<files::fileapi::File> doc_;
};

TEST_F(ProjectsUpkeepTest, HasChangesSeesAFileChangedOnDisk) {
  const Descriptor d = Resolved();
  const std::string head = "projectId=" + project_->ID() + ",branchId=master,";
  auto clean = projects_->HasChanges(bg_, d, "");
  ASSERT_TRUE(clean.has_value()) << clean.error().Message();
  // An empty file id asks about the whole project, and the response then has no fileId key:
  // hasChanges follows branchId directly.
  EXPECT_EQ(Keys(*clean), head + "hasChanges=False\n");

  // The extra line makes the file differ from the head and also ends its being valid JSON.
  // HasChanges still answers; the changeset further down fails on it.
  Git("echo x >> '" + doc_->Filename() + "/info'");
  auto whole = projects_->HasChanges(bg_, d, "");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(Keys(*whole), head + "hasChanges=True\n");
  auto one = projects_->HasChanges(bg_, d, doc_->ID());
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(Keys(*one), head + "fileId=" + doc_->ID() + ",hasChanges=True\n");
  const std::string other = base::NewUUID();
  // The answer is limited to the file asked for: an id the project does not hold gives false
  // although another file has changed.
  EXPECT_FALSE(projects_->HasChanges(bg_, d, other)->HasChanges);

  // A working tree that no longer reads fails its changeset; restored, it has no changes.
  auto broken = projects_->Changeset(bg_, d);
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().Message().find("error unmarshalling file info"), std::string::npos)
      << broken.error().Message();
  // The edit was never staged, so the index still has the committed content to restore from.
  Git("git checkout -q -- .");
  auto changeset = projects_->Changeset(bg_, d);
  ASSERT_TRUE(changeset.has_value()) << changeset.error().Message();
  EXPECT_EQ((*changeset)->Changeset.SHA, "WorkingCopySHA");
  EXPECT_TRUE((*changeset)->Changeset.Changes.empty());
}

// The changeset takes the last changes of objects from the object-history
// cache in <store>/DerivedData when that holds the head's history. A working
// tree dates what it still holds "WorkingCopySHA"; what it dropped is dated
// from the head's history, here a cached one that names a commit no walk
// would find.
TEST_F(ProjectsUpkeepTest, ChangesetReadsTheHistoryCacheOfTheStore) {
  const Descriptor d = Resolved();
  const auto pages = doc_->Pages();
  ASSERT_TRUE(pages.has_value() && !pages->empty());
  const auto items = (*pages)[0]->Items();
  ASSERT_FALSE(items.empty());
  const std::string layer = items[0]->ID();
  const std::string cached_sha(40, 'c');
  // 1700000000 seconds after the epoch is 2023-11-14T22:13:20 UTC, the text expected of UpdatedAt
  // below.
  const store::storeapi::Timestamp cached_time{std::chrono::system_clock::from_time_t(1700000000), 0};
  auto history = std::make_shared<zub::objhistory::History>();
  history->ProjectID = project_->ID();
  history->SHA = Trimmed("git rev-parse HEAD");
  history->Complete = true;
  // Both the document and the layer get a cached entry, so the test can tell the two rules apart:
  // only the dropped layer may show the cached commit.
  for (const auto& [id, type] : {std::pair{doc_->ID(), files::fileapi::kObjectTypeFile},
                                 std::pair{layer, files::fileapi::kObjectTypeLayer}}) {
    zub::objhistory::Object object{doc_->ID(), id, std::string(type), cached_sha, cached_time, ""};
    history->Objects[object.Ref()] = std::make_shared<const zub::objhistory::Object>(object);
  }
  zub::objhistory::CacheConfig config;
  // Has to be the folder the service derives from the same StorePath, or Changeset would not meet
  // this history.
  config.CachePath = (fs::path(store_->StorePath) / "DerivedData").string();
  zub::objhistory::CachePtr cache = zub::objhistory::NewLocalCache(config);
  base::Error written = cache->Write(history);
  ASSERT_FALSE(written) << written.Message();

  // The layer leaves its page and the document.
  Git("/usr/bin/python3 -c 'import json, shutil, sys\n"
      "root, layer = sys.argv[1], sys.argv[2]\n"
      "man = json.load(open(root + \"/manifest\"))\n"
      "for p in man[\"pages\"]: p[\"layers\"] = [l for l in p.get(\"layers\") or [] if l[\"id\"] != layer]\n"
      "json.dump(man, open(root + \"/manifest\", \"w\"))\n"
      "shutil.rmtree(root + \"/data/\" + layer)' '" +
      doc_->Filename() + "' '" + layer + "'");
  auto changeset = projects_->Changeset(bg_, d);
  ASSERT_TRUE(changeset.has_value()) << changeset.error().Message();
  // Counts the matches, so that a layer absent from the response fails the test instead of
  // skipping the checks in the loop.
  size_t seen = 0;
  for (const auto& l : (*changeset)->Layers) {
    if (l.ID != layer) continue;
    ++seen;
    EXPECT_EQ(l.LastChangedAtSHA, cached_sha);
    EXPECT_EQ(l.UpdatedAt, "2023-11-14T22:13:20.000Z");
  }
  EXPECT_EQ(seen, 1u);
  bool dated_now = false;
  // The document is still in the working tree, so its cached entry must not win. The flag stays
  // true once one entry matches.
  for (const auto& f : (*changeset)->Files) dated_now |= f.ID == doc_->ID() && f.LastChangedAtSHA == "WorkingCopySHA";
  EXPECT_TRUE(dated_now);
}

TEST_F(ProjectsUpkeepTest, RemoveTakesTheRepositoryCachesAndEditingCopies) {
  const fs::path store(store_->StorePath);
  const fs::path derived = store / "DerivedData" / project_->ID();
  const fs::path edits = store / "Documents/com.bohemiancoding.sketch3/Edits";
  // An id that is not in the head's file list, which is what decides whose editing copies go.
  const std::string other_file = base::NewUUID();
  // The per-commit facts hold commit messages, names and addresses.
  for (const fs::path& p : {derived / "previews/ab/cd/p.png", derived / "changesets/c", derived / "commits/k",
                            derived / "files-v2" / std::string(40, 'a'), edits / doc_->ID() / "master/doc.sketch",
                            edits / other_file / "master/doc.sketch"}) {
    testutil::WriteFileOrDie(p, "x");
  }
  const Descriptor none = projects_->ResolveDescriptorNoProject(store_);

  // Refused and unknown ids touch nothing.
  const base::Error refused = projects_->Remove(bg_, none, "../" + project_->ID());
  ASSERT_NE(base::As<apiutil::ValidationError>(refused), nullptr);
  EXPECT_EQ(base::As<apiutil::ValidationError>(refused)->Field, "project");
  // A well-formed id without a project counts as already removed: Remove turns ErrProjectNotFound
  // into success.
  EXPECT_FALSE(projects_->Remove(bg_, none, base::NewUUID()));
  EXPECT_TRUE(fs::exists(dir_));
  EXPECT_TRUE(fs::exists(derived / "changesets/c"));

  ASSERT_FALSE(projects_->Remove(bg_, none, project_->ID()));
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_TRUE(fs::exists(store / "repos"));
  // RemoveRepoDir renames the repository into tmp and deletes it there, so an empty tmp shows that
  // the second step ran too.
  EXPECT_TRUE(fs::is_empty(store / "tmp")) << "the folder renamed aside goes too";
  EXPECT_FALSE(fs::exists(derived)) << "everything derived for the project goes";
  EXPECT_FALSE(fs::exists(edits / doc_->ID()));
  EXPECT_TRUE(fs::exists(edits / other_file / "master/doc.sketch")) << "not a file of the project's head";

  // Without a checked-out branch there are no file ids: the project's caches
  // go, editing copies stay.
  auto detached = store_->CreateProject(base::NewUUID());
  ASSERT_TRUE(detached.has_value()) << detached.error().Message();
  const std::string id = (*detached)->ID();
  // HEAD now holds a commit instead of a branch, so getFileIDs returns an empty list without an
  // error and nothing is reported.
  testutil::MustRun("git checkout -q --detach", (*detached)->RepoDir());
  testutil::WriteFileOrDie(store / "DerivedData" / id / "previews/ab/cd/p.png", "x");
  ASSERT_FALSE(projects_->Remove(bg_, none, id));
  EXPECT_FALSE(fs::exists(*store_->RepoDir(id)));
  EXPECT_FALSE(fs::exists(store / "DerivedData" / id));
  EXPECT_TRUE(fs::exists(edits / other_file / "master/doc.sketch"));
}

TEST_F(ProjectsUpkeepTest, UnreadableFileIDsAreReportedAndTheRemovalGoesOn) {
  testutil::CaptureServer server;
  foundation::ravenclient::Configure({.DSN = server.Dsn(), .Environment = "test", .Release = "", .AnonymizePaths = false});
  // A switch for the whole process, on only for the one Remove call. It goes off again before the
  // first assertion, since a failing ASSERT leaves the test at once.
  foundation::ravenclient::Enabled = true;
  // HEAD names a branch without metadata.
  const std::string stray = base::NewUUID();
  // symbolic-ref moves HEAD alone and leaves the files as they are. The project has a current
  // branch by name, so getFileIDs gets past its first check and fails on a later one; Remove then
  // goes on with an empty list.
  Git("git branch " + stray + " && git symbolic-ref HEAD refs/heads/" + stray);
  const base::Error err = projects_->Remove(bg_, projects_->ResolveDescriptorNoProject(store_), project_->ID());
  foundation::ravenclient::Enabled = false;
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(fs::exists(dir_));

  auto [request, event] = server.Event(1);
  ASSERT_GT(event.Size(), 0u);
  const base::json::Value* id = base::json::Value(event).FindPath({"extra", "project_id"});
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->AsText(), project_->ID());
  const base::json::Value* full = base::json::Value(event).FindPath({"extra", "full-error"});
  ASSERT_NE(full, nullptr);
  // Wrapping puts the message and a colon before the cause; only this prefix is compared, as the
  // cause is worded elsewhere.
  EXPECT_TRUE(full->AsText().starts_with("could not get the project's file IDs: ")) << full->AsText();
}

TEST_F(ProjectsUpkeepTest, RepacksOnEitherStore) {
  // The libgit2 store cannot repack: its projects are repacked by the
  // built-in engine on the same folder.
  const std::string default_impl = store_->GitImpl;
  for (const std::string& impl : {default_impl, std::string(store::ImplBuiltinEngine)}) {
    SCOPED_TRACE(impl);
    store_->GitImpl = impl;
    // Five new packs, one per commit.
    for (int i = 0; i < 5; ++i) {
      // A plain repack packs only loose objects and leaves existing packs alone, so each commit
      // adds one. With the implementation's name in the text, the second round writes new blobs
      // instead of meeting those of the first.
      Git("echo " + impl + std::to_string(i) + " > n.txt && git add n.txt && git commit -qm n" + std::to_string(i) +
          " && git repack -q");
    }
    const std::string objects = Objects();
    // At least five, not exactly: the second round also finds the pack that the first one ended
    // with.
    ASSERT_GE(Packs().size(), 5u);

    // Resolved after GitImpl is set, so that the descriptor belongs to the implementation under
    // test.
    const Descriptor descriptor = Resolved();
    const size_t before = Packs().size();
    // A delta window of 10 and a file count of 2. Only a drop in the number of packs is required,
    // not a certain number.
    ASSERT_FALSE(projects_->PartialRepack(bg_, descriptor, 10, 2));
    EXPECT_LT(Packs().size(), before);
    ExpectSound(objects);

    // The full repack gathers what the partial one left into a single pack; the object list must
    // still be the one taken before both.
    ASSERT_FALSE(projects_->Repack(bg_, descriptor, 10, true));
    EXPECT_EQ(Packs().size(), 1u);
    ExpectSound(objects);
  }
}

}  // namespace
}  // namespace desktopapi::projects
