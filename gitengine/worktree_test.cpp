/*
 * Compares the worktree's larger operations with git's: reset, checkout, diffs, submodules, grep
 * and pull. A served test repository is cloned once by the engine and once by git; a test then
 * runs the engine's call on one clone and, where git has a counterpart, the command on the other,
 * and compares index, status and HEAD as text. Changes made with Both must come before the two
 * sides act, or they no longer start alike. Further tests expect refusals and check that these
 * leave the files untouched, among them trees whose paths would lead out of the worktree.
 */
#include "gitengine/worktree.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>

#include "gitengine/internal/testing/served_repo_test.h"
#include "gitengine/plumbing/filemode/filemode.h"
#include "gitengine/plumbing/memory_object.h"
#include "gitengine/plumbing/object/commit.h"
#include "gitengine/plumbing/object/tree.h"
#include "gitengine/remote.h"
#include "gitengine/repository.h"
#include "gitengine/storage/filesystem/storage.h"
#include "gitengine/submodule.h"

namespace gitengine {
namespace {

namespace fs = std::filesystem;
namespace object = plumbing::object;
namespace filemode = plumbing::filemode;
using plumbing::Hash;
using plumbing::NewHash;
using plumbing::ReferenceName;
using testing::ServedRepo;
using testing::Token;

std::string Git(const std::string& command, const fs::path& dir) { return testutil::MustRun(command, dir); }

// The index and what git's status says of the files, untracked ones included.
std::string State(const fs::path& dir) {
  // The separators keep the three parts apart when a comparison fails. symbolic-ref exits with an
  // error on a detached HEAD, hence the "|| true"; the missing line then tells a detached HEAD
  // from a branch at the same commit.
  return Git("git ls-files -s", dir) + "--\n" + Git("git status --porcelain --untracked-files=all", dir) + "--\n" +
         Git("git rev-parse HEAD && (git symbolic-ref -q HEAD || true)", dir);
}

// The same project cloned by the engine and by git, side by side.
struct Pair {
  // Each Pair makes fresh clones, so cases cannot affect one another. Failures are reported with
  // EXPECT because gtest's ASSERT macros return from the function and cannot be used in a
  // constructor.
  explicit Pair(const ServedRepo& s) {
    CloneOptions o{.URL = s.URL(), .Auth = Token()};
    auto [repo, err] = PlainClone(dir / "engine", false, o);
    EXPECT_FALSE(err) << err.Message();
    r = repo;
    // Git clones through another address than the engine, so origin is set to the engine's one
    // afterwards and both clones name the same remote.
    Git("git clone -q '" + s.GitURL() + "' git && git -C git remote set-url origin '" + s.URL() + "'", dir.path());
    // A clone creates a local branch just for the default one; the checkout tests need
    // refs/heads/dev as well.
    Both("git branch dev origin/dev");
  }
  fs::path Engine() const { return dir / "engine"; }
  fs::path Gits() const { return dir / "git"; }
  void Both(const std::string& command) const {
    Git(command, Engine());
    Git(command, Gits());
  }
  // Resolved in git's clone, so the expected ids do not depend on what the engine did to its own.
  Hash Rev(const std::string& rev) const { return NewHash(Git("git rev-parse " + rev, Gits())); }
  std::unique_ptr<Worktree> W() const { return *r->Worktree(); }

