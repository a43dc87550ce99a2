/*
 * Runs ResolveRootDescriptor against a bare repository that is served to a store in a temporary
 * folder, then checks both the descriptor and the state of the clone on disk. SetUp builds
 * branches and metadata with git commands, pushes them and makes a store that holds no project
 * yet, so the first successful Resolve of a test has to fetch. Later calls in that test run on the
 * clone left behind, so their order matters. Reports collects what the callbacks deliver, and the
 * served repository supplies the expected SHAs.
 */
#include "desktop-api/apiutil/descriptor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "desktop-api/apiutil/errors.h"
#include "store/tolven/internal/served_project_test.h"
#include "testutil/testutil.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/errors.h"
#include "zub/project.h"
#include "zub/store.h"

namespace desktopapi::apiutil {
namespace {

namespace fs = std::filesystem;
using store::tolven::testing::kBranchA;
using store::tolven::testing::kProjectID;
using store::tolven::testing::kToken;

// A child of A, itself made from master.
constexpr const char* kBranchC = "2d7c5a6e-9c3f-4e4d-9f22-3c4d5e6f7081";

// Git ends its output with a newline, which has to go before a SHA can be compared.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The callbacks hold a pointer to this object, so it must outlive the options it is attached to
// and each copy of them.
struct Reports {
  // Held both while a report is appended and while Items walks the list.
  std::mutex mu;
  std::vector<std::pair<EntityBeingFetched, int64_t>> progress;
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> entities;  // project ids, branch ids

  // Call this before the options are handed to Resolve. Copies made afterwards still report here,
  // and attaching another Reports replaces both callbacks.
  void Attach(ResolveDescriptorOpts& opts) {
    opts.OnProgress = [this](const EntityBeingFetched& e, int64_t total) {
      std::lock_guard lock(mu);
      progress.emplace_back(e, total);
    };
    opts.OnEntity = [this](const std::vector<zub::json::jsonv1::Project>& projects,
                           const std::vector<zub::json::jsonv1::Branch>& branches) {
      // Ids are kept in the order delivered, so a test can check the order as well as the set.
      std::vector<std::string> p, b;
      for (const auto& x : projects) p.push_back(x.ID);
      for (const auto& x : branches) b.push_back(x.ID);
      entities.emplace_back(p, b);
    };
  }
  // The (type, number, total) of each report, without repeats.
  std::vector<std::tuple<std::string, int64_t, int64_t>> Items() {
    std::lock_guard lock(mu);
    std::vector<std::tuple<std::string, int64_t, int64_t>> out;
    for (const auto& [e, total] : progress) {
      std::tuple<std::string, int64_t, int64_t> item{e.Type, e.Number, total};
      // Only neighbours are compared: reports of branch 1 of 2 at several percentages become one
      // item, and branch 2 of 2 then adds a second. An item that came back later would be listed
      // again.
      if (out.empty() || out.back() != item) out.push_back(item);
    }
    return out;
  }
};

class DescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Branch metadata as the store writes it, one blob per key: A from
    // master, C from A (one commit ahead).
    remote_.src.Git(std::string("git checkout -q ") + kBranchA + " && echo c > c2.json && git add -A && git commit -qm c && git branch " +
                    kBranchC + " && git reset -q --hard HEAD~1 && git checkout -q master");
    Meta(kBranchA, {{"name", "Alpha"}, {"parent", "master"}, {"status", "wip"}});
    Meta(kBranchC, {{"name", "Gamma"}, {"parent", kBranchA}, {"status", "wip"}});
    // C and the metadata exist only in the source repository until this push. The quotes keep the
    // shell from expanding the asterisks.
    remote_.src.Git("git push -q -f '" + remote_.Bare().string() + "' " + kBranchC + " 'refs/meta/*:refs/meta/*'");

    auto made = zub::NewStoreWithRemoteURL((tmp_ / "store").string(), remote_.RemoteURL());
    // A fatal failure here skips the test body, so no test meets an empty store pointer.
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    store_ = *made;
    store_->User = store::User{"u1", "Una", "una@example.com", kToken};
  }

