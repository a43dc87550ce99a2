/*
 * Checks status, staging and commits by letting real git judge the result. Most tests build a
 * temporary repository with shell commands, run the engine on it, and compare its index, files or
 * objects with git's own output. The staging test keeps a second clone on which git performs the
 * matching steps, so both sides must go through the same sequence in the same order. Other tests
 * feed the engine indexes that cannot become a tree, or let git verify a signature. The helpers
 * turn command output and folder contents into sets, which makes the comparisons independent of
 * order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "gitengine/plumbing/format/index/index.h"
#include "gitengine/repository.h"
#include "gitengine/worktree.h"
#include "testutil/testutil.h"

namespace gitengine {
namespace {

namespace fs = std::filesystem;
namespace index = plumbing::format::index;
using plumbing::Hash;
using plumbing::NewHash;

std::string Git(const std::string& command, const fs::path& dir) { return testutil::MustRun(command, dir); }

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// Every file and folder below `dir`, .git left out.
std::set<std::string> Disk(const fs::path& dir) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      // Without this the iterator would still descend into the folder that was just skipped.
      it.disable_recursion_pending();
      continue;
    }
    // The slash tells an empty folder from a file of the same name, so a folder left behind by one
    // side shows up as a difference.
    out.insert(fs::relative(it->path(), dir).string() + (it->is_directory() ? "/" : ""));
  }
  return out;
}

// A repository made by git with a history, an ignore rule and a folder.
struct Repo {
  // Commits .gitignore, a, b, c, d/e and d/f/g. The nested d/f lets the removal tests see whether
  // emptied folders go too.
  Repo() {
    repo.Git("echo '*.log' > .gitignore && echo a > a && echo b > b && echo c > c && mkdir -p d/f && "
             "echo e > d/e && echo g > d/f/g && git add . && git commit -qm one");
  }
  fs::path path() const { return repo.path(); }
  std::unique_ptr<Worktree> W() {
    // The repository is opened on first use and then kept, so later worktrees share it.
    if (!r) r = *PlainOpen(path());
    return *r->Worktree();
  }
  // Declared before r, so the opened Repository is released before the folder it works on.
  testutil::TempRepo repo;
  std::shared_ptr<Repository> r;
};

TEST(WorktreeStatusTest, AgreesWithGitStatus) {
  Repo r;
  auto fresh = r.W()->Status();
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_TRUE(fresh->IsClean());
  EXPECT_EQ(fresh->String(), "");

  // Covers these states: new and u/v/w untracked, staged added, am added and then edited, a edited
  // only on disk, b edited and staged, c deleted only on disk, d/e deleted in the index too. The
  // two .log files are ignored and must not appear.
  r.repo.Git("echo n > new && mkdir -p u/v && echo w > u/v/w && echo s > staged && git add staged && "
             "echo am > am && git add am && echo more >> am && echo a2 >> a && echo b2 >> b && git add b && "
             "rm c && git rm -q d/e && echo l > x.log && echo l > d/y.log");
  auto s = r.W()->Status();
  ASSERT_TRUE(s) << s.error().Message();
  // Compared as sets, so the order of lines is free. The option makes git name u/v/w itself
  // instead of just the folder u/.
  EXPECT_EQ(Lines(s->String()), Lines(Git("git status --porcelain --untracked-files=all", r.path())));
  EXPECT_TRUE(s->IsUntracked("new"));
  EXPECT_FALSE(s->IsUntracked("a"));
  EXPECT_FALSE(s->IsClean());
}

TEST(WorktreeStatusTest, StatusOfAnUnbornBranchAndRenameText) {
  testutil::TempRepo repo;
  repo.Git("echo n > new");
  auto r = *PlainOpen(repo.path());
  auto s = (*r->Worktree())->Status();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->String(), "?? new\n");

  Status renamed;
  // The key is the old path and the last field the new one. The first letter is the index's state
  // and the blank after it the unmodified worktree, followed by the separating space.
  renamed.Files["old.txt"] = {StatusCode::Renamed, StatusCode::Unmodified, "new.txt"};
  EXPECT_EQ(renamed.String(), "R  old.txt -> new.txt\n");
}

// The engine's staging on one repository and git's on a twin leave the same
// index and the same files.
TEST(WorktreeStatusTest, StagingMatchesGit) {
  Repo engine;
  testutil::TempDir twin_dir;
  const fs::path twin = twin_dir / "twin";
  // A clone starts from the same commit and the same files, so later differences come from the
  // staging steps alone.
  Git("git clone -q \"" + engine.path().string() + "\" twin", twin_dir.path());
  auto both = [&](const std::string& command) {
    Git(command, engine.path());
    Git(command, twin);
  };
  both("echo n > new && mkdir -p nd/sub/.git nd/x && echo i > nd/i.log && echo j > nd/x/j && "
       "echo inner > nd/sub/.git/HEAD && echo a2 >> a && rm c && echo u > d/untracked && echo t > t1.txt && "
       "echo t > t2.txt");
  auto w = engine.W();

  auto added = w->Add("new");
  ASSERT_TRUE(added) << added.error().Message();
  // The first 40 characters are the id in hex; the cut drops the newline that git prints.
  EXPECT_EQ(added->String(), Git("git hash-object new", engine.path()).substr(0, 40));
  auto folder = w->Add("nd");
  ASSERT_TRUE(folder) << folder.error().Message();
  // A folder has no blob of its own to report, so the id is zero although files were staged.
  EXPECT_TRUE(folder->IsZero());
  auto deleted = w->Add("c");  // gone on disk: the deletion is staged
  ASSERT_TRUE(deleted) << deleted.error().Message();
  // For a staged deletion Add returns the id the removed entry had, which is still the one in
  // HEAD.
  EXPECT_EQ(deleted->String(), Git("git rev-parse HEAD:c", engine.path()).substr(0, 40));
  // A base::Error converts to true when it holds an error, so ASSERT_FALSE here means success.
  ASSERT_FALSE(w->AddGlob("t*.txt"));
  // Git needs -f for nd/i.log because of the ignore rule, while the engine staged it as part of
  // the folder. The nested .git is not named here, so the engine must have skipped it as well.
  Git("git add new && git add -f nd/i.log nd/x/j && git rm -q c && git add t1.txt t2.txt", twin);
  // Compares mode, id, stage and path of each entry.
  EXPECT_EQ(Git("git ls-files -s", engine.path()), Git("git ls-files -s", twin));
  EXPECT_TRUE(base::Is(w->AddGlob("*.none"), ErrGlobNoMatch));

  auto moved = w->Move("b", "b2");
  ASSERT_TRUE(moved) << moved.error().Message();
  auto removed = w->Remove("d");  // its untracked file stays
  ASSERT_TRUE(removed) << removed.error().Message();
  // Matches t1.txt and t2.txt. The next pattern matches nothing and must succeed all the same.
  ASSERT_FALSE(w->RemoveGlob("t?.txt"));
  ASSERT_FALSE(w->RemoveGlob("none*"));
  // The -f is needed for the two t files, since git refuses to remove files whose staged content
  // is not in HEAD.
  Git("git mv b b2 && git rm -rq d && git rm -qf t1.txt t2.txt", twin);
  EXPECT_EQ(Git("git ls-files -s", engine.path()), Git("git ls-files -s", twin));
  EXPECT_EQ(Disk(engine.path()), Disk(twin));

  auto untracked = w->Move("d/untracked", "u2");
  ASSERT_FALSE(untracked);
  EXPECT_TRUE(base::Is(untracked.error(), index::ErrEntryNotFound));
  // The failed move must not have renamed the file: the index is consulted before the disk
  // changes.
  EXPECT_TRUE(fs::exists(engine.path() / "d/untracked"));
  auto onto = w->Move("a", "b2");
  ASSERT_FALSE(onto);
  EXPECT_TRUE(base::Is(onto.error(), ErrDestinationExists));

  // Clean: the root's untracked files, then with Dir every untracked file and
  // the folders left empty. Ignored files stay.
  both("rm -rf nd/sub && echo r > root-untracked && mkdir -p e1/e2 && echo z > z.log");
  // Without Dir only root-untracked goes; d/untracked and the empty e1/e2 are still expected on
  // both sides.
  ASSERT_FALSE(w->Clean({}));
  Git("git clean -fq", twin);
  EXPECT_EQ(Disk(engine.path()), Disk(twin));
  // Now d/untracked goes together with d, and e1/e2 with e1, while z.log is ignored and stays.
  ASSERT_FALSE(w->Clean({.Dir = true}));
  Git("git clean -fdq", twin);
  EXPECT_EQ(Disk(engine.path()), Disk(twin));
}

TEST(WorktreeCommitTest, TreesEqualGitsAndHistoryIsClean) {
  testutil::TempRepo repo;
  // An unborn branch: the commit has no parents and creates it.
  repo.Git("git checkout -q -b topic && mkdir a && echo 1 > a-b && echo 2 > a.txt && echo 3 > a/b && "
           "ln -s a.txt link && chmod +x a-b && git add .");
  auto r = *PlainOpen(repo.path());
  auto w = *r->Worktree();
  const auto sig = plumbing::object::Signature{"A U Thor", "author@example.com", {1700000000, 3600}};
  // No committer is given, yet Commit reads one after Validate, so this also relies on Validate
  // filling it in.
  CommitOptions o{.Author = sig};
  auto first = w->Commit("first\n", o);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Git("git rev-parse topic", repo.path()).substr(0, 40), first->String());
  EXPECT_EQ(Git("git rev-parse HEAD^{tree}", repo.path()), Git("git write-tree", repo.path()));
  // Shows the tree order, where a folder sorts as if its name ended in a slash: "a-b", "a.txt",
  // "a/" follow the byte values 0x2d, 0x2e, 0x2f. A plain sort by name would put a first.
  EXPECT_EQ(Git("git cat-file -p HEAD^{tree} | cut -f2", repo.path()), "a-b\na.txt\na\nlink\n");
  // One id of 40 characters and a newline make 41; a parent would add a space and another 40.
  EXPECT_EQ(Git("git rev-list --parents HEAD", repo.path()).size(), 41u);
  EXPECT_TRUE((*w->Status()).IsClean());

  // With All, modified and deleted files are staged first; new ones are not.
  repo.Git("echo 4 >> a/b && rm a.txt && echo new > untracked");
  CommitOptions all{.All = true, .Author = sig};
  auto second = w->Commit("second", all);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(Git("git rev-parse HEAD^", repo.path()).substr(0, 40), first->String());
  // The deleted a.txt is gone from the commit and the new file untracked is not in it.
  EXPECT_EQ(Git("git ls-tree -r --name-only HEAD", repo.path()), "a-b\na/b\nlink\n");
  EXPECT_EQ(Git("git rev-parse HEAD^{tree}", repo.path()), Git("git write-tree", repo.path()));
  // The message had no final newline, and none may be added.
  EXPECT_EQ(Git("git cat-file -p HEAD | tail -n 1", repo.path()), "second");
  EXPECT_EQ(testutil::Run("git fsck --strict --no-dangling", repo.path()).exit_code, 0);

  CommitOptions none;
  EXPECT_TRUE(base::Is(w->Commit("x", none).error(), ErrAuthorRequired));
}

TEST(WorktreeCommitTest, RefusesIndexesThatMakeNoTree) {
  const auto sig = plumbing::object::Signature{"A U Thor", "author@example.com", {1700000000, 3600}};
  const Hash blob = NewHash("e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Hash>> entries;
    const base::Error* want;
  };
  // In order: the same name twice, a path whose prefix "x" is itself a file, and a file entry
  // without an id.
  const Case kCases[] = {
      {"two stages", {{"x", blob}, {"x", blob}}, &ErrDuplicateIndexEntry},
      {"below a file", {{"x", blob}, {"x/y", blob}}, &ErrDuplicateIndexEntry},
      {"zero id", {{"x", Hash()}}, &ErrIndexEntryWithoutObject},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempRepo repo;
    // The base commit gives HEAD a value that a refused commit must leave alone.
    repo.Git("git commit -q --allow-empty -m base && : > empty && git add empty");
    auto r = *PlainOpen(repo.path());
    auto idx = *r->Storer()->Index();
    for (const auto& [name, h] : c.entries) {
      auto e = idx.Add(name);
      e->Hash = h;
      e->Mode = plumbing::filemode::Regular;
    }
    // Storing such an index is allowed, so the refusal has to come from building the trees in
    // Commit.
    ASSERT_FALSE(r->Storer()->SetIndex(idx));
    const std::string head = Git("git rev-parse HEAD", repo.path());
    CommitOptions o{.Author = sig};
    auto made = (*r->Worktree())->Commit("m", o);
    ASSERT_FALSE(made);
    EXPECT_TRUE(base::Is(made.error(), *c.want)) << made.error().Message();
    // The check runs before a tree or commit is written, so HEAD still names the base commit.
    EXPECT_EQ(Git("git rev-parse HEAD", repo.path()), head);
  }
}

}  // namespace
}  // namespace gitengine

namespace gitengine {
namespace {

TEST(WorktreeCommitTest, SignedCommitVerifiesWithGit) {
  testutil::TempRepo repo;
  repo.Git("echo a > a && git add a");
  testutil::TempDir gnupg;
  // Prefixed to the commands that use gpg, so that keys are made and looked up in a temporary
  // folder and not in the user's own keyring.
  const std::string env = "GNUPGHOME='" + gnupg.path().string() + "' ";
  testutil::MustRun(env +
                        "gpg -q --batch --pinentry-mode loopback --passphrase '' --quick-gen-key "
                        "'Signer <signer@example.com>' ed25519 sign never 2>/dev/null && " +
                        env + "gpg -q --batch --armor --export-secret-keys > secret.asc",
                    gnupg.path());
  auto r = *PlainOpen(repo.path());
  CommitOptions o{.Author = plumbing::object::Signature{"Signer", "signer@example.com", {1700000000, 0}},
                  .SignKey = std::make_shared<SigningKey>(SigningKey{testutil::ReadFileOrDie(gnupg / "secret.asc"), ""})};
  auto made = (*r->Worktree())->Commit("signed\n", o);
  ASSERT_TRUE(made) << made.error().Message();
  // Git checks the signature against the commit without its signature header, which is the form
  // Commit encodes and signs before it encodes the final object.
  testutil::MustRun(env + "git -C '" + repo.path().string() + "' verify-commit HEAD 2>/dev/null");
}

}  // namespace
}  // namespace gitengine
