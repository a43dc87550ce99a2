#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/testutil.h"
#include "zub/branch.h"
#include "zub/branch_meta.h"
#include "zub/commit.h"
#include "zub/commit_facts.h"
#include "zub/errors.h"
#include "zub/internal/project_fixture_test.h"
#include "zub/project.h"

namespace zub {
namespace {

const base::Context kBg = base::Context::Background();

std::vector<std::string> SHAs(const std::vector<std::shared_ptr<Commit>>& commits) {
  std::vector<std::string> out;
  for (const auto& c : commits) out.push_back(c->SHA());
  return out;
}

// A history made with git: master with merges; branch b started on master
// and merging master back in; c started on b, whose parent b is later
// merged away; d, whose line holds a merge of its own start.
class BranchHistoryTest : public internal::ProjectTest {
 protected:
  void SetUp() override {
    internal::ProjectTest::SetUp();
    Git("git commit -q --allow-empty -m m1 && git commit -q --allow-empty -m m2");
    b_ = Create("master", "b");
    start_b_ = Rev("master");
    Git("git checkout -q " + b_ + " && git commit -q --allow-empty -m b1 && git commit -q --allow-empty -m b2");
    c_start_ = Rev(b_);
    Git("git checkout -q master && git commit -q --allow-empty -m m3 && git checkout -q " + b_ +
        " && git merge -q --no-ff -m 'merge master' master && git commit -q --allow-empty -m b4");
    c_ = Create(b_, "c", c_start_);
    Git("git checkout -q " + c_ + " && git commit -q --allow-empty -m c1");
    // On master, a merge whose second parent is a side line.
    Git("git checkout -q -b side master~1 && git commit -q --allow-empty -m s1 && git checkout -q master && "
        "git merge -q --no-ff -m 'merge side' side && git branch -q -D side");
    d_ = Create("master", "d");
    const std::string d_start = Rev("master");
    Git("git checkout -q " + d_ + " && git commit -q --allow-empty -m d1");
    d_merge_ = Trimmed("git commit-tree -p " + d_ + " -p " + d_start + " -m 'merge start' " + d_ + "^{tree}");
    Git("git update-ref refs/heads/" + d_ + " " + d_merge_ + " && git commit -q --allow-empty -m d2");
    Git("git checkout -q master");
  }

  std::string Create(const std::string& parent, const std::string& name, const std::string& sha = "") {
    auto p = project_->GetBranch(parent);
    EXPECT_TRUE(p.has_value());
    auto b = project_->CreateBranchFromSHA(**p, sha, name, "");
    EXPECT_TRUE(b.has_value()) << b.error().Message();
    return b ? (*b)->ID : "";
  }
  std::string Rev(const std::string& rev) { return Trimmed("git rev-parse " + rev); }
  std::vector<std::string> RevList(const std::string& args) {
    return testutil::Lines(Git("git rev-list --first-parent " + args));
  }
  std::shared_ptr<Branch> Load(const std::string& id) { return project_->GetBranch(id).value_or(nullptr); }