  // Declared before r, so the Repository is released before its folder is deleted.
  testutil::TempDir dir;
  std::shared_ptr<Repository> r;
};

// Local changes: a modified and a deleted tracked file, an untracked file in
// a new folder, an ignored file.
constexpr const char* kLocalChanges =
    "echo changed >> README.md && rm docs/keep.tmp && mkdir -p new && echo n > new/file.txt && echo i > x.log";

// Runs each mode in both directions, since one reset adds a file to the tree and the other takes
// it away. The comparison after each step also shows whether the second reset copes with what the
// first left.
TEST(WorktreeTest, ResetModesLeaveWhatGitsLeave) {
  ServedRepo s;
  struct Case {
    ResetMode mode;
    const char* git;
    // False for Merge, which refuses a worktree with unstaged changes; the next test covers that
    // refusal.
    bool local_changes;
  };
  const Case cases[] = {
      {ResetMode::Soft, "--soft", true},
      {ResetMode::Mixed, "--mixed -q", true},
      {ResetMode::Hard, "--hard -q", true},
      {ResetMode::Merge, "--merge -q", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.git);
    Pair p(s);
    if (c.local_changes) p.Both(kLocalChanges);
    p.Both("echo u > untracked.txt");
    // To dev (which adds dev.txt), then back to main (which drops it again).
    for (const char* rev : {"dev", "main"}) {
      SCOPED_TRACE(rev);
      const Hash target = p.Rev(std::string("origin/") + rev);
      ResetOptions o{.Commit = target, .Mode = c.mode};
      base::Error err = p.W()->Reset(o);
      ASSERT_FALSE(err) << err.Message();
      Git("git reset " + std::string(c.git) + " " + target.String(), p.Gits());
      EXPECT_EQ(State(p.Engine()), State(p.Gits()));
      EXPECT_EQ(fs::exists(p.Engine() / "dev.txt"), fs::exists(p.Gits() / "dev.txt"));
    }
    // Even a hard reset leaves untracked files in place.
    EXPECT_TRUE(fs::exists(p.Engine() / "untracked.txt"));
    Git("git fsck --no-progress", p.Engine());
  }
}

TEST(WorktreeTest, MergeResetRefusesUnstagedChangesAndChangesNothing) {
  ServedRepo s;
  Pair p(s);
  Git("echo changed >> README.md", p.Engine());
  // Taken after the edit, so the later comparison shows that the refusal neither moved HEAD nor
  // touched the index or the edited file's state.
  const std::string before = State(p.Engine());
  ResetOptions o{.Commit = p.Rev("origin/dev"), .Mode = ResetMode::Merge};
  base::Error err = p.W()->Reset(o);
  EXPECT_TRUE(base::Is(err, ErrWorktreeUnstagedChanges)) << err.Message();
  EXPECT_EQ(err.Message(), "worktree contains unstaged changes");
  EXPECT_EQ(State(p.Engine()), before);
  // The file that dev adds would be here if the reset had begun writing before it checked.
  EXPECT_FALSE(fs::exists(p.Engine() / "dev.txt"));
}

// Ignore rules apply to untracked files only. If they also hid tracked ones, the reset would see
// no change in debug.log and leave the edited content.
TEST(WorktreeTest, IgnoredTrackedFileIsStillReset) {
  ServedRepo s;
  Pair p(s);
  // debug.log is tracked although "*.log" covers it.
  p.Both("echo changed > debug.log");
  // No commit is named, just as in the git command below, which then resets to HEAD.
  ResetOptions o{.Mode = ResetMode::Hard};
  ASSERT_FALSE(p.W()->Reset(o));
  Git("git reset --hard -q", p.Gits());
  EXPECT_EQ(testutil::ReadFileOrDie(p.Engine() / "debug.log"), "debug\n");
  EXPECT_EQ(State(p.Engine()), State(p.Gits()));
  Git("echo changed > debug.log", p.Engine());
  auto changes = p.W()->DiffStagingWithWorktree(false);
  ASSERT_TRUE(changes);
  // One change exactly: the ignored but tracked file is reported, and nothing else differs after
  // the reset.
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].To.String(), "debug.log");
}

