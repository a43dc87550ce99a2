/*
 * Runs the branch guards against real branches and commits from the service fixture, with only the
 * answer about uncommitted changes faked. Refusals are checked by text and by the branch id in the
 * payload, since the branch named is not always the one passed in. The first two tests walk tables
 * of cases; the last builds up one branch step by step, so its order matters.
 */
#include "zubapi/guards.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zub/branch.h"
#include "zub/errors.h"
#include "zubapi/internal/fixture_test.h"

namespace zubapi::internal {
namespace {

using BranchGuardTest = ServiceTest;

// Answers from a fixed value and counts the questions.
struct FixedStatus : ProjectStatusService {
  base::Result<bool> answer = false;
  // Shows whether the guard looked at all: a mode that does not apply must return without asking.
  int asked = 0;
  base::Result<bool> ProjectHasChanges(const base::Context&, const std::shared_ptr<zub::Project>&,
                                       std::string_view) override {
    ++asked;
    return answer;
  }
};

// Null when the error carries no guard payload, which is how the tests tell an ordinary failure
// from a refusal.
const ErrBranchGuard* Refusal(const base::Error& err) { return base::As<ErrBranchGuard>(err); }

TEST_F(BranchGuardTest, UncommittedChangesByMode) {
  BranchPtr master = GetBranch("master");
  // Creating the branch leaves master current, and the rows rely on it: on_current passes master,
  // otherwise the new branch.
  auto other = project_->CreateBranch(*master, "Other", "");
  ASSERT_TRUE(other.has_value());
  struct Case {
    const char* name;
    bool on_current;
    int mode;
    bool changes;
    bool asks;
    bool refuses;
  };
  // The two rows that do not ask have changes set to true, so passing there can only come from the
  // mode. The last row uses mode 5 to pin that values above GuardModeAlways still look.
  const Case cases[] = {
      {"no changes, always", true, GuardModeAlways, false, true, false},
      {"current mode, other branch", false, GuardModeCurrentBranch, true, false, false},
      {"other mode, current branch", true, GuardModeOtherBranch, true, false, false},
      {"current mode, current branch", true, GuardModeCurrentBranch, true, true, true},
      {"other mode, other branch", false, GuardModeOtherBranch, true, true, true},
      {"always, other branch", false, GuardModeAlways + 3, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedStatus status;
    status.answer = c.changes;
    base::Error err = GuardAreNoUncommittedChanges(status, c.on_current ? *master : **other, c.mode);
    EXPECT_EQ(status.asked, c.asks ? 1 : 0);
    ASSERT_EQ(bool(err), c.refuses) << err.Message();
    if (!c.refuses) continue;
    // The refusal names the branch that holds the changes: the current one.
    ASSERT_NE(Refusal(err), nullptr);
    EXPECT_EQ(err.Message(), "The Master branch has changes that must be committed first");
    EXPECT_EQ(Refusal(err)->BranchID, "master");
  }

  // A failed status query must come back as a wrapped error without the payload, so that it is not
  // taken for a refusal.
  FixedStatus failing;
  failing.answer = std::unexpected(base::Error::New("disk on fire"));
  base::Error err = GuardAreNoUncommittedChanges(failing, *master, GuardModeAlways);
  EXPECT_EQ(err.Message(), "project has changes: disk on fire");
  EXPECT_EQ(Refusal(err), nullptr);
}

TEST_F(BranchGuardTest, DraftChangesOfAnyBranch) {
  BranchPtr master = GetBranch("master");
  auto other = project_->CreateBranch(*master, "Other", "");
  ASSERT_TRUE(other.has_value());
  const std::string id = (*other)->ID;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool refuses;
  };
  // The rows act on the same branch and run in order, each starting from the draft state the one
  // before left, so the row without a draft has to stay first.
  const Case cases[] = {
      {"no draft", [] {}, false},
      {"a draft at the head", [&] { ASSERT_TRUE(GetBranch(id)->EnableBranchDraft(bg_).has_value()); }, false},
      {"a draft holding a file",
       [&] {
         BranchPtr branch = GetBranch(id);
         // The builder starts from the head's own tree, so the one added blob is the whole
         // difference between draft and head.
         store::storeapi::TreeBuilderPtr builder = GetCommit(branch->HeadSHA())->Tree()->TreeBuilder();
         ASSERT_FALSE(builder->WriteBlob("F.varnel/info", "saved"));
         auto tree = builder->Tree();
         ASSERT_TRUE(tree.has_value());
         ASSERT_TRUE(branch->SaveDraftTree(bg_, *tree).has_value());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    base::Error err = GuardNoDraftChanges(bg_, *GetBranch(id));
    ASSERT_EQ(bool(err), c.refuses) << err.Message();
    if (!c.refuses) continue;
    // The branch that is not checked out is named: its draft holds the work.
    ASSERT_NE(Refusal(err), nullptr);
    EXPECT_EQ(err.Message(), "The Other branch has changes that must be committed first");
    EXPECT_EQ(Refusal(err)->BranchID, id);
  }
}

// Walks one branch through the remaining guards. Master is refused even to the store's own user,
// while the same user passes on a branch of their own and another id does not.
TEST_F(BranchGuardTest, AuthorActiveAndUpdateCommit) {
  BranchPtr master = GetBranch("master");
  base::Error err = GuardAuthor(*master, store_->User.ID);
  EXPECT_EQ(err.Message(), "sorry, you can't modify the \"Master\" branch");
  ASSERT_NE(Refusal(err), nullptr);
  EXPECT_EQ(Refusal(err)->BranchID, "master");

  auto made = project_->CreateBranch(*master, "Mine", "");
  ASSERT_TRUE(made.has_value());
  const std::string id = (*made)->ID;
  EXPECT_FALSE(GuardAuthor(*GetBranch(id), store_->User.ID));
  EXPECT_EQ(GuardAuthor(*GetBranch(id), "someone-else").Message(), "sorry, you can't modify the \"Mine\" branch");

  for (const char* status : {"wip", "review", "archived", "merged"}) {
    SCOPED_TRACE(status);
    SetMeta(id, zub::kMetaStatus, status);
    base::Error active = GuardActive(*GetBranch(id));
    // Of the four statuses tried, only these two must refuse; "wip" and "review" still count as
    // worked on.
    const bool closed = std::string_view(status) == "archived" || std::string_view(status) == "merged";
    EXPECT_EQ(bool(active), closed);
    if (closed) {
      EXPECT_EQ(active.Message(), std::string("Branch status is ") + status);
    }
  }

  // old, then an UPDATE commit, then the head.
  CommitPtr old_commit = Commit(id, GetCommit(GetBranch(id)->HeadSHA())->Tree(), "old");
  zub::CommitMeta update{.Type = std::string(zub::CommitTypeUpdate)};
  Commit(id, old_commit->Tree(), "update", &update);
  CommitPtr head = Commit(id, old_commit->Tree(), "after");
  // The head is the first commit the walk meets, so it stops before reaching the update. Going
  // back to old_commit passes "after", then meets "update" and is refused.
  EXPECT_FALSE(GuardHasUpdateCommit(*GetBranch(id), head->SHA()));
  err = GuardHasUpdateCommit(*GetBranch(id), old_commit->SHA());
  EXPECT_EQ(err.Message(), "Cannot restore before a branch update");
  ASSERT_NE(Refusal(err), nullptr);
  EXPECT_EQ(Refusal(err)->BranchID, id);
  // A SHA off the line meets every update commit.
  EXPECT_TRUE(GuardHasUpdateCommit(*GetBranch(id), std::string(40, 'a')));
}

}  // namespace
}  // namespace zubapi::internal
