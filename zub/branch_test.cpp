/*
 * Runs branch operations against a real repository and checks the outcome mostly with git
 * commands, so the library's own reading code is not the only witness. The fixture opens master
 * before each test, and the tests grow branches from it. A Branch object keeps the head it was
 * opened with, so tests reload a branch after its references move and use the old object when they
 * want the earlier head. The tests go from metadata chains and their kept facts through parents,
 * statuses and listing to checkouts, drafts and finalized commits.
 */
#include "zub/branch.h"

#include <git2.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>

#include "base/path_unescape.h"
#include "base/uuid.h"
#include "testutil/testutil.h"
#include "testutil/tracing.h"
#include "zub/internal/project_fixture_test.h"
#include "zub/branch_draft.h"
#include "zub/branch_meta.h"
#include "zub/commit.h"
#include "zub/commit_facts.h"
#include "zub/errors.h"
#include "zub/project.h"
#include "zub/refs.h"
#include "zub/store.h"

namespace zub {
namespace {

namespace fs = std::filesystem;
const base::Context kBg = base::Context::Background();

class BranchTest : public internal::ProjectTest {
 protected:
  void SetUp() override {
    // The base fixture has to run first, because project_ is used on the next line.
    internal::ProjectTest::SetUp();
    auto master = project_->GetBranch("master");
    ASSERT_TRUE(master.has_value()) << master.error().Message();
    master_ = *master;
  }

  // Opens the branch anew so that the test sees its present references. A failure is recorded and
  // null returned, so a caller that may go on must check the pointer. The message is only built on
  // failure, so error() is not asked of a good result.
  std::shared_ptr<Branch> Reload(const std::string& id) {
    auto b = project_->GetBranch(id);
    EXPECT_TRUE(b.has_value()) << b.error().Message();
    return b.value_or(nullptr);
  }
  // The description is derived from the name, and MetaCommitFactsKeptByCommitID counts on that
  // form: "Feature" gets "about Feature".
  std::shared_ptr<Branch> NewBranch(Branch& parent, const std::string& name) {
    auto b = project_->CreateBranch(parent, name, "about " + name);
    EXPECT_TRUE(b.has_value()) << b.error().Message();
    return b.value_or(nullptr);
  }

  std::shared_ptr<Branch> master_;
};

TEST_F(BranchTest, CreatedBranchesCarryAMetadataChain) {
  auto b = NewBranch(*master_, "Feature");
  ASSERT_TRUE(b);
  const std::string ref = "refs/meta/" + b->ID;
  // Nothing stands before the first bar, so the first metadata commit has no parent: the chain
  // starts on its own and not on the code's history.
  EXPECT_EQ(Trimmed("git log --format='%P|%s|%ae' " + ref), "|Updated " + ref + "|u1@users.varnelapp.com");
  EXPECT_EQ(Git("git show " + ref + ":status"), "wip");
  EXPECT_EQ(Git("git show " + ref + ":parent"), "master");
  EXPECT_EQ(Git("git show " + ref + ":startedAtSha"), master_->HeadSHA());
  EXPECT_EQ(b->HeadSHA(), master_->HeadSHA());
  EXPECT_EQ(b->Name(), "Feature");
  // An entry git itself added survives a write.
  Git("tree=$( (git ls-tree " + ref + "; printf '100644 blob %s\\textra\\n' $(printf x | git hash-object -w --stdin)) | "
      "git mktree) && git update-ref " + ref + " $(git commit-tree -p " + ref + " -m more $tree)");
  // Opened only after git has moved the reference, so the write below builds on the commit that
  // holds the extra entry.
  auto meta = NewBranchMeta(b->ID, project_);
  ASSERT_TRUE(meta.has_value());
  (*meta)->Set("name", "Renamed");
  // An error object tests as false when it holds no error, so ASSERT_FALSE around a call means
  // that it must succeed.
  ASSERT_FALSE((*meta)->Write());
  EXPECT_EQ(Git("git show " + ref + ":extra"), "x");
  EXPECT_EQ(Git("git show " + ref + ":name"), "Renamed");
  EXPECT_EQ((*meta)->GetString("name"), "Renamed");
  const std::string first = Trimmed("git rev-parse " + ref);
  (*meta)->Set("name", "Again");
  // A record that has been written refuses a second write, and the reference stays at the first
  // one. A further change needs a newly opened record.
  EXPECT_TRUE((*meta)->Write());
  EXPECT_EQ(Trimmed("git rev-parse " + ref), first);
  Git("git fsck --strict 2>&1");

  // Only from the parent's first-parent line.
  auto off = project_->CreateBranchFromSHA(*master_, std::string(40, 'a'), "x", "");
  // Forty times the letter a is a well-formed id, so the refusal comes from the history check and
  // not from the id's form.
  ASSERT_FALSE(off.has_value());
  EXPECT_NE(off.error().Message().find("must branch from sha in parent history"), std::string::npos);
}

// Facts are encoded as fields of the form length, colon, bytes, such as 3:wip. The test first
// sends awkward values there and back, then damages the encoding in several ways and expects no
// result at all, not a partial one.
TEST(MetaCommitFacts, ReadBackExactlyOrNotAtAll) {
  MetaCommitFacts facts;
  // The 5 nanoseconds would be lost if the encoding kept whole seconds.
  facts.HeadTime.When = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) +
                                                              std::chrono::nanoseconds(5));
  facts.HeadTime.OffsetMinutes = -330;
  facts.HeadEmail = "u1@users.varnelapp.com";
  facts.HasFirst = true;
  // One day before the epoch, so the count of seconds is negative.
  facts.FirstTime.When = std::chrono::system_clock::time_point(std::chrono::seconds(-86400));
  facts.FirstName = "A: B\n";
  // The name value itself looks like encoded fields, with digits, colons and a line break. It
  // survives only if the decoder goes by the stated length and does not search for separators.
  facts.Values = {{"name", "12:x\n3:y"}, {"description", ""}, {"status", "wip"}};
  const std::string bytes = EncodeMetaCommitFacts(facts);
  std::optional<MetaCommitFacts> back = DecodeMetaCommitFacts(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->HeadTime.When, facts.HeadTime.When);
  EXPECT_EQ(back->HeadTime.OffsetMinutes, -330);
  EXPECT_EQ(back->FirstTime.When, facts.FirstTime.When);
  EXPECT_EQ(back->HeadEmail, facts.HeadEmail);
  EXPECT_TRUE(back->HasFirst);
  EXPECT_EQ(back->FirstName, facts.FirstName);
  // Never set above, so an unset field must come back as it was.
  EXPECT_EQ(back->FirstEmail, "");
  EXPECT_EQ(back->Values, facts.Values);

