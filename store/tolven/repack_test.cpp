#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "store/tolven/tolven.h"
#include "testutil/testutil.h"

namespace store::tolven {
namespace {

namespace stdfs = std::filesystem;

// A repository with `packs` packs made by git, one commit each.
void MakePacks(const testutil::TempRepo& git, int packs, int first = 1) {
  git.Git("for i in $(seq " + std::to_string(first) + " " + std::to_string(first + packs - 1) +
          "); do seq 1 $i > f$i && git add f$i && git commit -qm c$i && git repack -q; done");
}

int Count(const stdfs::path& dir, std::string_view suffix) {
  int n = 0;
  for (const auto& e : stdfs::directory_iterator(dir)) n += e.path().string().ends_with(suffix);
  return n;
}

std::map<std::string, std::string> Snapshot(const stdfs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    files[e.path().filename().string()] = testutil::ReadFileOrDie(e.path());
  }
  return files;
}

std::string Names(const std::map<std::string, std::string>& files) {
  std::string names;
  for (const auto& [name, bytes] : files) names += name + " ";
  return names;
}

std::string LooseCount(const testutil::TempRepo& git) {
  std::string out = git.Git("git count-objects -v");
  return out.substr(0, out.find('\n'));
}

storeapi::RepositoryPtr Open(const stdfs::path& path) {
  auto opened = OpenRepository(base::Context::Background(), path.string());
  if (!opened) ADD_FAILURE() << opened.error().Message();
  return opened.value_or(nullptr);
}

TEST(TolvenRepack, GarbageCollectionAndRepackKeepEveryReachableObject) {
  testutil::TempRepo git;
  MakePacks(git, 30);
  // Loose: reachable objects of two commits, an unreachable blob past git's
  // grace period, and one written just now.
  git.Git("echo a > loose1 && git add loose1 && git commit -qm l1 && echo b > loose2 && git add loose2 && "
          "git commit -qm l2 && echo old | git hash-object -w --stdin > old_id && "
          "touch -d '30 days ago' .git/objects/$(cut -c1-2 old_id)/$(cut -c3- old_id) && "
          "echo young | git hash-object -w --stdin > young_id");
  std::string old_id = testutil::ReadFileOrDie(git.path() / "old_id").substr(0, 40);
  std::string young_id = testutil::ReadFileOrDie(git.path() / "young_id").substr(0, 40);
  std::string objects = git.Git("git rev-list --objects --all | sort");

  auto repo = Open(git.path());
  ASSERT_TRUE(repo);
  base::Error err = repo->Repack(base::Context::Background(), "p", "", 5, false);
  ASSERT_TRUE(err.ok()) << err.Message();
  const stdfs::path packs = git.path() / ".git/objects/pack";
  git.Git("git fsck --full --strict --no-progress --no-dangling");
  EXPECT_EQ(LooseCount(git), "count: 0");
  EXPECT_LE(Count(packs, ".idx"), 19);
  EXPECT_EQ(Count(packs, ".idx"), Count(packs, ".pack"));
  EXPECT_EQ(git.Git("git rev-list --objects --all | sort"), objects);
  EXPECT_NE(testutil::Run("git cat-file -e " + old_id, git.path()).exit_code, 0);
  EXPECT_EQ(git.Git("git cat-file -p " + young_id), "young\n");
  EXPECT_EQ(git.Git("git config pack.window"), "5\n");
  // The record keeps working on the repacked folder.
  EXPECT_TRUE(repo->GetCommit(git.Git("git rev-parse HEAD").substr(0, 40)).has_value());
}

TEST(TolvenRepack, TwentyFivePacksMergeIntoOne) {
  testutil::TempRepo git;
  MakePacks(git, 25);
  const stdfs::path packs = git.path() / ".git/objects/pack";
  ASSERT_EQ(Count(packs, ".idx"), 25);
  std::string objects = git.Git("git rev-list --objects --all | sort");
  auto repo = Open(git.path());
  // Garbage collection packs the loose copies that git's repack left beside
  // its packs; run again, with nothing loose, it writes no pack at all.
  ASSERT_TRUE(repo->GarbageCollection(base::Context::Background()).ok());
  EXPECT_EQ(Count(packs, ".idx"), 26);
  ASSERT_TRUE(repo->GarbageCollection(base::Context::Background()).ok());
  EXPECT_EQ(Count(packs, ".idx"), 26);
  // 26 packs, each object read and written once.
  base::Error err = repo->Repack(base::Context::Background(), "p", "", 10, false);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(Count(packs, ".idx"), 1);
  EXPECT_EQ(Count(packs, ".pack"), 1);
  git.Git("git fsck --full --no-progress");
  EXPECT_EQ(git.Git("git rev-list --objects --all | sort"), objects);
}

// A merge that fails puts back the pack folder as it was before it.
TEST(TolvenRepack, AFailedMergeRestoresThePackFolderByteForByte) {
  testutil::TempDir tmp;
  const char* saved = getenv("TMPDIR");
  std::string saved_value = saved ? saved : "";
  testutil::TempRepo git;
  setenv("TMPDIR", tmp.path().c_str(), 1);

  MakePacks(git, 24);
  const stdfs::path packs = git.path() / ".git/objects/pack";
  auto repo = Open(git.path());
  // The folder as the repack's own garbage collection will leave it: the
  // second run, with no loose objects left, writes no pack.
  ASSERT_TRUE(repo->GarbageCollection(base::Context::Background()).ok());
  ASSERT_TRUE(repo->GarbageCollection(base::Context::Background()).ok());
  // A pack without its index: the merge fails.
  testutil::WriteFileOrDie(packs / "pack-broken.pack", "PACK");
  auto before = Snapshot(packs);

  base::Error err = repo->Repack(base::Context::Background(), "p", "", 10, true);
  EXPECT_TRUE(err.Message().starts_with("could not repack files (pass: 1): could not merge packfiles")) << err.Message();
  auto after = Snapshot(packs);
  EXPECT_TRUE(after == before) << Names(before) << "\n" << Names(after);
  EXPECT_TRUE(stdfs::is_empty(tmp.path()));
  stdfs::remove(packs / "pack-broken.pack");
  git.Git("git fsck --full --no-progress");

  // Without the backup nothing is written or removed either.
  testutil::WriteFileOrDie(packs / "pack-broken.pack", "PACK");
  err = repo->Repack(base::Context::Background(), "p", "", 10, false);
  EXPECT_TRUE(err);
  after = Snapshot(packs);
  EXPECT_TRUE(after == before) << Names(before) << "\n" << Names(after);
  stdfs::remove(packs / "pack-broken.pack");
  git.Git("git fsck --full --no-progress");

  if (saved) {
    setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(TolvenRepack, RepackStopsAtItsBound) {
  testutil::TempRepo git;
  MakePacks(git, 3);
  Settings settings;
  settings.RepackBound = std::chrono::nanoseconds(1);
  auto repo = OpenRepository(base::Context::Background(), git.path().string(), settings);
  ASSERT_TRUE(repo.has_value());
  EXPECT_TRUE(base::Is((*repo)->Repack(base::Context::Background(), "p", "", 10, false), base::ErrDeadlineExceeded));
  // A caller's context that has ended: garbage collection runs, the merge does not.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto plain = *OpenRepository(base::Context::Background(), git.path().string());
  EXPECT_TRUE(base::Is(plain->Repack(ended, "p", "", 10, false), base::ErrCanceled));
  EXPECT_GE(Count(git.path() / ".git/objects/pack", ".idx"), 4);  // a merge would have left one
}

TEST(TolvenRepack, PartialRepackMergesTheSmallestPacks) {
  testutil::TempRepo git;
  MakePacks(git, 4);
  const stdfs::path packs = git.path() / ".git/objects/pack";
  auto repo = Open(git.path());
  // Nine files or fewer: nothing to do.
  auto before = Snapshot(packs);
  ASSERT_TRUE(repo->PartialRepack(base::Context::Background(), 10, 2).ok());
  EXPECT_TRUE(Snapshot(packs) == before);

  MakePacks(git, 2, 5);
  ASSERT_EQ(Snapshot(packs).size(), 12u);
  std::string objects = git.Git("git rev-list --objects --all | sort");
  ASSERT_TRUE(repo->PartialRepack(base::Context::Background(), 10, 2).ok());
  EXPECT_EQ(Count(packs, ".idx"), 5);
  EXPECT_EQ(Count(packs, ".pack"), 5);
  git.Git("git fsck --full --no-progress");
  EXPECT_EQ(git.Git("git rev-list --objects --all | sort"), objects);
}

// Shallow and partial histories, symbolic links and submodule entries: the
// walk ends where the history ends and reads no file.
TEST(TolvenRepack, GarbageCollectionOfAShallowRepositoryWithLinksAndSubmodules) {
  testutil::TempRepo src;
  src.Git("for i in 1 2 3; do echo $i > f && git add f && git commit -qm c$i; done && ln -s f link && "
          "git update-index --add --cacheinfo 160000,1111111111111111111111111111111111111111,sub && "
          "git add link && git commit -qm links");
  testutil::TempDir dir;
  testutil::MustRun("git clone -q --depth 1 file://" + src.path().string() + " shallow 2>/dev/null", dir.path());
  const stdfs::path path = dir / "shallow";
  testutil::MustRun("git -c user.name=n -c user.email=e@x commit -q --allow-empty -m loose && "
                    "echo unreachable | git hash-object -w --stdin",
                    path);
  std::string objects = testutil::MustRun("git rev-list --objects --all | sort", path);
  auto repo = Open(path);
  base::Error err = repo->Repack(base::Context::Background(), "p", "", 10, false);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(testutil::MustRun("git count-objects -v", path).substr(0, 8), "count: 0");
  testutil::MustRun("git fsck --no-progress --no-dangling", path);
  EXPECT_EQ(testutil::MustRun("git rev-list --objects --all | sort", path), objects);
}

}  // namespace
}  // namespace store::tolven
