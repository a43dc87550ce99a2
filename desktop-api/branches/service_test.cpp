// The branch operations on a store with Sketch documents from the corpus,
// with git as the oracle, the Sketch plug-in as the plug-in messaging tests'
// python3 peer and crash reports caught by the capture server.
#include "desktop-api/branches/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "base/uuid.h"
#include "desktop-api/apiutil/errors.h"
#include "desktop-api/branches/internal/fixture_test.h"
#include "foundation/ravenclient/ravenclient.h"
#include "plugin/client/internal/test_peer.h"
#include "testutil/capture_server.h"
#include "testutil/git_daemon.h"
#include "zub/branch.h"
#include "zub/branch_meta.h"
#include "zub/project.h"
#include "zub/store.h"

namespace desktopapi::branches {
namespace {

using namespace branchtest;  // NOLINT(google-build-using-namespace)

// Each of the four branches ends in a different state: `wip` is left as created, the others move
// to review, archived and deleted. A filter that lets in too much or too little therefore changes
// the set of ids in at least one row.
TEST_F(BranchesServiceTest, ListKeepsTheWantedStatusesAsGitStoresThem) {
  const std::string wip = NewBranch("w");
  const std::string review = NewBranch("r");
  const std::string archived = NewBranch("a");
  const std::string deleted = NewBranch("d");
  // Update takes its attributes by non-const reference and may write the name back, so they need a
  // named variable and cannot be passed as a temporary.
  UpdatableAttrs to_review{.Status = "review"};
  ASSERT_TRUE(branches_->Update(bg_, Resolve(review, true), to_review));
  ASSERT_TRUE(branches_->Archive(bg_, Resolve(archived, true)));
  ASSERT_TRUE(branches_->Delete(bg_, Resolve(deleted, true)));
  struct Case {
    std::vector<std::string> filters;
    std::set<std::string> want;
  };
  // No filters select nothing, rather than everything. "workedOn" covers master (active), wip and
  // review but leaves out archived and deleted, which have to be asked for by name. Filters add
  // up, so the third row is the second plus the archived branch.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"workedOn"}, {"master", wip, review}},
      {{"workedOn", "archived"}, {"master", wip, review, archived}},
      {{"deleted"}, {deleted}},
      {{"review", "wip"}, {review, wip}},
      {{"merged"}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.filters));
    auto listed = branches_->List(bg_, Resolve("master"), k.filters);
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    const std::vector<std::string> ids = IDs(*listed);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), k.want);
    // The set above would hide a branch listed twice, for example once for each matching filter.
    // Comparing the plain count with the size of the wanted set catches that.
    EXPECT_EQ(ids.size(), k.want.size());
    for (const jsonv1::Branch& view : *listed) {
      if (view.ID != "master") {
        EXPECT_EQ(view.Status, Meta(view.ID, "status"));
      }
    }
  }
  // Filters are checked before anything is read: an empty descriptor does.
  auto refused = branches_->List(bg_, Descriptor(), {"workedOn", "Active"});
  // One bad filter fails the whole call even though "workedOn" before it is valid, and the match
  // is case-sensitive: "Active" is refused although "active" is a status.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "invalid filter Active");
}

