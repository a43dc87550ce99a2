/*
 * Tests clone, fetch and push through the public service against a test remote, checking the
 * results with git commands. Most fetch tests wrap the engine's repository in a recorder, which
 * shows the refspecs and depth of each attempt and can fail attempts with prepared errors. The
 * push tests use a copy of the store set to the libgit2 engine. Each test starts with an empty
 * store, so those that need a project clone it first.
 */
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "store/tolven/internal/repository.h"
#include "store/tolven/internal/served_project_test.h"
#include "store/tolven/tolven.h"
#include "testutil/testutil.h"
#include "zub/errors.h"
#include "zub/project.h"
#include "zub/refs.h"
#include "zub/store.h"
#include "zubapi/errors.h"
#include "zubapi/service.h"

namespace zubapi {
namespace {

namespace fs = std::filesystem;
namespace storeapi = store::storeapi;
using store::tolven::testing::kBranchA;
using store::tolven::testing::kBranchB;
using store::tolven::testing::kProjectID;
using store::tolven::testing::kToken;

// Command output ends in a newline, which would spoil comparisons with a SHA or a count.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The built-in engine's repository, recording every fetch and failing the
// first ones with the errors queued.
using EngineRepository = store::tolven::internal::Repository;
// Stands in for the engine's repository so that a test can see what the service asked of it. Calls
// without a queued error go on to the real fetch.
class RecordingRepository : public EngineRepository {
 public:
  // Built from the path, git handle and settings of the given repository, so both work on the same
  // folder on disk.
  explicit RecordingRepository(EngineRepository& real) : EngineRepository(real.Path(), real.Git(), real.settings()) {}
  base::Error Fetch(const base::Context& ctx, const storeapi::FetchOpts& opts) override {
    // Recorded before an injected error is returned, so failed attempts count in calls as well.
    calls.push_back(opts);
    if (!injected.empty()) {
      base::Error err = injected.front();
      injected.pop_front();
      return err;
    }
    return EngineRepository::Fetch(ctx, opts);
  }
  std::vector<storeapi::FetchOpts> calls;
  // Used up from the front, one error for each call; once it is empty, fetches are real again.
  std::deque<base::Error> injected;
};

// Produces an error that the service's recovery can work with: it wraps ErrBranchNotFound and its
// text holds "refs/heads/" followed by the id.
base::Error MissingBranch(std::string_view id) {
  return base::Wrapf(storeapi::ErrBranchNotFound, "failed to find ref: couldn't find remote ref \"refs/heads/{}\"",
                     id);
}

// Holds the remote, the temporary folder, the store and the service. Members are destroyed in
// reverse order, so the fixture's store pointer goes before the folder and the remote it uses.
class ZubapiNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = zub::NewStoreWithRemoteURL((tmp_ / "store").string(), remote_.RemoteURL());
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    store_ = *made;
    // The token must be the one the remote accepts; a later test swaps it to make a clone fail.
    store_->User = store::User{"u1", "Una", "una@example.com", kToken};
    store_->GitImpl = std::string(store::ImplBuiltinEngine);
  }

