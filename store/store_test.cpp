/*
 * Runs the store on temporary folders and checks the results both through its own interface and
 * with the git command. The tests go from paths and id checks to backend choice, then to cloning
 * from a test remote with the built-in engine, and end with the cleaning of tmp. Two helpers from
 * the backends' own tests supply the served project and the commits.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include "base/uuid.h"
#include "store/g2g/g2g.h"
#include "store/g2g/internal/test_repo.h"
#include "store/tolven/internal/served_project_test.h"
#include "testutil/testutil.h"

namespace store {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kID = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(Store, LayoutAndURLsRefuseIdsThatAreNotUUIDs) {
  // The slash at the end of the store path must not show up doubled in the results.
  Store s{"/data/store/", "https://git.example.com/projects", {}};
  EXPECT_EQ(s.ReposPath(), "/data/store/repos");
  EXPECT_EQ(s.TmpPath(), "/data/store/tmp");
  EXPECT_EQ(*s.RepoPath(kID), std::string("/data/store/repos/") + kID);
  EXPECT_EQ(*s.RepoURL(kID), std::string("https://git.example.com/projects/") + kID);
  // RepoURL only puts text together, so an empty remote still gives a result.
  Store empty{"", "", {}};
  EXPECT_EQ(*empty.RepoURL(kID), std::string("/") + kID);

  // Each of these would change the path if it were joined unchecked. The last one starts with a
  // valid UUID, which shows that the whole text is checked and not just its beginning.
  for (const char* bad : {"", "..", "../other", "a/b", "/etc", "0f8fad5b-d9cb-469f-a165-70867728950e/.."}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(base::Is(s.RepoPath(bad).error(), base::ErrInvalidUUID));
    EXPECT_TRUE(base::Is(s.RepoURL(bad).error(), base::ErrInvalidUUID));
    EXPECT_TRUE(base::Is(s.InitRepo(bad).error(), base::ErrInvalidUUID));
    EXPECT_TRUE(base::Is(s.OpenRepo(base::Context::Background(), bad).error(), base::ErrInvalidUUID));
  }
}

TEST(Store, OpensAndInitialisesWithTheChosenBackend) {
  testutil::TempDir dir;
  Store s{dir.path().string(), "https://git.example.com", {"u1", "Ann", "ann@example.com", "t"}};
  ASSERT_TRUE(s.CreateDirs().ok());
  // The second call finds both folders in place and must still succeed.
  ASSERT_TRUE(s.CreateDirs().ok());
  EXPECT_TRUE(stdfs::is_directory(dir / "repos"));
  EXPECT_TRUE(stdfs::is_directory(dir / "tmp"));

  auto created = s.InitRepo(kID);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ((*created)->Path(), *s.RepoPath(kID));
  // Git itself has to recognise the new folder as a repository.
  testutil::MustRun("git rev-parse --git-dir", *s.RepoPath(kID));
  auto opened = s.OpenRepoWithImpl(base::Context::Background(), kID, ImplG2G);
  ASSERT_TRUE(opened.has_value());
  // GitRepo tells the backends apart: it is not null for a repository opened by g2g, and null for
  // one opened by the built-in engine.
  EXPECT_NE(g2g::GitRepo(**opened), nullptr);

  const char* bare_id = "1f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(s.InitBareRepo(bare_id).has_value());
  EXPECT_EQ(testutil::MustRun("git rev-parse --is-bare-repository", *s.RepoPath(bare_id)), "true\n");

  struct Case {
    const char* impl;
    std::string want;
  };
  // One selector differs only in case and the other is empty; neither falls back to the default.
  const Case kCases[] = {
      {"G2G", "unsupported implementation: G2G"},
      {"", "unsupported implementation: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.impl);
    EXPECT_EQ(s.OpenRepoWithImpl(base::Context::Background(), kID, c.impl).error().Message(), c.want);
    // Uses an id that has no folder yet, so the check after the loop can show that a refused
    // selector creates nothing.
    EXPECT_EQ(s.InitRepoWithImpl("2f8fad5b-d9cb-469f-a165-70867728950e", c.impl).error().Message(), c.want);
  }
  EXPECT_FALSE(stdfs::exists(dir / "repos/2f8fad5b-d9cb-469f-a165-70867728950e"));

  storeapi::CloneOpts opts;
  // Clone without a selector uses g2g, which refuses before the target folder matters.
  EXPECT_TRUE(base::Is(s.Clone(base::Context::Background(), kID, (dir / "tmp/c").string(), opts).error(),
                       ErrCloneWithG2G));
  // A valid id without a repository fails to open; opening does not create one.
  EXPECT_FALSE(s.OpenRepo(base::Context::Background(), "3f8fad5b-d9cb-469f-a165-70867728950e").has_value());

  auto sig = s.User.Signature();
  EXPECT_EQ(sig.Name, "Ann");
  EXPECT_EQ(sig.Email, std::string("u1@") + std::string(kUserMailDomain));
  // The time is taken when Signature is called, so it must be set.
  EXPECT_FALSE(sig.Timestamp.IsZero());
}

// The engine's selector gives the built-in-engine backend: it opens and
// initialises like the libgit2 backend, and clones what the libgit2 backend
// then works on.
TEST(Store, ClonesWithTheBuiltinEngine) {
  using tolven::testing::kBranchA;
  using tolven::testing::kProjectID;
  tolven::testing::Remote remote;
  testutil::TempDir dir;
  Store s{dir.path().string(), remote.RemoteURL(), {"u1", "Ann", "ann@example.com", tolven::testing::kToken}};
  ASSERT_TRUE(s.CreateDirs().ok());

  // Initialising and opening need no remote; the remote serves only the clones below.
  ASSERT_TRUE(s.InitRepoWithImpl(kID, ImplBuiltinEngine).has_value());
  auto opened = s.OpenRepoWithImpl(base::Context::Background(), kID, ImplBuiltinEngine);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(g2g::GitRepo(**opened), nullptr);
  EXPECT_EQ((*opened)->Path(), *s.RepoPath(kID));

  struct Case {
    const char* name;
    std::string branch;
    std::string head;
    std::string tracking;  // the remote-tracking branches, sorted
  };
  const std::string a = kBranchA, b = tolven::testing::kBranchB;
  // An empty BranchID fetches all three branches and puts HEAD on master. Naming a branch fetches
  // that one alone and puts HEAD on it.
  const Case kCases[] = {
      {"all branches", "", "refs/heads/master",
       "refs/remotes/origin/" + a + "\nrefs/remotes/origin/" + b + "\nrefs/remotes/origin/master\n"},
      {"one branch", a, "refs/heads/" + a, "refs/remotes/origin/" + a + "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The case name serves as the folder name, so each clone has its own folder, with a space in
    // its path.
    const stdfs::path path = dir / "tmp" / c.name;
    storeapi::CloneOpts opts;
    opts.Token = tolven::testing::kToken;
    opts.BranchID = c.branch;
    auto cloned = s.CloneWithImpl(base::Context::Background(), kProjectID, path.string(), ImplBuiltinEngine, opts);
    ASSERT_TRUE(cloned.has_value()) << cloned.error().Message();
    EXPECT_EQ((*cloned)->Path(), path.string());
    // Git checks every object and link that the engine wrote.
    testutil::MustRun("git fsck --full --strict --no-progress", path);
    EXPECT_EQ(testutil::MustRun("git symbolic-ref HEAD", path), c.head + "\n");
    EXPECT_EQ(testutil::MustRun("git for-each-ref --format='%(refname)' refs/remotes", path), c.tracking);
    // The tag comes along in both cases, even when just one branch is cloned.
    EXPECT_EQ(testutil::MustRun("git tag", path), "v1\n");
    // Empty output means that the index and the working files match HEAD and that no stray files
    // were left.
    EXPECT_EQ(testutil::MustRun("git status --porcelain", path), "");
    auto head = (*cloned)->CurrentBranch();
    ASSERT_TRUE(head.has_value()) << head.error().Message();
    // The first 40 characters are the hex SHA; cutting there drops the line break that git prints.
    EXPECT_EQ((*head)->HeadSHA(), remote.InBare("git rev-parse " + c.head).substr(0, 40));

    // The libgit2 backend takes over the folder for the local work.
    auto local = g2g::OpenRepository(base::Context::Background(), path.string());
    ASSERT_TRUE(local.has_value()) << local.error().Message();
    auto commit = g2g::testing::CommitFiles(**local, c.head, {{"pages/p2/new.json", "{}"}}, {(*head)->HeadSHA()});
    ASSERT_NE(commit, nullptr);
    testutil::MustRun("git fsck --full --strict --no-progress", path);
    // The commit went to the branch HEAD points at, so HEAD must now resolve to it.
    EXPECT_EQ(testutil::MustRun("git rev-parse HEAD", path), commit->SHA() + "\n");
  }

  storeapi::CloneOpts wrong;
  // The same project and remote as above, so the token is what makes this clone fail.
  wrong.Token = "not the token";
  EXPECT_FALSE(s.CloneWithImpl(base::Context::Background(), kProjectID, (dir / "tmp/refused").string(),
                               ImplBuiltinEngine, wrong)
                   .has_value());
}

// Sets the times of a link itself, in line with the lstat in CleanTmp. It returns void because
// ASSERT_EQ needs that, so a failure here ends the helper but not the test calling it.
void SetAge(const stdfs::path& p, std::chrono::seconds age) {
  auto when = std::chrono::system_clock::now() - age;
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(when);
  times[0].tv_usec = times[1].tv_usec = 0;
  ASSERT_EQ(lutimes(p.c_str(), times), 0);
}

TEST(Store, CleanTmpRemovesOnlyOldEntriesAndGoesOnAfterAFailure) {
  testutil::TempDir dir;
  Store s{dir.path().string(), "", {}};
  // Nothing has created the tmp folder yet, and cleaning must report no error.
  EXPECT_TRUE(s.CleanTmp(std::chrono::hours(1)).empty());  // no tmp folder

  testutil::WriteFileOrDie(dir / "tmp/old-file", "x");
  testutil::WriteFileOrDie(dir / "tmp/old-dir/inner", "x");
  testutil::WriteFileOrDie(dir / "tmp/new-file", "x");
  testutil::WriteFileOrDie(dir / "tmp/locked/child/f", "x");
  // Ages are set after all files are written, since adding an entry to a directory renews its
  // modification time.
  SetAge(dir / "tmp/old-file", std::chrono::hours(3));
  SetAge(dir / "tmp/old-dir", std::chrono::hours(3));
  SetAge(dir / "tmp/locked", std::chrono::hours(3));
  // The mode change touches the child's status, not the modification time of "locked", so that
  // entry still counts as three hours old.
  chmod((dir / "tmp/locked/child").c_str(), 0500);  // its file cannot be removed

  // The limit of two hours lies between the entries aged three hours and those just written.
  std::vector<base::Error> errs = s.CleanTmp(std::chrono::hours(2));
  // Gives the write permission back so that the temporary folder can be removed afterwards.
  chmod((dir / "tmp/locked/child").c_str(), 0700);
  EXPECT_FALSE(stdfs::exists(dir / "tmp/old-file"));
  EXPECT_FALSE(stdfs::exists(dir / "tmp/old-dir"));
  EXPECT_TRUE(stdfs::exists(dir / "tmp/new-file"));
  if (geteuid() != 0) {  // root removes what the mode forbids
    // The failure is reported once, for the top entry "locked", and the other old entries are gone
    // wherever they came in the listing.
    ASSERT_EQ(errs.size(), 1u);
    // A result of 0 from rfind at position 0 means that the message starts with this text.
    EXPECT_EQ(errs[0].Message().rfind("could not remove file/directory", 0), 0u);
  }
}

}  // namespace
}  // namespace store
