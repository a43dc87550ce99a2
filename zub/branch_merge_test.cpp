/*
 * Runs merges, pulls, head moves and re-parenting on real repositories and checks the outcome with
 * the git command line, so results do not rest on the code under test alone. The first tests use
 * one project; the RemoteTest ones use two stores that exchange commits through a served bare
 * repository. There, side a usually plays the remote writer: it commits and pushes, side b
 * fetches, and the call under test then works on b's refs. A Branch object keeps the head it was
 * loaded with, so the tests load branches again after a ref has moved.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "testutil/git_daemon.h"
#include "testutil/testutil.h"
#include "zub/branch.h"
#include "zub/branch_meta.h"
#include "zub/commit.h"
#include "zub/errors.h"
#include "zub/internal/project_fixture_test.h"
#include "zub/project.h"
#include "zub/store.h"

namespace zub {
namespace {

namespace fs = std::filesystem;
const base::Context kBg = base::Context::Background();
// Stands in where Merge wants a changeset callback. An empty Error means success, so the merge
// carries on.
const ChangesetCacher kNoChangeset = [](Branch&, Commit&) { return base::Error(); };

// Takes off trailing newlines only, which is how git ends its output; other white space stays.
std::string Trim(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

using BranchMergeTest = internal::ProjectTest;

// Follows one branch through a whole merge, then uses the moved parent to check the refusal of an
// outdated branch and the two forms of re-parenting.
TEST_F(BranchMergeTest, MergeIntoParent) {
  auto master = project_->GetBranch("master").value();
  auto b = project_->CreateBranch(*master, "b", "").value();
  // Created before the merge, so that it still starts at the old master when the parent moves on.
  auto late = project_->CreateBranch(*master, "late", "").value();
  ASSERT_TRUE(b->WriteCommit({{"A.varnel/info", "on b"}}, "one", "").has_value());
  ASSERT_TRUE(project_->GetBranch(b->ID).value()->WriteCommit({{"B.varnel/info", "b2"}}, "two", "").has_value());
  // The second commit was written through another object, so b must be loaded again; Merge takes
  // the head from the object it is called on.
  b = project_->GetBranch(b->ID).value();
  EXPECT_EQ(b->MergeState().value(), MergeStateClean);
  const std::string old_master = Trimmed("git rev-parse master");

  auto merged = b->Merge(kBg, "Merge b", kNoChangeset);
  ASSERT_TRUE(merged.has_value()) << merged.error().Message();
  EXPECT_EQ(Trimmed("git rev-parse master"), (*merged)->SHA());
  // The first parent has to be the old master and the second the branch head. Swapped, a
  // first-parent walk of master would run into the branch.
  EXPECT_EQ(Trimmed("git rev-parse master^1"), old_master);
  EXPECT_EQ(Trimmed("git rev-parse master^2"), b->HeadSHA());
  // The tree is b's, commit.json aside.
  auto root_entries = [&](const std::string& rev) { return Git("git ls-tree " + rev + " | grep -v 'commit.json$'"); };
  EXPECT_EQ(root_entries("master"), root_entries(b->ID));
  EXPECT_EQ(Git("git show master:commit.json"),
            R"({"type":"MERGE","sourceBranchId":")" + b->ID + R"(","destinationBranchId":"master"})");
  EXPECT_EQ(Trimmed("git log -1 --format=%s master"), "Merge b");
  EXPECT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/master");
  // Empty output means that the index and the files match master, so the checkout at the end of
  // the merge was complete.
  EXPECT_EQ(Git("git status --porcelain"), "");
  const std::string meta = "refs/meta/" + b->ID;
  EXPECT_EQ(Git("git show " + meta + ":status"), "merged");
  EXPECT_EQ(Git("git show " + meta + ":mergeSha"), (*merged)->SHA());
  EXPECT_EQ(Git("git show " + meta + ":mergedIntoBranchId"), "master");
  // A merged branch is compared with the parent's head from before the merge. Compared with the
  // present master, its own changes would no longer show.
  EXPECT_EQ(project_->GetBranch(b->ID).value()->ChangesetCompareTo().value()->SHA(), old_master);

  // A branch whose parent moved on is not up to date; nothing moves.
  late = project_->GetBranch(late->ID).value();
  // The late branch has no commits of its own and lacks three on master: the two written on b and
  // the merge commit. Being behind is enough for the refusal.
  EXPECT_EQ(late->MergeState().value(), MergeStateNeedsUpdate);
  // A snapshot of the refs, compared after the refused merge to show that it was turned down
  // before anything was written.
  const std::string refs = Refs();
  auto refused = late->Merge(kBg, "Merge late", kNoChangeset);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrBranchNotUpToDate));
  EXPECT_EQ(refused.error().Message(), "branch is not up to date");
  EXPECT_EQ(Refs(), refs);

  // Re-parenting: a merged branch follows a new parent with the same head
  // into mergedIntoBranchId; an active one changes only its parent.
  auto twin = project_->CreateBranch(*project_->GetBranch("master").value(), "twin", "").value();
  // The twin was created from the present master and has the same head, which is the condition for
  // mergedIntoBranchId to follow. An Error that tests false means success.
  ASSERT_FALSE(project_->GetBranch(b->ID).value()->UpdateParent(*twin));
  EXPECT_EQ(Git("git show " + meta + ":parent"), twin->ID);
  EXPECT_EQ(Git("git show " + meta + ":mergedIntoBranchId"), twin->ID);
  ASSERT_FALSE(project_->GetBranch(late->ID).value()->UpdateParent(*twin));
  EXPECT_EQ(Git("git show refs/meta/" + late->ID + ":parent"), twin->ID);
  // git show exits with 128 when the path does not exist in the commit, so this shows that the key
  // was not written at all, not merely left empty.
  EXPECT_EQ(testutil::Run("git show refs/meta/" + late->ID + ":mergedIntoBranchId 2>/dev/null", dir_).exit_code, 128);
  Git("git fsck --strict 2>&1");
}

TEST_F(BranchMergeTest, SetHeadMovesOnlyFromTheLoadedHead) {
  auto master = project_->GetBranch("master").value();
  auto b = project_->CreateBranch(*master, "b", "").value();
  const std::string start = b->HeadSHA();
  // Written through a second object on purpose, so that b keeps an outdated head.
  auto one = project_->GetBranch(b->ID).value()->WriteCommit({{"A.varnel/info", "1"}}, "one", "").value();
  // b still holds the head before the commit: refused, nothing moves.
  base::Error refused = b->SetHead(start, "back");
  // The target is a valid commit, so the refusal can only come from the branch having moved.
  // Without that check, the commit just written would drop off the branch.
  EXPECT_NE(refused.Message().find("could not set branch head to " + start), std::string::npos) << refused.Message();
  EXPECT_EQ(Trimmed("git rev-parse " + b->ID), one->SHA());
  auto fresh = project_->GetBranch(b->ID).value();
  ASSERT_FALSE(fresh->SetHead(start, "back"));
  // The object has to report the new head along with the reference, without being loaded again.
  EXPECT_EQ(fresh->HeadSHA(), start);
  EXPECT_EQ(Trimmed("git rev-parse " + b->ID), start);
  EXPECT_EQ(Trimmed("git reflog -1 --format=%gs " + b->ID), "back");
  // A malformed SHA is turned down before the shared error text is built, hence the short message
  // without the usual prefix.
  EXPECT_EQ(fresh->SetHead("xyz", "m").Message(), "invalid oid xyz");
}

// Two stores holding clones of one project, exchanging through a bare
// repository served by git daemon with the project's refspecs.
class RemoteTest : public ::testing::Test {
 protected:
  struct Side {
    std::shared_ptr<Store> store;
    std::shared_ptr<Project> project;
    std::string dir;
  };

  // The order matters: the bare repository must be served before a pushes, and a must push master
  // before b clones. Both sides use the same project id, which is also the name of the served
  // repository. The clone goes straight into the directory where b's store looks for that project,
  // so GetProject can open it.
  void SetUp() override {
    id_ = base::NewUUID();
    fs::create_directories(tmp_ / "served");
    testutil::MustRun("git init -q --bare -b master " + id_, tmp_ / "served");
    daemon_ = std::make_unique<testutil::GitDaemon>(tmp_ / "served", true);
    const std::string remote = "git://127.0.0.1:" + std::to_string(daemon_->Port());
    a_.store = NewStoreWithRemoteURL((tmp_ / "a").string(), remote).value();
    a_.store->User = store::User{"u1", "Una", "una@example.com", ""};
    a_.project = a_.store->CreateProject(id_).value();
    a_.dir = a_.project->RepoDir();
    Git(a_, "git push -q varnel master");
    b_.store = NewStoreWithRemoteURL((tmp_ / "b").string(), remote).value();
    b_.store->User = store::User{"u2", "Bo", "bo@example.com", ""};
    testutil::MustRun("git clone -q -o varnel " + daemon_->URL(id_) + " " + b_.store->RepoDir(id_).value() + " 2>&1");
    b_.project = b_.store->GetProject(id_).value();
    b_.dir = b_.project->RepoDir();
  }

  std::string Git(const Side& side, const std::string& command) {
    // Global and system configuration is shut out, so the settings of the machine cannot change
    // the results. The fixed identities let commands such as commit-tree run without a configured
    // user.
    return testutil::MustRun(
        "export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=A "
        "GIT_AUTHOR_EMAIL=a@example.com GIT_COMMITTER_NAME=C GIT_COMMITTER_EMAIL=c@example.com; " +
            command,
        side.dir);
  }
  std::string Rev(const Side& side, const std::string& rev) { return Trim(Git(side, "git rev-parse " + rev)); }
  // Sends one branch with its metadata ref, since the two are separate refs and a branch pushed
  // alone would leave the other side with old metadata. The push is forced and replaces what is
  // there.
  void Push(const Side& side, const std::string& id) {
    Git(side, "git push -q -f varnel refs/heads/" + id + ":refs/heads/" + id + " refs/meta/" + id + ":refs/meta/" + id +
                  " 2>&1");
  }
  void Fetch(const Side& side) {
    // Fetched heads and metadata go to refs of their own and leave the local ones alone, so that
    // merging them remains the job of the code under test. The plus sign also accepts rewritten
    // history.
    Git(side, "git fetch -q varnel '+refs/heads/*:refs/remotes/varnel/*' '+refs/meta/*:refs/meta-remote/*' 2>&1");
  }
  void PushAll(const Side& side) {
    Git(side, "git push -q -f varnel 'refs/heads/*:refs/heads/*' 'refs/meta/*:refs/meta/*' 2>&1");
  }
  // Branches made on a, pushed, and taken over by b as its own.
  std::vector<std::string> Shared(const std::vector<std::string>& names) {
    // The ids come back in the order of the names, which lets callers match them by index.
    std::vector<std::string> ids;
    for (const std::string& name : names) {
      auto made = a_.project->CreateBranch(*a_.project->GetBranch("master").value(), name, "about " + name);
      EXPECT_TRUE(made.has_value());
      ids.push_back((*made)->ID);
    }
    PushAll(a_);
    Fetch(b_);
    for (const std::string& id : ids) {
      // Points b's local head and metadata refs at the fetched ones, so both sides start from the
      // same commits and later edits fork from a common base.
      Git(b_, "git update-ref refs/heads/" + id + " refs/remotes/varnel/" + id + " && git update-ref refs/meta/" + id +
                  " refs/meta-remote/" + id);
    }
    return ids;
  }
  std::string Shared(const std::string& name) { return Shared(std::vector<std::string>{name}).front(); }
  // Each call is one write, so several calls build a chain of metadata commits. A failed ASSERT
  // leaves only this helper, and the calling test goes on.
  void SetMeta(const Side& side, const std::string& id, std::string_view key, std::string_view value) {
    auto meta = NewBranchMeta(id, side.project);
    ASSERT_TRUE(meta.has_value()) << meta.error().Message();
    (*meta)->Set(key, value);
    ASSERT_FALSE((*meta)->Write());
  }
  // A metadata commit without `key`, made with git.
  void DropMeta(const Side& side, const std::string& id, const std::string& key) {
    const std::string ref = "refs/meta/" + id;
    // Each ls-tree line has a tab before the name, so the pattern matches the whole key and not
    // just the end of a longer one. The remaining entries become a new tree, committed on top of
    // the old metadata commit so that the chain stays connected.
    Git(side, "tree=$(git ls-tree " + ref + " | grep -v '\t" + key + "$' | git mktree) && git update-ref " + ref +
                  " $(git commit-tree -p " + ref + " -m drop $tree)");
  }
  std::string MetaValue(const Side& side, const std::string& rev, const std::string& key) {
    // Run is used because a missing key is an expected outcome here. It is reported by a marker
    // that differs from an empty value.
    testutil::CommandResult r = testutil::Run("git show " + rev + ":" + key + " 2>/dev/null", side.dir);
    return r.exit_code == 0 ? r.out : "<absent>";
  }
  // Each call loads a new object, so its head is the one the reference has at that moment.
  std::shared_ptr<Branch> Load(const Side& side, const std::string& id) {
    auto b = side.project->GetBranch(id);
    EXPECT_TRUE(b.has_value()) << b.error().Message();
    return b.value_or(nullptr);
  }

  // Declared first and so destroyed last, after the stores and the daemon that use the directories
  // in it.
  testutil::TempDir tmp_;
  std::string id_;
  std::unique_ptr<testutil::GitDaemon> daemon_;
  Side a_, b_;
};

// For each row, both sides edit the metadata from a common start, b merges the fetched chain, and
// the resulting ref, parents and values are checked.
TEST_F(RemoteTest, MetadataMergesWithTheFetchedChain) {
  using KV = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    // Only the local edits understand the dash; on the remote side it would be written as an
    // ordinary value.
    KV local, remote;  // edits, one write each; "-" drops the key
    KV want;           // on b's chain afterwards
    // The expected return value. It does not simply say that the ref moved: the row with only
    // local edits expects true while the ref stays where it is.
    bool changed;
  };
  // Branches start out as wip. The status rows come in both directions, to show that the outcome
  // depends on the values and not on the side: active wins over archived, and wip over active. In
  // the row with merge keys neither side writes a status, yet the result has to be merged.
  const Case kCases[] = {
      {"same commit", {}, {}, {{"status", "wip"}}, false},
      {"remote ahead", {}, {{"name", "r1"}, {"name", "r2"}}, {{"name", "r2"}}, true},
      {"local ahead", {{"name", "l1"}}, {}, {{"name", "l1"}}, true},
      {"active over archived", {{"status", "active"}}, {{"status", "archived"}}, {{"status", "active"}}, true},
      {"archived under active", {{"status", "archived"}}, {{"status", "active"}}, {{"status", "active"}}, true},
      {"local wip", {{"status", "wip"}, {"name", "l"}}, {{"status", "active"}}, {{"status", "wip"}}, true},
      {"remote wip", {{"status", "active"}}, {{"status", "active"}, {"status", "wip"}}, {{"status", "wip"}}, true},
      {"absent status counts as merged", {{"status", "-"}}, {{"status", "deleted"}}, {{"status", "merged"}}, true},
      {"remote merge keys, local description",
       {{"description", "local text"}},
       {{"mergeSha", "1111111111111111111111111111111111111111"}, {"mergedIntoBranchId", "master"}},
       {{"mergeSha", "1111111111111111111111111111111111111111"},
        {"mergedIntoBranchId", "master"},
        {"status", "merged"},
        {"description", "local text"}},
       true},
      {"conflict takes the remote value of that key only",
       {{"name", "local name"}, {"description", "local text"}},
       {{"name", "remote name"}, {"parent", "other"}},
       {{"name", "remote name"}, {"description", "local text"}, {"parent", "other"}, {"status", "wip"}},
       true},
  };
  std::vector<std::string> names;
  for (const Case& c : kCases) names.push_back(c.name);
  const std::vector<std::string> ids = Shared(names);
  for (size_t i = 0; i < ids.size(); ++i) {
    // All remote edits are made first and travel in one push and one fetch; the local ones then
    // start from the old common commit, so rows with edits on both sides end up with forked
    // chains.
    for (const auto& [key, value] : kCases[i].remote) SetMeta(a_, ids[i], key, value);
  }
  PushAll(a_);
  Fetch(b_);
  for (size_t i = 0; i < ids.size(); ++i) {
    const Case& c = kCases[i];
    const std::string& id = ids[i];
    SCOPED_TRACE(c.name);
    for (const auto& [key, value] : c.local) {
      if (value == "-") {
        DropMeta(b_, id, key);
      } else {
        SetMeta(b_, id, key, value);
      }
    }
    const std::string ref = "refs/meta/" + id;
    // Both heads are taken before the merge, since the ref may be a new commit afterwards and
    // these are the parents it must have.
    const std::string local_head = Rev(b_, ref);
    const std::string remote_head = Rev(b_, "refs/meta-remote/" + id);
    auto merged = NewBranchMeta(id, b_.project).value()->MergeRemote();
    ASSERT_TRUE(merged.has_value()) << merged.error().Message();
    EXPECT_EQ(*merged, c.changed);
    const std::string head = Rev(b_, ref);
    if (c.local.empty()) {
      EXPECT_EQ(head, remote_head);  // fast-forward (or nothing), no commit
    } else if (c.remote.empty()) {
      // The local chain already contains the remote one, so no merge commit may appear.
      EXPECT_EQ(head, local_head);
    } else {
      std::vector<std::string> parents;
      for (const std::string& line : testutil::Lines(Git(b_, "git cat-file -p " + ref))) {
        // The prefix is seven characters long, so the rest of the line is the parent's SHA. The
        // comparison below also fixes the order, local first and remote second.
        if (line.starts_with("parent ")) parents.push_back(line.substr(7));
      }
      EXPECT_EQ(parents, (std::vector<std::string>{local_head, remote_head}));
      // The author comes from b's store user, with an address built from the id u2 and not the
      // address given in SetUp.
      EXPECT_EQ(Trim(Git(b_, "git log -1 --format=%s%n%ae " + ref)), "Updated " + ref + "\nu2@users.varnelapp.com");
    }
    for (const auto& [key, value] : c.want) EXPECT_EQ(MetaValue(b_, ref, key), value) << key;
  }
  // Without a fetched copy: nothing, and no failure.
  auto lone = a_.project->CreateBranch(*a_.project->GetBranch("master").value(), "lone", "").value();
  EXPECT_FALSE(NewBranchMeta(lone->ID, a_.project).value()->MergeRemote().value());
  // The project-wide merge covers every branch.
  const std::string id = Shared("project wide");
  SetMeta(a_, id, "name", "renamed");
  Push(a_, id);
  Fetch(b_);
  // Only the metadata is merged here, and no branch has to be loaded for it.
  ASSERT_FALSE(b_.project->MergeRemoteBranchMetadata(kBg));
  EXPECT_EQ(MetaValue(b_, "refs/meta/" + id, "name"), "renamed");
  Git(b_, "git fsck --strict 2>&1");
}

// Sets up branches in each position towards the remote and pulls them, first one with a blocked
// checkout, then all together, then again with a failure in the middle.
TEST_F(RemoteTest, PullFastForwardsOnlyBranchesBehind) {
  const std::vector<std::string> ids = Shared({"behind", "idle", "ahead", "diverged", "failing"});
  const std::string& behind = ids[0];    // checked out on b
  const std::string& idle = ids[1];      // behind, not checked out
  const std::string& ahead = ids[2];     // local commits only
  const std::string& diverged = ids[3];  // both sides
  const std::string& failing = ids[4];
  // The ahead branch is left out, so the remote has nothing new for it. The diverged one gets a
  // commit here and another on b below.
  for (const std::string& id : {behind, idle, diverged, failing}) {
    ASSERT_TRUE(Load(a_, id)->WriteCommit({{"R.varnel/info", "remote " + id}}, "remote", "").has_value());
  }
  PushAll(a_);
  for (const std::string& id : {ahead, diverged}) {
    ASSERT_TRUE(Load(b_, id)->WriteCommit({{"L.varnel/info", "local"}}, "local", "").has_value());
  }
  Fetch(b_);
  // The checked-out branch is the one whose files must follow the pull; idle covers a move of the
  // reference alone.
  ASSERT_FALSE(Load(b_, behind)->Checkout(kBg));
  const std::string idle_before = Rev(b_, idle);

  struct Case {
    std::string id;
    bool moves;
  };
  for (const Case& c : {Case{behind, true}, Case{idle, true}, Case{ahead, false}, Case{diverged, false}}) {
    SCOPED_TRACE(c.id);
    // Counts the commits found on only one side, local on the left and remote on the right. Here
    // behind gives 0 and 1, ahead 1 and 0, and diverged 1 and 1, so only the last needs a remote
    // update.
    std::istringstream counts(Git(b_, "git rev-list --left-right --count " + c.id + "...varnel/" + c.id));
    int left = 0, right = 0;
    counts >> left >> right;
    const bool both = left > 0 && right > 0;
    EXPECT_EQ(Load(b_, c.id)->MergeState().value() == MergeStateNeedsRemoteUpdate, both);
    EXPECT_EQ(both, c.id == diverged);
  }

  // A failed checkout puts the reference back and stops the pull.
  {
    const std::string before = Rev(b_, failing);
    // The branch has to be checked out, as otherwise the pull would only move the reference and
    // never reach the step that is meant to fail.
    ASSERT_FALSE(Load(b_, failing)->Checkout(kBg));
    // An existing index.lock stops git from writing the index. The reference can still move, so
    // the pull fails exactly between the two steps.
    testutil::WriteFileOrDie(fs::path(b_.dir) / ".git" / "index.lock", "");
    base::Result<bool> pulled = Load(b_, failing)->MergeRemote(kBg);
    // Taken away before the assertions, so that a failing one does not leave the repository
    // locked.
    fs::remove(fs::path(b_.dir) / ".git" / "index.lock");
    ASSERT_FALSE(pulled.has_value());
    EXPECT_NE(pulled.error().Message().find("could not checkout remote tree"), std::string::npos);
    EXPECT_EQ(Rev(b_, failing), before);
    // Makes behind the checked-out branch again for the pull of the whole project.
    ASSERT_FALSE(Load(b_, behind)->Checkout(kBg));
  }

  Project::PullResult pulled = b_.project->Pull(kBg);
  ASSERT_FALSE(pulled.Err) << pulled.Err.Message();
  std::set<std::string> updated;
  for (const auto& b : pulled.Updated) {
    updated.insert(b->ID);
    EXPECT_EQ(b->HeadSHA(), Rev(b_, "varnel/" + b->ID));  // loaded afresh
  }
  // The failing branch is in the set too: its earlier pull was undone and the lock is gone, so it
  // is behind like the others. The ahead and diverged branches must not be reported.
  EXPECT_EQ(updated, (std::set<std::string>{behind, idle, failing}));
  EXPECT_EQ(Rev(b_, behind), Rev(b_, "varnel/" + behind));
  // The file content shows that the working tree moved along with the reference.
  EXPECT_EQ(testutil::ReadFileOrDie(fs::path(b_.dir) / "R.varnel" / "info"), "remote " + behind);
  EXPECT_EQ(Git(b_, "git status --porcelain"), "");
  EXPECT_EQ(Rev(b_, idle), Rev(b_, "varnel/" + idle));
  EXPECT_NE(Rev(b_, idle), idle_before);
  EXPECT_NE(Rev(b_, ahead), Rev(b_, "varnel/" + ahead));
  EXPECT_NE(Rev(b_, diverged), Rev(b_, "varnel/" + diverged));
  // Nothing more to bring.
  pulled = b_.project->Pull(kBg);
  ASSERT_FALSE(pulled.Err) << pulled.Err.Message();
  // A branch that already matches its remote must not count as updated.
  EXPECT_TRUE(pulled.Updated.empty());

  // A pull that fails on one branch reports those it updated before.
  for (const std::string& id : {idle, behind}) {
    // Gives the remote one new commit for each of the two, so that one can succeed and the other
    // fail in the same pull.
    ASSERT_TRUE(Load(a_, id)->WriteCommit({{"R.varnel/info", "again"}}, "again", "").has_value());
  }
  PushAll(a_);
  Fetch(b_);
  const std::string behind_before = Rev(b_, behind);
  // The lock stops only the checked-out branch; idle needs no checkout and can still be updated.
  testutil::WriteFileOrDie(fs::path(b_.dir) / ".git" / "index.lock", "");
  pulled = b_.project->Pull(kBg);
  fs::remove(fs::path(b_.dir) / ".git" / "index.lock");
  EXPECT_NE(pulled.Err.Message().find("failed to merge remote branch of branch " + behind +
                                      ": could not checkout remote tree"),
            std::string::npos)
      << pulled.Err.Message();
  // Whether idle came before the failure depends on the order of the walk.
  ASSERT_LE(pulled.Updated.size(), 1u);
  const bool idle_updated = !pulled.Updated.empty();
  if (idle_updated) {
    EXPECT_EQ(pulled.Updated[0]->ID, idle);
  }
  // Holds in either order: idle is at its remote head exactly when it was reported as updated.
  EXPECT_EQ(Rev(b_, idle) == Rev(b_, "varnel/" + idle), idle_updated);
  EXPECT_EQ(Rev(b_, behind), behind_before);

  // The parent moved: the branch needs an update.
  ASSERT_TRUE(Load(b_, "master")->WriteCommit({{"M.varnel/info", "m"}}, "on master", "").has_value());
  // The new commit on master is missing from idle, so the parent count is no longer zero.
  EXPECT_EQ(Load(b_, idle)->MergeState().value(), MergeStateNeedsUpdate);
  // Master is now one commit ahead of its remote, and being ahead alone still counts as clean.
  EXPECT_EQ(Load(b_, "master")->MergeState().value(), MergeStateClean);
}

// Plays the whole flow for a diverged branch: copy it, find the children, move them under the
// copy, and only then set the branch to its remote.
TEST_F(RemoteTest, DivergedCopyTakesTheLocalCommitsAndChildren) {
  const std::string id = Shared("work");
  const std::string base_sha = Rev(b_, id);
  // Starts exactly at the merge base, which tests the lower end of the range.
  auto early = b_.project->CreateBranch(*Load(b_, id), "early child", "").value();  // starts at the base
  std::vector<std::string> local;
  for (int i = 0; i < 3; ++i) {
    local.push_back(Load(b_, id)->WriteCommit({{"L.varnel/info", std::to_string(i)}}, "local", "").value()->SHA());
  }
  // Starts at the second of three local commits, strictly inside the range, so it is found by
  // ancestry and not by equality.
  auto child = b_.project->CreateBranchFromSHA(*Load(b_, id), local[1], "child", "").value();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Load(a_, id)->WriteCommit({{"R.varnel/info", std::to_string(i)}}, "remote", "").has_value());
  }
  Push(a_, id);
  Fetch(b_);
  auto work = Load(b_, id);
  ASSERT_EQ(work->MergeState().value(), MergeStateNeedsRemoteUpdate);
  // Kept because SetHeadToRemote replaces the head in the object, while the checks below still
  // need the old one.
  const std::string old_head = work->HeadSHA();

  auto copy = work->NewDivergedBranch();
  ASSERT_TRUE(copy.has_value()) << copy.error().Message();
  EXPECT_EQ(copy->MergeBase, base_sha);
  const std::shared_ptr<Branch>& diverged = copy->Branch;
  // The copy takes over the old head, so the local commits stay reachable after the original
  // branch has moved.
  EXPECT_EQ(diverged->HeadSHA(), old_head);
  EXPECT_EQ(diverged->Name(), "work (Diverged Copy)");
  EXPECT_EQ(diverged->ParentID(), id);
  EXPECT_EQ(diverged->OriginalStartedAtSHA(), base_sha);
  EXPECT_EQ(diverged->Status(), "active");
  EXPECT_EQ(diverged->DivergedFromBranchID(), id);

  auto children = work->ChildrenBetweenCommits(kBg, copy->MergeBase, old_head);
  ASSERT_TRUE(children.has_value()) << children.error().Message();
  std::set<std::string> ids;
  for (const auto& c : *children) ids.insert(c->ID);
  // The copy starts at the base too; the flow moves the others under it.
  EXPECT_EQ(ids, (std::set<std::string>{early->ID, child->ID, diverged->ID}));
  for (const auto& c : *children) {
    // The copy itself is skipped, as it would otherwise become its own parent.
    if (c->ID != diverged->ID) {
      ASSERT_FALSE(c->UpdateParent(*diverged));
    }
  }

  auto removed = work->SetHeadToRemote();
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  // Compared with git's own first-parent listing, newest first and without the base. A merge or
  // wrong order would show up here as a different list.
  EXPECT_EQ(*removed, testutil::Lines(Git(b_, "git rev-list --first-parent " + base_sha + ".." + old_head)));
  EXPECT_EQ(*removed, (std::vector<std::string>{local[2], local[1], local[0]}));
  EXPECT_EQ(work->HeadSHA(), Rev(b_, "varnel/" + id));
  EXPECT_EQ(Rev(b_, id), Rev(b_, "varnel/" + id));
  EXPECT_EQ(Trim(Git(b_, "git reflog -1 --format=%gs " + id)), "Moving branch to match remote");
  ASSERT_FALSE(Load(b_, diverged->ID)->Checkout(kBg));
  EXPECT_EQ(Trim(Git(b_, "git symbolic-ref HEAD")), "refs/heads/" + diverged->ID);
  for (const std::string& c : {early->ID, child->ID}) {
    EXPECT_EQ(Load(b_, c)->ParentID(), diverged->ID);
    EXPECT_EQ(Load(b_, c)->Parent().value()->ID, diverged->ID);
  }
  // A copy of a copy carries the suffix twice.
  Git(b_, "git update-ref refs/remotes/varnel/" + diverged->ID + " " + base_sha);
  auto again = Load(b_, diverged->ID)->NewDivergedBranch();
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  // The name that the first copy reports already has the suffix and is stored as the name of the
  // second, which then adds its own.
  EXPECT_EQ(again->Branch->Name(), "work (Diverged Copy) (Diverged Copy)");
  // Without a remote-tracking branch there is nothing to diverge from.
  auto never = b_.project->CreateBranch(*Load(b_, "master"), "never pushed", "").value();
  auto refused = never->NewDivergedBranch();
  ASSERT_FALSE(refused.has_value());
  // The message shows that the call stopped at the remote lookup, which comes before any branch is
  // created.
  EXPECT_NE(refused.error().Message().find("could not get remote's HEAD SHA: could not lookup remote branch"),
            std::string::npos);
  Git(b_, "git fsck --strict 2>&1");
}

}  // namespace
}  // namespace zub
