// The whole difference against libgit2's, and the path-by-path answers
// against the whole difference of the same two trees, on the kinds of change
// that make them part ways if either is wrong: files changed, added,
// removed, turned into folders or into a link to the same bytes, a mode alone
// changed, empty folders, and root entries that only start like a file's
// folder; then on every commit of a generated history.
#include "zub/objhistory/changes.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <unordered_map>

#include "store/store.h"
#include "testutil/testutil.h"

namespace zub::objhistory {
namespace {

namespace storeapi = store::storeapi;

std::vector<std::string> Lines(const std::string& text) { return testutil::Lines(text); }

// Every path of a blob or folder in either tree, with its folders' prefixes,
// and a few that neither holds.
std::set<std::string> PathsOf(const testutil::TempRepo& repo, const std::vector<std::string>& commits) {
  std::set<std::string> paths = {"missing", "F.varnel/missing/data", "F.varnel//data", "F.varnel/./info"};
  for (const std::string& c : commits) {
    for (const std::string& p : Lines(repo.Git("git ls-tree -r -t --name-only " + c))) {
      paths.insert(p);
      paths.insert(p + "/data");
    }
  }
  return paths;
}

std::set<std::string> RootNames(const testutil::TempRepo& repo, const std::vector<std::string>& commits) {
  std::set<std::string> names;
  for (const std::string& c : commits) {
    for (const std::string& n : Lines(repo.Git("git ls-tree --name-only " + c))) names.insert(n);
  }
  return names;
}

// libgit2's own difference of the two commits, with which the whole
// difference (read folder by folder where ids differ) must agree.
std::unordered_map<std::string, storeapi::Delta> LibgitDeltas(const storeapi::RepositoryPtr& repo,
                                                              const storeapi::CommitPtr& before,
                                                              const storeapi::CommitPtr& after) {
  auto diff = repo->DiffCommitToCommit(before, after, nullptr);
  EXPECT_TRUE(diff) << diff.error().Message();
  if (!diff) return {};
  auto deltas = (*diff)->Deltas();
  EXPECT_TRUE(deltas);
  return deltas ? *deltas : std::unordered_map<std::string, storeapi::Delta>{};
}

void ExpectAsLibgit(const std::unordered_map<std::string, storeapi::Delta>& deltas, Changes& whole,
                    const std::string& path) {
  auto got = whole.At(path);
  ASSERT_TRUE(got);
  auto want = deltas.find(path);
  if (want == deltas.end()) {
    EXPECT_FALSE(got->has_value()) << path;
  } else {
    EXPECT_EQ(*got, std::optional(want->second)) << path;
  }
}

// Compares every answer of the two kinds for parent -> commit.
void ExpectSameAnswers(const testutil::TempRepo& git, const storeapi::RepositoryPtr& repo, const std::string& parent,
                       const std::string& commit, const std::set<std::string>& paths,
                       const std::set<std::string>& file_ids) {
  SCOPED_TRACE(parent + ".." + commit);
  auto before = repo->GetCommit(parent);
  auto after = repo->GetCommit(commit);
  ASSERT_TRUE(before && after);
  auto whole = WholeDifference(repo, *before, *after);
  ASSERT_TRUE(whole) << whole.error().Message();
  std::unique_ptr<Changes> by_path = PathByPath(repo, (*before)->Tree(), (*after)->Tree());
  const auto deltas = LibgitDeltas(repo, *before, *after);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ExpectAsLibgit(deltas, **whole, path);
    auto want = (*whole)->At(path);
    auto got = by_path->At(path);
    ASSERT_TRUE(want && got) << (got ? "" : got.error().Message());
    EXPECT_EQ(*got, *want);
  }
  for (const std::string& id : file_ids) {
    SCOPED_TRACE("file " + id);
    auto want = (*whole)->FileChanged(id);
    auto got = by_path->FileChanged(id);
    ASSERT_TRUE(want && got) << (got ? "" : got.error().Message());
    EXPECT_EQ(*got, *want);
  }
  for (const std::string& name : RootNames(git, {parent, commit})) {
    SCOPED_TRACE("below " + name);
    auto changed = (*whole)->MayHaveChangedBelow(name);
    auto may = by_path->MayHaveChangedBelow(name);
    ASSERT_TRUE(changed && may);
    // Path by path may only err on the side of looking.
    if (*changed) EXPECT_TRUE(*may);
  }
}

TEST(ChangesTest, PathByPathAnswersAsTheWholeDifference) {
  testutil::TempRepo git;
  auto put = [&](const std::string& path, const std::string& bytes) {
    testutil::WriteFileOrDie(git.path() / path, bytes);
  };
  put("F.varnel/info", "i");
  put("F.varnel/data/A/data", "a1");
  put("F.varnel/data/A/meta", "am");
  put("F.varnel/data/B/data", "b1");
  put("F.varnel/data/C/data", "c1");
  put("F.varnel/x", "x");
  put("F.varnel/run", "r");
  put("F.varnel/link", "x");
  put("G.varnel/info", "g");
  put("G.varnelextra", "g-extra");
  put("H.varnel/info", "h");
  put("commit.json", "{}");
  const std::string first = git.Git("git add -A && git commit -qm a && git rev-parse HEAD").substr(0, 40);

  put("F.varnel/data/A/data", "a2");                   // modified
  std::filesystem::remove_all(git.path() / "F.varnel/data/B");  // deleted
  put("F.varnel/data/D/data", "d1");                   // added
  std::filesystem::remove(git.path() / "F.varnel/x");
  put("F.varnel/x/data", "x");                         // a file become a folder
  git.Git("chmod +x F.varnel/run");                    // the mode alone
  std::filesystem::remove(git.path() / "F.varnel/link");
  std::filesystem::create_symlink("x", git.path() / "F.varnel/link");  // a link to the same bytes
  put("G.varnelextra", "g-extra2");                    // only starts like G's folder
  put("commit.json", "{\"type\":\"UPDATE\"}");
  const std::string second = git.Git("git add -A && git commit -qm b && git rev-parse HEAD").substr(0, 40);

  // Empty folders added: one below a file's folder, one as a whole file's
  // folder; the difference holds neither.
  const std::string empty = git.Git("git mktree < /dev/null").substr(0, 40);
  const std::string h_tree = git.Git("(git ls-tree HEAD:H.varnel; printf '040000 tree " + empty +
                                     "\\tempty\\n') | git mktree").substr(0, 40);
  const std::string root = git.Git("(git ls-tree HEAD | grep -v 'H.varnel$'; printf '040000 tree " + h_tree +
                                   "\\tH.varnel\\n040000 tree " + empty + "\\tE.varnel\\n') | git mktree")
                               .substr(0, 40);
  const std::string third = git.Git("git commit-tree -p HEAD -m c " + root).substr(0, 40);

  const std::set<std::string> ids = {"F", "G", "H", "E", "F.varnel", "", "data/A"};
  for (const store::Impl impl : {store::ImplG2G, store::ImplBuiltinEngine}) {
    SCOPED_TRACE(std::string(impl));
    auto repo = store::OpenRepo(base::Context::Background(), git.path().string(), impl);
    ASSERT_TRUE(repo) << repo.error().Message();
    if (impl == store::ImplBuiltinEngine) {
      // The built-in engine keeps no differences of its own.
      if (!(*repo)->DiffCommitToCommit(*(*repo)->GetCommit(first), *(*repo)->GetCommit(second), nullptr)) continue;
    }
    const std::set<std::string> paths = PathsOf(git, {first, second, third});
    for (const auto& [from, to] : {std::pair{first, second}, std::pair{second, third}, std::pair{first, third},
                                   std::pair{second, first}, std::pair{third, second}}) {
      ExpectSameAnswers(git, *repo, from, to, paths, ids);
    }
  }
}

TEST(ChangesTest, PathByPathAnswersAsTheWholeDifferenceOnAGeneratedHistory) {
  testutil::TempDir dir;
  const std::string repo_dir = (dir.path() / "repo").string();
  testutil::MustRun("/usr/bin/python3 '" + (testutil::SourceDir() / "zub/objhistory/testdata/make_history.py").string() +
                    "' '" + repo_dir + "' 11 120 --upgrades > /dev/null");
  auto repo = store::OpenRepo(base::Context::Background(), repo_dir, store::ImplG2G);
  ASSERT_TRUE(repo);
  auto git = [&](const std::string& command) { return testutil::MustRun("git -C '" + repo_dir + "' " + command); };
  const std::vector<std::string> commits = Lines(git("rev-list --first-parent master"));
  ASSERT_GT(commits.size(), 100u);
  for (size_t i = 0; i + 1 < commits.size(); ++i) {
    const std::string& commit = commits[i];
    const std::string& parent = commits[i + 1];
    std::set<std::string> paths, ids;
    for (const std::string& c : {commit, parent}) {
      for (const std::string& p : Lines(git("ls-tree -r -t --name-only " + c))) {
        paths.insert(p);
        if (p.ends_with(".varnel")) ids.insert(p.substr(0, p.size() - 7));
      }
    }
    auto before = (*repo)->GetCommit(parent);
    auto after = (*repo)->GetCommit(commit);
    ASSERT_TRUE(before && after);
    auto whole = WholeDifference(*repo, *before, *after);
    ASSERT_TRUE(whole);
    std::unique_ptr<Changes> by_path = PathByPath(*repo, (*before)->Tree(), (*after)->Tree());
    const auto deltas = LibgitDeltas(*repo, *before, *after);
    for (const std::string& path : paths) {
      ExpectAsLibgit(deltas, **whole, path);
      auto want = (*whole)->At(path);
      auto got = by_path->At(path);
      ASSERT_TRUE(want && got);
      ASSERT_EQ(*got, *want) << parent << ".." << commit << " " << path;
    }
    for (const std::string& id : ids) {
      auto want = (*whole)->FileChanged(id);
      auto got = by_path->FileChanged(id);
      ASSERT_TRUE(want && got);
      ASSERT_EQ(*got, *want) << parent << ".." << commit << " file " << id;
      auto below = by_path->MayHaveChangedBelow(id + ".varnel");
      ASSERT_TRUE(below);
      if (*want) ASSERT_TRUE(*below);
    }
  }
}

}  // namespace
}  // namespace zub::objhistory