  // Writes a parentless commit whose tree has one file per key, and points refs/meta/<id> at it; a
  // second call for the same id replaces the record. Keys and values are pasted into a shell
  // command inside single quotes, so they must not contain a quote.
  void Meta(const std::string& id, const std::map<std::string, std::string>& values) {
    std::string lines;
    for (const auto& [k, v] : values) {
      // Two rounds of printf are at work: the inner one turns \t into the tab that git mktree
      // expects, the outer one turns \n into the line end. The key "name" gives "100644 blob
      // <hash>", a tab, then "name".
      lines += "$(printf '100644 blob %s\\t" + k + "' $(printf '%s' '" + v + "' | git hash-object -w --stdin))\\n";
    }
    remote_.src.Git("tree=$(printf \"" + lines + "\" | git mktree) && c=$(git commit-tree -m meta $tree) && "
                    "git update-ref refs/meta/" + id + " $c");
  }

  // Services are left empty, and the project id defaults to the one the remote serves.
  std::pair<std::shared_ptr<Descriptor>, base::Error> Resolve(ResolveDescriptorOpts opts,
                                                              std::string_view project = kProjectID) {
    return ResolveRootDescriptor(bg_, store_, project, {}, std::move(opts));
  }
  std::string RepoDir() { return *store_->RepoDir(kProjectID); }
  // Runs inside the store's clone, so a Resolve must have created that folder first. RemoteSHA
  // asks the served repository instead and stays unaffected by changes to the clone.
  std::string Git(const std::string& command) { return testutil::MustRun(command, RepoDir()); }
  std::string RemoteSHA(const std::string& rev) { return Trim(remote_.InBare("git rev-parse " + rev)); }

  const base::Context bg_ = base::Context::Background();
  store::tolven::testing::Remote remote_;
  testutil::TempDir tmp_;
  // Declared last and so destroyed first, before the folder it lives in and the remote it points
  // to.
  std::shared_ptr<zub::Store> store_;
};

