/*
 * Runs the service's commit, change-detection and merge calls on a real repository and lets git
 * itself judge the outcome through shell commands. Commits are made in two steps: CreateCommit or
 * CommitPaths builds a content commit that no reference names, then FinalizeCommit or
 * FinalizeAndCheckoutCommit turns it into the commit the branch points at. Of the two, only the
 * second also brings the index and working tree along. The interrupted-checkout tests use that
 * gap, pairing a note left on disk with a branch that has already moved. Tests work through the
 * fixture's shared service, project and directory, so the order of the git commands within a test
 * matters.
 */
#include "zubapi/service.h"

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "zub/branch_draft.h"
#include "zub/errors.h"
#include "zub/leftovers.h"
#include "zubapi/errors.h"
#include "zubapi/internal/fixture_test.h"

namespace zubapi::internal {
namespace {

using ZubapiCommitTest = ServiceTest;

// The old file is what the tests commit first; the new one supplies differing content for a draft
// or a feature branch.
const char* kVaultOld = "sketch/vault--Design-428c04a.sketch";
const char* kVaultNew = "sketch/vault--Design-d066aa6.sketch";

TEST_F(ZubapiCommitTest, TwoStepCommitsOfARealDocument) {
  auto doc = Read(Corpus(kVaultOld));
  ASSERT_TRUE(doc);
  BranchPtr master = GetBranch("master");
  // Saved before anything is finalized, because the finished commit moves master and the old head
  // is then needed as its expected parent.
  const std::string old_head = master->HeadSHA();
  const std::string refs_before = Refs();

  auto content = svc_->CreateCommit(bg_, master, TreeWith(master, {doc}));
  ASSERT_TRUE(content.has_value()) << content.error().Message();
  // Without options: empty message, the head as only parent, nothing moved.
  EXPECT_EQ((*content)->Message(), "");
  EXPECT_EQ((*content)->ParentSHAs(), std::vector<std::string>{old_head});
  EXPECT_EQ(Refs(), refs_before);

  auto ordinary = svc_->FinalizeAndCheckoutCommit(bg_, master, *content, nullptr);
  ASSERT_TRUE(ordinary.has_value()) << ordinary.error().Message();
  EXPECT_EQ(Trimmed("git rev-parse master"), (*ordinary)->SHA());
  // Finalizing with null metadata still puts a commit.json in the tree, but an empty one, which
  // CommitMeta reports further down as the normal type.
  EXPECT_EQ(Git("git cat-file -p master:commit.json"), "");
  // rev-list prints the commit followed by its parents, so this also shows that the content commit
  // did not become part of the history.
  EXPECT_EQ(Trimmed("git rev-list --parents -n 1 master"), (*ordinary)->SHA() + " " + old_head);
  // Only the document's folder is compared, since the root trees may differ by commit.json.
  EXPECT_EQ(Trimmed("git rev-parse master^{tree}:" + doc->Filename()),
            Trimmed("git rev-parse " + (*content)->SHA() + ":" + doc->Filename()));
  EXPECT_EQ((*ordinary)->CommitMeta()->Type, zub::CommitTypeNormal);
  // The working tree's commit.json follows the head.
  EXPECT_EQ(Trimmed("git status --porcelain -- commit.json"), "");

  // A typed commit with two parents, as a merge has.
  zub::CommitMeta meta{.Type = std::string(zub::CommitTypeFileAdded), .FileIDs = {doc->ID()}};
  // Reuses the tree of the finished commit, so only the message, the parents and the metadata are
  // new. The old head is already an ancestor of the first parent; it serves here just to give a
  // second one.
  auto second = svc_->CreateCommit(
      bg_, master, (*ordinary)->Tree(),
      {CreateCommitOpts{.Message = "Title\n\nBody", .ParentSHAs = {(*ordinary)->SHA(), old_head}}});
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  auto typed = svc_->FinalizeCommit(bg_, master, *second, &meta);
  ASSERT_TRUE(typed.has_value()) << typed.error().Message();
  // The order of the parents must survive finalizing: ^1 is the first entry of ParentSHAs and ^2
  // the second.
  EXPECT_EQ(Trimmed("git rev-parse master^1") + " " + Trimmed("git rev-parse master^2"),
            (*ordinary)->SHA() + " " + old_head);
  // Compared without trimming, so the blob must be exactly the encoded record, with no newline
  // added.
  EXPECT_EQ(Git("git cat-file -p master:commit.json"), *base::json::EncodeRecord(meta));
  // The message comes from the content commit, as FinalizeCommit is given none. The last newline
  // is the one git log prints after an entry.
  EXPECT_EQ(Git("git log -1 --format=%B master"), "Title\n\nBody\n");

  // No reference points at either content commit.
  const std::string refs = Refs();
  EXPECT_EQ(refs.find((*content)->SHA()), std::string::npos) << refs;
  EXPECT_EQ(refs.find((*second)->SHA()), std::string::npos) << refs;
  // The content commits stay unreferenced by design, so reports of dangling objects are turned off
  // and only real damage counts.
  Git("git fsck --full --no-dangling");
}

// Takes a snapshot of objects, references and index once the setup is done, then checks after each
// refused call that all three are unchanged.
TEST_F(ZubapiCommitTest, RefusalsWriteNothing) {
  auto doc = Read(Corpus(kVaultOld));
  ASSERT_TRUE(doc);
  CommitDocs("master", {doc}, "add");
  BranchPtr master = GetBranch("master");
  auto other = project_->CreateBranch(*master, "other", "");
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  auto head = project_->GetCommit(master->HeadSHA());
  ASSERT_TRUE(head.has_value());
  // An edit in the working tree, which belongs to master.
  Git("git reset -q --hard");
  // Removes the folder from the index as well as from disk, so the index differs from HEAD. A
  // refused call that still ran a checkout would then change the index hash; with a clean index it
  // could go unnoticed.
  Git("git rm -rq --cached " + doc->Filename() + "/data && rm -r " + doc->Filename() + "/data");

  auto [cancelled, cancel] = base::WithCancel(bg_);
  cancel();
  // Counts loose and packed objects, so even a stray blob or tree written before the refusal shows
  // up.
  const std::string objects = Git("git count-objects -v");
  const std::string refs = Refs();
  // Hashes the listed entries rather than the index file, so a mere refresh of file times does not
  // count as a change. Without -w, hash-object stores nothing and leaves the object count alone.
  const std::string index = Trimmed("git ls-files -s | git hash-object --stdin");
  struct Case {
    std::string name;
    std::function<base::Error()> run;
    // Empty means that any error will do and its text is not compared, as for the cancelled
    // context.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"null tree", [&] { return svc_->CreateCommit(bg_, master, nullptr).error(); }, "no tree to commit"},
      {"no paths", [&] { return svc_->CommitPaths(bg_, master, {}).error(); }, "no paths to commit"},
      {"cancelled", [&] { return svc_->FinalizeCommit(cancelled, master, *head, nullptr).error(); }, ""},
      {"other branch",
       [&] { return svc_->CommitPaths(bg_, *other, {doc->Filename()}).error(); },
       "cannot commit the working tree of branch master onto branch " + (*other)->ID +
           ": branch is not the current branch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.run();
    ASSERT_TRUE(err);
    if (!c.message.empty()) {
      EXPECT_EQ(err.Message(), c.message);
    }
    EXPECT_EQ(Git("git count-objects -v"), objects);
    EXPECT_EQ(Refs(), refs);
    EXPECT_EQ(Trimmed("git ls-files -s | git hash-object --stdin"), index);
  }
  // The wrapped message names both branches, yet callers can still recognise the error by its
  // kind.
  EXPECT_TRUE(base::Is(svc_->CommitPaths(bg_, *other, {doc->Filename()}).error(), ErrNotCurrentBranch));
}

using ZubapiStageTest = ServiceTest;

// Staging and committing paths gives the tree that git add and git
// write-tree give on a copy of the repository.
TEST_F(ZubapiStageTest, CommitPathsGivesGitsTree) {
  auto a = Read(Corpus(kVaultOld));
  auto b = Read(Zipped("121/symbols"));
  ASSERT_TRUE(a && b);
  CommitDocs("master", {a, b}, "add");
  Git("git reset -q --hard");
  // The folder names are used both as paths for CommitPaths and inside shell commands.
  const std::string fa = a->Filename(), fb = b->Filename();
  // An edit of a, one of b, and a folder whose name only begins with a's.
  const std::string edit = "rm -r " + fa + "/data/$(ls " + fa + "/data | head -1) && echo '{}' > " + fa +
                           "/manifest.extra && echo x >> " + fb + "/info && mkdir " + fa + "2 && echo y > " + fa +
                           "2/info";
  Git(edit);
  // Copied after the edit, so both repositories hold the same changes, and git add can run in the
  // copy without touching the index under test.
  const std::string copy = (tmp_ / "copy").string();
  testutil::MustRun("cp -a " + dir_ + " " + copy);
  // Resets the copy's index to HEAD first, so each case stages only its own paths. Global and
  // system git configuration are shut out, as settings such as line-ending conversion could change
  // the tree.
  auto git_tree = [&](const std::string& add) {
    std::string out = testutil::MustRun(
        "export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1; git reset -q && git add " + add +
            " && git write-tree",
        copy);
    // Drops the newline that write-tree prints after the hash.
    out.pop_back();
    return out;
  };
  struct Case {
    std::vector<std::string> paths;
    std::string git_add;
  };
  // The accepted spellings of a path: relative, absolute inside the repository, with a trailing
  // slash, and with a leading slash that stands for the repository root. "*" takes in everything,
  // deletions and untracked files included, as -A does. In the cases that name a's folder, the
  // sibling ending in 2 must stay out, which a bare prefix match would get wrong.
  const std::vector<Case> cases = {
      {{fa}, fa},
      {{dir_ + "/" + fb}, fb},
      {{fa + "/"}, fa},
      {{"/" + fa, fb}, fa + " " + fb},
      {{"*"}, "-A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.git_add);
    Git("git reset -q");
    auto commit = svc_->CommitPaths(bg_, GetBranch("master"), c.paths);
    ASSERT_TRUE(commit.has_value()) << commit.error().Message();
    const std::string want = git_tree(c.git_add);
    EXPECT_EQ((*commit)->Tree()->SHA(), want) << Git("git ls-files -s > ours.txt; git --git-dir=" + copy + "/.git ls-files -s | diff - ours.txt; rm ours.txt; true");
    // The content commit writes no index file: only the checkout of the
    // finished commit does, so a commit that fails later leaves it as it was.
    EXPECT_EQ(Trimmed("git write-tree"), Trimmed("git rev-parse HEAD^{tree}"));
  }
}

// A command killed after its commit moved the branch and before the index
// followed leaves the note of the checkout to come: the next write finishes
// it, and the index then holds what the branch does (git status is clean
// again); where the branch did not move or is not checked out, only the note
// goes. A finished commit leaves no note.
TEST_F(ZubapiStageTest, TheNextWriteFinishesAKilledCommitsCheckout) {
  // The note's presence on disk is the sign that a checkout is still owed.
  const std::string note = dir_ + "/.git/varnel-checkout-pending";
  struct Case {
    std::string name;
    // Whether the branch is finalized before the simulated kill.
    bool moved;
    std::string noted_branch;
    // Whether the index must match HEAD afterwards. In the unmoved case that still leaves the new
    // folder untracked, so the status is not empty there.
    bool clean_after;
  };
  const std::vector<Case> cases = {
      {"the branch moved", true, "master", true},
      {"the branch did not move", false, "master", true},
      {"another branch noted", true, "elsewhere", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name for each case, because a moved branch keeps the folder of the earlier case and
    // adding the same content again would change nothing.
    const std::string folder = "added" + std::to_string(n++);
    Git("mkdir " + folder + " && echo one > " + folder + "/file");
    BranchPtr master = GetBranch("master");
    auto content = svc_->CommitPaths(bg_, master, {folder});
    ASSERT_TRUE(content.has_value()) << content.error().Message();
    const std::string index = Trimmed("git ls-files -s | git hash-object --stdin");
    // The note is written before the branch moves and records the head as it was, which is what
    // lets the next write tell whether the commit went through. A base::Error tests true when it
    // holds an error, so ASSERT_FALSE means success.
    ASSERT_FALSE(zub::NoteCheckoutPending(*project_, c.noted_branch, master->HeadSHA()));
    if (c.moved) {
      // FinalizeCommit moves the branch without a checkout, leaving the state a kill at this point
      // would leave.
      ASSERT_TRUE(svc_->FinalizeCommit(bg_, master, *content, nullptr).has_value());
    }
    // Killed here.
    EXPECT_EQ(Trimmed("git ls-files -s | git hash-object --stdin"), index);
    ASSERT_FALSE(zub::FinishPendingCheckout(bg_, *project_));
    EXPECT_FALSE(std::filesystem::exists(note));
    if (c.clean_after) {
      EXPECT_EQ(Git("git status --porcelain --untracked-files=all"),
                c.moved ? "" : "?? " + folder + "/file\n");
      EXPECT_EQ(Trimmed("git write-tree"), Trimmed("git rev-parse HEAD^{tree}"));
    } else {
      // The note named another branch, so it was dropped without a checkout; master has the new
      // folder while the index still lacks it.
      EXPECT_NE(Git("git status --porcelain"), "");
    }
    // Clears what the case left behind, so that the next one starts with index and files equal to
    // HEAD.
    Git("git reset -q --hard && git clean -qfd");
  }
  // Nothing noted: nothing to do. A whole commit leaves no note.
  ASSERT_FALSE(zub::FinishPendingCheckout(bg_, *project_));
  Git("mkdir last && echo one > last/file");
  auto content = svc_->CommitPaths(bg_, GetBranch("master"), {"last"});
  ASSERT_TRUE(content.has_value());
  ASSERT_TRUE(svc_->FinalizeAndCheckoutCommit(bg_, GetBranch("master"), *content, nullptr).has_value());
  EXPECT_FALSE(std::filesystem::exists(note));
  EXPECT_EQ(Git("git status --porcelain --untracked-files=all"), "");
}

// The checkouts that a command runs after its commit moved the branch, or
// before HEAD names the branch it switches to, cut short by a kill: the next
// write finishes each from the note that the command left, and git then finds
// the index and the working tree as the checked-out branch holds them.
TEST_F(ZubapiStageTest, TheNextWriteFinishesAKilledCommandsCheckout) {
  const std::string note = dir_ + "/.git/varnel-checkout-pending";
  Git("mkdir keep doc && echo k > keep/file && echo one > doc/file");
  auto first = svc_->CommitPaths(bg_, GetBranch("master"), {"keep", "doc"});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(svc_->FinalizeAndCheckoutCommit(bg_, GetBranch("master"), *first, nullptr).has_value());
  // The commit whose tree has "one" in doc/file; the restore case builds its new commit from that
  // tree.
  const std::string base = Trimmed("git rev-parse master");
  auto other = project_->CreateBranch(*GetBranch("master"), "other", "");
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  const std::string other_id = (*other)->ID;
  // The other branch holds doc/file "two" and a folder of its own.
  Git("git checkout -q -b scratch && echo two > doc/file && mkdir own && echo o > own/file && git add -A && "
      "git commit -qm other && git update-ref refs/heads/" + other_id + " HEAD && git checkout -q master && "
      "git branch -qD scratch");

  struct Case {
    std::string name;
    std::string branch;                // the noted branch
    std::function<void()> killed;      // what the command did before it died
    std::string file;                  // doc/file once finished
    // Empty means fully clean; only the case that carries saved work over expects a remaining
    // change.
    std::string status = "";           // git status once finished
  };
  // The cases run in order on one repository and build on each other: the second leaves master
  // with "three" in doc/file, the third restores "one", and the merge and the discard then rely on
  // that "one". Where the noted branch itself does not move, the note gets an empty head; where it
  // does, the note gets the head from before the move.
  const std::vector<Case> cases = {
      {"a switch of branches: the index written, files half, HEAD not moved", other_id,
       [&] {
         ASSERT_FALSE(zub::NoteCheckoutPending(*project_, other_id, ""));
         // read-tree fills the index from the other branch but writes no files, so doc/file still
         // says "one" while own/file already exists.
         Git("git read-tree " + other_id + " && mkdir own && echo o > own/file");
       },
       "two\n"},
      {"a commit made from a tree: the commit's own checkout done, the file's not", "master",
       [&] {
         ASSERT_FALSE(zub::NoteCheckoutPending(*project_, "master", GetBranch("master")->HeadSHA()));
         Git("echo three > doc/file");
         auto content = svc_->CommitPaths(bg_, GetBranch("master"), {"doc"});
         ASSERT_TRUE(content.has_value()) << content.error().Message();
         ASSERT_TRUE(svc_->FinalizeAndCheckoutCommit(bg_, GetBranch("master"), *content, nullptr).has_value());
         // The caller's note outlives the commit's own checkout.
         EXPECT_TRUE(std::filesystem::exists(note));
         // Puts the old text back, as if the command had died before writing the file itself.
         // Finishing must bring back "three" from the branch.
         Git("echo one > doc/file");
       },
       "three\n"},
      {"a restore of an older commit: the branch moved, nothing checked out", "master",
       [&] {
         ASSERT_FALSE(zub::NoteCheckoutPending(*project_, "master", GetBranch("master")->HeadSHA()));
         // update-ref moves only the branch; the index and doc/file keep the "three" of the
         // previous case.
         Git("git update-ref refs/heads/master $(git commit-tree -p HEAD -m restore " + base + "^{tree})");
       },
       "one\n"},
      {"a merge: the parent moved, the merged branch not marked, HEAD still on it", "master",
       [&] {
         Git("git checkout -q -f " + other_id);
         // The last argument names the branch being merged, so that finishing can also mark it as
         // merged, which is checked after the loop.
         ASSERT_FALSE(zub::NoteCheckoutPending(*project_, "master", GetBranch("master")->HeadSHA(), other_id));
         // Builds the merge commit in an index file of its own, so the real index keeps the state
         // of the branch that is still checked out. The tree is master's plus a commit.json that
         // names the source branch.
         Git("export GIT_INDEX_FILE=.git/merge-index && git read-tree master && "
             "printf '{\"type\":\"MERGE\",\"sourceBranchId\":\"" + other_id +
             "\"}' | git hash-object -w --stdin > .git/merge-meta && "
             "git update-index --add --cacheinfo 100644,$(cat .git/merge-meta),commit.json && "
             "git update-ref refs/heads/master $(git commit-tree -p master -p " + other_id +
             " -m merge $(git write-tree)) && rm .git/merge-index .git/merge-meta");
       },
       "one\n"},
      {"a switch that carries saved work over: the index written, HEAD not moved", other_id,
       [&] {
         Git("echo saved > keep/file");
         // The list limits the checkout to these paths. Since keep is not among them, the saved
         // text in keep/file survives the switch and shows up as a modification.
         ASSERT_FALSE(zub::NoteCheckoutPending(*project_, other_id, "", "", {"commit.json", "doc", "own"}));
         Git("git read-tree " + other_id);
       },
       "two\n", " M keep/file\n"},
      {"a discard of a file's changes: its folder half written back, nothing moved", "master",
       [&] {
         // Limited to doc, where finishing must both restore the tracked file and remove the new
         // one; the branch and HEAD stay where they are.
         ASSERT_FALSE(zub::NoteCheckoutPending(*project_, "master", "", "", {"doc"}));
         Git("echo half > doc/file && echo new > doc/new");
       },
       "one\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.killed();
    // Guards the test itself: the joined text equals the bare reference name only if the status is
    // empty and HEAD is already on the noted branch, in which case there would be nothing left to
    // finish.
    ASSERT_NE(Git("git status --porcelain --untracked-files=all") + Trimmed("git symbolic-ref HEAD"),
              "refs/heads/" + c.branch);
    ASSERT_FALSE(zub::FinishPendingCheckout(bg_, *project_));
    EXPECT_FALSE(std::filesystem::exists(note));
    EXPECT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/" + c.branch);
    EXPECT_EQ(Git("git status --porcelain --untracked-files=all"), c.status);
    // Holds for the saved work too, because that change is in the file and not in the index.
    EXPECT_EQ(Trimmed("git write-tree"), Trimmed("git rev-parse HEAD^{tree}"));
    EXPECT_EQ(Git("cat doc/file"), c.file);
    // Each case expects to start on master with clean files; the force discards the modified
    // keep/file.
    Git("git checkout -q -f master && git clean -qfd");
  }
  // The merged branch is marked as its merge marks it.
  EXPECT_EQ(Trimmed("git cat-file -p refs/meta/" + other_id + ":status"), "merged");
  // No case after the merge moves master, so its head is still the merge commit.
  EXPECT_EQ(Trimmed("git cat-file -p refs/meta/" + other_id + ":mergeSha"), Trimmed("git rev-parse master"));
  // A command that is not killed takes its note away on its way out.
  {
    // The returned object owns the note: leaving the block destroys it and removes the file.
    auto pending = zub::PendingCheckout::Note(*project_, other_id, "");
    ASSERT_TRUE(pending.has_value()) << pending.error().Message();
    EXPECT_TRUE(std::filesystem::exists(note));
  }
  EXPECT_FALSE(std::filesystem::exists(note));
}

// With a draft on the branch, CommitPaths takes its content from the draft tree. The second
// document is written only to the draft, so finding it in a commit proves the source.
TEST_F(ZubapiStageTest, CommitPathsFromADraft) {
  auto a = Read(Corpus(kVaultOld));
  auto b = Read(Zipped("121/symbols"));
  ASSERT_TRUE(a && b);
  CommitDocs("master", {a}, "add");
  BranchPtr master = GetBranch("master");
  auto draft = master->EnableBranchDraft(bg_);
  ASSERT_TRUE(draft.has_value()) << draft.error().Message();
  ASSERT_FALSE((*draft)->WriteFile(bg_, b));
  master = GetBranch("master");
  auto draft_tree = master->DraftTree(bg_);
  ASSERT_TRUE(draft_tree.has_value());

  // An empty list commits the whole draft here, whereas a branch without a draft refuses it with
  // "no paths to commit".
  auto whole = svc_->CommitPaths(bg_, master, {});
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  EXPECT_EQ((*whole)->Tree()->SHA(), (*draft_tree)->SHA());
  auto one = svc_->CommitPaths(bg_, master, {b->Filename()});
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  EXPECT_EQ(Trimmed("git rev-parse " + (*one)->SHA() + ":" + b->Filename()),
            (*draft_tree)->EntrySHA(b->Filename()).value());
  // A path that the draft lacks fails instead of being skipped. Only the start of the message is
  // fixed.
  auto missing = svc_->CommitPaths(bg_, master, {"nothing.varnel"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("error looking up entry in working tree: "));
}

using ZubapiChangesTest = ServiceTest;

// Compares the answer for the project and for each document with the exit code of git diff, which
// is nonzero when something differs.
TEST_F(ZubapiChangesTest, ProjectHasChangesAgreesWithGitDiff) {
  auto a = Read(Corpus(kVaultOld));
  auto b = Read(Zipped("121/symbols"));
  ASSERT_TRUE(a && b);
  CommitDocs("master", {a, b}, "add");
  Git("git reset -q --hard");
  // The edits build on each other: first nothing, then only a; the third restores a before it
  // damages b, so only b differs; the fourth touches a again while b is still damaged, so both do.
  // All of them change tracked files, since git diff does not report untracked ones.
  const std::vector<std::string> edits = {
      "true",
      "echo x >> " + a->Filename() + "/info",
      "git checkout -q -- . && rm -r " + b->Filename() + "/data",
      "echo y >> " + a->Filename() + "/manifest",
  };
  for (const std::string& edit : edits) {
    SCOPED_TRACE(edit);
    Git(edit);
    // An empty document ID asks about the whole project.
    auto whole = svc_->ProjectHasChanges(bg_, project_, "");
    ASSERT_TRUE(whole.has_value()) << whole.error().Message();
    EXPECT_EQ(*whole, testutil::Run("git diff --quiet HEAD", dir_).exit_code != 0);
    for (const auto& doc : {a, b}) {
      auto one = svc_->ProjectHasChanges(bg_, project_, doc->ID());
      ASSERT_TRUE(one.has_value());
      EXPECT_EQ(*one, testutil::Run("git diff --quiet HEAD -- " + doc->Filename(), dir_).exit_code != 0);
    }
  }
  // With a draft, only the draft counts.
  Git("git checkout -q -- .");
  // This edit would count as a change without a draft, which gives the false answer below its
  // meaning.
  Git("echo x >> " + a->Filename() + "/info");
  auto draft = GetBranch("master")->EnableBranchDraft(bg_);
  ASSERT_TRUE(draft.has_value());
  EXPECT_FALSE(*svc_->ProjectHasChanges(bg_, project_, ""));
  ASSERT_FALSE((*draft)->WriteFile(bg_, Read(Corpus(kVaultNew))));
  EXPECT_TRUE(*svc_->ProjectHasChanges(bg_, project_, ""));
  // The draft's change is to another document, so b itself still counts as unchanged.
  EXPECT_FALSE(*svc_->ProjectHasChanges(bg_, project_, b->ID()));
}

using ZubapiMergeTest = ServiceTest;

// Covers a branch with no parent, a branch that is up to date with its parent, and one whose
// parent has moved on.
TEST_F(ZubapiMergeTest, MergeFollowsItsEdges) {
  auto a = Read(Corpus(kVaultOld));
  ASSERT_TRUE(a);
  CommitDocs("master", {a}, "add");
  BranchPtr master = GetBranch("master");
  auto made = project_->CreateBranch(*master, "feature", "");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const std::string id = (*made)->ID;
  CommitPtr on_branch = CommitDocs(id, {Read(Corpus(kVaultNew))}, "edit");
  // Taken after the branch got its commit and before the merge, as this must become the merge's
  // first parent.
  const std::string master_head = Trimmed("git rev-parse master");

  auto merged_master = svc_->Merge(bg_, master, "m");
  ASSERT_FALSE(merged_master.has_value());
  EXPECT_TRUE(base::Is(merged_master.error(), ErrNoParentToMerge));

  auto merged = svc_->Merge(bg_, GetBranch(id), "Merge feature");
  ASSERT_TRUE(merged.has_value()) << merged.error().Message();
  EXPECT_EQ(Trimmed("git rev-parse master"), (*merged)->SHA());
  // The parent branch's old head comes first and the merged branch's head second.
  EXPECT_EQ(Trimmed("git rev-list --parents -n 1 master"),
            (*merged)->SHA() + " " + master_head + " " + on_branch->SHA());
  EXPECT_EQ(Trimmed("git log -1 --format=%B master"), "Merge feature");
  // The branch head's tree plus the new commit.json.
  EXPECT_EQ(Trimmed("git diff-tree --name-only master " + on_branch->SHA()), "commit.json");
  auto meta = (*merged)->CommitMeta();
  EXPECT_EQ(meta->Type, zub::CommitTypeMerge);
  EXPECT_EQ(meta->SourceBranchID, id);
  EXPECT_EQ(meta->DestinationBranchID, "master");
  EXPECT_EQ(Trimmed("git status --porcelain -- commit.json"), "");
  // Fetched again, since the status, the merge commit and the target are recorded during the
  // merge.
  BranchPtr after = GetBranch(id);
  EXPECT_EQ(after->Status(), zub::BranchMetaStatusMerged);
  EXPECT_EQ(after->MergeSHA(), (*merged)->SHA());
  EXPECT_EQ(after->MergedIntoBranchID(), "master");
  Git("git fsck --full --no-dangling");

  // A branch whose parent moved on is not up to date.
  auto behind = project_->CreateBranch(*GetBranch("master"), "behind", "");
  ASSERT_TRUE(behind.has_value());
  // Moves master after the branch was made, so the branch no longer contains its parent's head.
  CommitDocs("master", {a}, "revert");
  const std::string refs = Refs();
  auto refused = svc_->Merge(bg_, GetBranch((*behind)->ID), "m");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), zub::ErrBranchNotUpToDate));
  // The refusal must come before any reference is touched, on the parent as well as on the branch.
  EXPECT_EQ(Refs(), refs);
}

}  // namespace
}  // namespace zubapi::internal
