/*
 * Runs pruning and repacking on repositories made with the git command, then has git check what is
 * left. The Prune helper deletes each object it is offered and returns the ids, so a test can
 * compare the exact set.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "gitengine/repository.h"
#include "testutil/testutil.h"

namespace gitengine {
namespace {

namespace fs = std::filesystem;

// Command output ends in a newline, which would spoil the ids when they are compared or made into
// paths.
std::string Trim(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Gives null after recording the failure, so callers assert on the result before using it.
std::shared_ptr<Repository> Open(const fs::path& path) {
  auto r = PlainOpen(path);
  if (!r) ADD_FAILURE() << r.error().Message();
  return r.value_or(nullptr);
}

// Prunes with a handler that deletes, and tells what it deleted.
std::set<std::string> Prune(Repository& r, std::chrono::system_clock::time_point older_than = {}) {
  std::set<std::string> deleted;
  // The handler deletes while the repository is still going through its loose objects.
  base::Error err = r.Prune({.OnlyObjectsOlderThan = older_than, .Handler = [&](const plumbing::Hash& h) {
                               deleted.insert(h.String());
                               return r.DeleteObject(h);
                             }});
  EXPECT_TRUE(err.ok()) << err.Message();
  return deleted;
}

TEST(PruneTest, DeletesOnlyUnreachableLooseObjectsOldEnough) {
  testutil::TempRepo git;
  // The submodule entry names a commit that does not exist here, so a walk that tried to read it
  // would fail.
  git.Git("mkdir d && echo a > d/a && ln -s d/a link && git add -A && git commit -qm one && "
          "git update-index --add --cacheinfo 160000,1111111111111111111111111111111111111111,sub && "
          "git commit -qm sub");
  std::string young = Trim(git.Git("echo young | git hash-object -w --stdin"));
  std::string old = Trim(git.Git("echo old | git hash-object -w --stdin"));
  // A loose object lies in a directory named by the first two digits of its id. Only this file is
  // aged past the one-hour limit used below.
  git.Git("touch -d '2 hours ago' .git/objects/" + old.substr(0, 2) + "/" + old.substr(2));
  auto r = Open(git.path());
  ASSERT_TRUE(r);

  // Links and submodule entries are passed without being read.
  EXPECT_EQ(Prune(*r, std::chrono::system_clock::now() - std::chrono::hours(1)), std::set<std::string>{old});
  // The default time sets no age limit, so the young object goes now.
  EXPECT_EQ(Prune(*r), std::set<std::string>{young});
  git.Git("git fsck --no-progress --no-dangling");

  // Everything packed: nothing to walk or delete.
  git.Git("git repack -adq");
  EXPECT_TRUE(Prune(*r).empty());
}

TEST(PruneTest, EndsTheWalkAtTheShallowCommits) {
  testutil::TempRepo src;
  src.Git("for i in 1 2 3; do echo $i > f && git add f && git commit -qm c$i; done");
  testutil::TempDir dir;
  testutil::MustRun("git clone -q --depth 1 file://" + src.path().string() + " c", dir.path());
  // Every object loose, so that the prune sees them all.
  testutil::MustRun("mv .git/objects/pack/*.pack ../p.pack && rm -f .git/objects/pack/* && git unpack-objects -q < ../p.pack",
                    dir / "c");
  std::string stray = Trim(testutil::MustRun("echo stray | git hash-object -w --stdin", dir / "c"));
  auto r = Open(dir / "c");
  ASSERT_TRUE(r);
  // The parent of the cloned commit is missing, so this passes only if the walk stops at the
  // shallow list.
  EXPECT_EQ(Prune(*r), std::set<std::string>{stray});
  testutil::MustRun("git fsck --no-progress --no-dangling", dir / "c");
}

TEST(PruneTest, RepackWritesOnePackOfEveryReachableObject) {
  testutil::TempRepo git;
  // Leaves two packs and a third commit that is still loose, so the repack has to merge both
  // kinds.
  git.Git("echo 1 > a && git add a && git commit -qm 1 && git repack -q && echo 2 > b && git add b && "
          "git commit -qm 2 && git repack -q && echo 3 > c && git add c && git commit -qm 3");
  std::string stray = Trim(git.Git("echo stray | git hash-object -w --stdin"));
  std::string objects = git.Git("git rev-list --objects --all | sort");
  auto r = Open(git.path());
  ASSERT_TRUE(r);
  base::Error err = r->RepackObjects({});
  ASSERT_TRUE(err.ok()) << err.Message();
  git.Git("git fsck --full --no-progress");
  EXPECT_EQ(Trim(git.Git("ls .git/objects/pack/*.pack | wc -l")), "1");
  EXPECT_EQ(git.Git("git rev-list --objects --all | sort"), objects);
  // The unreachable loose object stays; the packed ones are no longer loose.
  EXPECT_EQ(git.Git("git count-objects -v").substr(0, 9), "count: 1\n");
  EXPECT_EQ(git.Git("git cat-file -p " + stray), "stray\n");
}

}  // namespace
}  // namespace gitengine