  std::string other_layout = bytes;
  // The encoding opens with a field one byte long, 1: and then the layout number, so index 2 is
  // that number.
  other_layout[2] = '2';
  std::string bad_flag = EncodeMetaCommitFacts(MetaCommitFacts{});
  bad_flag[bad_flag.find("1:0")] = 'x';
  std::string long_length = bytes;
  // The status is the last value. Its length becomes 4 while only the three bytes of wip are left.
  long_length.replace(long_length.rfind("3:wip"), 1, "4");
  // The closing status pair is swapped for a second name, which keeps the number of pairs the
  // same, so the repeated key is what is left to object to.
  const std::string duplicate = bytes.substr(0, bytes.rfind("6:status")) + "4:name0:";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case kCases[] = {
      {"empty", ""},
      {"cut", bytes.substr(0, bytes.size() - 1)},
      {"bytes after the last field", bytes + "0:"},
      {"another layout", other_layout},
      {"a flag neither 0 nor 1", bad_flag},
      {"a length past the end", long_length},
      {"a key twice", duplicate},
      {"not a number", "1:11:x"},
  };
  // One case, 1:11:x, reads as the field 1 followed by the field x, which stands where a number is
  // due.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeMetaCommitFacts(c.bytes).has_value());
  }
}

// What a metadata commit says is kept by that commit's id: used while the
// reference names that commit, never for another, and read afresh when the
// kept bytes are damaged.
TEST_F(BranchTest, MetaCommitFactsKeptByCommitID) {
  auto b = NewBranch(*master_, "Feature");
  ASSERT_TRUE(b);
  const std::string ref = "refs/meta/" + b->ID;
  const std::string head = Trimmed("git rev-parse " + ref);
  CommitFacts& kept = MetaCommitFactsOf(*project_);
  // No record has been opened since the branch was created, so creating it is what left these
  // facts behind.
  std::optional<MetaCommitFacts> learnt = DecodeMetaCommitFacts(kept.Find(head).value_or(""));
  ASSERT_TRUE(learnt.has_value());
  EXPECT_EQ(learnt->Values.at("name"), "Feature");
  EXPECT_EQ(learnt->Values.at("description"), "about Feature");
  EXPECT_TRUE(learnt->HasFirst);
  EXPECT_EQ(learnt->HeadEmail, "u1@users.varnelapp.com");

  // Opens a new record on each call, so no answer can come from an earlier object.
  auto load = [&] {
    auto meta = NewBranchMeta(b->ID, project_);
    EXPECT_TRUE(meta.has_value()) << meta.error().Message();
    return meta.value_or(nullptr);
  };
  // The planted facts differ on purpose from what the commit says. Seeing "Kept" later proves that
  // the record came from the facts, which correct ones could not show.
  MetaCommitFacts planted = *learnt;
  planted.Values["name"] = "Kept";
  planted.FirstName = "Kept Author";
  kept.Remember(head, EncodeMetaCommitFacts(planted));
  std::shared_ptr<BranchMeta> from_facts = load();
  ASSERT_TRUE(from_facts);
  EXPECT_EQ(from_facts->Name(), "Kept");
  EXPECT_EQ(from_facts->UserName(), "Kept Author");
  EXPECT_EQ(from_facts->SHA(), head);
  EXPECT_EQ(from_facts->GitCommit(), nullptr) << "no object read";

  // Another commit on the chain is read from the repository.
  Git("git update-ref " + ref + " $(git commit-tree -p " + ref + " -m more " + ref + "^{tree})");
  const std::string moved = Trimmed("git rev-parse " + ref);
  std::shared_ptr<BranchMeta> fresh = load();
  ASSERT_TRUE(fresh);
  // The new commit has the same tree as the old one, so the true name is back. "Kept" here would
  // mean that facts filed under the old id were used for the new one.
  EXPECT_EQ(fresh->Name(), "Feature");
  EXPECT_EQ(fresh->UserName(), learnt->FirstName);
  EXPECT_EQ(fresh->SHA(), moved);

  // Damaged bytes under the right id are read afresh and replaced.
  kept.Remember(moved, "1:1garbage");
  // This load meets the damaged bytes and has to read the commit. The check two lines down shows
  // that it also put good facts in their place.
  ASSERT_TRUE(load());
  EXPECT_EQ(load()->Name(), "Feature");
  ASSERT_TRUE(DecodeMetaCommitFacts(kept.Find(moved).value_or("")).has_value());

  // A record read from its facts looks its commit up to write.
  std::shared_ptr<BranchMeta> writer = load();
  ASSERT_TRUE(writer);
  // Makes sure the record did come from facts; otherwise the write below would not exercise the
  // late lookup of the commit.
  ASSERT_EQ(writer->GitCommit(), nullptr);
  writer->Set("name", "Renamed");
  ASSERT_FALSE(writer->Write());
  EXPECT_EQ(Git("git show " + ref + ":name"), "Renamed");
  // The new commit's parent is the head that the facts were filed under, so the late lookup found
  // the right commit.
  EXPECT_EQ(Trimmed("git rev-parse " + ref + "^"), moved);
  EXPECT_EQ(load()->Name(), "Renamed");

  // A tree with more than blobs is never kept, and still read.
  Git("tree=$( (git ls-tree " + ref + "; printf '040000 tree %s\tsub\n' $(git mktree </dev/null)) | git mktree) && "
      "git update-ref " + ref + " $(git commit-tree -p " + ref + " -m sub $tree)");
  const std::string with_tree = Trimmed("git rev-parse " + ref);
  EXPECT_EQ(load()->Name(), "Renamed");
  EXPECT_FALSE(kept.Find(with_tree).has_value());

  // Kept in the store's derived data.
  ASSERT_FALSE(SaveCommitFacts(*project_));
  // A separate CommitFacts over the same store path knows nothing of what is in memory in kept, so
  // a hit proves that the facts were saved.
  EXPECT_TRUE(CommitFacts(store_->StorePath, project_->ID(), "branch-meta").Find(moved).has_value());
}