  std::string RepoDir() { return *store_->RepoDir(kProjectID); }
  std::string Git(const std::string& command, const std::string& dir = "") {
    return testutil::MustRun(command, dir.empty() ? RepoDir() : dir);
  }
  // Prints one full reference name a line, so a search for a name plus "\n" does not match a
  // longer name that starts the same way.
  std::string Refs(const std::string& dir = "") { return Git("git for-each-ref --format='%(refname)'", dir); }
  std::vector<std::string> TmpEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(store_->TmpPath())) names.push_back(e.path().filename().string());
    return names;
  }
  // Repeats the marker's path as a literal, so a change of that path in the service makes these
  // tests fail.
  bool Partial(const std::string& dir = "") {
    return fs::exists(fs::path(dir.empty() ? RepoDir() : dir) / ".varnel" / "partial_repo");
  }
  // An empty repository of the built-in engine that records its fetches.
  std::shared_ptr<RecordingRepository> EmptyRepo(const fs::path& dir) {
    auto repo = store::tolven::InitRepository(dir.string());
    EXPECT_TRUE(repo.has_value());
    // The cast gives access to the engine's own class, whose path and settings the recorder
    // copies.
    return std::make_shared<RecordingRepository>(
        *std::dynamic_pointer_cast<EngineRepository>(*repo));
  }
  std::shared_ptr<RecordingRepository> Recording(const storeapi::RepositoryPtr& repo) {
    return std::make_shared<RecordingRepository>(*std::dynamic_pointer_cast<EngineRepository>(repo));
  }
  // An assertion that fails here ends only this helper, as in any gtest subroutine; the calling
  // test goes on.
  void CloneAll() {
    auto cloned = svc_->Clone(bg_, store_, kProjectID, CloneOpts{.Timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(cloned.has_value()) << cloned.error().Message();
    ASSERT_TRUE(*cloned);
  }
  storeapi::RepositoryPtr Open() {
    auto repo = store::tolven::OpenRepository(bg_, RepoDir());
    EXPECT_TRUE(repo.has_value());
    return *repo;
  }

  const base::Context bg_ = base::Context::Background();
  store::tolven::testing::Remote remote_;
  testutil::TempDir tmp_;
  std::shared_ptr<zub::Store> store_;
  std::shared_ptr<Service> svc_ = NewService();
};

// Follows one project through three states: a clone of master alone, a second clone that must
// change nothing, and a full fetch that completes the repository.
TEST_F(ZubapiNetworkTest, CloneGoesThroughTmpAndLeavesAnExistingProjectAlone) {
  auto cloned = svc_->Clone(bg_, store_, kProjectID, CloneOpts{.Timeout = std::chrono::seconds(60), .BranchID = "master"});
  ASSERT_TRUE(cloned.has_value()) << cloned.error().Message();
  EXPECT_TRUE(*cloned);
  // The clone's folder was renamed to the target, so nothing may remain under its temporary name.
  EXPECT_TRUE(TmpEntries().empty());
  Git("git fsck --full");
  const std::string refs = Refs();
  for (const std::string& ref :
       std::vector<std::string>{"refs/heads/master", "refs/remotes/varnel/master", std::string("refs/meta/") + kBranchA,
                                std::string("refs/meta/") + kBranchB, std::string("refs/meta-remote/") + kBranchA}) {
    EXPECT_NE(refs.find(ref + "\n"), std::string::npos) << ref << " in\n" << refs;
  }
  // Only master was asked for: the others have metadata but no branch.
  EXPECT_EQ(refs.find(std::string("refs/heads/") + kBranchA), std::string::npos) << refs;
  EXPECT_EQ(refs.find(std::string("refs/remotes/varnel/") + kBranchA), std::string::npos) << refs;
  // A and B have metadata here but no branches, which is what the marker stands for.
  EXPECT_TRUE(Partial());

  auto again = svc_->Clone(bg_, store_, kProjectID, CloneOpts{});
  ASSERT_TRUE(again.has_value());
  // The call has a value and that value is false: an existing project is not an error, only not a
  // new clone.
  EXPECT_FALSE(*again);
  EXPECT_EQ(Refs(), refs);

  // A fetch of every branch makes them local, and the marker goes.
  EXPECT_FALSE(svc_->Fetch(bg_, store_, kProjectID, Open(), FetchOpts{}));
  EXPECT_NE(Refs().find(std::string("refs/heads/") + kBranchB), std::string::npos);
  EXPECT_NE(Refs().find(std::string("refs/remotes/varnel/") + kBranchB), std::string::npos);
  // Every branch with metadata is now local, so the same fetch has removed the marker.
  EXPECT_FALSE(Partial());
}

// Both cases fail before the rename, one because the remote does not know the project and one
// because of the token, so the cleanup of the temporary folder is what is tested.
TEST_F(ZubapiNetworkTest, FailedClonesLeaveNeitherTargetNorTmpFolder) {
  struct Case {
    const char* name;
    std::string project;
    std::string token;
  };
  const Case cases[] = {{"missing project", "11111111-2222-4333-8444-555555555555", kToken},
                        {"wrong token", kProjectID, "wrong"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->User.Token = c.token;
    auto cloned = svc_->Clone(bg_, store_, c.project, CloneOpts{.Timeout = std::chrono::seconds(30)});
    EXPECT_FALSE(cloned.has_value());
    // The target must stay absent, because a later clone would take anything there for a finished
    // project and return false.
    EXPECT_FALSE(fs::exists(*store_->RepoDir(c.project)));
    EXPECT_TRUE(TmpEntries().empty());
  }
}

TEST_F(ZubapiNetworkTest, FetchDepthDecidesWhetherMetadataComesApart) {
  // Eight more commits on A and two more metadata commits.
  remote_.src.Git(std::string("git checkout -q ") + kBranchA +
                  " && for i in 1 2 3 4 5 6 7 8; do echo $i > n.txt && git add -A && git commit -qm n$i; done && "
                  "for i in 1 2; do t=$(echo m$i | git hash-object -w --stdin) && "
                  "tree=$(printf '100644 blob %s\\tname\\n' $t | git mktree) && "
                  "c=$(git commit-tree -p refs/meta/" + kBranchA + " -m meta $tree) && git update-ref refs/meta/" +
                  kBranchA + " $c; done && git push -q -f '" + remote_.Bare().string() + "' " + kBranchA +
                  " 'refs/meta/*:refs/meta/*'");
  const std::string meta_count = Trim(remote_.InBare(std::string("git rev-list --count refs/meta/") + kBranchA));
  // One metadata commit was there before and two were added above.
  ASSERT_EQ(meta_count, "3");

  const fs::path full = tmp_ / "full";
  auto repo = EmptyRepo(full);
  ASSERT_FALSE(svc_->Fetch(bg_, store_, kProjectID, repo,
                           FetchOpts{.BranchID = kBranchA, .RepoPath = full.string()}));
  // Without a depth, the branch and the metadata travel in a single request.
  ASSERT_EQ(repo->calls.size(), 1u);
  EXPECT_EQ(repo->calls[0].RefSpecs, (std::vector<std::string>{zub::BranchSpecs(kBranchA), zub::AllMetaRefSpec}));
  // The eight new commits sit on three that A already had.
  EXPECT_EQ(Trim(Git(std::string("git rev-list --count refs/remotes/varnel/") + kBranchA, full.string())), "11");

  const fs::path shallow = tmp_ / "shallow";
  // A fresh recorder, so its calls are counted from zero again.
  repo = EmptyRepo(shallow);
  ASSERT_FALSE(svc_->Fetch(bg_, store_, kProjectID, repo,
                           FetchOpts{.BranchID = kBranchA, .Depth = 5, .RepoPath = shallow.string()}));
  // With a depth there are two requests: first all metadata at depth 0, then the branch at depth
  // 5.
  ASSERT_EQ(repo->calls.size(), 2u);
  EXPECT_EQ(repo->calls[0].RefSpecs, std::vector<std::string>{zub::AllMetaRefSpec});
  EXPECT_EQ(repo->calls[0].Depth, 0);
  EXPECT_EQ(repo->calls[1].RefSpecs, std::vector<std::string>{zub::BranchSpecs(kBranchA)});
  EXPECT_EQ(repo->calls[1].Depth, 5);
  // The branch is cut to five of its eleven commits, while the metadata keeps all three of its
  // own.
  EXPECT_EQ(Trim(Git(std::string("git rev-list --count refs/remotes/varnel/") + kBranchA, shallow.string())), "5");
  EXPECT_EQ(Trim(Git(std::string("git rev-list --count refs/meta-remote/") + kBranchA, shallow.string())), meta_count);
  // Only A became local; B has metadata only.
  const std::string refs = Refs(shallow.string());
  EXPECT_NE(refs.find(std::string("refs/heads/") + kBranchA), std::string::npos);
  EXPECT_EQ(refs.find(std::string("refs/heads/") + kBranchB), std::string::npos);
  EXPECT_TRUE(Partial(shallow.string()));

  // In the shallow repository, a branch that is not local yet is fetched in full.
  ASSERT_FALSE(svc_->Fetch(bg_, store_, kProjectID, repo,
                           FetchOpts{.BranchID = kBranchB, .RepoPath = shallow.string()}));
  // B had metadata but no local branch, so the depth of 0 in the options was raised to the full
  // one. The last entry is checked, as the two earlier calls are still in the list.
  EXPECT_EQ(repo->calls.back().Depth, 2147483647);
}

// NoRefs leaves out the branch specs, so the commit can come only from the SHA list. It is the
// parent of master's tip, which shows that a commit behind a branch tip can be fetched too.
TEST_F(ZubapiNetworkTest, OneCommitBySHAIntoAnEmptyRepository) {
  const std::string sha = Trim(remote_.InBare("git rev-parse master~1"));
  const fs::path dir = tmp_ / "one";
  auto repo = EmptyRepo(dir);
  ASSERT_FALSE(svc_->Fetch(bg_, store_, kProjectID, repo,
                           FetchOpts{.Depth = 1, .SHAs = {sha}, .RepoPath = dir.string(), .NoRefs = true}));
  EXPECT_EQ(Trim(Git("git cat-file -t " + sha, dir.string())), "commit");
  // Git lists the commits where history was cut in this file; at depth 1 that is the fetched
  // commit itself.
  EXPECT_NE(testutil::ReadFileOrDie(dir / ".git" / "shallow").find(sha), std::string::npos);
}

// The clone tracks B, then B disappears from the remote. A LocalOnly fetch builds its specs from
// the tracked branches, so it still asks for B and runs into the real error.
TEST_F(ZubapiNetworkTest, ABranchDeletedOnTheRemoteIsDroppedAndTheFetchRepeats) {
  CloneAll();
  remote_.InBare(std::string("git update-ref -d refs/heads/") + kBranchB);
  auto repo = Recording(Open());
  ASSERT_FALSE(svc_->Fetch(bg_, store_, kProjectID, repo, FetchOpts{.LocalOnly = true}));
  // The first attempt fails on B and the second runs without it.
  ASSERT_EQ(repo->calls.size(), 2u);
  EXPECT_EQ(Refs().find(std::string("refs/remotes/varnel/") + kBranchB), std::string::npos);
  for (const std::string& spec : repo->calls[1].RefSpecs) EXPECT_EQ(spec.find(kBranchB), std::string::npos);
}

// Each row is stopped by a different check of the recovery, and the message tells which one. The
// queued errors stand in for the remote's answers, so the rows need no special state there.
TEST_F(ZubapiNetworkTest, UnrecoverableFetchFailuresEndWithTheirOwnMessages) {
  CloneAll();
  struct Case {
    const char* name;
    FetchOpts opts;
    std::vector<base::Error> injected;
    std::string message;
  };
  // Has the length and dashes of a UUID and so passes the search pattern, but "z" is no
  // hexadecimal digit.
  const std::string not_uuid = "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz";
  // The wildcard fetch has no spec for B to remove. The looping row needs two errors, as the first
  // one is recovered from by dropping B. "master" is too short for the pattern, so no id is found.
  const Case cases[] = {
      {"under *", FetchOpts{}, {MissingBranch(kBranchB)}, "couldn't find branch in specs"},
      {"looping", FetchOpts{.BranchID = kBranchB}, {MissingBranch(kBranchB), MissingBranch(kBranchB)},
       "looping over the same branch"},
      {"not a uuid", FetchOpts{.BranchID = not_uuid}, {MissingBranch(not_uuid)}, "invalid uuid for branch name"},
      {"no id", FetchOpts{}, {MissingBranch("master")}, "invalid match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto repo = Recording(Open());
    repo->injected.assign(c.injected.begin(), c.injected.end());
    base::Error err = svc_->Fetch(bg_, store_, kProjectID, repo, c.opts);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("could not fetch data or recover (" + c.message + ")"), std::string::npos)
        << err.Message();
    // The added text must not hide the cause, which callers can still test for.
    EXPECT_TRUE(base::Is(err, storeapi::ErrBranchNotFound));
  }

  // A project the remote does not have.
  const std::string other = "11111111-2222-4333-8444-555555555555";
  // Here the error comes from the remote itself, and the service must turn it into the project
  // error.
  auto repo = EmptyRepo(tmp_ / "other");
  base::Error err = svc_->Fetch(bg_, store_, other, repo, FetchOpts{.RepoPath = (tmp_ / "other").string()});
  EXPECT_TRUE(base::Is(err, zub::ErrProjectNotFound)) << err.Message();
  EXPECT_NE(err.Message().find("repo not found for project " + other), std::string::npos);
}

// A branch never pushed gets its remote-tracking reference once the remote
// took it, never while the push is on its way: a push killed then would leave
// the reference claiming that the remote holds the branch. (The progress of
// the libgit2 binding's push comes as the pack is sent; the built-in engine's
// only as the remote resolves deltas.)
TEST_F(ZubapiNetworkTest, AFirstPushMakesTheTrackingReferenceOnlyOnceTheRemoteTookTheBranch) {
  // Gives the local repository tracking references for the remote's branches; the new branch
  // created below has none.
  CloneAll();
  const std::string branch = "4f9e7c80-1e5b-4a6f-9b44-5e6f708192a3";
  const std::string tracking = "refs/remotes/varnel/" + branch;
  // Built with plumbing commands, so the checked-out branch and its files stay as they are. The
  // commit reuses master's tree with master as parent. The metadata reference is copied from A
  // because a push of any branch but master needs one.
  Git("c=$(git commit-tree -p refs/heads/master -m new refs/heads/master^{tree}) && git update-ref refs/heads/" +
      branch + " $c && git update-ref refs/meta/" + branch + " refs/meta/" + kBranchA);
  // A copy of the store, so the engine changes for this push only and the fixture's store keeps
  // its own.
  auto libgit2 = std::make_shared<zub::Store>(*store_);
  libgit2->GitImpl = std::string(store::ImplG2G);
  auto project = libgit2->GetProject(kProjectID);
  ASSERT_TRUE(project.has_value()) << project.error().Message();
  int calls = 0;
  bool tracked_on_the_way = false;
  const PushOpts opts{.OnProgress = [&](double) {
                        ++calls;
                        // Once the reference has been seen the flag stays true, whatever later
                        // calls find.
                        tracked_on_the_way = tracked_on_the_way || Refs().find(tracking + "\n") != std::string::npos;
                      },
                      .BranchIDs = {branch}};
  auto [pushed, failed] = svc_->Push(bg_, libgit2, *project, &opts);
  EXPECT_EQ(pushed, std::vector<std::string>{branch});
  EXPECT_TRUE(failed.empty()) << failed.begin()->second.Error.Message();
  // With no progress call the flag would be false without having been tested at all.
  ASSERT_GT(calls, 0);
  EXPECT_FALSE(tracked_on_the_way);
  const std::string head = Trim(Git("git rev-parse refs/heads/" + branch));
  // The tracking reference, the local branch and the remote branch must all name the same commit
  // after the push.
  EXPECT_EQ(Trim(Git("git rev-parse " + tracking)), head);
  EXPECT_EQ(Trim(remote_.InBare("git rev-parse refs/heads/" + branch)), head);
}

// Covers a batch with one refused branch, a single refused branch and master, whose push carries
// no metadata. They run in turn on the same clone and remote.
TEST_F(ZubapiNetworkTest, PushRetriesBranchByBranchAfterANonFastForwardRefusal) {
  CloneAll();
  // The doubled braces are fmt's escape: with b set to master the text ends up as
  // "refs/heads/master^{tree}". The string is built at run time, hence fmt::runtime where it is
  // used.
  const std::string commit_on = "c=$(git commit-tree -p refs/heads/{b} -m local refs/heads/{b}^{{tree}}) && "
                                "git update-ref refs/heads/{b} $c";
  for (const char* b : {kBranchA, kBranchB}) Git(fmt::format(fmt::runtime(commit_on), fmt::arg("b", b)));
  // The remote's B is rewritten: the local B no longer descends from it.
  remote_.InBare(std::string("git update-ref refs/heads/") + kBranchB + " $(git commit-tree -m rewritten refs/heads/" +
                 kBranchB + "^{tree})");
  // Kept in order to show later that the refused push left the remote's B alone.
  const std::string rewritten = Trim(remote_.InBare(std::string("git rev-parse refs/heads/") + kBranchB));
  // C exists on the remote only as something else, and is not tracked here.
  const std::string kBranchC = "2d7c5a6e-9c3f-4e4d-9f22-3c4d5e6f7081";
  // The remote's C points at master's commit, while the local C made next is a commit without
  // parents, so the local one does not descend from the remote's.
  remote_.InBare("git update-ref refs/heads/" + kBranchC + " master");
  Git("c=$(git commit-tree -m c refs/heads/master^{tree}) && git update-ref refs/heads/" + kBranchC +
      " $c && git update-ref refs/meta/" + kBranchC + " refs/meta/" + kBranchA);

  auto libgit2 = std::make_shared<zub::Store>(*store_);
  libgit2->GitImpl = std::string(store::ImplG2G);
  auto project = libgit2->GetProject(kProjectID);
  ASSERT_TRUE(project.has_value()) << project.error().Message();

  const PushOpts opts{.BranchIDs = {kBranchA, kBranchB}};
  auto [pushed, failed] = svc_->Push(bg_, libgit2, *project, &opts);
  // A was part of the refused batch and got through only in its own run; no failure from the first
  // attempt may be left for it.
  EXPECT_EQ(pushed, std::vector<std::string>{kBranchA});
  // The retry builds its own options for each branch and must leave the caller's list as it was.
  EXPECT_EQ(opts.BranchIDs, (std::vector<std::string>{kBranchA, kBranchB}));
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_TRUE(failed.contains(kBranchB));
  // Callers tell this refusal from other failures by the error's type, not its text.
  EXPECT_NE(base::As<ErrNonFastForward>(failed[kBranchB].Error), nullptr) << failed[kBranchB].Error.Message();
  // Asks the remote directly rather than the local tracking references. Each line holds a SHA, a
  // tab and the reference name.
  const std::string remote_refs = Git("git ls-remote '" + remote_.Bare().string() + "'");
  EXPECT_NE(remote_refs.find(Trim(Git(std::string("git rev-parse refs/heads/") + kBranchA)) + "\trefs/heads/" + kBranchA),
            std::string::npos) << remote_refs;
  EXPECT_NE(remote_refs.find(rewritten + "\trefs/heads/" + kBranchB), std::string::npos) << remote_refs;

  // A refused push takes back the tracking reference it made.
  const PushOpts only_c{.BranchIDs = {kBranchC}};
  // With a single id there is no further retry, so the refusal is reported at once.
  auto [pushed_c, failed_c] = svc_->Push(bg_, libgit2, *project, &only_c);
  EXPECT_TRUE(pushed_c.empty());
  ASSERT_TRUE(failed_c.contains(kBranchC));
  EXPECT_NE(base::As<ErrNonFastForward>(failed_c[kBranchC].Error), nullptr) << failed_c[kBranchC].Error.Message();
  // Tracking references are created only after the remote has accepted a push, so none may exist
  // for C.
  EXPECT_EQ(Refs().find("refs/remotes/varnel/" + kBranchC), std::string::npos);

  // master has no metadata to push.
  Git(fmt::format(fmt::runtime(commit_on), fmt::arg("b", "master")));
  const PushOpts master{.BranchIDs = {"master"}};
  auto [pushed_m, failed_m] = svc_->Push(bg_, libgit2, *project, &master);
  // Master has no metadata reference, so this push would fail if the metadata lookup were made for
  // it too.
  EXPECT_EQ(pushed_m, std::vector<std::string>{"master"});
  EXPECT_TRUE(failed_m.empty()) << failed_m.begin()->second.Error.Message();
  EXPECT_EQ(Trim(remote_.InBare("git rev-parse master")), Trim(Git("git rev-parse refs/heads/master")));
}

}  // namespace
}  // namespace zubapi
