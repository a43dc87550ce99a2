/*
 * Checks the commit walkers, the all-references iterator, the path and time filters and the
 * merge-base functions against the answers of the git command. The History suite builds one
 * repository with git, copies its objects into a memory storage and maps tag names to hashes, so
 * that results can be compared as short lists of names. Orders are compared directly where git's
 * is the same and sorted otherwise. Failures are provoked with storages that hold a commit but not
 * its parent.
 */
#include "gitengine/plumbing/object/commit_walker.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "base/iter.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/memory_object.h"
#include "gitengine/plumbing/object/internal/batch_fixture.h"
#include "gitengine/plumbing/object/merge_base.h"
#include "gitengine/storage/memory/storage.h"
#include "testutil/testutil.h"

namespace gitengine::plumbing::object {
namespace {

using CommitPtr = std::shared_ptr<Commit>;

// A history with merges and a criss-cross: main A-B-E-M1 with side C-D merged
// at M1; x and y branch from M1 and each merges the other's first commit.
constexpr const char* kHistory = R"(
c() { GIT_AUTHOR_DATE="@$1 +0000" GIT_COMMITTER_DATE="@$1 +0000" git commit -q --allow-empty -m "$2" && git tag "$2"; }
m() { GIT_AUTHOR_DATE="@$1 +0000" GIT_COMMITTER_DATE="@$1 +0000" git merge -q --no-ff -m "$2" "$3" && git tag "$2"; }
git checkout -q -b main && c 1000 A && c 1100 B && git checkout -q -b side A && c 1050 C && c 1200 D &&
git checkout -q main && c 1300 E && m 1400 M1 side &&
git checkout -q -b x && c 1500 X1 && git checkout -q -b y M1 && c 1510 Y1 &&
git checkout -q x && m 1600 X2 Y1 && git checkout -q y && m 1610 Y2 X1 && git checkout -q x && c 1700 X3 &&
git checkout -q --orphan lone && c 1800 L
)";

// The fixture's objects in memory, with its tags by name.
class History : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Built once and shared by the suite's tests, since running git for each would be slow; the
    // tests only read it.
    repo_ = new testutil::TempRepo();
    storage_ = new storage::memory::Storage();
    // The script is wrapped in single quotes, so kHistory itself must not contain any.
    repo_->Git(std::string("sh -c '") + "set -e;" + kHistory + "'");
    // A base::Error is true when it holds a failure, hence ASSERT_FALSE for success here and in
    // the tests below.
    ASSERT_FALSE(internal::StoreCatFileBatch(repo_->Git("git cat-file --batch-all-objects --batch"), *storage_));
    std::istringstream tags(repo_->Git("git tag --format='%(refname:short) %(objectname)'"));
    std::string tag, id;
    while (tags >> tag >> id) hashes_[tag] = NewHash(id);
  }
  static void TearDownTestSuite() {
    delete storage_;
    delete repo_;
  }

  CommitPtr C(const std::string& tag) {
    // `at` throws on a tag that kHistory does not make, so a misspelt name fails the test at once.
    auto c = GetCommit(storage_, hashes_.at(tag));
    EXPECT_TRUE(c) << tag;
    return *c;
  }
  std::string Name(const plumbing::Hash& h) const {
    for (const auto& [name, hash] : hashes_) {
      if (hash == h) return name;
    }
    // An untagged hash is shown in full, which keeps a mismatch readable.
    return h.String();
  }
  // The tags of git's output, one id a line.
  std::vector<std::string> Git(const std::string& args) {
    std::vector<std::string> names;
    std::istringstream out(testutil::Run("git " + args, repo_->path()).out);
    for (std::string line; std::getline(out, line);) names.push_back(Name(NewHash(line)));
    return names;
  }
  std::vector<std::string> Walk(CommitIter& it) {
    std::vector<std::string> names;
    EXPECT_FALSE(it.ForEach([&](CommitPtr c) {
      names.push_back(Name(c->Hash));
      return base::Error();
    }));
    return names;
  }
  std::vector<std::string> Names(const std::vector<CommitPtr>& commits) {
    std::vector<std::string> names;
    for (const auto& c : commits) names.push_back(Name(c->Hash));
    return names;
  }

  static inline testutil::TempRepo* repo_;
  static inline storage::memory::Storage* storage_;
  static inline std::map<std::string, plumbing::Hash> hashes_;
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(History, WalkersAgreeWithRevList) {
  for (const std::string tip : {"X3", "Y2", "M1", "A"}) {
    SCOPED_TRACE(tip);
    const auto by_date = Git("rev-list " + tip);
    const auto all = Sorted(by_date);

    auto pre = NewCommitPreorderIter(C(tip));
    const auto pre_order = Walk(*pre);
    // Sorting leaves duplicates in place, so this also shows that each commit came out once.
    EXPECT_EQ(Sorted(pre_order), all);
    // The first-parent line comes first.
    const auto first_parent = Git("rev-list --first-parent " + tip);
    // From X3 the walk must begin X3, X2, X1, M1, E, B, A; the merged-in commits Y1, D and C
    // follow.
    EXPECT_EQ(std::vector(pre_order.begin(), pre_order.begin() + first_parent.size()), first_parent);

    auto post = NewCommitPostorderIter(C(tip));
    const auto post_order = Walk(*post);
    EXPECT_EQ(Sorted(post_order), all);
    if (C(tip)->NumParents() > 0) {
      // Parents are popped last first, so after M1, whose parents are E and D, comes D.
      EXPECT_EQ(post_order[1], Name(C(tip)->ParentHashes.back()));
    }

    auto bfs = NewCommitIterBSF(C(tip));
    EXPECT_EQ(Sorted(Walk(*bfs)), all);

    // Committer times grow from parent to child, so git's date order is ours.
    auto ctime = NewCommitIterCTime(C(tip));
    // From X3 both give X3, X2, Y1, X1, M1, E, D, B, C, A: B (1100) comes before C (1050) although
    // they are on different lines.
    EXPECT_EQ(Walk(*ctime), by_date);
    EXPECT_EQ(by_date, Git("rev-list --date-order " + tip));
  }
}