TEST_F(BranchesServiceTest, BranchWithoutMetadataIsListedAsOnePlaceholderPerCallAndReported) {
  const std::string lost = NewBranch("lost");
  const std::string kept = NewBranch("kept");
  // Only the metadata reference goes. refs/heads still has the branch, so List finds it but cannot
  // read its record, which is the case that yields a placeholder.
  Git("git update-ref -d refs/meta/" + lost);
  testutil::CaptureServer server;
  foundation::ravenclient::Configure({.DSN = server.Dsn(), .Environment = "test", .Release = "", .AnonymizePaths = false});
  // The report client is configured through namespace-level state shared by the whole process, so
  // it is switched off again below once the calls are made, before later tests run.
  foundation::ravenclient::Enabled = true;
  const std::regex utc_millis(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  // The placeholder has to appear under both filter lists, although its status "unknown" matches
  // neither: filters apply only to branches that could be read.
  const std::vector<std::vector<std::string>> calls = {{}, {"wip"}};
  // The first call has no filters, so the placeholder is the only entry. The second adds `kept`,
  // whose status is "wip", giving two; master stays out because it is active.
  for (size_t call = 0; call < calls.size(); ++call) {
    auto listed = branches_->List(bg_, Resolve("master"), calls[call]);
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    std::vector<jsonv1::Branch> placeholders;
    for (const jsonv1::Branch& v : *listed) {
      if (v.ID == lost) placeholders.push_back(v);
    }
    ASSERT_EQ(placeholders.size(), 1u);
    EXPECT_EQ(listed->back().ID, lost);
    const jsonv1::Branch& p = placeholders[0];
    EXPECT_EQ(p.Name, "Unknown");
    EXPECT_EQ(p.Status, "unknown");
    EXPECT_EQ(p.Description, "unknown");
    EXPECT_EQ(p.UserID, "unknown");
    EXPECT_EQ(p.UserName, "unknown");
    EXPECT_EQ(p.Parent, "master");
    EXPECT_EQ(p.ProjectID, project_id_);
    EXPECT_TRUE(std::regex_match(p.CreatedAt, utc_millis)) << p.CreatedAt;
    EXPECT_TRUE(std::regex_match(p.UpdatedAt, utc_millis)) << p.UpdatedAt;
    // The head is left empty even though the branch's reference still exists in git; nothing about
    // the commit is filled in for a placeholder.
    EXPECT_EQ(p.Head, "");
    EXPECT_FALSE(p.MetaOnly);
    EXPECT_FALSE(p.ChildBranchIDs.has_value());
    EXPECT_EQ(IDs(*listed).size(), call == 0 ? 1u : 2u);  // "wip" keeps `kept`
    // One report per call.
    EXPECT_GT(server.Event(static_cast<int>(call + 1)).second.Size(), 0u);
    // Events are numbered from 1 and accumulate over the loop. After the first call event 1 exists
    // and event 2 does not; after the second, event 2 exists and event 3 does not.
    EXPECT_FALSE(server.Has(static_cast<int>(call + 2)));
  }
  foundation::ravenclient::Enabled = false;
  // The second call's report is enough to check the extras, which let a reader of the report tell
  // which branch of which project failed.
  auto [request, event] = server.Event(2);
  EXPECT_FALSE(server.Has(3));
  const base::json::Value* branch_id = base::json::Value(event).FindPath({"extra", "branchID"});
  const base::json::Value* project_id = base::json::Value(event).FindPath({"extra", "projectID"});
  ASSERT_TRUE(branch_id && project_id);
  EXPECT_EQ(branch_id->AsText(), lost);
  EXPECT_EQ(project_id->AsText(), project_id_);
  (void)kept;
}

// The rows run in order on the same three branches, and later rows rely on what earlier ones
// stored. Moving or removing a row can change the expected result of those after it.
TEST_F(BranchesServiceTest, CreateAndChangeTableAgainstGit) {
  const std::string mine = NewBranch("mine", "first");
  const std::string archived = NewBranch("old");
  ASSERT_TRUE(branches_->Archive(bg_, Resolve(archived, true)));
  // Its metadata then gets one more commit with the same tree but a different author. Nothing in
  // the record differs from a branch of one's own, so the refusal below can only come from the
  // authorship of that latest commit.
  const std::string theirs = NewBranch("theirs");
  // The latest metadata commit of `theirs` authored by another user.
  Git("git update-ref refs/meta/" + theirs + " $(GIT_AUTHOR_EMAIL=u9@example.com git commit-tree -p refs/meta/" +
      theirs + " -m other refs/meta/" + theirs + "^{tree})");

  enum Op { kUpdate, kArchive, kUnarchive, kDelete };
  // An empty `error` means the row must pass. With an error, a filled `field` means a refused
  // argument, and an empty one means a refused permission.
  struct Case {
    std::string name;
    Op op;
    std::string branch;
    UpdatableAttrs attrs;
    std::string field;      // of the refusal; empty: it passes
    std::string error;      // its text
    std::string key;        // checked after a pass
    std::string value;      // "<same>": no new metadata commit
  };
  // "  renamed  " is stored as "renamed", so " renamed " in the next row trims to the stored name
  // and must not write a commit. An archived branch refuses a rename, a new description and the
  // status "merged", but accepts "paused", which brings it back into work. Unarchiving sets
  // "active" rather than restoring the earlier status: `mine` was in "review" before it was
  // archived. It also works on a deleted branch.
  const std::vector<Case> cases = {
      {"rename", kUpdate, mine, {.Name = "  renamed  "}, "", "", "name", "renamed"},
      {"unchanged name writes nothing", kUpdate, mine, {.Name = " renamed "}, "", "", "name", "<same>"},
      {"name MAIN", kUpdate, mine, {.Name = "MAIN"}, "name", "branch name 'main' is invalid", "", ""},
      {"name Master", kUpdate, mine, {.Name = "Master"}, "name", "branch name 'master' is invalid", "", ""},
      {"bad status", kUpdate, mine, {.Status = "Active"}, "status", "Active is not a valid status", "", ""},
      {"status", kUpdate, mine, {.Status = "feedback"}, "", "", "status", "feedback"},
      {"unset description stays", kUpdate, mine, {.Status = "review"}, "", "", "description", "first"},
      {"empty description clears", kUpdate, mine, {.Description = std::string()}, "", "", "description", ""},
      {"another author", kUpdate, theirs, {.Status = "review"}, "",
       "sorry, you can't modify the \"theirs\" branch", "", ""},
      {"archived to merged", kUpdate, archived, {.Status = "merged"}, "branch", "Branch status is archived", "", ""},
      {"archived renamed", kUpdate, archived, {.Name = "x"}, "branch", "Branch status is archived", "", ""},
      {"archived to paused", kUpdate, archived, {.Status = "paused"}, "", "", "status", "paused"},
      {"archive", kArchive, mine, {}, "", "", "status", "archived"},
      {"archived stays out of reach", kUpdate, mine, {.Description = std::string("d")}, "branch",
       "Branch status is archived", "", ""},
      {"unarchive", kUnarchive, mine, {}, "", "", "status", "active"},
      {"delete", kDelete, mine, {}, "", "", "status", "deleted"},
      {"unarchive a deleted branch", kUnarchive, mine, {}, "", "", "status", "active"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string before = MetaRef(k.branch);
    // Update stores the trimmed name back into its argument, so it gets a copy and the table row
    // stays as written.
    UpdatableAttrs attrs = k.attrs;
    // The descriptor is resolved anew for each row because the previous row may have changed the
    // branch's metadata.
    const Descriptor d = Resolve(k.branch, true);
    // Starting from an error makes a row whose operation was never run fail, since "not run"
    // matches neither a pass nor an expected refusal text.
    base::Result<jsonv1::Branch> got = std::unexpected(base::Error::New("not run"));
    switch (k.op) {
      case kUpdate: got = branches_->Update(bg_, d, attrs); break;
      // The waiting form is used here and for deleting so that no background removal from one row
      // is still running when the next begins.
      case kArchive: got = branches_->ArchiveAndWait(bg_, d); break;
      case kUnarchive: got = branches_->Unarchive(bg_, d); break;
      case kDelete: got = branches_->DeleteAndWait(bg_, d); break;
    }
    if (!k.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), k.error);
      // A permission refusal concerns the user and not an argument, so it has its own error type
      // and carries no field name.
      if (k.field.empty()) {
        EXPECT_NE(base::As<apiutil::PermissionError>(got.error()), nullptr);
      } else {
        EXPECT_EQ(FieldOf(got.error()), k.field);
      }
      // A refusal must come before any write: the metadata reference still points at the same
      // commit.
      EXPECT_EQ(MetaRef(k.branch), before);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->ID, k.branch);
    if (k.value == "<same>") {
      // An unchanged reference is stricter than an unchanged value, because a new commit with
      // identical contents would also move it.
      EXPECT_EQ(MetaRef(k.branch), before);
    } else {
      EXPECT_EQ(Meta(k.branch, k.key), k.value);
      // The returned view is compared with git for status only, to show that the caller gets the
      // state after the change and not the one before it.
      if (k.key == "status") {
        EXPECT_EQ(got->Status, k.value);
      }
    }
  }

  // master passes the author check, and its record stays fixed.
  UpdatableAttrs on_master{.Status = "review"};
  // The call succeeds but has no effect: the requested "review" is dropped and master still reads
  // as "active" and "Master". Callers cannot take success on master as a sign that the change was
  // stored.
  auto master = branches_->Update(bg_, Resolve("master"), on_master);
  ASSERT_TRUE(master.has_value()) << master.error().Message();
  EXPECT_EQ(master->Status, "active");
  EXPECT_EQ(master->Name, "Master");
}

