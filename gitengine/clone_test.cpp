/*
 * Clones a repository served over HTTP with PlainClone and checks the result by running the git
 * program on it. A table of option sets drives the first test, which compares configuration, HEAD
 * and index with the source or with a clone git makes itself. The second test covers refusals: an
 * occupied directory, an unknown branch and a missing URL. Both tests work in temporary
 * directories and need git to be installed.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "gitengine/internal/testing/served_repo_test.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/storer/reference.h"
#include "gitengine/repository.h"
#include "gitengine/storage/filesystem/storage.h"
#include "gitengine/worktree.h"

namespace gitengine {
namespace {

namespace fs = std::filesystem;
using testing::ServedRepo;
using testing::Token;

std::string Git(const std::string& command, const fs::path& dir) { return testutil::MustRun(command, dir); }

// A missing key makes git config exit with a non-zero status, which becomes an empty string here.
// A value that is set keeps git's trailing newline, so expectations must include it.
std::string GitConfig(const fs::path& dir, const std::string& key) {
  auto r = testutil::Run("git config --get '" + key + "'", dir);
  return r.exit_code == 0 ? r.out : "";
}

// The table fills these fields by position, so their order matters; a row that stops early leaves
// checked_out true.
struct CloneCase {
  std::string name;
  // URL and Auth are left out of the table and set in the loop, from the running server.
  CloneOptions opts;
  bool bare = false;
  std::string head;         // what HEAD names: a branch, or empty for detached
  std::string detached_at;  // a revision of the source whose commit HEAD holds
  // Every expected fetch value in stored order, joined by newlines but without the last one.
  std::string fetch_refspec;
  bool checked_out = true;
};

TEST(CloneTest, ClonesAsGitDoesFromHttpBackend) {
  ServedRepo s;
  const std::vector<CloneCase> cases = {
      {"all branches", {}, false, "refs/heads/main", "", "+refs/heads/*:refs/remotes/origin/*"},
      {"one branch",
       {.ReferenceName = plumbing::ReferenceName("refs/heads/dev"), .SingleBranch = true},
       false,
       "refs/heads/dev",
       "",
       "+refs/heads/dev:refs/remotes/origin/dev"},
      // The remote's HEAD names main, not master.
      {"one branch of HEAD",
       {.SingleBranch = true},
       false,
       "refs/heads/main",
       "",
       "+HEAD:refs/remotes/origin/HEAD\n+refs/heads/main:refs/remotes/origin/main"},
      {"tag",
       {.ReferenceName = plumbing::ReferenceName("refs/tags/v1")},
       false,
       "",
       "v1^{commit}",
       "+refs/tags/v1:refs/tags/v1"},
      {"no checkout", {.NoCheckout = true}, false, "refs/heads/main", "", "+refs/heads/*:refs/remotes/origin/*", false},
      {"bare", {}, true, "refs/heads/main", "", "+refs/heads/*:refs/remotes/origin/*", false},
  };
  // Taken by value because the table is const, while the loop sets options and PlainClone needs a
  // mutable reference to them.
  for (CloneCase c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const fs::path path = dir / "clone";
    c.opts.URL = s.URL();
    c.opts.Auth = Token();
    auto [r, err] = PlainClone(path, c.bare, c.opts);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(r);
    const fs::path gitdir = c.bare ? path : path / ".git";

    Git("git fsck --full --no-progress --strict", path);
    EXPECT_EQ(GitConfig(path, "remote.origin.url"), s.URL() + "\n");
    std::string specs = Git("git config --get-all remote.origin.fetch", path);
    EXPECT_EQ(specs, c.fetch_refspec + "\n");
    // For a tag, HEAD must equal the commit the tag leads to, and no tracking section may exist
    // for main.
    if (c.head.empty()) {
      EXPECT_EQ(Git("git rev-parse HEAD", path), s.src.Git("git rev-parse " + c.detached_at));
      EXPECT_EQ(GitConfig(path, "branch.main.remote"), "");
    } else {
      EXPECT_EQ(Git("git symbolic-ref HEAD", path), c.head + "\n");
      // Drops the 11 characters of refs/heads/, turning refs/heads/dev into dev.
      const std::string branch = c.head.substr(11);
      EXPECT_EQ(GitConfig(path, "branch." + branch + ".remote"), "origin\n");
      EXPECT_EQ(GitConfig(path, "branch." + branch + ".merge"), c.head + "\n");
      EXPECT_EQ(Git("git rev-parse HEAD", path), s.src.Git("git rev-parse " + branch));
    }
    if (c.bare) {
      EXPECT_FALSE(fs::exists(path / "README.md"));
      EXPECT_FALSE(fs::exists(path / "index"));
      continue;
    }
    // HEAD and the branch settings were already checked above, so skipping the checkout must leave
    // out only the files and the index.
    if (!c.checked_out) {
      EXPECT_FALSE(fs::exists(path / "README.md"));
      EXPECT_FALSE(fs::exists(gitdir / "index"));
      continue;
    }
    // Empty output means HEAD, index and worktree agree, with no untracked files left behind.
    EXPECT_EQ(Git("git status --porcelain --ignored=no", path), "");
    // The index holds what git's own clone of the same commit holds.
    const fs::path ref = dir / "git-clone";
    // The -b option accepts a tag as well as a branch, so the detached case passes v1. The command
    // runs in dir, which puts git-clone beside the clone under test.
    Git("git -c advice.detachedHead=false clone -q " + std::string(c.opts.SingleBranch ? "--single-branch " : "") +
            "-b " + (c.head.empty() ? std::string("v1") : c.head.substr(11)) + " '" + s.GitURL() + "' git-clone",
        dir.path());
    // The -s listing has mode, object hash, stage and path, so a wrong file mode fails here as
    // well as wrong content.
    EXPECT_EQ(Git("git ls-files -s", path), Git("git ls-files -s", ref));
    EXPECT_EQ(fs::read_symlink(path / "link"), "README.md");
    EXPECT_NE(fs::status(path / "bin/run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_TRUE(fs::is_directory(path / "vendor/lib"));
    // The status fields are the file's own, so git needs to hash nothing.
    EXPECT_EQ(Git("git diff-files --quiet && echo clean", path), "clean\n");
  }
}

TEST(CloneTest, RefusesAnExistingRepositoryAndAMissingBranch) {
  ServedRepo s;
  testutil::TempDir dir;
  CloneOptions o{.URL = s.URL(), .Auth = Token()};
  auto [r, err] = PlainClone(dir.path(), false, o);
  ASSERT_FALSE(err) << err.Message();
  // A fresh set of options, since PlainClone takes them by mutable reference and may have changed
  // the first.
  CloneOptions again{.URL = s.URL(), .Auth = Token()};
  auto [r2, err2] = PlainClone(dir.path(), false, again);
  EXPECT_TRUE(base::Is(err2, ErrRepositoryAlreadyExists)) << err2.Message();

  testutil::TempDir other;
  // SingleBranch is unset, so all branches are requested and the unknown name fails only when it
  // is looked up among the fetched references.
  CloneOptions missing{.URL = s.URL(), .Auth = Token(), .ReferenceName = plumbing::ReferenceName("refs/heads/nope")};
  auto [r3, err3] = PlainClone(other.path(), false, missing);
  EXPECT_TRUE(base::Is(err3, plumbing::ErrReferenceNotFound)) << err3.Message();
  EXPECT_TRUE(r3) << "the repository comes back with the failure";

  CloneOptions no_url;
  // An unused directory, so the error cannot come from a repository already being there.
  testutil::TempDir third;
  auto [r4, err4] = PlainClone(third.path(), false, no_url);
  EXPECT_TRUE(base::Is(err4, ErrURLRequired));
}

}  // namespace
}  // namespace gitengine
