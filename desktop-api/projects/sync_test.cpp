/*
 * Drives the project service through clone, fetch, pull, push, init and remove against a remote
 * served over local HTTP, then judges the outcome with plain git commands instead of the service's
 * own answers. The base fixture holds one remote, one store and one service whose error lines are
 * captured; a test may make further stores on the same remote. The shallow fixture replaces the
 * service's clone with one made by git, so that history is missing and the deepening retry has
 * work to do. Several tests change the store's backend or remote URL midway, so the order of steps
 * within a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/projects/internal/service.h"
#include "desktop-api/projects/service.h"
#include "foundation/logger/logger.h"
#include "store/store.h"
#include "store/tolven/internal/served_project_test.h"
#include "testutil/testutil.h"
#include "zub/branch.h"
#include "zub/project.h"
#include "zub/store.h"

namespace desktopapi::projects {
namespace {

namespace fs = std::filesystem;
using store::tolven::testing::kBranchA;
using store::tolven::testing::kBranchB;
using store::tolven::testing::kProjectID;
using store::tolven::testing::kToken;

// Git ends its output with a newline, which would break a comparison with a bare SHA: "abc\n"
// becomes "abc". Leading whitespace stays, and a string of only newlines and spaces becomes empty.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The lines logged at error level.
class ErrorLines final : public foundation::logger::Logger {
 public:
  base::Error Close() override { return {}; }
  void Debug(std::string_view) override {}
  // Takes the same mutex as the reader, so a line logged from another thread cannot change the
  // vector while a test copies it.
  void Error(std::string_view text) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(text);
  }
  void Info(std::string_view) override {}
  void Log(std::string_view) override {}
  std::string Name() const override { return "errors"; }
  // Returns a copy made under the lock, so the caller can index it freely while logging goes on.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Each test gets a new fixture object, and with it a fresh remote, temporary folder and list of
// error lines. The members are initialised in the order of their declaration: the service takes
// the logger manager, so the manager must stay above it.
class ProjectsSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service already shares this manager, so a sink added here still receives what the
    // service logs later.
    logger_->AddLogger(errors_);
    store_ = NewStore(tmp_ / "store", store::ImplBuiltinEngine);
  }

  // A directory that already holds projects is reopened with its contents; the clone test relies
  // on this to look into an earlier store again. The backend is a plain string on the store, which
  // tests overwrite later to switch it.
  std::shared_ptr<zub::Store> NewStore(const fs::path& dir, store::Impl impl) {
    auto made = zub::NewStoreWithRemoteURL(dir.string(), remote_.RemoteURL());
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    (*made)->User = store::User{"u1", "Una", "una@example.com", kToken};
    (*made)->GitImpl = std::string(impl);
    return *made;
  }

  // The project as it is on disk, resolved without going to the remote.
  Descriptor Resolved(const std::shared_ptr<zub::Store>& store) {
    auto d = svc_->ResolveDescriptor(bg_, store, kProjectID, {.SkipNetworkOps = true});
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    // A failed resolution is recorded above as a test failure, and the test goes on with a
    // descriptor that has no project instead of dereferencing an error.
    return d ? *d : svc_->ResolveDescriptorNoProject(store);
  }

  std::string RepoDir(const std::shared_ptr<zub::Store>& store) { return *store->RepoDir(kProjectID); }
  // Runs in the repository of the fixture's main store only; tests with stores of their own pass
  // the folder to the run helper themselves.
  std::string Git(const std::string& command) { return testutil::MustRun(command, RepoDir(store_)); }
  // What the remote's branch names, as git ls-remote lists it.
  std::string Listed(const std::string& branch) {
    for (const std::string& line : testutil::Lines(remote_.InBare("git ls-remote . refs/heads/" + branch))) {
      // ls-remote matches a pattern against the tail of ref names, so a longer ref ending in the
      // same path could be listed too. The tab before the name pins the exact ref, and the 40
      // characters in front of it are the SHA-1.
      if (line.ends_with("\trefs/heads/" + branch)) return line.substr(0, 40);
    }
    // An unknown branch gives an empty string, not a failure.
    return "";
  }
  // A new commit on the remote's branch, made with plain git.
  void MoveRemote(const std::string& branch) {
    // Appending to the file gives each call a change to commit, so a branch can be moved
    // repeatedly. The source repository goes back to master at the end, and the local store learns
    // of the new commit only by a fetch.
    remote_.src.Git("git checkout -q " + branch + " && echo moved >> moved.json && git add -A && git commit -qm moved && "
                    "git push -q '" + remote_.Bare().string() + "' " + branch + " && git checkout -q master");
  }
  size_t Requests() { return remote_.http.Requests().size(); }
  // A fatal assertion returns from this helper only, not from the test, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE. The inner value must be true as well: false would mean that the
  // project was already there.
  void CloneOrDie(CloneOptions opts) {
    auto cloned = svc_->Clone(bg_, svc_->ResolveDescriptorNoProject(store_), kProjectID, opts);
    ASSERT_TRUE(cloned.has_value()) << cloned.error().Message();
    ASSERT_TRUE(*cloned);
  }

  const base::Context bg_ = base::Context::Background();
  store::tolven::testing::Remote remote_;
  testutil::TempDir tmp_;
  std::shared_ptr<foundation::logger::DefaultManager> logger_ =
      std::make_shared<foundation::logger::DefaultManager>("", nullptr);
  std::shared_ptr<ErrorLines> errors_ = std::make_shared<ErrorLines>();
  std::shared_ptr<Service> svc_ = NewServiceWithOpts({.Logger = logger_});
  std::shared_ptr<zub::Store> store_;
};

void ExpectInvalid(const base::Error& err, const std::string& field, const std::string& text) {
  // The lookup goes through wrapping errors, so a validation error keeps its field even when the
  // retry has put its own text in front, as in the push case.
  const apiutil::ValidationError* invalid = base::As<apiutil::ValidationError>(err);
  ASSERT_NE(invalid, nullptr) << err.Message();
  EXPECT_EQ(invalid->Field, field);
  EXPECT_EQ(err.Message(), text);
}

TEST_F(ProjectsSyncTest, ArgumentsAreRefusedBeforeTheServerSeesARequest) {
  store_->GitImpl = std::string(store::ImplG2G);  // which makes new projects
  const Descriptor none = svc_->ResolveDescriptorNoProject(store_);
  EXPECT_EQ(none.Project(), nullptr);
  EXPECT_EQ(none.Store(), store_);
  // A project made locally, so that the checks of a resolved one can run.
  ASSERT_FALSE(svc_->Init(bg_, none, kProjectID));
  const Descriptor local = Resolved(store_);
  ASSERT_NE(local.Project(), nullptr);

  struct Case {
    const char* name;
    std::function<base::Error()> call;
    std::string field, text;
  };
  const std::string no_project = "no project provided";
  // Cases with several bad arguments pin the order of the checks in a fetch: project, then branch
  // id, then depth. Push has the longer text because its project check runs inside the deepening
  // retry, which finds no SHA in the error and wraps it; pull checks before its retry and returns
  // the error bare.
  const Case cases[] = {
      {"fetch without project", [&] { return svc_->Fetch(bg_, none, {}).second; }, "project", no_project},
      {"fetch without project decides first",
       [&] { return svc_->Fetch(bg_, none, {.BranchID = "a/b", .Depth = -1}).second; }, "project", no_project},
      {"pull without project", [&] { return svc_->Pull(bg_, none).Err; }, "project", no_project},
      {"push without project", [&] { return svc_->Push(bg_, none, {}).error(); }, "project",
       "could not check and deepen error: could not get sha from error: " + no_project},
      {"has-changes without project", [&] { return svc_->HasChanges(bg_, none, "").error(); }, "project",
       no_project},
      {"changeset without project", [&] { return svc_->Changeset(bg_, none).error(); }, "project", no_project},
      {"repack without project", [&] { return svc_->Repack(bg_, none, 10, false); }, "project", no_project},
      {"partial repack without project", [&] { return svc_->PartialRepack(bg_, none, 10, 2); }, "project",
       no_project},
      {"clone of a non-UUID", [&] { return svc_->Clone(bg_, none, "../x", {}).error(); }, "project", no_project},
      {"init of a non-UUID", [&] { return svc_->Init(bg_, none, "nope"); }, "project", no_project},
      {"remove of a non-UUID", [&] { return svc_->Remove(bg_, none, ".."); }, "project", no_project},
      {"branch id", [&] { return svc_->Fetch(bg_, local, {.BranchID = "a/b"}).second; }, "branch-id",
       "valid branch id is required"},
      {"empty branch id is every branch, depth -1",
       [&] { return svc_->Fetch(bg_, local, {.Depth = -1}).second; }, "depth", "depth cannot be below 0"},
      {"branch id before depth", [&] { return svc_->Fetch(bg_, local, {.BranchID = "a/b", .Depth = -1}).second; },
       "branch-id", "valid branch id is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectInvalid(c.call(), c.field, c.text);
  }
  // Counts from the start of the test, so it also shows that the local init and the resolution
  // without network operations sent nothing.
  EXPECT_EQ(Requests(), 0u);
  // The refused removals, among them the one for "..", must have left the existing project in
  // place.
  EXPECT_TRUE(fs::exists(RepoDir(store_)));

  // Remove works without a resolved project too.
  ASSERT_FALSE(svc_->Remove(bg_, none, kProjectID));
  EXPECT_FALSE(fs::exists(RepoDir(store_)));
}

TEST_F(ProjectsSyncTest, ClonesHoldWhatTheirDepthAndBranchAsk) {
  struct Case {
    const char* name;
    CloneOptions opts;
    std::vector<std::string> heads;
    std::string master_count;
    bool partial;  // the marker of a repository without every branch
  };
  std::vector<std::string> all = {kBranchA, kBranchB, "master"};
  // for-each-ref lists refs sorted by name and the heads are compared as a list, so the expected
  // ones need the same order.
  std::sort(all.begin(), all.end());
  const Case cases[] = {
      {"full", {.TimeoutDuration = std::chrono::seconds(300)}, all, "2", false},
      {"selective", {.TimeoutDuration = std::chrono::seconds(300), .Depth = 0, .BranchID = "master"}, {"master"}, "2", true},
      // The clone's own fetch brings the branch's whole history.
      {"partial", {.TimeoutDuration = std::chrono::seconds(300), .Depth = 1, .BranchID = "master"}, {"master"}, "2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has its own store, named after the case, so no clone finds the project of
    // another. The check after the loop reopens the one named "full".
    auto store = NewStore(tmp_ / c.name, store::ImplBuiltinEngine);
    const Descriptor none = svc_->ResolveDescriptorNoProject(store);
    auto cloned = svc_->Clone(bg_, none, kProjectID, c.opts);
    ASSERT_TRUE(cloned.has_value()) << cloned.error().Message();
    EXPECT_TRUE(*cloned);
    const std::string dir = RepoDir(store);
    testutil::MustRun("git fsck --full", dir);
    EXPECT_EQ(testutil::Lines(testutil::MustRun("git for-each-ref --format='%(refname:short)' refs/heads", dir)),
              c.heads);
    for (const std::string& head : c.heads) {
      EXPECT_EQ(Trim(testutil::MustRun("git rev-parse refs/heads/" + head, dir)), Listed(head)) << head;
    }
    EXPECT_EQ(Trim(testutil::MustRun("git rev-list --count master", dir)), c.master_count);
    EXPECT_EQ(fs::exists(fs::path(dir) / ".varnel/partial_repo"), c.partial);

    // A second clone into the same store must answer false, and the unchanged request count shows
    // that it decides this without asking the remote.
    const size_t before = Requests();
    auto again = svc_->Clone(bg_, none, kProjectID, c.opts);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_FALSE(*again);
    EXPECT_EQ(Requests(), before);
  }
  // Master alone would not show that a full clone brings the history of the other branches, so
  // this counts the commits of one of them too.
  EXPECT_EQ(Trim(testutil::MustRun(std::string("git rev-list --count ") + kBranchA, RepoDir(NewStore(tmp_ / "full", store::ImplBuiltinEngine)))), "3");
}

TEST_F(ProjectsSyncTest, FetchesBringWhatTheRemoteLists) {
  // Starts with master only, so whatever appears of the two other branches must come from the
  // fetches below.
  ASSERT_NO_FATAL_FAILURE(CloneOrDie({.Depth = 1, .BranchID = "master"}));
  const Descriptor d = Resolved(store_);
  const std::string remote_ref = "refs/remotes/varnel/";

  // One branch.
  auto [project, err] = svc_->Fetch(bg_, d, {.BranchID = kBranchA});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(project, d.Project());
  EXPECT_EQ(Trim(Git("git rev-parse " + remote_ref + kBranchA)), Listed(kBranchA));

  // Listed commits, on local branches only: B's head comes, its branch not.
  const std::string b_head = Listed(kBranchB);
  ASSERT_FALSE(svc_->Fetch(bg_, d, {.SHAs = {b_head}, .LocalOnly = true}).second);
  EXPECT_EQ(Trim(Git("git cat-file -t " + b_head)), "commit");
  EXPECT_EQ(Git("git for-each-ref --format='%(refname)' refs/heads refs/remotes").find(kBranchB), std::string::npos);

  // Local only, after the remote moved on.
  MoveRemote("master");
  ASSERT_FALSE(svc_->Fetch(bg_, d, {.LocalOnly = true}).second);
  // A fetch moves the remote-tracking ref, so that is the one compared with the remote; master
  // counts as local here because the clone created it.
  EXPECT_EQ(Trim(Git("git rev-parse " + remote_ref + "master")), Listed("master"));
  testutil::MustRun("git fsck", RepoDir(store_));

  // The branch-draft switch follows the option, also when the fetch fails.
  const auto drafts = [&] { return testutil::Run("git config --get flags.drafts", RepoDir(store_)); };
  ASSERT_FALSE(svc_->Fetch(bg_, d, {.UseBranchDrafts = true}).second);
  EXPECT_EQ(Trim(drafts().out), "true");
  // Points the store at a port where no server is expected, so the next fetches fail while the
  // repository stays usable.
  store_->RemoteURL = "http://127.0.0.1:" + std::to_string(testutil::FreePort());
  auto failed = svc_->Fetch(bg_, d, {.TimeoutDuration = std::chrono::seconds(60)});
  EXPECT_TRUE(failed.second);
  // A fetch that fails on the network still hands back the project, unlike one refused for its
  // arguments, which returns null.
  EXPECT_EQ(failed.first, d.Project());
  // Switching drafts off leaves no value under the key, and git config --get then exits with a
  // non-zero code. That is why the lambda uses the runner that tolerates failure.
  EXPECT_NE(drafts().exit_code, 0) << drafts().out;
  EXPECT_TRUE(svc_->Fetch(bg_, d, {.TimeoutDuration = std::chrono::seconds(60), .UseBranchDrafts = true}).second);
  EXPECT_EQ(Trim(drafts().out), "true");
}

TEST_F(ProjectsSyncTest, CloneAndFetchNameTheBackendThatCannot) {
  auto libgit2 = NewStore(tmp_ / "libgit2", store::ImplG2G);
  auto cloned = svc_->Clone(bg_, svc_->ResolveDescriptorNoProject(libgit2), kProjectID, {});
  ASSERT_FALSE(cloned.has_value());
  EXPECT_NE(cloned.error().Message().find("clone with g2g"), std::string::npos) << cloned.error().Message();
  // The refused clone must leave no half-made repository behind.
  EXPECT_FALSE(fs::exists(RepoDir(libgit2)));

  ASSERT_NO_FATAL_FAILURE(CloneOrDie({.BranchID = "master"}));
  // The clone needed the builtin engine, so the backend is switched only now, before the project
  // is resolved again for the fetch.
  store_->GitImpl = std::string(store::ImplG2G);
  const base::Error err = svc_->Fetch(bg_, Resolved(store_), {.BranchID = kBranchA}).second;
  EXPECT_NE(err.Message().find("fetch with g2g"), std::string::npos) << err.Message();
}

TEST_F(ProjectsSyncTest, PushReportsARefusedBranchAndPushesTheOther) {
  ASSERT_NO_FATAL_FAILURE(CloneOrDie({}));
  for (const char* branch : {kBranchA, kBranchB}) {
    // Builds a commit on top of the branch from the branch's own tree and moves the ref to it,
    // without a check-out. Both branches are now one commit ahead of the remote.
    Git(std::string("c=$(git commit-tree -p refs/heads/") + branch + " -m local refs/heads/" + branch +
        "^{tree}) && git update-ref refs/heads/" + branch + " $c");
  }
  MoveRemote(kBranchB);
  // Read after the remote has moved: local B and remote B now each have a commit the other lacks,
  // so its push is no fast-forward, while A's still is. The later comparison shows that the
  // refusal left the remote untouched.
  const std::string b_remote = Listed(kBranchB);

  auto pushed = svc_->Push(bg_, Resolved(store_), {.BranchIDs = {kBranchA, kBranchB}});
  // A refused branch does not fail the push as a whole; it is reported in the second map under its
  // branch id.
  ASSERT_TRUE(pushed.has_value()) << pushed.error().Message();
  EXPECT_EQ(pushed->first, std::vector<std::string>{kBranchA});
  ASSERT_EQ(pushed->second.size(), 1u);
  EXPECT_TRUE(pushed->second.at(kBranchB).Error);
  EXPECT_EQ(Listed(kBranchA), Trim(Git(std::string("git rev-parse refs/heads/") + kBranchA)));
  EXPECT_EQ(Listed(kBranchB), b_remote);
  const std::vector<std::string> lines = errors_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(std::string("[projects api] could not push branchID ") + kBranchB), std::string::npos)
      << lines[0];

  // An empty list of branches pushes nothing, although B still differs from the remote. This is
  // unlike a fetch, where an empty branch id stands for every branch.
  auto nothing = svc_->Push(bg_, Resolved(store_), {});
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->first.empty());
  EXPECT_TRUE(nothing->second.empty());
}

// A project cloned by git with --depth 1, whose remote then moved on: git
// fetched the new commit, but the parent of the shallow one is missing.
class ProjectsShallowTest : public ProjectsSyncTest {
 protected:
  void SetUp() override {
    // The base set-up must run first, since it creates the store whose backend and repository
    // folder are used below.
    ProjectsSyncTest::SetUp();
    store_->GitImpl = std::string(store::ImplG2G);
    const std::string url = "http://:" + std::string(kToken) + "@127.0.0.1:" + std::to_string(remote_.http.Port()) +
                            "/" + kProjectID;
    // The store's own repositories have no remote HEAD.
    testutil::MustRun("git clone -q --depth 1 -o varnel '" + url + "' '" + RepoDir(store_) + "'");
    Git("git remote set-head varnel -d");
    shallow_ = Trim(Git("git rev-parse master"));
    // Must be read before the remote moves, or master~1 would name the commit the shallow clone
    // already has. The remote's master starts with two commits, of which the clone holds the
    // newer; this is the older.
    missing_ = Trim(remote_.InBare("git rev-parse master~1"));
    MoveRemote("master");
    Git("git fetch -q varnel");
    // Of the three commits now on the remote's master, the walk sees the moved one and the shallow
    // one, then stops at the shallow boundary.
    ASSERT_EQ(Trim(Git("git rev-list --count varnel/master")), "2");
  }
  std::string shallow_, missing_;
};

TEST_F(ProjectsShallowTest, PullDeepensOnceAndSucceeds) {
  const Descriptor d = Resolved(store_);
  zub::Project::PullResult pulled = svc_->Pull(bg_, d);
  ASSERT_FALSE(pulled.Err) << pulled.Err.Message();
  ASSERT_EQ(pulled.Updated.size(), 1u);
  EXPECT_EQ(pulled.Updated[0]->ID, "master");
  EXPECT_EQ(Trim(Git("git rev-parse master")), Listed("master"));
  EXPECT_EQ(Trim(Git("git cat-file -t " + missing_)), "commit");
  // The missing commit, the shallow one and the moved one: the history is complete and the local
  // branch has advanced.
  EXPECT_EQ(Trim(Git("git rev-list --count master")), "3");
  testutil::MustRun("git fsck", RepoDir(store_));
}

TEST_F(ProjectsShallowTest, RetryRunsTheWorkAtMostTwice) {
  const Descriptor d = Resolved(store_);
  // The retry takes the SHA to deepen from the error's text, so this made-up error has to carry a
  // real missing commit in that form.
  const base::Error missing = base::Error::New("object not found - no match for id (" + missing_ + ")");

  // Nothing to deepen: the first error stays the cause.
  int calls = 0;
  const base::Error typed = apiutil::NewValidationError(base::Error::New("bad input"), "file");
  // The comma expression counts the call and then returns the error. With no SHA in the text there
  // is nothing to deepen, so the work is not run again.
  base::Error err = internal::RetryAfterDeepening(bg_, d, [&] { return ++calls, typed; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.Message(), "could not check and deepen error: could not get sha from error: bad input");
  ASSERT_NE(base::As<apiutil::ValidationError>(err), nullptr);
  EXPECT_EQ(base::As<apiutil::ValidationError>(err)->Field, "file");

  // The deepening fails while the server is out of reach.
  const std::string served = store_->RemoteURL;
  store_->RemoteURL = "http://127.0.0.1:" + std::to_string(testutil::FreePort());
  calls = 0;
  err = svc_->Pull(bg_, d).Err;
  EXPECT_TRUE(err.Message().starts_with("could not check and deepen error: could not deepen sha: ")) << err.Message();
  err = internal::RetryAfterDeepening(bg_, d, [&] { return ++calls, missing; });
  EXPECT_EQ(calls, 1);
  // The trailing "|| true" lets the runner accept a failing cat-file. The commit must still be
  // missing here, or the last part would have nothing to deepen.
  EXPECT_NE(Trim(Git("git cat-file -t " + missing_ + " 2>&1 || true")), "commit");

  // Deepened, the second outcome is the answer, whatever it is.
  store_->RemoteURL = served;
  calls = 0;
  const base::Error second = base::Error::New("second");
  // The first call reports the missing commit and the second a different error. That error must
  // come back as it is, without the prefix a failed deepening adds.
  err = internal::RetryAfterDeepening(bg_, d, [&] { return ++calls == 1 ? missing : second; });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(err, second);
  EXPECT_EQ(Trim(Git("git cat-file -t " + missing_)), "commit");
}

}  // namespace
}  // namespace desktopapi::projects