// Builds three shapes of ancestry: master, merged, archived, feature in a line; an orphan whose
// parent does not exist; and two archived branches that are each other's parent.
TEST_F(BranchTest, ParentsStatusesAndNames) {
  auto merged = NewBranch(*master_, "merged");
  auto archived = NewBranch(*merged, "archived");
  auto feature = NewBranch(*archived, "feature");
  auto orphan = NewBranch(*master_, "orphan");
  auto loop_a = NewBranch(*master_, "loop a");
  auto loop_b = NewBranch(*loop_a, "loop b");
  ASSERT_TRUE(merged && archived && feature && orphan && loop_a && loop_b);
  SetMeta(merged->ID, kMetaStatus, "merged");
  SetMeta(merged->ID, kMetaStartedAtSHA, "merged-start");
  SetMeta(archived->ID, kMetaStatus, "archived");
  SetMeta(orphan->ID, kMetaParent, "gone");
  // Loop b was created from loop a, so this closes the circle. Both are then archived, because a
  // search for a live parent would stop at the first active one.
  SetMeta(loop_a->ID, kMetaParent, loop_b->ID);
  SetMeta(loop_a->ID, kMetaStatus, "archived");
  SetMeta(loop_b->ID, kMetaStatus, "archived");
  // For feature, archived and merged are both passed over, so the computed parent is master. The
  // last inactive parent is merged, the one nearest master, and its start SHA is the answer. The
  // ancestors are archived, merged and master, hence 3. For loop b the count stops at loop a,
  // hence 1.
  struct Case {
    std::string id;
    std::string computed_parent, last_inactive, started_at;  // "" for none
    int ancestors;  // -1: a parent's record cannot be loaded
  };
  const std::string head = master_->HeadSHA();
  const Case kCases[] = {
      {feature->ID, "master", merged->ID, "merged-start", 3},
      {archived->ID, "master", merged->ID, "merged-start", 2},
      {orphan->ID, "", "", head, -1},
      {loop_b->ID, "", "", head, 1},
      {"master", "", "", "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    auto meta = NewBranchMeta(c.id, project_);
    ASSERT_TRUE(meta.has_value());
    auto parent = (*meta)->ComputedParentMeta();
    auto last = (*meta)->LastInactiveParent();
    auto started = (*meta)->ComputedStartedAtSHA();
    // A lost parent or a loop is not an error for these three calls: they answer with no parent.
    // Only the ancestor count fails for the orphan, shown as -1.
    ASSERT_TRUE(parent.has_value() && last.has_value() && started.has_value());
    EXPECT_EQ(*parent ? (*parent)->ID() : "", c.computed_parent);
    EXPECT_EQ(*last ? (*last)->ID() : "", c.last_inactive);
    EXPECT_EQ(*started, c.started_at);
    EXPECT_EQ(TotalAncestorsForBranch(project_, c.id).value_or(-1), c.ancestors);
    if (c.id == "master") continue;
    auto branch = Reload(c.id);
    ASSERT_TRUE(branch);
    // The branch must give the same parent as its metadata record did.
    auto from_branch = branch->ParentBranchMeta();
    ASSERT_TRUE(from_branch.has_value());
    EXPECT_EQ(*from_branch ? (*from_branch)->ID() : "", c.computed_parent);
  }

  // The branch merged into is loaded afresh; an unknown one is an error.
  SetMeta(merged->ID, kMetaMergedIntoBranchID, "master");
  // Reloaded because the key was set after the branch object was made.
  auto into = Reload(merged->ID)->MergedIntoBranch();
  ASSERT_TRUE(into.has_value()) << into.error().Message();
  EXPECT_EQ((*into)->ID, "master");
  EXPECT_EQ((*into)->HeadSHA(), master_->HeadSHA());
  SetMeta(archived->ID, kMetaMergedIntoBranchID, "gone");
  EXPECT_FALSE(Reload(archived->ID)->MergedIntoBranch().has_value());
  EXPECT_FALSE(Reload(feature->ID)->MergedIntoBranch().has_value());  // no key: the empty id

  // No value means that an error is expected, which differs from false. Matching is exact, so
  // "Active" with a capital is unknown.
  const std::pair<const char*, std::optional<bool>> kStatuses[] = {
      {"active", true}, {"development", true}, {"merged", false}, {"deleted", false}, {"Active", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [status, worked_on] : kStatuses) {
    auto answer = IsWorkedOn(status);
    EXPECT_EQ(answer.has_value(), worked_on.has_value()) << status;
    if (worked_on) {
      EXPECT_EQ(*answer, *worked_on) << status;
    } else {
      EXPECT_EQ(answer.error().Message(), std::string("cannot use ") + status + " (type string) as type BranchMetaStatus");
    }
  }

  // Names: the diverged suffix counts the key even when empty; ids are URL
  // path segments.
  SetMeta(orphan->ID, kMetaDivergedFromBranchID, "");
  EXPECT_EQ(NewBranchMeta(orphan->ID, project_).value()->Name(), "orphan (Diverged Copy)");
  // These branches are created without a name, so the name comes from the id. %20 becomes a space,
  // while an id with a broken escape is shown unchanged.
  const std::pair<const char*, const char*> kIDs[] = {{"a%20b", "a b"}, {"lone%", "lone%"}, {"x%zz", "x%zz"}};
  for (const auto& [id, name] : kIDs) {
    auto created = project_->CreateBranchWithID(*master_, "", id, "", "");
    ASSERT_TRUE(created.has_value()) << id << ": " << created.error().Message();
    EXPECT_EQ((*created)->Name(), name);
  }
  EXPECT_EQ(master_->Name(), "Master");
  EXPECT_EQ(master_->Status(), "active");
  // A plus sign stays a plus in a path, unlike in a query string, and hex digits may be lower
  // case.
  EXPECT_EQ(base::PathUnescape("%41+%2f").value_or(""), "A+/");
}

TEST_F(BranchTest, BranchesOfAProject) {
  auto b = NewBranch(*master_, "b");
  ASSERT_TRUE(b);
  // A branch made by plain git has no metadata reference, so it must be listed as a placeholder
  // and not among the branches.
  Git("git branch nometa master");
  auto list = project_->Branches(kBg);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  std::set<std::string> ids;
  for (const auto& x : list->branches) ids.insert(x->ID);
  EXPECT_EQ(ids, (std::set<std::string>{"master", b->ID}));
  ASSERT_EQ(list->placeholders.size(), 1u);
  EXPECT_EQ(list->placeholders[0]->ID, "nometa");
  EXPECT_TRUE(list->placeholders[0]->IsPlaceholder());
  int visited = 0;
  // ErrStopWalk ends the walk early but counts as success, so the result holds a value after one
  // visit although there are more branches.
  auto stopped = project_->WalkLocalBranches(kBg, [&](const std::shared_ptr<Branch>&) {
    ++visited;
    return ErrStopWalk;
  });
  EXPECT_TRUE(stopped.has_value());
  EXPECT_EQ(visited, 1);
  EXPECT_EQ(project_->CurrentBranchID().value_or(""), "master");
  EXPECT_TRUE(project_->GetBranch(b->ID).has_value());
  EXPECT_TRUE(base::Is(project_->GetBranch("missing").error(), ErrBranchNotFound));

  // The index follows a branch head again.
  testutil::WriteFileOrDie(fs::path(dir_) / "new.txt", "n");
  // Staging the file makes the index differ from master, so the empty diff after the reset means
  // something.
  Git("git add new.txt");
  ASSERT_FALSE(project_->ResetIndex("master"));
  EXPECT_EQ(Git("git diff --cached"), "");

  auto c1 = b->WriteCommit({{"A.varnel/info", "1"}}, "one", "");
  ASSERT_TRUE(c1.has_value());
  // Master is the current branch, so this commit moves it on while c1 sits on b. The two lines
  // have then parted and their merge base is neither head.
  Git("git commit -q --allow-empty -m two");
  auto base = project_->MergeBase((*c1)->SHA(), Trimmed("git rev-parse master"));
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(*base, Trimmed("git merge-base " + (*c1)->SHA() + " master"));
  EXPECT_FALSE(project_->MergeBase("nope", (*c1)->SHA()).has_value());

  const std::string bare = base::NewUUID();
  auto empty = store_->InitNewProject(kBg, bare);
  ASSERT_TRUE(empty.has_value());
  // A project just created has no branch yet, which is reported as not found.
  EXPECT_TRUE(base::Is((*empty)->CurrentBranchID().error(), ErrBranchNotFound));
  EXPECT_FALSE((*empty)->HasCurrentBranch());
}

TEST_F(BranchTest, DraftOrPlainCheckout) {
  // With paths given, the current branch's draft decides; without paths, the flag does. So flag
  // off, draft present and a path still gives a draft checkout, while the same without a path
  // gives a plain one.
  struct Case {
    bool enabled, current_has_draft, paths, draft;
  };
  const Case kCases[] = {
      {true, true, false, true},  {true, true, true, true},   {true, false, false, true},
      {true, false, true, false}, {false, true, true, true},  {false, true, false, false},
  };
  auto b = NewBranch(*master_, "b");
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->WriteCommit({{"A.varnel/info", "on b"}}, "b", "").has_value());
  // Committed on b alone, so its presence in the working folder tells whether a checkout wrote
  // files.
  const fs::path working = fs::path(dir_) / "A.varnel" / "info";
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.enabled << c.current_has_draft << c.paths);
    ASSERT_FALSE(Reload("master")->Checkout(kBg));
    // The closing true lets the command line succeed when there is no setting or draft to remove,
    // as in the first round.
    Git("git config --unset flags.drafts; git update-ref -d refs/branch-drafts/master; "
        "git update-ref -d refs/branch-drafts/" + b->ID + "; true");
    fs::remove_all(working.parent_path());
    if (c.enabled) Git("git config flags.drafts true");
    if (c.current_has_draft) Git("git update-ref refs/branch-drafts/master master");
    std::vector<std::string> paths;
    if (c.paths) paths = {"A.varnel/info"};
    ASSERT_FALSE(Reload(b->ID)->CheckoutPaths(kBg, paths));
    EXPECT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/" + b->ID);
    // A draft checkout leaves the file unwritten and points the draft reference at the branch
    // head. A plain one writes the file and leaves a clean status.
    if (c.draft) {
      EXPECT_FALSE(fs::exists(working));
      EXPECT_EQ(Trimmed("git rev-parse refs/branch-drafts/" + b->ID), Trimmed("git rev-parse " + b->ID));
    } else {
      EXPECT_EQ(testutil::ReadFileOrDie(working), "on b");
      EXPECT_EQ(Git("git status --porcelain"), "");
    }
  }
  // A plain checkout keeps the target's draft when it holds changes.
  ASSERT_FALSE(Reload("master")->Checkout(kBg));
  // The flag is on but master has no draft, so the checkout with a path below is a plain one.
  Git("git config flags.drafts true; git update-ref -d refs/branch-drafts/master; true");
  ASSERT_TRUE(Reload(b->ID)->EnableBranchDraft(kBg).has_value());
  auto head = project_->GetCommit(Reload(b->ID)->HeadSHA());
  auto builder = (*head)->Tree()->TreeBuilder();
  ASSERT_FALSE(builder->WriteBlob("X.varnel/info", "saved"));
  ASSERT_TRUE(Reload(b->ID)->SaveDraftTree(kBg, builder->Tree().value()).has_value());
  const std::string saved = Trimmed("git rev-parse refs/branch-drafts/" + b->ID);
  ASSERT_FALSE(Reload(b->ID)->CheckoutPaths(kBg, {"A.varnel/info"}));
  EXPECT_EQ(testutil::ReadFileOrDie(working), "on b");
  EXPECT_EQ(Trimmed("git rev-parse refs/branch-drafts/" + b->ID), saved);
  // Away and back through drafts: the saved work is there again.
  ASSERT_FALSE(Reload("master")->Checkout(kBg));
  ASSERT_FALSE(Reload(b->ID)->Checkout(kBg));
  EXPECT_EQ(Trimmed("git rev-parse refs/branch-drafts/" + b->ID), saved);
  EXPECT_EQ(Trimmed("git show refs/branch-drafts/" + b->ID + ":X.varnel/info"), "saved");
}

