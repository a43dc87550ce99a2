// Merging a branch into its parent, its merge state and changeset, and its
// draft switched on and off, with git as the oracle and the Sketch plug-in
// as the plug-in messaging tests' python3 peer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/branches/internal/fixture_test.h"
#include "desktop-api/branches/service.h"
#include "store/store.h"
#include "store/tolven/internal/served_project_test.h"
#include "testutil/testutil.h"
#include "zub/commit.h"
#include "zub/errors.h"
#include "zub/store.h"
#include "zubapi/errors.h"

namespace desktopapi::branches {
namespace {

using namespace branchtest;  // NOLINT(google-build-using-namespace)

// A branch "work" with a commit of its own, checked out, and the previews
// and editing copies of both it and master.
class BranchesMergeTest : public BranchesServiceTest {
 protected:
  // Leaves master at master_sha_ and "work" one commit further at head_, with stored data for
  // both, so that a test can merge at once and see whose data was cleared.
  void SetUp() override {
    BranchesServiceTest::SetUp();
    // The fake manager is given the Sketch bundle; a test that wants no design application swaps
    // in an empty set.
    svc_->AppManager = std::make_shared<FakeApps>(std::set<std::string>{std::string(kSketchBundle)});
    id_ = NewBranch("work");
    // Has to come before the document is stored, so that the new commit lands on "work" and master
    // stays behind.
    ASSERT_TRUE(branches_->Checkout(bg_, Resolve(id_)).has_value());
    StoreCorpusFile(kOtherDoc, "Design");
    head_ = Trimmed("git rev-parse " + id_);
    master_sha_ = Trimmed("git rev-parse master");
    // Previews are kept by commit and editing copies by branch. Both sides get both kinds, so a
    // clean-up that forgets the parent shows.
    for (const std::string& sha : {head_, master_sha_}) testutil::WriteFileOrDie(Previews(sha) / "p.png", "png");
    for (const std::string& branch : {id_, std::string("master")}) {
      testutil::WriteFileOrDie(Edits(branch) / "Icons.sketch", "copy");
    }
  }
  // All four places have to be gone; a clean-up that is half done reads as false, which lets a
  // test poll on it.
  bool StoredDataGone() const {
    return !fs::exists(Previews(head_)) && !fs::exists(Previews(master_sha_)) && !fs::exists(Edits(id_)) &&
           !fs::exists(Edits("master"));
  }
  // Refs, index and working folder as git reports them.
  std::string GitState() {
    // Equal text before and after shows that no ref moved and that HEAD names the same branch. The
    // contents of a file that was already modified are not part of it, so the refusal test
    // compares the bytes as well.
    return Git("git for-each-ref && git symbolic-ref HEAD && git status --porcelain --untracked-files=all");
  }
  // A failed ASSERT leaves only this helper; the calling test goes on with its remaining checks.
  void ExpectMergedIntoMaster(const MergeResponse& merged) {
    ASSERT_NE(merged.Commit, nullptr);
    const std::string sha = merged.Commit->SHA();
    EXPECT_EQ(Trimmed("git rev-parse master"), sha);
    // The order of the parents matters: ^1 is master's old head, so first-parent history keeps
    // following master, and ^2 is the branch's head.
    EXPECT_EQ(Trimmed("git rev-parse " + sha + "^1"), master_sha_);
    EXPECT_EQ(Trimmed("git rev-parse " + sha + "^2"), head_);
    // The branch's tree; only the merge's own metadata differs.
    EXPECT_EQ(Git("git diff --name-only " + head_ + " " + sha), "commit.json\n");
    const std::string meta = Git("git show " + sha + ":commit.json");
    EXPECT_NE(meta.find("\"MERGE\""), std::string::npos) << meta;
    EXPECT_NE(meta.find("source"), std::string::npos) << meta;
    EXPECT_NE(meta.find("destination"), std::string::npos) << meta;
    // Read from the branch's metadata, not from the response, to show that the merge was recorded
    // and not just reported.
    EXPECT_EQ(Meta(id_, "status"), "merged");
    EXPECT_EQ(Meta(id_, "mergeSha"), sha);
    EXPECT_EQ(Meta(id_, "mergedIntoBranchId"), "master");
    EXPECT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/master");
    EXPECT_EQ(merged.CurrentBranchID, "master");
    ASSERT_NE(merged.UpdatedBranch, nullptr);
    EXPECT_EQ(merged.UpdatedBranch->ID, id_);
    // git fsck fails on missing or corrupt objects; --no-dangling keeps quiet about objects that
    // merely have no ref.
    testutil::MustRun("git fsck --no-dangling 2>&1", repo_);
  }