TEST_F(History, IgnoreListsAndTimeLimits) {
  // Ignoring the tip itself leaves nothing to walk.
  auto ignored = NewCommitPreorderIter(C("X3"), nullptr, {hashes_.at("X3")});
  EXPECT_TRUE(Walk(*ignored).empty());
  auto below_m1 = NewCommitIterCTime(C("X3"), nullptr, {hashes_.at("M1")});
  // M1 is the one way from the X and Y commits to the older ones, so ignoring it cuts all of those
  // off: X3, X2, Y1 and X1 remain.
  EXPECT_EQ(Walk(*below_m1), Git("rev-list X3 ^M1"));

  using std::chrono::seconds;
  const std::chrono::system_clock::time_point t1200(seconds(1200)), t1510(seconds(1510));
  // Both limits fall exactly on commits, D at 1200 and Y1 at 1510, to show that the ends are
  // included. X3 and X2 are too late; B, C and A are too early.
  LogLimitOptions both{t1200, t1510};
  auto limited = NewCommitLimitIterFromIter(NewCommitIterCTime(C("X3")), both);
  EXPECT_EQ(Walk(*limited), Git("rev-list --max-age=1200 --min-age=1510 X3"));
  auto since = NewCommitLimitIterFromIter(NewCommitIterCTime(C("X3")), {t1510, std::nullopt});
  EXPECT_EQ(Walk(*since), Git("rev-list --max-age=1510 X3"));
}

TEST_F(History, AllReferencesAgreeWithRevListAll) {
  // The references go into a storage of their own, with the objects copied in, so the shared one
  // stays unchanged.
  storage::memory::Storage refs;
  for (const auto& [name, hash] : hashes_) {
    ASSERT_FALSE(refs.SetReference(NewHashReference(ReferenceName("refs/tags/" + name), hash)));
  }
  // A reference to a blob is skipped.
  ASSERT_FALSE(refs.SetReference(NewHashReference(ReferenceName("refs/heads/blob"), C("A")->TreeHash)));
  auto objects = *storage_->IterEncodedObjects(ObjectType::Any);
  ASSERT_FALSE(objects->ForEach([&](std::shared_ptr<EncodedObject> o) {
    auto stored = refs.SetEncodedObject(std::move(o));
    return stored ? base::Error() : stored.error();
  }));
  auto all = NewCommitAllIter(refs, [](CommitPtr c) { return NewCommitPreorderIter(c); });
  ASSERT_TRUE(all);
  // Compared sorted, because NewCommitAllIter joins whole histories while git goes by date.
  EXPECT_EQ(Sorted(Walk(**all)), Sorted(Git("rev-list --all")));

  // A walk that fails is reported.
  storage::memory::Storage partial;
  // X3 itself loads, so the reference is not skipped as naming no commit; the walk then fails on
  // the missing X2.
  ASSERT_TRUE(partial.SetEncodedObject(*storage_->EncodedObject(ObjectType::Commit, hashes_.at("X3"))));
  ASSERT_FALSE(partial.SetReference(NewHashReference(ReferenceName("refs/heads/x"), hashes_.at("X3"))));
  auto failed = NewCommitAllIter(partial, [](CommitPtr c) { return NewCommitPreorderIter(c); });
  EXPECT_TRUE(base::Is(failed.error(), ErrObjectNotFound));
}