TEST_F(BranchesServiceTest, CreateRefusalsAndNamesKeptAsGiven) {
  struct Case {
    std::string name;
    std::string field;
    std::string error;
  };
  // The check looks at the trimmed name without regard to case, which is why three spaces are
  // reported as ''. The name that is stored is not trimmed, unlike in Update: "  spaced  " keeps
  // its spaces.
  const std::vector<Case> cases = {
      {"   ", "name", "branch name '' is invalid"},
      {"MaIn", "name", "branch name 'main' is invalid"},
      {"MASTER", "name", "branch name 'master' is invalid"},
      {"  spaced  ", "", ""},
  };
  // The snapshot is taken once, so the refused rows must come before the one that passes. A
  // refused row placed after it would see the new branch's references and fail the comparison.
  const std::string refs = Git("git for-each-ref");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto made = branches_->Create(bg_, Resolve("master"), k.name, "about");
    if (k.field.empty()) {
      ASSERT_TRUE(made.has_value()) << made.error().Message();
      EXPECT_EQ(Meta(made->ID, "name"), k.name);
      EXPECT_EQ(Meta(made->ID, "status"), "wip");
      EXPECT_EQ(Meta(made->ID, "parent"), "master");
      // Without a commit in the descriptor the new branch starts at the parent's current head.
      EXPECT_EQ(Trimmed("git rev-parse refs/heads/" + made->ID), Trimmed("git rev-parse master"));
      continue;
    }
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(FieldOf(made.error()), k.field);
    EXPECT_EQ(made.error().Message(), k.error);
    EXPECT_EQ(Git("git for-each-ref"), refs);
  }
  // Without a parent the field is "parent".
  auto orphan = branches_->Create(bg_, Descriptor(), "x", "");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(FieldOf(orphan.error()), "parent");
  EXPECT_EQ(orphan.error().Message(), "no branch provided");
  // From an older commit of the parent.
  const std::string first = Trimmed("git rev-parse master");
  // Storing a document moves master one commit past `first`, so the two possible starting points
  // differ and the check below shows that the descriptor's commit wins over the parent's head.
  StoreCorpusFile(kOtherDoc, "Design");
  auto older = branches_->Create(bg_, Resolve("master", false, first), "older", "");
  ASSERT_TRUE(older.has_value()) << older.error().Message();
  EXPECT_EQ(Trimmed("git rev-parse refs/heads/" + older->ID), first);
}