  std::string id_, head_, master_sha_;
};

TEST_F(BranchesMergeTest, BothPathsMergeAndWaitForTheStoredData) {
  for (const bool draft : {false, true}) {
    SCOPED_TRACE(draft ? "through the draft" : "older path");
    if (draft) {
      // A fresh repository state: master back at its head, a new branch.
      Git("git checkout -q master");
      // Called by hand for the second round, because the first has merged its "work" branch. It
      // makes a new one and renews id_, head_ and master_sha_, which the expectations compare
      // against.
      SetUp();
      ASSERT_FALSE(branches_->InitBranchDraft(bg_, Resolve(id_)));
    }
    // Each round gets its own peer and output file, so the count of closes below belongs to one
    // merge.
    SketchPeer peer(SketchSocket(), tmp_ / (draft ? "draft.jsonl" : "legacy.jsonl"), "ticks:1:300");
    ASSERT_TRUE(peer.Ready());
    auto merged = branches_->MergeAndWait(bg_, Resolve(id_), "Merge work");
    ASSERT_TRUE(merged.has_value()) << merged.error().Message();
    ExpectMergedIntoMaster(*merged);
    // No polling is needed: MergeAndWait returns only after the clean-up of both branches has
    // finished.
    EXPECT_TRUE(StoredDataGone());
    // One request for the branch and one for master. More than two would mean that clearing the
    // stored data had asked again.
    EXPECT_EQ(peer.Closes(), 2);
  }
}

TEST_F(BranchesMergeTest, PlainMergeWithNoDesignApplicationRunning) {
  svc_->AppManager = std::make_shared<FakeApps>();
  auto merged = branches_->Merge(bg_, Resolve(id_), "Merge work");
  ASSERT_TRUE(merged.has_value()) << merged.error().Message();
  ExpectMergedIntoMaster(*merged);
  // Merge returns while the clean-up still runs, so the test polls: up to 3000 rounds of 10 ms,
  // about 30 seconds, ending as soon as everything is gone.
  for (int i = 0; i < 3000 && !StoredDataGone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(StoredDataGone());
}

// A branch still at its parent's head holds nothing to merge: no commit with
// one commit as both parents, the branch marked merged at that head.
TEST_F(BranchesMergeTest, ABranchWithoutChangeIsMarkedMergedAtItsParentsHead) {
  // Both rounds share one SetUp. That works because the first leaves master where it was, so
  // master_sha_ still holds for the second.
  for (const bool draft : {false, true}) {
    SCOPED_TRACE(draft ? "through the draft" : "older path");
    const std::string empty = NewBranch(draft ? "empty with draft" : "empty");
    ASSERT_TRUE(branches_->Checkout(bg_, Resolve(empty)).has_value());
    if (draft) ASSERT_FALSE(branches_->InitBranchDraft(bg_, Resolve(empty)));
    auto merged = branches_->MergeAndWait(bg_, Resolve(empty), "Merge nothing");
    ASSERT_TRUE(merged.has_value()) << merged.error().Message();
    ASSERT_NE(merged->Commit, nullptr);
    EXPECT_EQ(merged->Commit->SHA(), master_sha_);
    EXPECT_EQ(Trimmed("git rev-parse master"), master_sha_);
    // --all starts from each ref, so a merge commit kept by a ref other than master would be
    // listed too.
    EXPECT_EQ(Git("git rev-list --all --merges"), "") << "no merge commit anywhere";
    EXPECT_EQ(Meta(empty, "status"), "merged");
    EXPECT_EQ(Meta(empty, "mergeSha"), master_sha_);
    EXPECT_EQ(Meta(empty, "mergedIntoBranchId"), "master");
    EXPECT_EQ(merged->CurrentBranchID, "master");
    EXPECT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/master");
    EXPECT_EQ(Git("git status --porcelain --untracked-files=all"), "");
    testutil::MustRun("git fsck --strict --no-dangling 2>&1", repo_);
  }
}

TEST_F(BranchesMergeTest, RefusalsCloseNothingAndMergeNothing) {
  // Lies inside the stored document's folder, so writing to it makes an uncommitted change.
  const fs::path changed = fs::path(repo_) / (sketch_ + ".varnel") / "document.json";
  struct Case {
    std::string name;
    // Runs inside the loop, just before the merge it should spoil, and not when the table is
    // built.
    std::function<void()> prepare;
    // Empty stands for id_, the "work" branch.
    std::string branch;
    base::Error cause;  // none: an UncommittedChangesError
  };
  // The uncommitted change comes last because nothing takes it back, whereas the commit added to
  // master is undone at the end of its round.
  const std::vector<Case> cases = {
      // A commit on master that the branch lacks.
      {"not up to date",
       [&] { Git("git update-ref refs/heads/master $(git commit-tree -p master -m ahead master^{tree})"); }, "",
       zub::ErrBranchNotUpToDate},
      {"no parent", [] {}, "master", zubapi::ErrNoParentToMerge},
      {"uncommitted changes", [&] { testutil::WriteFileOrDie(changed, "{\"edited\":true}"); }, "", {}},
  };
  const std::string status = Meta(id_, "status");
  // One peer serves the whole test, so the single count at the end covers each refusal.
  SketchPeer peer(SketchSocket(), tmp_ / "refusals.jsonl", "ticks:1:300");
  ASSERT_TRUE(peer.Ready());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.prepare();
    // Taken after prepare, so that the change the case makes itself is not mistaken for something
    // the merge did.
    const std::string before = GitState();
    const std::string bytes = fs::exists(changed) ? testutil::ReadFileOrDie(changed) : "";
    auto refused = branches_->MergeAndWait(bg_, Resolve(k.branch.empty() ? id_ : k.branch), "Merge");
    ASSERT_FALSE(refused.has_value());
    // The guard's refusal has a type of its own that names the branch; the others are validation
    // errors on the field "branch".
    if (!k.cause) {
      const auto* uncommitted = base::As<apiutil::UncommittedChangesError>(refused.error());
      ASSERT_NE(uncommitted, nullptr) << refused.error().Message();
      EXPECT_EQ(uncommitted->BranchID, id_);
      EXPECT_EQ(testutil::ReadFileOrDie(changed), bytes);
    } else {
      const auto* invalid = base::As<apiutil::ValidationError>(refused.error());
      ASSERT_NE(invalid, nullptr) << refused.error().Message();
      EXPECT_EQ(invalid->Field, "branch");
      EXPECT_TRUE(base::Is(invalid->Err, k.cause)) << refused.error().Message();
      // The validation error adds no text of its own: its message is exactly that of its cause.
      EXPECT_EQ(refused.error().Message(), k.cause.Message());
    }
    EXPECT_EQ(GitState(), before);
    EXPECT_EQ(Meta(id_, "status"), status);
    EXPECT_TRUE(fs::exists(Edits(id_) / "Icons.sketch"));
    // Without this, the last case would be refused for being behind master and never reach the
    // guard it is meant to test.
    if (k.name == "not up to date") Git("git update-ref refs/heads/master " + master_sha_);
  }
  // A default Descriptor has no branch. It gets through the locking step and is refused by the
  // first check of the merge.
  auto no_branch = branches_->Merge(bg_, Descriptor(), "Merge");
  ASSERT_FALSE(no_branch.has_value());
  EXPECT_EQ(FieldOf(no_branch.error()), "branch");
  EXPECT_EQ(no_branch.error().Message(), "no branch provided");
  EXPECT_EQ(peer.Closes(), 0);
}

TEST_F(BranchesMergeTest, ChangesetOfAnUnchangedHeadComesFromTheCache) {
  auto first = branches_->Changeset(bg_, Resolve(id_));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Changeset.SHA, head_);
  // The entry's name joins the branch ID and the head commit, so a new head looks for a new entry
  // and does not find the old one.
  const fs::path entry =
      fs::path(store_->StorePath) / "DerivedData" / project_id_ / "changesets-v16" / (id_ + "-" + head_);
  ASSERT_TRUE(fs::exists(entry));
  // Overwrites the real entry with one that can be recognised. Had the second call computed the
  // changeset anew, its ID would not be "from-cache".
  const std::string marked = R"({"changeset":{"projectId":"p","branchId":"b","id":"from-cache","sha":"s",)"
                             R"("compareToSha":"c","changes":[]}})";
  testutil::WriteFileOrDie(entry, marked);
  auto second = branches_->Changeset(bg_, Resolve(id_));
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->Changeset.ID, "from-cache");