// Along a first-parent line, the commits that change a path are git's.
TEST(PathFilter, AgreesWithRevListOfPath) {
  testutil::TempRepo repo;
  // `a` changes in each of the six commits and d/b in the even ones, so the filter must give
  // commits 6, 4 and 2.
  repo.Git(
      "sh -c 'set -e; for i in 1 2 3 4 5 6; do echo $i > a; if [ $((i % 2)) = 0 ]; then mkdir -p d; echo $i > d/b; fi;"
      " git add -A; git commit -q -m $i; done'");
  storage::memory::Storage s;
  ASSERT_FALSE(internal::StoreCatFileBatch(repo.Git("git cat-file --batch-all-objects --batch"), s));
  auto head = *GetCommit(&s, NewHash(repo.Git("git rev-parse HEAD")));
  for (const bool check_parent : {false, true}) {
    auto it = NewCommitPathIterFromIter([](std::string_view p) { return p == "d/b"; }, NewCommitPreorderIter(head),
                                        check_parent);
    std::string got;
    ASSERT_FALSE(it->ForEach([&](CommitPtr c) {
      got += c->Hash.String() + "\n";
      return base::Error();
    }));
    // d/b first appears below the root, so the parent check changes nothing here.
    EXPECT_EQ(got, repo.Git("git rev-list HEAD -- d/b")) << check_parent;
  }
}

TEST_F(History, ForEachStopsOnStopIter) {
  int calls = 0;
  auto it = NewCommitIterBSF(C("X3"));
  // ErrStopIter counts as success, so no error comes back, and the single call shows that the walk
  // did stop.
  EXPECT_FALSE(it->ForEach([&](CommitPtr) {
    ++calls;
    return base::ErrStopIter;
  }));
  EXPECT_EQ(calls, 1);
}

TEST_F(History, MergeBaseAgreesWithGit) {
  // Covers two bases (X2 and Y2), a commit with itself, an ancestor given on either side, and L,
  // which shares no history with X3 and so has no base.
  const std::pair<std::string, std::string> kPairs[] = {
      {"X2", "Y2"}, {"X3", "Y2"}, {"B", "D"}, {"A", "X3"}, {"X3", "A"}, {"M1", "M1"}, {"X1", "Y1"}, {"X3", "L"},
  };
  for (const auto& [a, b] : kPairs) {
    SCOPED_TRACE(a + " " + b);
    auto bases = MergeBase(C(a), C(b));
    ASSERT_TRUE(bases);
    auto want = Git("merge-base --all " + a + " " + b);
    EXPECT_EQ(Sorted(Names(*bases)), Sorted(want));
    // Ancestry has a direction, so each pair is asked both ways: A is in X3, but X3 is not in A.
    for (const auto& [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
      // git answers through its exit code, 0 meaning that x is an ancestor of y.
      const bool git_says = testutil::Run("git merge-base --is-ancestor " + x + " " + y, repo_->path()).exit_code == 0;
      EXPECT_EQ(IsAncestor(*C(x), C(y)), git_says) << x << " in " << y;
    }
  }
  auto criss_cross = MergeBase(C("X2"), C("Y2"));
  // The loop above ignores order; this fixes it, with Y1 (1510) ahead of X1 (1500).
  EXPECT_EQ(Names(*criss_cross), (std::vector<std::string>{"Y1", "X1"}));

  // In the first list X2 reaches the other three, so it alone is left. The second loses A, the
  // repeated B is kept once, and the last keeps E and D.
  const std::vector<std::vector<std::string>> kLists = {
      {"X1", "Y1", "M1", "X2"}, {"X3", "Y2", "A", "L"}, {"B", "B"}, {"A", "E", "D"},
  };
  for (const auto& list : kLists) {
    std::string args;
    std::vector<CommitPtr> commits;
    for (const auto& n : list) {
      args += " " + n;
      commits.push_back(C(n));
    }
    SCOPED_TRACE(args);
    auto got = Independents(commits);
    ASSERT_TRUE(got);
    EXPECT_EQ(Sorted(Names(*got)), Sorted(Git("merge-base --independent" + args)));
  }
}

TEST_F(History, MissingParentIsReported) {
  // A storage holding X3 but not its parent X2.
  storage::memory::Storage partial;
  auto x3 = *storage_->EncodedObject(ObjectType::Commit, hashes_.at("X3"));
  ASSERT_TRUE(partial.SetEncodedObject(x3));
  // Loaded through `partial`, so the commit is bound to that storage and its parent is looked up
  // there, not in the full one.
  auto tip = *GetCommit(&partial, hashes_.at("X3"));

  auto bfs = NewCommitIterBSF(tip);
  // The walker loads X2 before it returns X3, so the failure comes before `fn` is called at all.
  EXPECT_TRUE(base::Is(bfs->ForEach([](CommitPtr) { return base::Error(); }), ErrObjectNotFound));
  EXPECT_TRUE(base::Is(IsAncestor(*C("A"), tip).error(), ErrObjectNotFound));
  EXPECT_TRUE(base::Is(MergeBase(tip, C("A")).error(), ErrObjectNotFound));
  EXPECT_TRUE(base::Is(Independents({tip, C("A")}).error(), ErrObjectNotFound));

  // The filtered walker loads a commit's parents before returning it, and
  // keeps its failure.
  auto filter = NewFilterCommitIter(tip, nullptr, nullptr);
  EXPECT_TRUE(base::Is(filter->Next().error(), ErrObjectNotFound));
  // The second call does no loading; it returns the error kept by the first.
  EXPECT_TRUE(base::Is(filter->Next().error(), ErrObjectNotFound));
}

}  // namespace
}  // namespace gitengine::plumbing::object
