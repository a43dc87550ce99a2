/*
 * Checks the changeset cache and the clearing of edits on a real store, looking at the cache's
 * files directly. A branch with one edit is asked for its changeset, and the entry on disk is
 * compared with the encoded response. To tell a cached answer from a built one, the tests
 * overwrite the entry with an ID that a build would not give and ask again. Entries for branches
 * and for commits lie in the same folder and differ by key.
 */
#include "desktop-api/branches/branchutil/changeset.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/json/record.h"
#include "desktop-api/apiutil/changeset_cache.h"
#include "desktop-api/commits/ciutil/changeset.h"
#include "foundation/logger/error_lines_test.h"
#include "zubapi/internal/fixture_test.h"

namespace desktopapi::branches::branchutil {
namespace {

namespace fs = std::filesystem;
using zub::json::jsonv2::ChangesetResponse;

// Responses are compared through this text. A failed encoding is recorded as a test failure and
// gives an empty string.
std::string Encoded(const ChangesetResponse& resp) {
  base::Result<std::string> text = base::json::EncodeRecord(resp);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ChangesetCacheTest : public zubapi::internal::ServiceTest {
 protected:
  // Spelled out here and not asked of the cache, so these tests fail when the folder is renamed.
  fs::path Entries() { return fs::path(store_->StorePath) / "DerivedData" / project_->ID() / "changesets-v16"; }

  // A branch of master that edits the document master holds.
  zubapi::BranchPtr EditedBranch() {
    CommitDocs("master", {Read(zubapi::internal::Corpus("sketch/vault--Design-428c04a.sketch"))}, "add");
    auto made = project_->CreateBranch(*GetBranch("master"), "b", "");
    EXPECT_TRUE(made.has_value());
    CommitDocs((*made)->ID, {Read(zubapi::internal::Corpus("sketch/vault--Design-d066aa6.sketch"))}, "edit");
    // Fetched again after the commit, because the tests take the edit's SHA from this object's
    // HeadSHA().
    return GetBranch((*made)->ID);
  }

  // A failure is recorded and yields an empty response, so the calling test can go on without
  // touching a missing value.
  ChangesetResponse MustBranch(const zubapi::BranchPtr& branch) {
    auto resp = ChangesetAndCache(bg_, store_, project_, branch);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().Message());
    return resp ? *resp : ChangesetResponse{};
  }

  // A set, because directory iteration has no fixed order.
  std::set<std::string> EntryNames() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(Entries())) names.insert(e.path().filename().string());
    return names;
  }
};

// The first request builds and stores the response, byte for byte its
// encoding, which python reads and which decodes back to the same response;
// the second is answered from the entry; a new commit adds a second entry.
TEST_F(ChangesetCacheTest, BranchEntriesByHeadAreReadBack) {
  zubapi::BranchPtr branch = EditedBranch();
  ChangesetResponse first = MustBranch(branch);
  ASSERT_FALSE(first.Changeset.Changes.empty());
  const std::string key = branch->ID + "-" + branch->HeadSHA();
  const fs::path entry = Entries() / key;
  const std::string stored = testutil::ReadFileOrDie(entry);
  EXPECT_EQ(stored, Encoded(first));
  // The mask perms::all is 07777, so a stray set-user-ID or sticky bit would fail the comparison
  // as well.
  EXPECT_EQ((fs::status(entry).permissions() & fs::perms::all), fs::perms(0644));
  EXPECT_EQ((fs::status(Entries()).permissions() & fs::perms::all), fs::perms(0755));
  auto decoded = base::json::DecodeRecord<ChangesetResponse>(stored);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  EXPECT_EQ(Encoded(*decoded), stored);
  // The ordered dictionary keeps the keys as they stand in the file, so list(d)[0] shows that
  // "changeset" is written first. The ID of a branch's changeset is the branch ID.
  EXPECT_EQ(testutil::MustRun("/usr/bin/python3 -c \"import json,sys; from collections import OrderedDict; "
                              "d=json.load(open(sys.argv[1]), object_pairs_hook=OrderedDict); "
                              "print(list(d)[0], d['changeset']['id'])\" " + entry.string()),
            "changeset " + branch->ID + "\n");

  // What the entry holds is what the second request answers.
  const std::string marked = R"({"changeset":{"projectId":"p","branchId":"b","id":"from-cache","sha":"s",)"
                             R"("compareToSha":"c","changes":[]}})";
  testutil::WriteFileOrDie(entry, marked);
  // A build would give the branch ID here, as checked above, so "from-cache" can only come from
  // the entry.
  EXPECT_EQ(MustBranch(GetBranch(branch->ID)).Changeset.ID, "from-cache");

  // Returns the document to its first revision. The key follows the head SHA and not the content,
  // so this still makes a second entry.
  CommitDocs(branch->ID, {Read(zubapi::internal::Corpus("sketch/vault--Design-428c04a.sketch"))}, "back");
  zubapi::BranchPtr moved = GetBranch(branch->ID);
  ChangesetResponse after = MustBranch(moved);
  EXPECT_EQ(after.Changeset.SHA, moved->HeadSHA());
  EXPECT_EQ(EntryNames(), (std::set<std::string>{key, branch->ID + "-" + moved->HeadSHA()}));
  // The entry of the earlier head is neither removed nor rewritten.
  EXPECT_EQ(testutil::ReadFileOrDie(entry), marked);
}