// A draft that cannot be read for now counts as holding work, both when it
// cannot be opened and when its comparison with the branch head fails after
// it was opened: a plain checkout keeps its reference, and once the missing
// object is back the saved work is there.
TEST_F(BranchTest, DraftThatCannotBeReadHoldsWork) {
  auto b = NewBranch(*master_, "b");
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->WriteCommit({{"A.varnel/info", "on b"}}, "b", "").has_value());
  Git("git config flags.drafts true");
  ASSERT_TRUE(Reload(b->ID)->EnableBranchDraft(kBg).has_value());
  auto head = project_->GetCommit(Reload(b->ID)->HeadSHA());
  ASSERT_TRUE(head.has_value());
  auto builder = (*head)->Tree()->TreeBuilder();
  ASSERT_FALSE(builder->WriteBlob("X.varnel/info", "saved"));
  ASSERT_TRUE(Reload(b->ID)->SaveDraftTree(kBg, builder->Tree().value()).has_value());
  const std::string draft_ref = "refs/branch-drafts/" + b->ID;
  const std::string saved = Trimmed("git rev-parse " + draft_ref);

  // Without the draft's head commit the draft cannot be opened. Without the branch head's tree it
  // opens, but there is nothing to compare it with.
  struct Case {
    const char* name;
    std::string object;  // moved away while the checkout runs
  };
  const Case kCases[] = {
      {"the draft's head commit", saved},
      {"the branch head's tree", Trimmed("git rev-parse " + b->ID + "^{tree}")},
  };
  const fs::path objects = fs::path(dir_) / Trimmed("git rev-parse --git-dir") / "objects";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Reload("master")->Checkout(kBg));
    Git("git update-ref -d refs/branch-drafts/master");  // so that b's checkout is a plain one
    // Git stores a loose object under its first two hex digits as the folder and the other 38 as
    // the file name. This holds only while the object has not been packed.
    const fs::path loose = objects / c.object.substr(0, 2) / c.object.substr(2);
    const fs::path aside = tmp_ / "aside";
    // Moved and not deleted, so the same object can be put back for the checks after the block.
    fs::rename(loose, aside);
    {
      // A store opened anew: libgit2 keeps the objects it read in memory.
      auto store = NewStoreWithRemoteURL((tmp_ / "store").string(), "https://git.example.com");
      ASSERT_TRUE(store.has_value()) << store.error().Message();
      (*store)->User = store_->User;
      auto project = (*store)->GetProject(project_->ID());
      ASSERT_TRUE(project.has_value()) << project.error().Message();
      auto branch = (*project)->GetBranch(b->ID);
      ASSERT_TRUE(branch.has_value()) << branch.error().Message();
      EXPECT_TRUE((*branch)->DraftHoldsWork(kBg));
      (void)(*branch)->CheckoutPaths(kBg, {"A.varnel/info"});
    }
    fs::rename(aside, loose);
    EXPECT_EQ(Trimmed("git rev-parse " + draft_ref), saved);
    EXPECT_EQ(Trimmed("git show " + draft_ref + ":X.varnel/info"), "saved");
  }
}