  auto state = branches_->MergeState(bg_, Resolve(id_));
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  EXPECT_EQ(*state, "CLEAN");
  EXPECT_EQ(FieldOf(branches_->MergeState(bg_, Descriptor()).error()), "branch");
}

TEST_F(BranchesMergeTest, DraftsSwitchOnAndOff) {
  const std::string draft_ref = "refs/branch-drafts/" + id_;
  // An error converts to true when it holds a failure, so ASSERT_FALSE means that the call
  // succeeded.
  ASSERT_FALSE(branches_->InitBranchDraft(bg_, Resolve(id_)));
  const std::string draft = Trimmed("git show-ref -s " + draft_ref);
  EXPECT_EQ(Trimmed("git config --get flags.drafts"), "true");
  ASSERT_FALSE(branches_->InitBranchDraft(bg_, Resolve(id_)));
  // The ref still names the same object, so enabling a draft twice does not replace the first one.
  EXPECT_EQ(Trimmed("git show-ref -s " + draft_ref), draft);

  ASSERT_FALSE(branches_->ClearBranchDraft(bg_, Resolve(id_)));
  // show-ref --verify exits with a non-zero code when the ref does not exist, so this shows the
  // draft is gone.
  EXPECT_NE(testutil::Run("git show-ref --verify -q " + draft_ref, repo_).exit_code, 0);
  EXPECT_NE(testutil::Run("git config --get flags.drafts", repo_).exit_code, 0);
  EXPECT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/" + id_);
  EXPECT_EQ(Git("git status --porcelain"), "");
  // A branch without a draft: the flag still goes.
  Git("git config flags.drafts true");
  ASSERT_FALSE(branches_->ClearBranchDraft(bg_, Resolve(id_)));
  EXPECT_NE(testutil::Run("git config --get flags.drafts", repo_).exit_code, 0);

  // Uncommitted changes refuse this checked-out branch, not another one.
  const fs::path changed = fs::path(repo_) / (sketch_ + ".varnel") / "document.json";
  testutil::WriteFileOrDie(changed, "{\"edited\":true}");
  base::Error refused = branches_->InitBranchDraft(bg_, Resolve(id_));
  ASSERT_NE(base::As<apiutil::UncommittedChangesError>(refused), nullptr) << refused.Message();
  // Clearing is refused as well, since its guard looks whichever branch is checked out.
  EXPECT_NE(base::As<apiutil::UncommittedChangesError>(branches_->ClearBranchDraft(bg_, Resolve(id_))), nullptr);
  EXPECT_NE(testutil::Run("git show-ref --verify -q " + draft_ref, repo_).exit_code, 0);
  const std::string other = NewBranch("other");
  // "other" is not checked out, so its draft is enabled despite the edited file, which has to keep
  // its bytes.
  ASSERT_FALSE(branches_->InitBranchDraft(bg_, Resolve(other)));
  EXPECT_EQ(testutil::Run("git show-ref --verify -q refs/branch-drafts/" + other, repo_).exit_code, 0);
  EXPECT_EQ(testutil::ReadFileOrDie(changed), "{\"edited\":true}");
}