TEST_F(BranchesServiceTest, RenamingTheCheckedOutBranchWithChangesIsRefused) {
  const std::string id = NewBranch("work");
  auto out = branches_->Checkout(bg_, Resolve(id));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/" + id);
  // Overwriting the tracked document without committing is what makes the checked-out branch count
  // as having uncommitted work.
  testutil::WriteFileOrDie(fs::path(repo_) / (sketch_ + ".varnel") / "document.json", "{}");
  const std::string before = MetaRef(id);

  UpdatableAttrs rename{.Name = "other"};
  auto refused = branches_->Update(bg_, Resolve(id), rename);
  ASSERT_FALSE(refused.has_value());
  const auto* uncommitted = base::As<apiutil::UncommittedChangesError>(refused.error());
  ASSERT_NE(uncommitted, nullptr) << refused.error().Message();
  EXPECT_EQ(uncommitted->BranchID, id);
  EXPECT_EQ(MetaRef(id), before);
  // Archiving and deleting run the same guard.
  EXPECT_NE(base::As<apiutil::UncommittedChangesError>(branches_->ArchiveAndWait(bg_, Resolve(id)).error()), nullptr);
  EXPECT_NE(base::As<apiutil::UncommittedChangesError>(branches_->DeleteAndWait(bg_, Resolve(id)).error()), nullptr);
  EXPECT_EQ(MetaRef(id), before);

  // The same uncommitted work is still in place, yet a change of status alone goes through. The
  // guard covers renaming, archiving and deleting, not every update.
  UpdatableAttrs status{.Status = "review"};
  auto passed = branches_->Update(bg_, Resolve(id), status);
  ASSERT_TRUE(passed.has_value()) << passed.error().Message();
  EXPECT_EQ(Meta(id, "status"), "review");
  EXPECT_EQ(Meta(id, "name"), "work");
}