// Each row must fail with its own error and a null descriptor. The rows also fix the order of the
// checks: with neither a branch nor a valid project id, the missing branch is what gets reported.
TEST_F(DescriptorTest, RefusalsBeforeAnyRepositoryIsTouched) {
  struct Case {
    const char* name;
    ResolveDescriptorOpts opts;
    std::string project;
    // Matched with base::Is, which looks through wraps; the last row needs that, as its error
    // arrives behind "could not get the project: ".
    const base::Error* err;
    // Left empty where only the identity of the error is checked.
    std::string text;
  };
  const Case cases[] = {
      {"meta on master", {.BranchID = "master", .MetaOnly = true}, kProjectID, &ErrMasterMetaGuard,
       "sorry, you can't modify the \"master\" branch"},
      {"meta without branch wins over the project id", {.MetaOnly = true}, "nope", &ErrBranchRequiredForMeta, ""},
      {"meta in working-tree mode", {.BranchID = kBranchA, .WorkingTreeMode = true, .MetaOnly = true}, kProjectID,
       &ErrWorkingTreeModeOnMeta, ""},
      {"meta with a SHA", {.BranchID = kBranchA, .SHA = "HEAD", .MetaOnly = true}, kProjectID, &ErrSHAOnMeta, ""},
      {"bad project id", {}, "nope", &ErrProjectIDRequired, ""},
      {"missing project without network", {.SkipNetworkOps = true}, kProjectID, &zub::ErrProjectNotFound,
       "could not get the project: project not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [d, err] = Resolve(c.opts, c.project);
    EXPECT_EQ(d, nullptr);
    EXPECT_TRUE(base::Is(err, *c.err)) << err.Message();
    if (!c.text.empty()) {
      EXPECT_EQ(err.Message(), c.text);
    }
  }
  // No row may have started a clone, not even those with a valid project id.
  EXPECT_FALSE(fs::exists(RepoDir()));
}

// The steps share one clone and build on each other: cloning brings master, the table then has to
// succeed without any transfer, and fetching C brings its parent A.
TEST_F(DescriptorTest, ResolvesAgainstAServedRemote) {
  // A fresh clone, reported as one project item, then entities once.
  Reports cloned;
  ResolveDescriptorOpts opts{.BranchID = "master", .SHA = "latest", .FetchDepth = 1};
  cloned.Attach(opts);
  auto [d, err] = Resolve(opts);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(d->Commit()->SHA(), RemoteSHA("master"));
  // The word "latest" is replaced in the kept options by the SHA it resolved to.
  EXPECT_EQ(d->Options().SHA, RemoteSHA("master"));
  EXPECT_EQ(d->Options().FetchDepth, 0);  // libgit2's store: branch fetches are full
  EXPECT_EQ(d->Store(), store_);
  // The loop also passes on an empty list, so a clone that ends without a progress report is
  // accepted.
  for (const auto& [type, number, total] : cloned.Items()) {
    EXPECT_EQ(type, "project");
    EXPECT_EQ(number, 1);
    EXPECT_EQ(total, 1);
  }
  ASSERT_EQ(cloned.entities.size(), 1u);
  EXPECT_EQ(cloned.entities[0].first, std::vector<std::string>{kProjectID});
  EXPECT_EQ(cloned.entities[0].second, std::vector<std::string>{"master"});

  struct Case {
    const char* name;
    ResolveDescriptorOpts opts;
    std::string sha;  // empty: a failure with `text`
    std::string text;
  };
  const std::string master = RemoteSHA("master");
  // HEAD and latest are accepted in other letter cases, but WorkingCopySHA must be spelt exactly
  // and needs working-tree mode. The row with a bare SHA shows that a commit can be resolved
  // without naming a branch.
  const Case cases[] = {
      {"Latest", {.BranchID = "master", .SHA = "Latest"}, master, ""},
      {"head", {.BranchID = "master", .SHA = "head"}, master, ""},
      {"a SHA", {.SHA = RemoteSHA("master~1")}, RemoteSHA("master~1"), ""},
      {"working copy in working-tree mode", {.SHA = "WorkingCopySHA", .WorkingTreeMode = true}, master, ""},
      {"working copy elsewhere", {.BranchID = "master", .SHA = "WorkingCopySHA"}, "", "invalid SHA provided"},
      {"working copy misspelt", {.SHA = "workingcopysha", .WorkingTreeMode = true}, "", "invalid SHA provided"},
      {"HEAD without a branch", {.SHA = "HEAD"}, "", "cannot get the HEAD sha without a branch"},
      {"bad branch", {.BranchID = "a/b"}, "", "invalid branch id provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reports none;
    // The table is const, so the callbacks go on a copy. A new Reports per row ties the silence
    // checked below to that row alone.
    ResolveDescriptorOpts o = c.opts;
    none.Attach(o);
    auto [r, e] = Resolve(o);
    if (c.sha.empty()) {
      EXPECT_EQ(e.Message(), c.text);
      // Leaves before the descriptor is dereferenced, since a failed row has none to look at.
      continue;
    }
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(r->Commit()->SHA(), c.sha);
    EXPECT_TRUE(none.progress.empty());
    EXPECT_TRUE(none.entities.empty());
  }

  // C and its parent A are fetched, nearest first, and reported once.
  Reports fetched;
  ResolveDescriptorOpts branch_opts{.BranchID = kBranchC};
  fetched.Attach(branch_opts);
  auto [b, berr] = Resolve(branch_opts);
  ASSERT_FALSE(berr) << berr.Message();
  EXPECT_EQ(b->Branch()->ID, kBranchC);
  EXPECT_EQ(b->Meta()->Name(), "Gamma");
  EXPECT_EQ(b->Branch()->HeadSHA(), RemoteSHA(kBranchC));
  const auto items = fetched.Items();
  ASSERT_FALSE(items.empty());
  // Two branches are missing, C and A, so the numbers run from 1 to 2 with a total of 2; master is
  // already there and is not counted.
  EXPECT_EQ(std::get<1>(items.front()), 1);
  EXPECT_EQ(std::get<1>(items.back()), 2);
  for (const auto& [type, number, total] : items) {
    EXPECT_EQ(type, "branch");
    EXPECT_EQ(total, 2);
  }
  ASSERT_EQ(fetched.entities.size(), 1u);
  // The project was cloned earlier, so only branches are new.
  EXPECT_TRUE(fetched.entities[0].first.empty());
  EXPECT_EQ(fetched.entities[0].second, (std::vector<std::string>{kBranchC, kBranchA}));

  // Present now: nothing moves, nothing is reported.
  Reports present;
  present.Attach(branch_opts);
  auto [again, aerr] = Resolve(branch_opts);
  ASSERT_FALSE(aerr) << aerr.Message();
  EXPECT_TRUE(present.progress.empty());
  EXPECT_TRUE(present.entities.empty());

  // Meta only: the local record, no fetch.
  auto [meta, merr] = Resolve({.BranchID = kBranchA, .MetaOnly = true});
  ASSERT_FALSE(merr) << merr.Message();
  EXPECT_EQ(meta->Meta()->Name(), "Alpha");
}

// A clone that has lost its master is replaced only when the network may be used and no SHA was
// asked for. The two calls that must leave it alone come first, because the third one replaces the
// folder.
TEST_F(DescriptorTest, AMasterlessProjectIsMovedAsideAndClonedAgain) {
  ASSERT_FALSE(Resolve({}).second);
  // The extra branch marks the old repository, since the remote has no such ref, and it keeps
  // master's commit reachable there.
  Git("git update-ref -d refs/heads/master && git update-ref refs/heads/unpushed " + RemoteSHA("master"));

  // Without network, and with a SHA, the folder stays as it is.
  auto [none, nerr] = Resolve({.SkipNetworkOps = true});
  EXPECT_TRUE(base::Is(nerr, ErrNoMasterBranch)) << nerr.Message();
  auto [with_sha, serr] = Resolve({.SHA = RemoteSHA("master")});
  ASSERT_FALSE(serr) << serr.Message();
  EXPECT_EQ(with_sha->Commit()->SHA(), RemoteSHA("master"));
  // Empty output means that resolving by SHA did not bring the branch back.
  EXPECT_EQ(Git("git for-each-ref refs/heads/master"), "");

  auto [fresh, ferr] = Resolve({.BranchID = "master"});
  ASSERT_FALSE(ferr) << ferr.Message();
  EXPECT_EQ(Trim(Git("git rev-parse refs/heads/master")), RemoteSHA("master"));
  // The old repository, with its unpushed branch, lies in tmp.
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(store_->TmpPath())) aside.push_back(e.path());
  // Guards the indexing below, and shows that the new clone left nothing else in tmp.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].filename().string().starts_with("masterless-"));
  EXPECT_EQ(Trim(testutil::MustRun("git rev-parse refs/heads/unpushed", aside[0] / kProjectID)), RemoteSHA("master"));
}

// A's tip and its parent are used to show a history cut after one commit, then extended. The count
// from the tip goes from 1 to 3, so deepening reaches beyond the parent that was asked for.
TEST_F(DescriptorTest, CommitOnlyFetchesOneCommitAndDeepeningWalksPastTheBoundary) {
  const std::string third = RemoteSHA(kBranchA), second = RemoteSHA(kBranchA + std::string("~1"));
  Reports reports;
  ResolveDescriptorOpts opts{.SHA = third, .OnlyRequireCommitSHA = true};
  reports.Attach(opts);
  auto [d, err] = Resolve(opts);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(d->Commit()->SHA(), third);
  EXPECT_TRUE(reports.entities.empty());
  for (const auto& [type, number, total] : reports.Items()) EXPECT_EQ(type, "commit");
  // Only the commit came over: no local or remote-tracking branch was written.
  EXPECT_EQ(Git("git for-each-ref refs/heads refs/remotes"), "");
  // Git lists in this file the commits whose parents were left out, so a walk from the tip stops
  // at once.
  EXPECT_EQ(Trim(Git("cat .git/shallow")), third);
  EXPECT_EQ(Trim(Git("git rev-list --count " + third)), "1");

  // Other errors are not a missing object.
  base::Error other = base::Error::New("disk on fire");
  EXPECT_EQ(d->CheckErrorAndDeepen(bg_, other).Message(), "could not get sha from error: disk on fire");
  // The familiar phrase is not enough; what stands in the brackets must be a SHA.
  EXPECT_EQ(GetSHAFromError(base::Error::New("object not found - no match for id (not-a-sha)")), "");

  // A plain text error under a wrap, so the SHA has to be found in the message.
  base::Error missing =
      base::Wrap(base::Error::New("object not found - no match for id (" + second + ")"), "reading the tree");
  EXPECT_EQ(GetSHAFromError(missing), second);
  ASSERT_FALSE(d->CheckErrorAndDeepen(bg_, missing));
  EXPECT_EQ(Trim(Git("git rev-list --count " + third)), "3");
  EXPECT_EQ(Trim(Git("git cat-file -t " + second)), "commit");

  // A descriptor made by hand has nothing to deepen with.
  Descriptor by_hand;
  EXPECT_FALSE(by_hand.Deepen(bg_, second));
}

}  // namespace
}  // namespace desktopapi::apiutil