// Of libgit2's checkout options only the paths count; every checkout goes
// through CheckoutWithOpts and its span.
TEST_F(BranchTest, CheckoutWithOptsTakesThePathsOfTheOptions) {
  // Set up before the first checkout so that the span counts at the end take in all of them.
  testutil::RecordingTracer tracer;
  auto b = NewBranch(*master_, "b");
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->WriteCommit({{"A.varnel/info", "a on b"}, {"B.varnel/info", "b on b"}}, "b", "").has_value());
  ASSERT_FALSE(Reload("master")->Checkout(kBg));
  fs::remove_all(fs::path(dir_) / "A.varnel");
  fs::remove_all(fs::path(dir_) / "B.varnel");

  // The options take a plain char pointer, so the path needs a writable array, and it must live
  // until the checkout has returned.
  char path[] = "A.varnel/info";
  char* strings[] = {path};
  git_checkout_options opts;
  git_checkout_options_init(&opts, GIT_CHECKOUT_OPTIONS_VERSION);
  // In libgit2 this strategy would write no files, yet A.varnel/info appears below, so the
  // strategy is not what drives the checkout.
  opts.checkout_strategy = GIT_CHECKOUT_NONE;  // not read
  opts.paths = {strings, 1};
  ASSERT_FALSE(Reload(b->ID)->CheckoutWithOpts(kBg, &opts));
  EXPECT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/" + b->ID);
  EXPECT_EQ(testutil::ReadFileOrDie(fs::path(dir_) / "A.varnel/info"), "a on b");
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "B.varnel"));

  // No options: every path.
  ASSERT_FALSE(Reload(b->ID)->CheckoutWithOpts(kBg, nullptr));
  EXPECT_EQ(testutil::ReadFileOrDie(fs::path(dir_) / "B.varnel/info"), "b on b");

  // CheckoutPaths hands its paths over the same way.
  fs::remove_all(fs::path(dir_) / "A.varnel");
  fs::remove_all(fs::path(dir_) / "B.varnel");
  ASSERT_FALSE(Reload(b->ID)->CheckoutPaths(kBg, {"B.varnel/info"}));
  EXPECT_EQ(testutil::ReadFileOrDie(fs::path(dir_) / "B.varnel/info"), "b on b");
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "A.varnel"));

  // Checkout ran once, for master, and CheckoutPaths once. Both pass through CheckoutWithOpts,
  // which was also called twice directly, making 4.
  EXPECT_EQ(tracer.Count("zub.Branch.Checkout"), 1u);
  EXPECT_EQ(tracer.Count("zub.Branch.CheckoutPaths"), 1u);
  EXPECT_EQ(tracer.Count("zub.Branch.CheckoutWithOpts"), 4u);
}