// A project cloned by git with --depth 1 from a served remote: master's head
// is shallow and its parent missing; branch A on top of it was fetched after.
class BranchesShallowTest : public ::testing::Test {
 protected:
  // Sets up the clone with plain git commands, so that exactly which commit is absent is known
  // before the service runs.
  void SetUp() override {
    auto made = zub::NewStoreWithRemoteURL((tmp_ / "store").string(), remote_.RemoteURL());
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    store_ = *made;
    store_->User = store::User{"u1", "Una", "una@example.com", store::tolven::testing::kToken};
    store_->GitImpl = std::string(store::ImplG2G);
    repo_ = *store_->RepoDir(kProjectID);
    const std::string url = "http://:" + std::string(store::tolven::testing::kToken) +
                            "@127.0.0.1:" + std::to_string(remote_.http.Port()) + "/" + kProjectID;
    testutil::MustRun("git clone -q --depth 1 -b master -o varnel '" + url + "' '" + repo_ + "' 2>&1");
    // The fetch writes to a local branch of the same name. Deleting the remote's HEAD ref leaves
    // only the named branches.
    Git("git remote set-head varnel -d; git fetch -q varnel " + std::string(kBranchA) + ":refs/heads/" + kBranchA);
    // Asked of the served repository, because the shallow clone cannot resolve master~1 itself.
    missing_ = Trimmed(remote_.InBare("git rev-parse master~1"));
    // Without this the tests could pass with nothing left to fetch: cat-file -e fails only when
    // the object is absent.
    ASSERT_NE(testutil::Run("git cat-file -e " + missing_, repo_).exit_code, 0);
    // The branch's metadata as the store keeps it: one file per key.
    Git(std::string("t=$(for k in name:A status:wip parent:master; do b=$(printf %s ${k#*:} | git hash-object -w "
                    "--stdin); printf '100644 blob %s\\t%s\\n' $b ${k%%:*}; done | git mktree) && "
                    "git update-ref refs/meta/") +
        kBranchA + " $(git commit-tree -m meta $t)");
  }
  // Ignoring the user's global configuration and fixing author and committer keeps the results
  // independent of the machine.
  std::string Git(const std::string& command) {
    return testutil::MustRun(
        "export GIT_CONFIG_GLOBAL=/dev/null GIT_AUTHOR_NAME=A GIT_AUTHOR_EMAIL=a@example.com "
        "GIT_COMMITTER_NAME=C GIT_COMMITTER_EMAIL=c@example.com; " +
            command,
        repo_);
  }
  std::string Trimmed(const std::string& text) {
    std::string out = text;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Network use is off while resolving, so the requests counted by ExpectDeepenedOnce are not
  // caused by this step. On failure the test is marked failed and goes on with an empty
  // descriptor.
  Descriptor Resolve() {
    auto d = branches_->ResolveDescriptor(bg_, store_, kProjectID, {.BranchID = kBranchA, .SkipNetworkOps = true});
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    return d ? *d : Descriptor();
  }

  // The first run fetches the missing commit, a second one asks the remote
  // nothing.
  void ExpectDeepenedOnce(const std::function<base::Error()>& op) {
    const size_t before = remote_.http.Requests().size();
    base::Error err = op();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_GT(remote_.http.Requests().size(), before);
    EXPECT_EQ(Trimmed(Git("git cat-file -t " + missing_)), "commit");
    testutil::MustRun("git fsck 2>&1", repo_);
    // The second run is held to exactly this count: one more request would mean that the fetched
    // commit had not been kept.
    const size_t deepened = remote_.http.Requests().size();
    err = op();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(remote_.http.Requests().size(), deepened);
  }

  static constexpr const char* kProjectID = store::tolven::testing::kProjectID;
  static constexpr const char* kBranchA = store::tolven::testing::kBranchA;
  const base::Context bg_ = base::Context::Background();
  testutil::TempDir tmp_;
  // Members are destroyed in reverse order, so this server and the folder above outlive the store
  // and the service that use them.
  store::tolven::testing::Remote remote_;
  std::shared_ptr<zub::Store> store_;
  std::string repo_, missing_;
  std::shared_ptr<Service> branches_ = NewServiceWithOpts();
};

TEST_F(BranchesShallowTest, MergeStateFetchesTheMissingCommitOnce) {
  ExpectDeepenedOnce([&]() -> base::Error {
    auto state = branches_->MergeState(bg_, Resolve());
    if (!state) return state.error();
    EXPECT_EQ(*state, "CLEAN");
    return {};
  });
}

TEST_F(BranchesShallowTest, ChangesetFetchesTheMissingCommitOnce) {
  ExpectDeepenedOnce([&]() -> base::Error {
    auto changeset = branches_->Changeset(bg_, Resolve());
    if (!changeset) return changeset.error();
    EXPECT_EQ(changeset->Changeset.SHA, Trimmed(Git(std::string("git rev-parse ") + kBranchA)));
    return {};
  });
}

}  // namespace
}  // namespace desktopapi::branches