TEST(WorktreeTest, CheckoutFormsLeaveWhatGitCheckoutLeaves) {
  ServedRepo s;
  struct Case {
    std::string name;
    CheckoutOptions opts;
    std::string git;
  };
  // This pair serves only to learn dev's id before the table is built; the id holds for the later
  // clones too, as they come from the same server.
  Pair ids(s);
  const Hash dev = ids.Rev("origin/dev");
  const std::vector<Case> cases = {
      {"branch", {.Branch = ReferenceName("refs/heads/dev")}, "git checkout -q dev"},
      {"commit", {.Hash = dev}, "git checkout -q --detach " + dev.String()},
      {"annotated tag", {.Branch = ReferenceName("refs/tags/v1")}, "git checkout -q v1"},
      {"new branch", {.Branch = ReferenceName("refs/heads/topic"), .Create = true}, "git checkout -q -b topic"},
      {"forced", {.Branch = ReferenceName("refs/heads/dev"), .Force = true}, "git checkout -q -f dev"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(s);
    p.Both("echo u > untracked.txt");
    // Just the forced case starts with an edited tracked file. Without Force that edit makes the
    // checkout fail, as the end of this test shows.
    if (c.opts.Force) p.Both("echo changed >> README.md");
    base::Error err = p.W()->Checkout(c.opts);
    ASSERT_FALSE(err) << err.Message();
    Git(c.git, p.Gits());
    // The commit and the tag leave HEAD detached, the branch cases leave it on a branch; State
    // tells the two apart.
    EXPECT_EQ(State(p.Engine()), State(p.Gits()));
  }

  Pair p(s);
  CheckoutOptions exists{.Branch = ReferenceName("refs/heads/dev"), .Create = true};
  // Create must not take over an existing branch, and the message carries its full reference name.
  EXPECT_EQ(p.W()->Checkout(exists).Message(), "a branch named \"refs/heads/dev\" already exists");
  Git("echo changed >> README.md", p.Engine());
  CheckoutOptions dirty{.Branch = ReferenceName("refs/heads/dev")};
  EXPECT_TRUE(base::Is(p.W()->Checkout(dirty), ErrWorktreeUnstagedChanges));
}

// Looks at both diffs directly: the index against the folder, where only real differences may
// appear, and a commit against the index.
TEST(WorktreeTest, DiffsOfIndexAndFolder) {
  ServedRepo s;
  Pair p(s);
  auto w = p.W();
  auto none = w->DiffStagingWithWorktree(false);
  ASSERT_TRUE(none) << none.error().Message();
  // A fresh clone must show no change, or the counts further down would mean nothing.
  EXPECT_TRUE(none->empty());
  // Only the owner-execute bit; an ignored untracked file and an empty folder add nothing.
  Git("chmod -x bin/run.sh && echo x > y.log && mkdir -p empty/inner && mkdir -p sub/.git && echo x > sub/.git/f",
      p.Engine());
  auto changes = w->DiffStagingWithWorktree(false);
  ASSERT_TRUE(changes) << changes.error().Message();
  // Of the things just made only the lost execute bit counts. The nested .git folder must not be
  // reported either.
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ(*(*changes)[0].Action(), utils::merkletrie::Action::Modify);
  EXPECT_EQ((*changes)[0].From.String(), "bin/run.sh");
  // A zero id stands for an empty tree, so each file in the index comes out as an insert, one for
  // each line of git ls-files.
  auto all = w->DiffCommitWithStaging(Hash(), false);
  ASSERT_TRUE(all);
  const std::string files = Git("git ls-files", p.Engine());
  EXPECT_EQ(all->size(), static_cast<size_t>(std::count(files.begin(), files.end(), '\n')));
  for (const auto& ch : *all) EXPECT_EQ(*ch.Action(), utils::merkletrie::Action::Insert);
  // A .gitmodules that is a link makes every comparison with the folder fail.
  Git("mv .gitmodules gm && ln -s gm .gitmodules", p.Engine());
  EXPECT_TRUE(base::Is(w->DiffStagingWithWorktree(false).error(), ErrGitmodulesSymlink));
}

// Writes a tree of the entries (name, mode, id) into the storage.
Hash WriteTree(storage::Storer& st, std::vector<object::TreeEntry> entries) {
  // Takes the entries as given, which lets the test below build trees that git's own commands
  // would not make.
  object::Tree t;
  t.Entries = std::move(entries);
  auto o = st.NewEncodedObject();
  EXPECT_FALSE(t.Encode(*o));
  return *st.SetEncodedObject(o);
}

Hash WriteBlob(storage::Storer& st, std::string_view content) {
  auto o = st.NewEncodedObject();
  o->SetType(plumbing::ObjectType::Blob);
  auto w = *o->Writer();
  EXPECT_FALSE(base::WriteString(*w, content));
  // The writer is closed before the object is stored, so its content is complete when the id is
  // taken.
  EXPECT_FALSE(w->Close());
  return *st.SetEncodedObject(o);
}

// Puts commits with unusual trees on the server and clones them. The checkout has to stop with
// ErrUnsafePath before a file lands outside the worktree or inside its .git folder.
TEST(WorktreeTest, CheckoutRefusesTreesThatLeaveTheWorktree) {
  ServedRepo s;
  testutil::TempDir outside;
  // Opened directly on the served bare repository, so the objects written here are what a clone
  // receives.
  auto st = storage::filesystem::NewStorage(utils::fs::Filesystem(s.Bare()));
  const Hash blob = WriteBlob(*st, "evil\n");
  // Wraps a tree in another one with a single folder entry; nesting two calls gives .git/hooks/x.
  auto dir_of = [&](const std::string& name, const Hash& sub) { return WriteTree(*st, {{name, filemode::Dir, sub}}); };
  const Hash file_x = WriteTree(*st, {{"x", filemode::Regular, blob}});
  // The blob of a link is its target path, here a folder outside the clone.
  const Hash link = WriteBlob(*st, outside.path().string());
  struct Case {
    std::string name;
    Hash tree;
  };
  // The first case would write next to the clone, the second into its hooks. The third matters
  // where file names ignore case and .GIT is the same folder as .git. In the last, "a" is both a
  // link and a folder, so a/x would be written through the link into the outside folder.
  const Case cases[] = {
      {"dot-dot", dir_of("..", file_x)},
      {"git-hooks", dir_of(".git", dir_of("hooks", file_x))},
      {"upper-case-git",
       WriteTree(*st, {{".GIT", filemode::Dir, WriteTree(*st, {{"config", filemode::Regular, blob}})}})},
      {"link-and-folder", WriteTree(*st, {{"a", filemode::Symlink, link}, {"a", filemode::Dir, file_x}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    object::Commit commit;
    commit.Author = commit.Committer = object::Signature{"x", "x@example.com", {}};
    commit.Message = "evil\n";
    commit.TreeHash = c.tree;
    auto o = st->NewEncodedObject();
    ASSERT_FALSE(commit.Encode(*o));
    const Hash id = *st->SetEncodedObject(o);
    // A branch must name the commit for a clone to ask for it; its name is the case's name.
    s.InBare("git update-ref refs/heads/" + c.name + " " + id.String());

    testutil::TempDir dir;
    const fs::path path = dir / "clone";
    CloneOptions co{
        .URL = s.URL(), .Auth = Token(), .ReferenceName = ReferenceName("refs/heads/" + c.name), .SingleBranch = true};
    auto [r, err] = PlainClone(path, false, co);
    EXPECT_TRUE(base::Is(err, ErrUnsafePath)) << err.Message();
    // The clone sits in dir/clone, so "../x" would turn up here.
    EXPECT_FALSE(fs::exists(dir / "x"));
    EXPECT_FALSE(fs::exists(path / ".git/hooks/x"));
    EXPECT_FALSE(fs::exists(path / ".GIT"));
    EXPECT_TRUE(fs::is_empty(outside.path()));
    // The refused checkout must leave a repository whose configuration git can still read.
    Git("git config --get core.bare", path);
  }
}

TEST(WorktreeTest, SubmoduleStatusAndUpdateAgreeWithGit) {
  ServedRepo s;
  Pair p(s);
  auto w = p.W();
  auto subs = w->Submodules();
  ASSERT_TRUE(subs) << subs.error().Message();
  ASSERT_EQ(subs->size(), 1u);
  auto st = subs->Status();
  ASSERT_TRUE(st) << st.error().Message();
  // Before the submodule is set up, the whole text must equal git's; the detail in brackets
  // matters only later.
  EXPECT_EQ(st->String(), Git("git submodule status", p.Engine()));

  SubmoduleUpdateOptions plain;
  // Update does not initialise on its own: without Init it refuses, and the next call sets the
  // flag.
  EXPECT_TRUE(base::Is((*subs)[0]->Update(plain), ErrSubmoduleNotInitialized));
  SubmoduleUpdateOptions o{.Init = true, .Auth = Token()};
  base::Error err = (*subs)[0]->Update(o);
  ASSERT_FALSE(err) << err.Message();
  // The update has already initialised the submodule, so doing it again is an error.
  EXPECT_TRUE(base::Is((*subs)[0]->Init(), ErrSubmoduleAlreadyInitialized));
  EXPECT_EQ(testutil::ReadFileOrDie(p.Engine() / "vendor/lib/lib.txt"), "lib\n");
  // Read again after the update, so the status is not taken from the objects obtained before it.
  auto again = w->Submodules();
  ASSERT_TRUE(again);
  auto st2 = again->Status();
  ASSERT_TRUE(st2) << st2.error().Message();
  // git reads the same state, id and path; its detail names a reference
  // where ours gives the short id.
  const std::string line = st2->String(), git_line = Git("git submodule status", p.Engine());
  // Compares everything before the bracket: the state sign, the id and the path.
  EXPECT_EQ(line.substr(0, line.find(" (")), git_line.substr(0, git_line.find(" (")));
  // Character 0 is the state sign, so the seven characters from position 1 are the start of the
  // id, which the engine repeats in brackets.
  EXPECT_EQ(line.substr(line.find(" (")), " (" + line.substr(1, 7) + ")\n");
  // A blank means that the checked-out commit is the recorded one.
  EXPECT_EQ(st2->String()[0], ' ');
  EXPECT_EQ(Git("git status --porcelain", p.Engine()), "");
  // HEAD:vendor/lib gives the commit id that the parent's tree records for the submodule.
  EXPECT_EQ(Git("git -C vendor/lib rev-parse HEAD", p.Engine()), Git("git rev-parse HEAD:vendor/lib", p.Engine()));
  Git("git -C vendor/lib fsck --no-progress", p.Engine());
}

TEST(WorktreeTest, GrepEqualsGitGrep) {
  ServedRepo s;
  Pair p(s);
  auto w = p.W();
  for (const char* pattern : {"hello", "line", "echo", "o"}) {
    SCOPED_TRACE(pattern);
    GrepOptions o{.Patterns = {std::make_shared<const re2::RE2>(pattern)}};
    GrepResults res = w->Grep(o);
    ASSERT_FALSE(res.Err) << res.Err.Message();
    std::string got;
    for (const GrepResult& g : res.Results)
      got += g.FileName + ":" + std::to_string(g.LineNumber) + ":" + g.Content + "\n";
    // Git puts "HEAD:" before each line when it searches a revision; sed removes it so that both
    // sides read file, line number and content.
    const std::string want =
        testutil::Run(std::string("git grep -n --no-color -e '") + pattern + "' HEAD | sed 's/^HEAD://'", p.Engine())
            .out;
    EXPECT_EQ(got, want);
    if (!res.Results.empty()) {
      // With neither commit nor reference given, the search runs on HEAD and its results carry the
      // commit's id as their name.
      EXPECT_EQ(res.Results[0].TreeName, p.Rev("HEAD").String());
    }
  }
  // The two ways to choose a commit exclude each other, even where both lead to the same one.
  GrepOptions both{.CommitHash = p.Rev("HEAD"), .ReferenceName = ReferenceName("refs/heads/main")};
  EXPECT_TRUE(base::Is(w->Grep(both).Err, ErrCommitHashOrReferenceName));
  // A last empty line after the final newline is a line of its own.
  GrepOptions inverted{.Patterns = {std::make_shared<const re2::RE2>(".")},
                       .InvertMatch = true,
                       .ReferenceName = ReferenceName("refs/heads/main"),
                       .PathSpecs = {std::make_shared<const re2::RE2>("^README")}};
  GrepResults inv = w->Grep(inverted);
  ASSERT_EQ(inv.Results.size(), 1u);
  EXPECT_EQ(inv.Results[0].String(), "refs/heads/main:README.md:3:");
}

TEST(WorktreeTest, PullFastForwardsAndRefusesOtherwise) {
  ServedRepo s;
  Pair p(s);
  PullOptions o{.Auth = Token()};
  // Right after the clone there is nothing to fetch, and Pull says so with an error value instead
  // of plain success.
  EXPECT_TRUE(base::Is(p.W()->Pull(o), ErrAlreadyUpToDate));

  // Pushes straight into the bare repository behind the server, so the next pull finds one commit
  // that descends from the clone's HEAD.
  s.src.Git("echo three > three.txt && git add three.txt && git commit -qm three && git push -q '" + s.Bare().string() +
            "' main");
  PullOptions again{.Auth = Token()};
  base::Error err = p.W()->Pull(again);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Git("git rev-parse HEAD", p.Engine()), s.src.Git("git rev-parse main"));
  // An empty status shows that the index and the files moved along with HEAD, not just the branch.
  EXPECT_EQ(Git("git status --porcelain", p.Engine()), "");
  EXPECT_EQ(testutil::ReadFileOrDie(p.Engine() / "three.txt"), "three\n");

  // A local commit that the remote's history lacks.
  Git("git -c user.name=x -c user.email=x@example.com commit -q --allow-empty -m local", p.Engine());
  s.src.Git("echo four > four.txt && git add four.txt && git commit -qm four && git push -q '" + s.Bare().string() +
            "' main");
  PullOptions diverged{.Auth = Token()};
  // Both sides now have a commit the other lacks, so moving the branch forward would drop the
  // local one; Pull refuses instead of merging.
  EXPECT_TRUE(base::Is(p.W()->Pull(diverged), ErrNonFastForwardUpdate));
}

}  // namespace
}  // namespace gitengine