  std::string b_, c_, d_, start_b_, c_start_, d_merge_;
};

TEST_F(BranchHistoryTest, LogsAgreeWithGitRevList) {
  struct Case {
    std::string name, id;
    std::string start;   // where the branch's own line ends (its computed start); empty for master
    std::string stored;  // its own "startedAtSha", where ranges end
  };
  // c's parent b is merged away: c counts as starting where b started.
  SetMeta(b_, kMetaStatus, BranchMetaStatusMerged);
  const Case kCases[] = {
      {"master", "master", "", ""},
      {"branch merging its parent", b_, start_b_, start_b_},
      {"child of a merged parent", c_, start_b_, c_start_},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto branch = Load(c.id);
    ASSERT_TRUE(branch);
    const std::string range = c.start.empty() ? c.id : c.start + ".." + c.id;
    std::vector<std::string> own = RevList(range);
    std::vector<std::string> with_start = own;
    if (!c.start.empty()) with_start.push_back(c.start);
    EXPECT_EQ(SHAs(branch->Log().value()), with_start);
    EXPECT_EQ(SHAs(branch->Commits().value()), own);
    for (int limit : {1, 2, 3, 50}) {
      SCOPED_TRACE(limit);
      std::vector<std::string> limited = RevList("--max-count=" + std::to_string(limit) + " " + range);
      // The start follows unless the limit cut the list short.
      if (!c.start.empty() && static_cast<size_t>(limit) != limited.size()) limited.push_back(c.start);
      EXPECT_EQ(SHAs(branch->LogWithLimit(limit).value()), limited);
      std::vector<std::string> all = RevList("--max-count=" + std::to_string(limit) + " " + c.id);
      EXPECT_EQ(branch->CommitShasWithLimit(limit).value(), SHASet(all.begin(), all.end()));
    }
    std::vector<std::string> whole = RevList(c.id);
    EXPECT_EQ(branch->CommitShas().value(), SHASet(whole.begin(), whole.end()));
    // Ranges: down to the stored start, head to head, inside the line.
    std::vector<std::string> range_line = RevList(c.stored.empty() ? c.id : c.stored + ".." + c.id);
    EXPECT_EQ(SHAs(branch->LogRange(branch->HeadSHA(), kZeroSHA).value()), range_line);
    EXPECT_TRUE(branch->LogRange(branch->HeadSHA(), branch->HeadSHA()).value().empty());
    if (range_line.size() >= 3) {
      EXPECT_EQ(SHAs(branch->LogRange(range_line[0], range_line[2]).value()),
                RevList(range_line[2] + ".." + range_line[0]));
    }
  }
  auto b = Load(b_);
  // From off the first-parent line (the merged master commit), and to below the start.
  const std::string off_line = Rev(b_ + "~1^2");
  EXPECT_TRUE(base::Is(b->LogRange(off_line, kZeroSHA).error(), ErrCommitNotFound));
  EXPECT_TRUE(base::Is(b->LogRange(b->HeadSHA(), Rev("master~3")).error(), ErrCommitNotFound));
  // A merge of the start ends the line and is part of it.
  auto d = Load(d_);
  EXPECT_EQ(SHAs(d->LogRange(d->HeadSHA(), kZeroSHA).value()), (std::vector<std::string>{d->HeadSHA(), d_merge_}));
}

TEST_F(BranchHistoryTest, DeadlinesFailAndCancellationsShorten) {
  auto b = Load(b_);
  auto [expired, cancel_expired] = base::WithDeadline(kBg, base::Clock::now() - std::chrono::seconds(1));
  auto log = b->LogWithLimitContext(expired, kNoLimit);
  ASSERT_FALSE(log.has_value());
  EXPECT_TRUE(base::Is(log.error(), ErrExecutionTimeout));
  EXPECT_NE(log.error().Message().find("execution timeout"), std::string::npos);
  EXPECT_TRUE(base::Is(b->CommitShasWithLimitContext(expired, kNoLimit).error(), ErrExecutionTimeout));
  EXPECT_TRUE(base::Is(b->LogRangeWithContext(expired, b->HeadSHA(), kZeroSHA).error(), ErrExecutionTimeout));

  // Cancelled midway: what was gathered, without failure.
  auto [ctx, cancel] = base::WithCancel(kBg);
  std::vector<std::string> seen;
  base::Error err = b->WalkCommitsWithLimit(
      ctx,
      [&, cancel = cancel](const std::shared_ptr<Commit>& c) {
        seen.push_back(c->SHA());
        if (seen.size() == 2) cancel();
        return base::Error();
      },
      kNoLimit);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(seen, RevList("--max-count=2 " + b_));
  auto none = b->CommitsWithLimit(ctx, kNoLimit);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(base::Is(b->LogRangeWithContext(ctx, b->HeadSHA(), kZeroSHA).error(), ErrCommitNotFound));

  // A failing callback stops the walk with its failure.
  int calls = 0;
  base::Error failed = b->WalkCommits([&](const std::shared_ptr<Commit>&) {
    ++calls;
    return base::Error::New("enough");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(failed.Message(), "walk callback error: enough");
}

TEST_F(BranchHistoryTest, RootsAndComparisonCommits) {
  auto master = Load("master");
  const std::string root = testutil::Lines(Git("git rev-list --max-parents=0 master")).at(0);
  EXPECT_EQ(master->FirstCommit().value()->SHA(), root);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(master->CreatedAt().When),
            std::stol(Trimmed("git log -1 --format=%ct " + root)));
  EXPECT_EQ(master->ChangesetCompareTo().value(), nullptr);
  // The first commit that a walk found answers for the head it started at only.
  const std::string orphan = Trimmed("git commit-tree -m orphan master^{tree}");
  ASSERT_FALSE(project_->Walk(orphan, &kFirstParentWalk, [](const auto&) { return true; }));
  EXPECT_EQ(project_->KnownFirstCommit(orphan)->SHA(), orphan);
  EXPECT_EQ(project_->KnownFirstCommit(master->HeadSHA()), nullptr);
  EXPECT_EQ(master->FirstCommit().value()->SHA(), root);

  auto b = Load(b_);
  EXPECT_EQ(b->ChangesetCompareTo().value()->SHA(), Rev("master"));
  EXPECT_EQ(b->MergeBase().value()->SHA(), Trimmed("git merge-base " + b_ + " master"));
  // A merged branch compares against its parent just before the merge.
  const std::string merge = Rev("master");
  SetMeta(b_, kMetaMergeSHA, merge);
  EXPECT_EQ(Load(b_)->ChangesetCompareTo().value()->SHA(), Rev("master^1"));
  // A "merge" without parents has nothing before it.
  SetMeta(b_, kMetaMergeSHA, root);
  auto none = Load(b_)->ChangesetCompareTo();
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(Load(b_)->MergeBase().value(), nullptr);
}

TEST_F(BranchHistoryTest, FirstCommitsKeptByHead) {
  const std::string root = testutil::Lines(Git("git rev-list --max-parents=0 master")).at(0);
  ASSERT_EQ(Load("master")->FirstCommit().value()->SHA(), root);
  // They serve a line that grew since, and one that names a commit with
  // parents is not believed.
  Git("git update-ref refs/heads/master $(git commit-tree -p master -m later master^{tree})");
  auto first_in_fresh_project = [&] {
    return FirstCommitOn(*store_->GetProject(project_->ID()).value(), Rev("master")).value()->SHA();
  };
  EXPECT_EQ(first_in_fresh_project(), root);
  FirstCommitFacts(*project_).Remember(Rev("master"), Rev("master~1"));
  ASSERT_EQ(FirstCommitFacts(*project_).Find(Rev("master")).value_or(""), Rev("master~1"));
  EXPECT_EQ(first_in_fresh_project(), root);
  ASSERT_FALSE(SaveCommitFacts(*project_));
  EXPECT_EQ(CommitFacts(store_->StorePath, project_->ID(), "first-commits").Find(Rev("master~1")).value_or(""), root);
}

}  // namespace
}  // namespace zub