TEST_F(BranchTest, DraftStates) {
  auto b = NewBranch(*master_, "b");
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->EnableBranchDraft(kBg).has_value());
  const std::string draft_ref = "refs/branch-drafts/" + b->ID;
  EXPECT_EQ(Trimmed("git rev-parse " + draft_ref), b->HeadSHA());
  auto head = project_->GetCommit(b->HeadSHA());
  ASSERT_TRUE(head.has_value());
  // Each tree starts from the same branch head, so a later save replaces the earlier draft content
  // and does not add to it.
  auto with = [&](const std::string& name, const std::string& bytes) {
    auto builder = (*head)->Tree()->TreeBuilder();
    EXPECT_FALSE(builder->WriteBlob(name, bytes));
    return builder->Tree().value();
  };
  // Two saves: a chain of two draft commits with one startedAtSha.
  ASSERT_TRUE(Reload(b->ID)->SaveDraftTree(kBg, with("X.varnel/info", "1")).has_value());
  const std::string d1 = Trimmed("git rev-parse " + draft_ref);
  ASSERT_TRUE(Reload(b->ID)->SaveDraftTree(kBg, with("X.varnel/info", "2")).has_value());
  EXPECT_EQ(Trimmed("git log --format='%an|%P|%s' -1 " + draft_ref), "draft-commits|" + d1 + "|Working tree draft commit");
  // The chain hangs on the branch: the first draft commit's parent is the branch head, and the
  // second's is the first.
  EXPECT_EQ(Trimmed("git log --format=%P -1 " + d1), b->HeadSHA());
  const std::string record = R"({"type":"DRAFT","startedAtSha":")" + b->HeadSHA() + R"("})";
  EXPECT_EQ(Git("git show " + draft_ref + ":commit.json"), record);
  EXPECT_EQ(Git("git show " + d1 + ":commit.json"), record);
  auto draft = Reload(b->ID)->Draft(kBg);
  ASSERT_TRUE(draft.has_value());
  EXPECT_TRUE((*draft)->HasChanges(kBg).value_or(false));
  EXPECT_TRUE((*draft)->FileHasChanges(kBg, "X").value_or(false));
  // The fallback is the opposite of the expected answer, so an error fails the check and cannot
  // pass for "no changes".
  EXPECT_FALSE((*draft)->FileHasChanges(kBg, "Nope").value_or(true));
  // A save equal to the head, or differing in commit.json alone, is no change.
  ASSERT_TRUE(Reload(b->ID)->SaveDraftTree(kBg, with("commit.json", "{}")).has_value());
  // Such a save also takes the reference back to the branch head, leaving the two earlier draft
  // commits off the chain.
  EXPECT_EQ(Trimmed("git rev-parse " + draft_ref), b->HeadSHA());
  EXPECT_FALSE(Reload(b->ID)->Draft(kBg).value()->HasChanges(kBg).value_or(true));

  // One new branch commit: the draft re-bases onto it.
  ASSERT_TRUE(Reload(b->ID)->SaveDraftTree(kBg, with("X.varnel/info", "3")).has_value());
  // The tree of X alone is noted, because the whole draft tree changes once the branch's new
  // commit is under it.
  const std::string saved_tree = Trimmed("git rev-parse " + draft_ref + ":X.varnel");
  auto one = Reload(b->ID)->WriteCommit({{"Y.varnel/info", "y"}}, "one", "");
  ASSERT_TRUE(one.has_value());
  // Opening the draft is enough to move it; no save is needed.
  ASSERT_TRUE(Reload(b->ID)->Draft(kBg).has_value());
  EXPECT_EQ(Trimmed("git log --format=%P -1 " + draft_ref), (*one)->SHA());
  EXPECT_EQ(Trimmed("git rev-parse " + draft_ref + ":X.varnel"), saved_tree);
  // The recorded start follows the new parent, so it names the branch commit just written.
  EXPECT_EQ(Git("git show " + draft_ref + ":commit.json"), R"({"type":"DRAFT","startedAtSha":")" + (*one)->SHA() + R"("})");
  // Two: it stays on its chain.
  const std::string before = Trimmed("git rev-parse " + draft_ref);
  ASSERT_TRUE(Reload(b->ID)->WriteCommit({{"Z.varnel/info", "z"}}, "two", "").has_value());
  ASSERT_TRUE(Reload(b->ID)->WriteCommit({{"W.varnel/info", "w"}}, "three", "").has_value());
  ASSERT_TRUE(Reload(b->ID)->Draft(kBg).has_value());
  EXPECT_EQ(Trimmed("git rev-parse " + draft_ref), before);

  // Without a draft reference there is no draft to open.
  auto other = NewBranch(*master_, "other");
  auto none = other->Draft(kBg);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().Message().find("error getting branch state ref"), std::string::npos);
  Git("git fsck --strict 2>&1");
}

