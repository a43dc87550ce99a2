#include <fcntl.h>
#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "store/g2g/g2g.h"
#include "store/g2g/internal/status.h"
#include "store/g2g/internal/test_repo.h"
#include "testutil/testutil.h"

namespace store::g2g {
namespace {

using Statuses = std::map<std::string, std::string>;

std::string Trim(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string Letter(storeapi::Delta d) {
  switch (d) {
    case storeapi::DeltaAdded: return "A";
    case storeapi::DeltaDeleted: return "D";
    case storeapi::DeltaModified: return "M";
    case storeapi::DeltaUntracked: return "?";
    case storeapi::DeltaTypeChange: return "T";
  }
  return "other " + std::to_string(d);
}

Statuses FromDiff(const storeapi::DiffPtr& diff) {
  Statuses out;
  auto deltas = diff->Deltas();
  for (const auto& [path, delta] : *deltas) out[path] = Letter(delta);
  return out;
}

// "X\tpath" lines of git diff-tree --name-status.
Statuses FromNameStatus(const std::string& text) {
  Statuses out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out[line.substr(2)] = line.substr(0, 1);
  return out;
}

// The work-tree column of git status --porcelain, with untracked as "?".
Statuses FromPorcelain(const std::string& text) {
  Statuses out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out[line.substr(3)] = line[1] == '?' ? "?" : std::string(1, line[1]);
  return out;
}

void MakeHistory(const testutil::TempRepo& git) {
  git.Git(
      "mkdir -p dir/old && printf a > a && printf b > b && printf c > c && printf x > dir/old/x && printf r > run "
      "&& git add -A && git commit -qm one && git tag one "
      "&& printf d > d && git rm -q b dir/old/x && printf c2 > c && mkdir -p dir/new && printf y > dir/new/y "
      "&& chmod +x run && git add -A && git commit -qm two && git tag two");
}

TEST(Differences, OfCommitsAndTreesAgreeWithGitDiffTree) {
  testutil::TempRepo git;
  MakeHistory(git);
  auto repo = testing::Open(git.path());
  auto one = *repo->GetCommit(Trim(git.Git("git rev-parse one")));
  auto two = *repo->GetCommit(Trim(git.Git("git rev-parse two")));
  // Between trees a changed executable bit (run) is a change, as for git.
  Statuses want = FromNameStatus(git.Git("git diff-tree -r --name-status one two"));
  EXPECT_EQ(want.size(), 6u);

  auto by_commit = *repo->DiffCommitToCommit(one, two, nullptr);
  EXPECT_EQ(FromDiff(by_commit), want);
  auto by_tree = *repo->DiffTreeToTree(one->Tree(), two->Tree(), nullptr);
  EXPECT_EQ(FromDiff(by_tree), want);
  auto reverse = *repo->DiffTreeToTree(two->Tree(), one->Tree(), nullptr);
  EXPECT_EQ(FromDiff(reverse), FromNameStatus(git.Git("git diff-tree -r --name-status two one")));

  // Each side of an added and a deleted file.
  auto entries = *by_commit->Entries();
  auto& added = *entries.at("d");
  EXPECT_EQ(added.Old().SHA(), std::string(40, '0'));
  EXPECT_EQ(added.Old().Size(), 0);
  EXPECT_EQ(added.Old().Mode(), 0);
  EXPECT_EQ(added.New().SHA(), Trim(git.Git("git rev-parse two:d")));
  EXPECT_EQ(added.New().Mode(), 0100644);
  auto& deleted = *entries.at("b");
  EXPECT_EQ(deleted.New().SHA(), std::string(40, '0'));
  EXPECT_EQ(deleted.New().Mode(), 0);
  EXPECT_EQ(deleted.Old().Path(), "b");
  EXPECT_EQ(*by_commit->NumDeltas(), 6u);
  size_t seen = 0;
  ASSERT_TRUE(by_commit->Each([&](const storeapi::DiffEntryPtr&) { ++seen; }).ok());
  EXPECT_EQ(seen, 6u);

  // Paths limit every difference; the flags only change how content is read.
  storeapi::DiffOpts only_c{storeapi::DiffForceText | storeapi::DiffForceBinary, {"c"}};
  EXPECT_EQ(FromDiff(*repo->DiffCommitToCommit(one, two, &only_c)), (Statuses{{"c", "M"}}));
  storeapi::DiffOpts folder{storeapi::DiffIgnoreCase, {"dir"}};
  EXPECT_EQ(FromDiff(*repo->DiffTreeToTree(one->Tree(), two->Tree(), &folder)),
            FromNameStatus(git.Git("git diff-tree -r --name-status one two -- dir")));
  // Literal paths are no patterns: "d*" names no file.
  storeapi::DiffOpts literal{storeapi::DiffLiteralPaths, {"d*", "dir/new"}};
  EXPECT_EQ(FromDiff(*repo->DiffTreeToTree(one->Tree(), two->Tree(), &literal)),
            FromNameStatus(git.Git("git --literal-pathspecs diff-tree -r --name-status one two -- 'd*' dir/new")));

  // A tree of another kind is looked up by its SHA.
  auto builder = two->Tree()->TreeBuilder();
  ASSERT_TRUE(builder->WriteBlob("e", "e").ok());
  auto built = *builder->Tree();
  EXPECT_EQ(FromDiff(*repo->DiffTreeToTree(two->Tree(), built, nullptr)), (Statuses{{"e", "A"}}));
}

TEST(Differences, AgainstTheWorkingTreeAgreeWithGitStatus) {
  testutil::TempRepo git;
  MakeHistory(git);
  git.Git("printf changed > a && rm d && mkdir -p fresh/deeper && printf n > fresh/deeper/n && chmod -x run");
  auto repo = testing::Open(git.path());
  Statuses want = FromPorcelain(git.Git("git status --porcelain --untracked-files=all"));
  EXPECT_EQ(want, (Statuses{{"a", "M"}, {"d", "D"}, {"fresh/deeper/n", "?"}, {"run", "M"}}));
  want.erase("run");  // only its executable bit changed: no change here

  auto head = *repo->GetCommit(Trim(git.Git("git rev-parse HEAD")));
  EXPECT_EQ(FromDiff(*repo->DiffCommitToWorkingTree(head, nullptr)), want);
  auto branch = *repo->GetBranch("main");
  EXPECT_EQ(FromDiff(*repo->DiffBranchToWorkingTree(branch, nullptr)), want);
  EXPECT_EQ(FromDiff(*repo->DiffRepoIndexToWorkingTree(nullptr)), want);
  auto index = *repo->ReadIndex((git.path() / ".git/index").string());
  EXPECT_EQ(FromDiff(*repo->DiffIndexToWorkingTree(index, nullptr)), want);

  // An index of another kind is opened by its path; a missing one is refused.
  class PathIndex : public storeapi::Index {
   public:
    explicit PathIndex(std::string p) : path_(std::move(p)) {}
    base::Error AddPath(std::string_view) override { return {}; }
    std::string Path() override { return path_; }
    base::Error RemovePath(std::string_view) override { return {}; }
    base::Error Write() override { return {}; }
    base::Result<storeapi::TreePtr> TreeWithPaths(const storeapi::TreePtr&, const std::vector<std::string>&) override {
      return std::unexpected(storeapi::ErrNotImplemented);
    }
    base::Error Reread() override { return {}; }

   private:
    std::string path_;
  };
  auto foreign = std::make_shared<PathIndex>((git.path() / ".git/index").string());
  EXPECT_EQ(FromDiff(*repo->DiffIndexToWorkingTree(foreign, nullptr)), want);
  for (const std::string& bad : {std::string(), (git.path() / "no-index").string()}) {
    EXPECT_TRUE(base::Is(repo->DiffIndexToWorkingTree(std::make_shared<PathIndex>(bad), nullptr).error(),
                         ErrInvalidIndex));
  }
}

// The work tree against HEAD as git tells it: tracked changes, and the
// untracked files as "?".
Statuses GitAgainstHead(const testutil::TempRepo& git) {
  Statuses out = FromNameStatus(git.Git("git diff HEAD --no-renames --name-status"));
  std::istringstream in(git.Git("git ls-files --others --exclude-standard"));
  for (std::string line; std::getline(in, line);) out[line] = "?";
  return out;
}

// Sets the stat data of the index entry at `path` to what the file's lstat
// gives now, keeping the object it names: an index that vouches for the
// file whatever it holds.
void VouchFor(const std::filesystem::path& repo, const std::string& path) {
  struct stat st{};
  ASSERT_EQ(lstat((repo / path).c_str(), &st), 0);
  git_index* index = nullptr;
  ASSERT_EQ(git_index_open(&index, (repo / ".git/index").c_str()), 0);
  const git_index_entry* held = git_index_get_bypath(index, path.c_str(), 0);
  ASSERT_NE(held, nullptr);
  git_index_entry entry = *held;
  internal::StatInto(entry, st);
  EXPECT_EQ(git_index_add(index, &entry), 0);
  EXPECT_EQ(git_index_write(index), 0);
  git_index_free(index);
}

void SetMtime(const std::filesystem::path& file, time_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Whatever the index holds, the status is git's answer for HEAD against the
// work tree: the index's stat data only spares reading files it vouches for.
TEST(Differences, AgainstTheWorkingTreeAgreeWithGitWhateverTheIndexHolds) {
  struct Case {
    const char* name;
    const char* index;  // a shell command that leaves the index in a state
    bool c_changed;     // whether it leaves c other than HEAD's
  };
  const Case kCases[] = {
      {"as git wrote it", "git update-index -q --refresh", false},
      {"without stat data", "git read-tree HEAD", false},
      {"naming another object, as the file", "printf staged > c && git add c", true},
      {"naming another object, not the file", "cp c keep && printf staged > c && git add c && mv keep c", false},
      {"with an entry HEAD lacks", "printf new > staged-only && git add staged-only && rm staged-only", false},
      {"missing", "rm .git/index", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempRepo git;
    MakeHistory(git);
    git.Git(c.index);
    git.Git("printf changed > a && rm d && mkdir -p fresh/deeper && printf n > fresh/deeper/n");
    auto repo = testing::Open(git.path());
    auto head = *repo->GetCommit(Trim(git.Git("git rev-parse HEAD")));
    const Statuses ours = FromDiff(*repo->DiffCommitToWorkingTree(head, nullptr));
    storeapi::DiffOpts refresh{.Flags = {}, .Paths = {}, .Ctx = nullptr, .RefreshIndex = true};
    const Statuses refreshed = FromDiff(*repo->DiffCommitToWorkingTree(head, &refresh));
    const Statuses again = FromDiff(*repo->DiffCommitToWorkingTree(head, nullptr));
    storeapi::DiffOpts one_folder{.Flags = {}, .Paths = {"fresh"}};
    const Statuses folder = FromDiff(*repo->DiffCommitToWorkingTree(head, &one_folder));
    Statuses want{{"a", "M"}, {"d", "D"}, {"fresh/deeper/n", "?"}};
    if (c.c_changed) want["c"] = "M";
    EXPECT_EQ(ours, want);
    EXPECT_EQ(refreshed, want);
    EXPECT_EQ(again, want);
    EXPECT_EQ(folder, (Statuses{{"fresh/deeper/n", "?"}}));
    // The sides as the tree's difference gives them: no size on the tree's
    // side, the new file's id hashed.
    auto entries = *(*repo->DiffCommitToWorkingTree(head, nullptr))->Entries();
    EXPECT_EQ(entries.at("a")->Old().Size(), 0);
    EXPECT_EQ(entries.at("a")->Old().SHA(), Trim(git.Git("git rev-parse HEAD:a")));
    EXPECT_EQ(entries.at("a")->New().SHA(), Trim(git.Git("git hash-object a")));
    EXPECT_EQ(entries.at("a")->New().Size(), 7);
    EXPECT_EQ(entries.at("d")->Old().Size(), 0);
    if (std::filesystem::exists(git.path() / ".git/index")) {
      Statuses git_says = GitAgainstHead(git);
      git_says.erase("staged-only");  // git's index holds it, HEAD does not
      EXPECT_EQ(git_says, want);
    }
  }
}

// A file rewritten with the same size whose time stays in the index's second
// is hashed (git's racy-entry rule); the same stat data in an index written
// a later second is believed, as git believes it.
TEST(Differences, AFileRewrittenInTheIndexSecondIsHashed) {
  testutil::TempRepo git;
  MakeHistory(git);
  auto repo = testing::Open(git.path());
  auto head = *repo->GetCommit(Trim(git.Git("git rev-parse HEAD")));
  const time_t second = time(nullptr) - 100;
  git.Git("printf A > a");  // same size, other content
  SetMtime(git.path() / "a", second, 250000000);
  VouchFor(git.path(), "a");
  SetMtime(git.path() / ".git/index", second, 750000000);
  EXPECT_EQ(FromDiff(*repo->DiffCommitToWorkingTree(head, nullptr)), (Statuses{{"a", "M"}}));
  EXPECT_EQ(GitAgainstHead(git), (Statuses{{"a", "M"}}));

  VouchFor(git.path(), "a");
  SetMtime(git.path() / ".git/index", second + 1, 0);
  EXPECT_EQ(FromDiff(*repo->DiffCommitToWorkingTree(head, nullptr)), Statuses{});
}

// The stat data written back names the files' objects: git reads the index
// as unchanged and finds nothing to refresh.
TEST(Differences, ARefreshWritesOnlyStatData) {
  testutil::TempRepo git;
  MakeHistory(git);
  auto repo = testing::Open(git.path());
  auto head = *repo->GetCommit(Trim(git.Git("git rev-parse HEAD")));
  const std::string staged = git.Git("git ls-files -s");
  (void)repo->ResetBranchIndex("main");  // entries without stat data, as libgit2 reads a tree
  const auto old = std::chrono::system_clock::now() - std::chrono::seconds(10);
  const time_t second = std::chrono::system_clock::to_time_t(old);
  for (const char* file : {"a", "c", "d", "dir/new/y", "run"}) SetMtime(git.path() / file, second, 0);
  storeapi::DiffOpts refresh{.Flags = {}, .Paths = {}, .Ctx = nullptr, .RefreshIndex = true};
  EXPECT_EQ(FromDiff(*repo->DiffCommitToWorkingTree(head, &refresh)), Statuses{});
  EXPECT_EQ(git.Git("git ls-files -s"), staged);
  EXPECT_EQ(git.Git("git ls-files --debug a | grep mtime | tr -d ' '"), "mtime:" + std::to_string(second) + ":0\n");
  git.Git("printf q > a");
  EXPECT_EQ(FromDiff(*repo->DiffCommitToWorkingTree(head, &refresh)), (Statuses{{"a", "M"}}));
  EXPECT_EQ(git.Git("git ls-files -s"), staged);
  EXPECT_EQ(git.Git("git fsck --strict 2>&1"), "");
}

// Stat data that only hashing gets past (times moved with the content kept,
// as a copied or restored working tree has them; the size 0 that git writes
// for an entry it found racily clean) is written back by a refreshing walk,
// so that git then sees every entry's stat data match without a refresh.
TEST(Differences, ARefreshWritesBackWhatOnlyHashingFoundClean) {
  const char* const kFiles[] = {"a", "c", "d", "dir/new/y", "run"};
  struct Case {
    const char* name;
    bool sizes_zeroed;  // else the files' times moved
  };
  for (const Case& c : {Case{"times moved", false}, Case{"sizes of 0", true}}) {
    SCOPED_TRACE(c.name);
    testutil::TempRepo git;
    MakeHistory(git);
    auto repo = testing::Open(git.path());
    const auto old = std::chrono::system_clock::now() - std::chrono::seconds(20);
    const time_t second = std::chrono::system_clock::to_time_t(old);
    for (const char* file : kFiles) SetMtime(git.path() / file, second, 0);
    for (const char* file : kFiles) VouchFor(git.path(), file);
    if (c.sizes_zeroed) {
      git_index* index = nullptr;
      ASSERT_EQ(git_index_open(&index, (git.path() / ".git/index").c_str()), 0);
      for (const char* file : {"a", "run"}) {
        git_index_entry entry = *git_index_get_bypath(index, file, 0);
        entry.file_size = 0;
        EXPECT_EQ(git_index_add(index, &entry), 0);
      }
      EXPECT_EQ(git_index_write(index), 0);
      git_index_free(index);
    } else {
      for (const char* file : kFiles) SetMtime(git.path() / file, second + 5, 0);
    }
    ASSERT_NE(git.Git("git diff-files --name-only"), "");
    const std::string staged = git.Git("git ls-files -s");
    auto head = *repo->GetCommit(Trim(git.Git("git rev-parse HEAD")));
    storeapi::DiffOpts refresh{.Flags = {}, .Paths = {}, .Ctx = nullptr, .RefreshIndex = true};
    EXPECT_EQ(FromDiff(*repo->DiffCommitToWorkingTree(head, &refresh)), Statuses{});
    EXPECT_EQ(git.Git("git diff-files --name-only"), "");
    EXPECT_EQ(git.Git("git ls-files -s"), staged);
    git.Git("printf q > a");
    EXPECT_EQ(FromDiff(*repo->DiffCommitToWorkingTree(head, &refresh)), (Statuses{{"a", "M"}}));
  }
}

// A working tree large enough to be walked in parts gives the deltas of one
// walk: the same statuses as git, in path order.
TEST(Differences, AWideWorkingTreeWalkedInPartsAgreesWithGit) {
  testutil::TempRepo git;
  git.Git(
      "/usr/bin/python3 -c \"import os\nfor d in range(60):\n os.makedirs('d%02d.varnel/data' % d)\n"
      " for i in range(50):\n  open('d%02d.varnel/data/%d' % (d, i), 'w').write(str(i))\n"
      "  open('d%02d.varnel/%d' % (d, i), 'w').write(str(i))\" && printf r > root && printf t > d07 && "
      "git add -A && git commit -qm wide && git update-index -q --refresh");
  git.Git("printf x > d00.varnel/data/3 && printf yy > d31.varnel/7 && rm d59.varnel/data/49 && rm -r d12.varnel && "
          "mkdir -p n.varnel/data d44.varnel/fresh && printf n > n.varnel/data/1 && printf f > d44.varnel/fresh/f && "
          "rm d07 && mkdir d07 && printf q > d07/q && printf z > zz");
  auto repo = testing::Open(git.path());
  auto head = *repo->GetCommit(Trim(git.Git("git rev-parse HEAD")));
  auto diff = *repo->DiffCommitToWorkingTree(head, nullptr);
  const Statuses want = GitAgainstHead(git);
  EXPECT_EQ(want.size(), 108u);
  EXPECT_EQ(FromDiff(diff), want);
  std::vector<std::string> order;
  ASSERT_TRUE(diff->Each([&](const storeapi::DiffEntryPtr& e) { order.push_back(e->New().Path()); }).ok());
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << order.size();
  EXPECT_EQ(order.size(), want.size());
}

// A checkout that resets the index keeps the stat data the index file
// vouched for, and only that: an entry of the index file's second stays
// unknown, so that a rewrite in that second is still found.
TEST(Differences, AResetIndexKeepsOnlyTheStatDataThatVouches) {
  testutil::TempRepo git;
  MakeHistory(git);
  const time_t second = time(nullptr) - 100;
  for (const char* file : {"a", "c", "d"}) SetMtime(git.path() / file, second, 0);
  SetMtime(git.path() / "run", second + 50, 0);
  git.Git("git update-index -q --refresh");
  SetMtime(git.path() / ".git/index", second + 50, 500);  // "run" is racy now
  auto repo = testing::Open(git.path());
  ASSERT_TRUE(repo->CheckoutPaths("main", {"c"}).ok());
  auto stat_of = [&](const char* file) {
    return git.Git(std::string("git ls-files --debug ") + file + " | grep mtime | tr -d ' '");
  };
  EXPECT_EQ(stat_of("a"), "mtime:" + std::to_string(second) + ":0\n");
  EXPECT_EQ(stat_of("run"), "mtime:0:0\n");
  git.Git("printf R > run");  // same size
  SetMtime(git.path() / "run", second + 50, 0);
  auto head = *repo->GetCommit(Trim(git.Git("git rev-parse HEAD")));
  EXPECT_EQ(FromDiff(*repo->DiffCommitToWorkingTree(head, nullptr)), (Statuses{{"run", "M"}}));
}

TEST(Differences, AgainstTheWorkingTreeStopWhenTheContextEnds) {
  testutil::TempRepo git;
  git.Git("for i in $(seq 1 200); do printf $i > f$i; done && git add -A && git commit -qm many && rm f7");
  auto repo = testing::Open(git.path());
  auto head = *repo->GetCommit(Trim(git.Git("git rev-parse HEAD")));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  storeapi::DiffOpts stops{.Flags = {}, .Paths = {}, .Ctx = &ctx};
  auto stopped = repo->DiffCommitToWorkingTree(head, &stops);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(base::Is(stopped.error(), base::ErrCanceled)) << stopped.error().Message();
  auto trees = repo->DiffTreeToTree(head->Tree(), head->Tree(), &stops);
  ASSERT_FALSE(trees.has_value());
  EXPECT_TRUE(base::Is(trees.error(), base::ErrCanceled)) << trees.error().Message();
  auto [running, keep] = base::WithCancel(base::Context::Background());
  stops.Ctx = &running;
  EXPECT_EQ(FromDiff(*repo->DiffCommitToWorkingTree(head, &stops)), (Statuses{{"f7", "D"}}));
  keep();
}

TEST(Checkout, BranchesAndTheIndexLeaveNothingDirty) {
  testutil::TempRepo git;
  MakeHistory(git);
  auto repo = testing::Open(git.path());
  auto two = *repo->GetCommit(Trim(git.Git("git rev-parse two")));
  auto builder = two->Tree()->TreeBuilder();
  ASSERT_TRUE(builder->WriteBlob("a", "on b1").ok());
  ASSERT_TRUE(builder->WriteBlob("c", "c on b1").ok());
  ASSERT_TRUE(builder->Remove("d").ok());
  auto b1 = *repo->CreateCommit("refs/heads/b1", testing::Signature(), "b1", *builder->Tree(), {two->SHA()});

  // One path: only that file is written, the index and HEAD move entirely.
  git.Git("printf dirty > c && printf junk > untracked");
  ASSERT_TRUE(repo->CheckoutPaths("b1", {"a"}).ok());
  EXPECT_EQ(testutil::ReadFileOrDie(git.path() / "a"), "on b1");
  EXPECT_EQ(testutil::ReadFileOrDie(git.path() / "c"), "dirty");
  EXPECT_EQ(Trim(git.Git("git symbolic-ref HEAD")), "refs/heads/b1");
  EXPECT_EQ(Trim(git.Git("git write-tree")), b1->Tree()->SHA());

  // The whole branch: differing files overwritten, untracked ones removed.
  ASSERT_TRUE(repo->Checkout("b1").ok());
  EXPECT_EQ(git.Git("git status --porcelain --untracked-files=all"), "");
  EXPECT_FALSE(std::filesystem::exists(git.path() / "untracked"));
  EXPECT_FALSE(std::filesystem::exists(git.path() / "d"));
  ASSERT_TRUE(repo->Checkout("main").ok());
  EXPECT_EQ(git.Git("git status --porcelain --untracked-files=all"), "");
  EXPECT_EQ(testutil::ReadFileOrDie(git.path() / "d"), "d");

  // The index: staged paths as git sees them.
  git.Git("printf new > staged && printf changed > a");
  auto index = *repo->Index();
  EXPECT_EQ(index->Path(), (git.path() / ".git/index").string());
  ASSERT_TRUE(index->AddPath("staged").ok());
  ASSERT_TRUE(index->AddPath("a").ok());
  ASSERT_TRUE(index->RemovePath("c").ok());
  ASSERT_TRUE(index->Write().ok());
  EXPECT_EQ(git.Git("git status --porcelain --untracked-files=all"), "M  a\nD  c\nA  staged\n?? c\n");

  auto reset = repo->ResetBranchIndex("main");
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(Trim(git.Git("git write-tree")), two->Tree()->SHA());
  EXPECT_FALSE(repo->ResetBranchIndex("none").has_value());
}

// A branch whose tree names an entry with a slash or with no name at all, as
// git's fsck flags them: both checkouts refuse it (an empty name libgit2
// refuses itself as it reads the tree) and leave the work tree, the index
// and HEAD on the branch checked out before.
TEST(Checkout, RefusesTreeEntriesNamedEmptyOrWithASlash) {
  const char* kNames[] = {"/abs", "a/b", "../up", ""};
  for (const char* name : kNames) {
    for (const char* type : {"blob", "tree"}) {
      SCOPED_TRACE(std::string(name) + " " + type);
      testutil::TempRepo git;
      MakeHistory(git);
      const std::string blob = Trim(git.Git("printf pwned | git hash-object -w --stdin"));
      const std::string entry = std::string(type) == "blob"
                                    ? "100644 blob " + blob
                                    : "40000 tree " + Trim(git.Git("printf '100644 blob " + blob + "\\tf\\n' | git mktree"));
      // Into dir/new, before its one entry y: names sort first, a folder down.
      const std::string sub = Trim(git.Git("git rev-parse two:dir/new"));
      const std::string bad_sub = Trim(git.Git(
          "(printf '" + entry.substr(0, entry.find(' ')) + " " + name + "\\0' && printf '" +
          entry.substr(entry.rfind(' ') + 1) + "' | xxd -r -p && git cat-file tree " + sub +
          ") | git hash-object -t tree --literally -w --stdin"));
      const std::string dir_tree = Trim(git.Git("git ls-tree two:dir | sed 's/[0-9a-f]\\{40\\}\\tnew$/" + bad_sub +
                                                "\\tnew/' | git mktree"));
      const std::string root = Trim(git.Git("git ls-tree two | sed 's/[0-9a-f]\\{40\\}\\tdir$/" + dir_tree +
                                            "\\tdir/' | git mktree"));
      git.Git("git update-ref refs/heads/bad $(git commit-tree " + root + " -p two -m bad)");
      auto repo = testing::Open(git.path());
      const std::string before = git.Git("git ls-files -s");
      auto two = *repo->GetCommit(Trim(git.Git("git rev-parse two")));
      EXPECT_FALSE(repo->Checkout("bad").ok());
      EXPECT_FALSE(repo->CheckoutPathsFrom("bad", two->Tree(), {}).ok());
      EXPECT_EQ(Trim(git.Git("git symbolic-ref HEAD")), "refs/heads/main");
      EXPECT_EQ(git.Git("git ls-files -s"), before);
      EXPECT_EQ(git.Git("git status --porcelain --untracked-files=all"), "");
      EXPECT_TRUE(repo->Checkout("main").ok());
    }
  }
}

// A tree of a hundred nested folders is refused before anything is written:
// libgit2 wrote such folders (up to the longest path the system takes) and
// then could not remove them, so every later checkout failed. One folder
// less is checked out and back.
TEST(Checkout, RefusesTreesNestedTooDeep) {
  for (const int depth : {99, 100}) {
    SCOPED_TRACE(depth);
    testutil::TempRepo git;
    MakeHistory(git);
    // "deep" and then depth-1 folders "d" hold the file f.
    git.Git("t=$(printf '100644 blob %s\\tf\\n' $(printf deep | git hash-object -w --stdin) | git mktree) && "
            "for i in $(seq " + std::to_string(depth - 1) + "); do t=$(printf '040000 tree %s\\td\\n' $t | git mktree); "
            "done && git update-ref refs/heads/deep $(git commit-tree $(printf '040000 tree %s\\tdeep\\n' $t | "
            "git mktree) -p two -m deep)");
    auto repo = testing::Open(git.path());
    const std::string before = git.Git("git ls-files -s");
    auto two = *repo->GetCommit(Trim(git.Git("git rev-parse two")));
    if (depth < 100) {
      EXPECT_TRUE(repo->Checkout("deep").ok());
      const base::Error back = repo->Checkout("main");
      EXPECT_TRUE(back.ok()) << back.Message();
      EXPECT_EQ(git.Git("git ls-files -s"), before);
      continue;
    }
    EXPECT_FALSE(repo->Checkout("deep").ok());
    EXPECT_FALSE(repo->CheckoutPathsFrom("deep", two->Tree(), {}).ok());
    EXPECT_EQ(Trim(git.Git("git symbolic-ref HEAD")), "refs/heads/main");
    EXPECT_EQ(git.Git("git ls-files -s"), before);
    EXPECT_EQ(git.Git("git status --porcelain --untracked-files=all"), "");
    EXPECT_FALSE(std::filesystem::exists(git.path() / "deep"));
    EXPECT_TRUE(repo->Checkout("main").ok());
  }
}

// A path commit through the index, against git: the tree of the old head
// with the staged files is git's own tree of that head with them added, and
// moving the index from the old head to the new one sets only what the move
// changed; what else is staged or changed stays so.
TEST(Checkout, PathsFromTheOldHeadMoveOnlyWhatChanged) {
  testutil::TempRepo git;
  git.Git(
      "mkdir -p doc/gone other && printf 1 > doc/edit && printf 2 > doc/gone/only && printf 3 > doc/shape && "
      "printf o > other/o && printf k > keep && git add -A && git commit -qm one && git tag one");
  auto repo = testing::Open(git.path());
  auto one = *repo->GetCommit(Trim(git.Git("git rev-parse one")));
  // The document changed every way (a folder emptied, a file become a
  // folder); another file staged, then changed again (to another size: git
  // would take a change within the same clock tick for none).
  git.Git(
      "printf edited > doc/edit && rm -r doc/gone doc/shape && mkdir -p doc/shape doc/fresh/deeper && "
      "printf in > doc/shape/inner && printf n > doc/fresh/deeper/n && printf o2 > other/o && git add other/o && "
      "printf o3-unstaged > other/o");
  const std::string other_staged = git.Git("git ls-files -s other/o");
  auto index = *repo->Index();
  const std::vector<std::string> removed = {"doc/gone/only", "doc/shape"};
  const std::vector<std::string> added = {"doc/edit", "doc/shape/inner", "doc/fresh/deeper/n"};
  for (const std::string& path : removed) ASSERT_TRUE(index->RemovePath(path).ok()) << path;
  for (const std::string& path : added) ASSERT_TRUE(index->AddPath(path).ok()) << path;
  std::vector<std::string> staged = added;
  staged.insert(staged.begin(), removed.begin(), removed.end());
  auto tree = index->TreeWithPaths(one->Tree(), staged);
  ASSERT_TRUE(tree.has_value()) << tree.error().Message();
  EXPECT_EQ((*tree)->SHA(), Trim(git.Git("export GIT_INDEX_FILE=\"$PWD/.git/want\" && git read-tree one && "
                                         "git add -A doc && git write-tree && rm \"$GIT_INDEX_FILE\"")));
  // Nothing of it was written.
  EXPECT_EQ(git.Git("git diff --cached --name-only one"), "other/o\n");

  auto two = repo->CreateCommit("refs/heads/main", testing::Signature(), "two", *tree, {one->SHA()});
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  git.Git("printf scribbled > doc/edit");
  ASSERT_TRUE(repo->CheckoutPathsFrom("main", one->Tree(), {"doc/edit"}).ok());
  EXPECT_EQ(testutil::ReadFileOrDie(git.path() / "doc/edit"), "edited");
  EXPECT_EQ(git.Git("git diff --cached --name-only HEAD"), "other/o\n");
  EXPECT_EQ(git.Git("git ls-files -s other/o"), other_staged);
  EXPECT_EQ(git.Git("git status --porcelain --untracked-files=all"), "MM other/o\n");

  // What is staged and not written goes on a read of the file again.
  git.Git("printf k2 > keep");
  auto again = *repo->Index();
  ASSERT_TRUE(again->AddPath("keep").ok());
  ASSERT_TRUE(again->Reread().ok());
  ASSERT_TRUE(again->Write().ok());
  EXPECT_EQ(git.Git("git diff --cached --name-only HEAD"), "other/o\n");
  testutil::MustRun("git fsck --strict --no-progress 2>&1", git.path());
}

TEST(Checkout, TreesIntoFoldersWithAndWithoutForce) {
  testutil::TempRepo git;
  MakeHistory(git);
  auto repo = testing::Open(git.path());
  auto one = *repo->GetCommit(Trim(git.Git("git rev-parse one")));
  testutil::TempDir target;
  storeapi::CheckoutOpts into{false, true, target.path().string()};
  ASSERT_TRUE(repo->CheckoutTreeWithOpts(one->Tree(), &into).ok());
  EXPECT_EQ(testutil::ReadFileOrDie(target / "dir/old/x"), "x");
  EXPECT_EQ(testutil::ReadFileOrDie(target / "b"), "b");
  EXPECT_EQ(Trim(git.Git("git symbolic-ref HEAD")), "refs/heads/main");

  // In the working directory: a changed file survives the safe strategy and
  // is overwritten with force.
  git.Git("printf mine > c");
  EXPECT_FALSE(repo->CheckoutTreeWithOpts(one->Tree(), nullptr).ok());
  EXPECT_EQ(testutil::ReadFileOrDie(git.path() / "c"), "mine");
  storeapi::CheckoutOpts force{true, false, ""};
  ASSERT_TRUE(repo->CheckoutTreeWithOpts(one->Tree(), &force).ok());
  EXPECT_EQ(testutil::ReadFileOrDie(git.path() / "c"), "c");

  auto broken = repo->CheckoutTreeWithOpts(repo->WorkingTree(), nullptr);
  EXPECT_EQ(broken.Message().rfind("could not convert tree to g2g", 0), 0u) << broken.Message();
}

}  // namespace
}  // namespace store::g2g