// A plain checkout writes the target's tree over the working folder, where
// saved but uncommitted work lives: it is refused and the work stays.
TEST_F(BranchesServiceTest, CheckoutOverSavedWorkIsRefusedAndTheWorkStays) {
  const std::string work = NewBranch("work");
  // A new identifier gives a path that git does not track yet, so the second row covers a document
  // that exists only in the working folder.
  const std::string fresh = base::NewUUID() + ".varnel";
  // The last row checks out the branch that is already checked out. That is refused too, since
  // writing the committed tree again would overwrite the saved document just the same.
  struct Case {
    std::string name, current, target, path;
  } cases[] = {
      {"a changed document, another branch", "master", work, sketch_ + ".varnel/document.json"},
      {"a new document, another branch", work, "master", fresh + "/document.json"},
      {"a changed document, the same branch", "master", "master", sketch_ + ".varnel/document.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This needs a clean working folder, which the commit at the end of the previous round
    // provides.
    ASSERT_TRUE(branches_->Checkout(bg_, Resolve(c.current)).has_value());
    const fs::path saved = fs::path(repo_) / c.path;
    // The row's name makes the content unique. The first and third rows both write the same
    // document on master, and with equal content the third would match what the first committed
    // and leave nothing uncommitted.
    const std::string content = "{\"saved\":\"" + c.name + "\"}";
    testutil::WriteFileOrDie(saved, content);
    const std::string status = Git("git status --porcelain --untracked-files=all");
    // The status shows what differs and the index listing shows the staged blob ids, so together
    // they catch a refusal that staged or reset something before giving up.
    const std::string index = Git("git ls-files --stage");

    auto refused = branches_->Checkout(bg_, Resolve(c.target));
    ASSERT_FALSE(refused.has_value());
    const auto* uncommitted = base::As<apiutil::UncommittedChangesError>(refused.error());
    ASSERT_NE(uncommitted, nullptr) << refused.error().Message();
    EXPECT_EQ(uncommitted->BranchID, c.current);
    EXPECT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/" + c.current);
    EXPECT_EQ(Git("git status --porcelain --untracked-files=all"), status);
    EXPECT_EQ(Git("git ls-files --stage"), index);
    EXPECT_EQ(testutil::ReadFileOrDie(saved), content);

    // Committing the work is all that is needed for the same checkout to pass, which shows that
    // the refusal came from the uncommitted file and not from the target.
    Git("git add -A && git commit -q -m saved");
    auto passed = branches_->Checkout(bg_, Resolve(c.target));
    ASSERT_TRUE(passed.has_value()) << passed.error().Message();
    EXPECT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/" + c.target);
  }
}

// A branch with two commits of its own, its previews and editing copies, and
// the previews of master's commit, which must stay.
class BranchesCleanupTest : public BranchesServiceTest {
 protected:
  // The base set-up runs first because it provides the `svc_` whose application manager is
  // replaced here, and that has to happen before Prepare makes its first calls.
  void SetUp() override {
    BranchesServiceTest::SetUp();
    svc_->AppManager = std::make_shared<FakeApps>(std::set<std::string>{std::string(kSketchBundle)});
    Prepare();
  }
  // It can run more than once in a test: each call makes a new branch and overwrites the ids, so
  // Cleared always speaks of the latest one.
  void Prepare() {
    id_ = NewBranch("work");
    ASSERT_TRUE(branches_->Checkout(bg_, Resolve(id_)).has_value());
    StoreCorpusFile(kOtherDoc, "Design");
    Git("git commit -q --allow-empty -m again");
    // Storing the document makes one commit and the empty one makes the second. git lists the
    // newest first, so `own_.front()` is the head of the branch.
    own_ = testutil::Lines(Git("git rev-list master.." + id_));
    ASSERT_EQ(own_.size(), 2u);
    master_sha_ = Trimmed("git rev-parse master");
    for (const std::string& sha : own_) testutil::WriteFileOrDie(Previews(sha) / "p.png", "png");
    testutil::WriteFileOrDie(Previews(master_sha_) / "p.png", "png");
    testutil::WriteFileOrDie(Edits(id_) / "Icons.sketch", "copy");
  }
  // True only when the previews of both own commits and the editing copies are gone. It only looks
  // at the disk, so it can be polled while the removal is running.
  bool Cleared() const {
    for (const std::string& sha : own_) {
      if (fs::exists(Previews(sha))) return false;
    }
    return !fs::exists(Edits(id_));
  }

  std::string id_, master_sha_;
  std::vector<std::string> own_;
};

TEST_F(BranchesCleanupTest, WaitingFormsReturnOnceThePreviewsAndCopiesAreGone) {
  for (const bool archive : {true, false}) {
    SCOPED_TRACE(archive ? "ArchiveAndWait" : "DeleteAndWait");
    // The archiving round has already removed the files and changed the status, so deleting needs
    // a fresh branch with previews and copies of its own.
    if (!archive) Prepare();
    SketchPeer peer(SketchSocket(), tmp_ / (archive ? "archive.jsonl" : "delete.jsonl"), "ticks:1:300");
    ASSERT_TRUE(peer.Ready());
    auto done = archive ? branches_->ArchiveAndWait(bg_, Resolve(id_)) : branches_->DeleteAndWait(bg_, Resolve(id_));
    ASSERT_TRUE(done.has_value()) << done.error().Message();
    EXPECT_EQ(done->Status, archive ? "archived" : "deleted");
    EXPECT_EQ(Meta(id_, "status"), done->Status);
    EXPECT_TRUE(Cleared());
    EXPECT_EQ(peer.Closes(), 1);
    // Previews are kept per commit. The removal must stop at the branch's own commits, because
    // master's commit is in the branch's history as well and its previews are still in use.
    EXPECT_TRUE(fs::exists(Previews(master_sha_) / "p.png"));
    // Deleting keeps the reference and lists the branch as deleted.
    EXPECT_EQ(Trimmed("git rev-parse refs/heads/" + id_), own_.front());
    if (!archive) {
      // The branch of the first round is archived, not deleted, so exactly one id is expected.
      EXPECT_EQ(IDs(branches_->List(bg_, Resolve("master"), {"deleted"}).value()), std::vector{id_});
    }
  }
}

TEST_F(BranchesCleanupTest, PlainFormReturnsWhileThePlugInHoldsItsAnswer) {
  SketchPeer peer(SketchSocket(), tmp_ / "sketch.jsonl", "ticks:1:4000");
  ASSERT_TRUE(peer.Ready());
  {
    auto done = branches_->Delete(bg_, Resolve(id_));
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }
  // The copies wait for the answer to close-files.
  EXPECT_TRUE(fs::exists(Edits(id_) / "Icons.sketch"));
  // The removal finishes at an unknown moment after Delete has returned, so it is polled every 10
  // ms for up to 3000 rounds, about 30 seconds, before the test gives up.
  for (int i = 0; i < 3000 && !Cleared(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(Cleared());
  EXPECT_EQ(peer.Closes(), 1);
}

TEST_F(BranchesCleanupTest, CopiesGoEvenWhenTheFilesDescriptorCannotBeResolved) {
  // The working copy cannot be resolved for a branch missing locally.
  const Descriptor d = Resolve(id_);
  // The descriptor was resolved while the reference existed and stays usable afterwards. Master is
  // checked out first so that HEAD does not point at a branch that is gone. The metadata reference
  // remains, which is what lets archiving succeed.
  Git("git checkout -q master && git update-ref -d refs/heads/" + id_);
  // The recorder has to be in place before the call, because the failure is only logged and never
  // returned. The waiting form then makes sure that the message has been written before the text
  // is searched.
  plugin::client::internal::LogRecorder log;
  auto done = branches_->ArchiveAndWait(bg_, d);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_FALSE(fs::exists(Edits(id_)));
  EXPECT_NE(log.Text().find("[branch][delete stored data] could not get the fileapi descriptor: "), std::string::npos)
      << log.Text();
}

// A project shared through a served bare repository: a second clone pushes
// to it, the project fetches, and then commits locally.
class BranchesDivergedTest : public BranchesServiceTest {
 protected:
  // The history built here forks at `base_`: the remote branch continues with "theirs", the local
  // one with "first-local" and "second-local". Neither side contains the other, which is what
  // makes the branch diverged.
  void SetUp() override {
    BranchesServiceTest::SetUp();
    fs::create_directories(tmp_ / "served");
    testutil::MustRun("git clone -q --bare " + repo_ + " served/" + project_id_ + " 2>&1", tmp_.path());
    daemon_ = std::make_unique<testutil::GitDaemon>(tmp_ / "served", true);
    Git("git remote set-url varnel " + daemon_->URL(project_id_));
    id_ = NewBranch("work");
    // The branch and its metadata are pushed before either side adds a commit, so both start from
    // the same point.
    Git("git push -q varnel refs/heads/" + id_ + " refs/meta/" + id_ + " 2>&1");
    testutil::MustRun("git clone -q -b " + id_ + " " + daemon_->URL(project_id_) + " other 2>&1", tmp_.path());
    testutil::MustRun("git -c user.name=O -c user.email=o@example.com commit -q --allow-empty -m theirs && "
                      "git push -q origin " + id_ + " 2>&1",
                      tmp_ / "other");
    // Fetching into the remote-tracking references brings in "theirs" without moving the local
    // branch, which therefore still points at the shared commit when `base_` is read.
    Git("git fetch -q varnel '+refs/heads/*:refs/remotes/varnel/*' 2>&1");
    base_ = Trimmed("git rev-parse " + id_);
    // The branch must be checked out before the local commits are made, since git adds them to
    // whatever HEAD points at.
    ASSERT_TRUE(branches_->Checkout(bg_, Resolve(id_)).has_value());
    Git("git commit -q --allow-empty -m first-local");
    first_local_ = Trimmed("git rev-parse HEAD");
    Git("git commit -q --allow-empty -m second-local");
    old_head_ = Trimmed("git rev-parse HEAD");
  }

  std::unique_ptr<testutil::GitDaemon> daemon_;
  std::string id_, base_, first_local_, old_head_;
};

TEST_F(BranchesDivergedTest, LocalWorkMovesToANewBranchAndTheBranchTakesTheRemote) {
  // The child starts at a commit that exists only on the local side. That commit is about to leave
  // `id_`, so the child has to follow it to the new branch.
  auto child = branches_->Create(bg_, Resolve(id_, false, first_local_), "child", "");
  ASSERT_TRUE(child.has_value()) << child.error().Message();

  auto got = branches_->CreateDiverged(bg_, Resolve(id_));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const std::string fresh = got->NewBranch.ID;
  EXPECT_EQ(Trimmed("git rev-parse refs/heads/" + fresh), old_head_);
  EXPECT_EQ(Trimmed("git rev-parse refs/heads/" + id_), Trimmed("git rev-parse refs/remotes/varnel/" + id_));
  // The range from `base_` to the old head holds the two local commits, "second-local" and then
  // "first-local"; the shared commit itself is not counted as removed.
  EXPECT_EQ(got->CommitShasRemoved, testutil::Lines(Git("git rev-list --first-parent " + base_ + ".." + old_head_)));
  EXPECT_EQ(got->CommitShasRemoved.size(), 2u);
  EXPECT_EQ(IDs(got->UpdatedBranches), (std::vector<std::string>{fresh, child->ID, id_}));
  EXPECT_EQ(Meta(child->ID, "parent"), fresh);
  EXPECT_EQ(Meta(fresh, "status"), "active");
  EXPECT_EQ(Meta(fresh, "divergedFromBranchId"), id_);
  // The new branch records the fork point as its start, not the old head it now points at, so its
  // own work is still the two moved commits.
  EXPECT_EQ(Meta(fresh, "startedAtSha"), base_);
  EXPECT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/" + fresh);
}

TEST_F(BranchesDivergedTest, UncommittedChangesOnTheCheckedOutBranchRefuseIt) {
  const fs::path changed = fs::path(repo_) / (sketch_ + ".varnel") / "document.json";
  testutil::WriteFileOrDie(changed, "{\"edited\":true}");
  // This lists branch, metadata and remote-tracking references together, so a new branch, a
  // changed parent or a moved head left behind by the refused call would show up as a difference.
  const std::string refs = Git("git for-each-ref");
  const std::string status = Git("git status --porcelain");

  auto got = branches_->CreateDiverged(bg_, Resolve(id_));
  ASSERT_FALSE(got.has_value());
  const auto* uncommitted = base::As<apiutil::UncommittedChangesError>(got.error());
  ASSERT_NE(uncommitted, nullptr) << got.error().Message();
  EXPECT_EQ(uncommitted->BranchID, id_);
  EXPECT_EQ(Git("git for-each-ref"), refs);
  EXPECT_EQ(Git("git status --porcelain"), status);
  // The edit itself is read back as well, because the status would look the same if the file had
  // been replaced by some other changed content.
  EXPECT_EQ(testutil::ReadFileOrDie(changed), "{\"edited\":true}");
  EXPECT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/" + id_);
}

}  // namespace
}  // namespace desktopapi::branches