// Invalid JSON in the entry is a miss: rebuilt and overwritten.
TEST_F(ChangesetCacheTest, InvalidEntryIsRebuiltAndOverwritten) {
  zubapi::BranchPtr branch = EditedBranch();
  const std::string built = Encoded(MustBranch(branch));
  const fs::path entry = Entries() / (branch->ID + "-" + branch->HeadSHA());
  // One text is cut short, one is no JSON at all, and "[1,2]" is valid JSON but not an object, so
  // it cannot be decoded as a response either.
  for (std::string_view broken : {"{\"changeset\":", "not json", "[1,2]"}) {
    SCOPED_TRACE(broken);
    testutil::WriteFileOrDie(entry, broken);
    EXPECT_EQ(Encoded(MustBranch(GetBranch(branch->ID))), built);
    EXPECT_EQ(testutil::ReadFileOrDie(entry), built);
  }
}

// A plain file where the entries' folder belongs: the response all the same,
// and one error line.
TEST_F(ChangesetCacheTest, BlockedFolderStillAnswersAndLogsOnce) {
  zubapi::BranchPtr branch = EditedBranch();
  // No request has been made yet, so the parent folder may not exist, and the blocking file could
  // not be written without it.
  fs::create_directories(Entries().parent_path());
  testutil::WriteFileOrDie(Entries(), "in the way");
  auto lines = foundation::logger::testing::ErrorLines::Install();
  ChangesetResponse resp = MustBranch(branch);
  lines->Remove();
  EXPECT_EQ(resp.Changeset.SHA, branch->HeadSHA());
  EXPECT_FALSE(resp.Changeset.Changes.empty());
  EXPECT_EQ(Count(lines->Text(), "could not write cache: "), 1u) << lines->Text();
  // The blocking file must survive; the cache may not replace it with a folder.
  EXPECT_EQ(testutil::ReadFileOrDie(Entries()), "in the way");
}

// A commit's entry is named by the SHA alone, without a branch ID in front. Its response has the
// SHA as its ID and an empty branch ID.
TEST_F(ChangesetCacheTest, CommitEntryIsKeyedBySHA) {
  zubapi::BranchPtr branch = EditedBranch();
  zubapi::CommitPtr head = GetCommit(branch->HeadSHA());
  auto resp = commits::ciutil::ChangesetAndCache(bg_, head);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->Changeset.ID, head->SHA());
  EXPECT_EQ(resp->Changeset.BranchID, "");
  const fs::path entry = Entries() / head->SHA();
  EXPECT_EQ(testutil::ReadFileOrDie(entry), Encoded(*resp));
  // This entry leaves out fields such as projectId and sha, so it also shows that an entry with
  // missing fields is still accepted.
  testutil::WriteFileOrDie(entry, R"({"changeset":{"id":"from-cache","changes":[]}})");
  auto again = commits::ciutil::ChangesetAndCache(bg_, GetCommit(head->SHA()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Changeset.ID, "from-cache");
}

// ClearEdits removes the Sketch and Sketch beta folders, on that branch, of
// the files in its head, copies opened at a SHA below them included; other
// branches, other applications and files no longer in the head stay.
TEST_F(ChangesetCacheTest, ClearEditsRemovesTheHeadsSketchCopiesOfTheBranch) {
  auto a = Read(zubapi::internal::Corpus("sketch/vault--Design-428c04a.sketch"));
  auto b = Read(zubapi::internal::Corpus("sketch/varlet-design-resources--components.sketch"));
  ASSERT_TRUE(a && b);
  CommitDocs("master", {a, b}, "add");
  auto made = project_->CreateBranch(*GetBranch("master"), "b", "");
  ASSERT_TRUE(made.has_value());
  const std::string branch = (*made)->ID;
  const fs::path docs = fs::path(store_->StorePath) / "Documents";
  // Editing copies lie under application, file and branch, in this order.
  auto copy = [&](const std::string& app, const std::string& file, const std::string& on) {
    return docs / app / "Edits" / file / on;
  };
  const std::string sketch = "com.bohemiancoding.sketch3", beta = "com.bohemiancoding.sketch3.beta";
  // The last path goes one level deeper, to a folder named like a 40-digit SHA, for a copy opened
  // at a commit.
  const std::vector<fs::path> gone = {copy(sketch, a->ID(), branch), copy(beta, a->ID(), branch),
                                      copy(sketch, b->ID(), branch) / std::string(40, 'a')};
  // Each path differs from a removed one in a single part: the branch, the file or the
  // application.
  const std::vector<fs::path> kept = {copy(sketch, a->ID(), "master"), copy(sketch, "6f1c1a52-0000-4000-8000-000000000c00", branch),
                                      copy("com.adobe.xd", a->ID(), branch)};
  // With a file inside, the folders are not empty, so removing them has to be recursive.
  for (const auto& dir : gone) testutil::WriteFileOrDie(dir / "Design.sketch", "copy");
  for (const auto& dir : kept) testutil::WriteFileOrDie(dir / "Design.sketch", "copy");

  ASSERT_FALSE(ClearEdits(GetBranch(branch)));
  for (const auto& dir : gone) EXPECT_FALSE(fs::exists(dir)) << dir;
  // The loop saw just the SHA folder of this file; the branch folder above it must be gone too.
  EXPECT_FALSE(fs::exists(copy(sketch, b->ID(), branch)));
  for (const auto& dir : kept) EXPECT_TRUE(fs::exists(dir / "Design.sketch")) << dir;

  base::Error none = ClearEdits(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none.Message(), "no branch set");
}

}  // namespace
}  // namespace desktopapi::branches::branchutil