TEST_F(BranchTest, FinalizeCommitMovesOnlyTheBranch) {
  auto b = NewBranch(*master_, "b");
  ASSERT_TRUE(b);
  ASSERT_FALSE(b->Checkout(kBg));
  // Builds a commit with git alone that adds Z to the branch's tree. No reference names it, so the
  // reference listing taken below does not contain it.
  const std::string staged =
      Trimmed("git commit-tree -p " + b->HeadSHA() + " -m 'Add Z' $( (git ls-tree " + b->HeadSHA() +
              "; printf '040000 tree %s\\tZ.varnel\\n' $(printf '100644 blob %s\\tinfo\\n' $(printf z | git "
              "hash-object -w --stdin) | git mktree)) | git mktree)");
  auto commit = project_->GetCommit(staged);
  ASSERT_TRUE(commit.has_value());
  CommitMeta meta;
  meta.Type = "FILE_ADDED";
  meta.FileIDs = {"Z"};
  const std::string before = Refs();
  // The callback's failure must stop the work before a reference moves, which the equal listings
  // show.
  auto failing = FinalizeCommit(kBg, *Reload(b->ID), **commit, meta,
                                [](Branch&, Commit&) { return base::Error::New("no changeset"); }, std::nullopt);
  ASSERT_FALSE(failing.has_value());
  EXPECT_NE(failing.error().Message().find("could not cache changeset"), std::string::npos);
  EXPECT_EQ(Refs(), before);

  auto done = FinalizeCommit(kBg, *Reload(b->ID), **commit, meta, [](Branch&, Commit&) { return base::Error(); },
                             std::nullopt);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  std::string after = Refs();
  // Putting the old id back where the new one stands must give the earlier listing exactly, so the
  // branch's reference is the only one that changed.
  EXPECT_EQ(after.replace(after.find((*done)->SHA()), 40, b->HeadSHA()), before);
  // b was not reloaded, so HeadSHA() is still the old head. The finished commit sits directly on
  // it, with the staged commit nowhere in between.
  EXPECT_EQ(Trimmed("git rev-parse " + b->ID + "^"), b->HeadSHA());
  EXPECT_EQ(testutil::ReadFileOrDie(fs::path(dir_) / "commit.json"), R"({"type":"FILE_ADDED","fileIds":["Z"]})");
  // Only commit.json came into the working folder.
  EXPECT_EQ(Git("git status --porcelain"), " D Z.varnel/info\n");
}

}  // namespace
}  // namespace zub
