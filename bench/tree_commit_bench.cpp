// A 10,000-blob tree in 200 folders committed through the libgit2 tree
// builder, then a commit changing 50 blobs, against git update-index +
// git write-tree + git commit-tree on the same content, in the same run.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench/internal/shell.h"
#include "store/g2g/g2g.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBlobs = 10000;
constexpr int kFolders = 200;
// The changed blobs are 10000 / 50 = 200 apart, the same as the number of folders, so all of them
// fall into folder000 and are its whole content.
constexpr int kChanged = 50;

// Spreads the blobs round robin, 50 to a folder: i = 201 gives folder001/object00201.json.
std::string PathOf(int i) { return fmt::format("folder{:03}/object{:05}.json", i % kFolders, i); }
std::string Content(int i, int version) {
  // Doubled braces print as single ones: i = 2, version 1 gives
  // {"do_objectID":"2","version":1,"frame":{"x":6,"y":14}}.
  return fmt::format("{{\"do_objectID\":\"{}\",\"version\":{},\"frame\":{{\"x\":{},\"y\":{}}}}}", i, version, i * 3,
                     i * 7);
}

// The command's output without its line ends.
std::string Run(const std::string& command) {
  // Git puts these ids into its next shell commands, where a line end would cut the command short.
  std::string out = bench::Run(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Each round uses the same names again, so the old repository goes first; its objects would
// otherwise spare the next round some writes.
std::string Fresh(const stdfs::path& base, const std::string& name) {
  stdfs::path dir = base / name;
  stdfs::remove_all(dir);
  Run("git init -q --bare '" + dir.string() + "'");
  return dir.string();
}

// Root tree ids after each of the two commits. Trees are compared and not commits, because the
// signatures of the two sides differ.
struct Trees {
  std::string first, second;
};

Trees Ours(const std::string& repo_path) {
  auto repo = *store::g2g::OpenRepository(base::Context::Background(), repo_path);
  store::storeapi::CommitSignature sig{"Bench", "bench@example.com", {}};
  auto builder = repo->NewTreeBuilder();
  // Results are dropped here, but a blob that didn't get written would show in main as a different
  // tree id.
  for (int i = 0; i < kBlobs; ++i) (void)builder->WriteBlob(PathOf(i), Content(i, 1));
  auto first = *repo->CreateCommit("refs/heads/main", sig, "first", *builder->Tree(), {});
  // Starts from the first commit's tree, so just the 50 changed blobs are written and the other
  // 9,950 carry over.
  auto change = first->Tree()->TreeBuilder();
  // The path takes the spread index, the content the plain i: the third change writes
  // object00400.json with do_objectID 2. Git must pair them the same way, or the second trees
  // differ.
  for (int i = 0; i < kChanged; ++i) (void)change->WriteBlob(PathOf(i * (kBlobs / kChanged)), Content(i, 2));
  auto second = *repo->CreateCommit("refs/heads/main", sig, "second", *change->Tree(), {first->SHA()});
  return {first->Tree()->SHA(), second->Tree()->SHA()};
}

Trees Git(const std::string& repo, const stdfs::path& files) {
  // Put before each command, since every Run starts a new shell. The cd makes the relative paths
  // of the lists resolve, and the index file in the repository carries the staged state from one
  // command to the next. commit-tree needs the author and committer names.
  std::string env = "cd '" + files.string() + "' && export GIT_WORK_TREE=. GIT_DIR='" + repo + "' GIT_INDEX_FILE='" + repo +
                    "/index' GIT_AUTHOR_NAME=B GIT_AUTHOR_EMAIL=b@x GIT_COMMITTER_NAME=B GIT_COMMITTER_EMAIL=b@x && ";
  // update-index hashes the listed files, writes their blobs and stages them.
  auto stage = [&](const std::string& list) { Run(env + "git update-index --add --stdin < '" + list + "'"); };
  stage((files / "all.list").string());
  std::string tree1 = Run(env + "git write-tree");
  std::string commit1 = Run(env + "git commit-tree " + tree1 + " -m first");
  for (int i = 0; i < kChanged; ++i) {
    // These writes count in git's time. The temporary stream closes at the end of the statement,
    // so the content is on disk before git hashes it.
    std::ofstream(files / PathOf(i * (kBlobs / kChanged)), std::ios::trunc) << Content(i, 2);
  }
  // The index still holds all the blobs from the first stage, so listing the 50 changed ones is
  // enough for a full second tree.
  stage((files / "changed.list").string());
  std::string tree2 = Run(env + "git write-tree");
  Run(env + "git commit-tree " + tree2 + " -p " + commit1 + " -m second");
  return {tree1, tree2};
}

// Runs before every round because Git leaves version 2 in the changed files. The lists lie beside
// the folders but name only the blobs, so they don't get into the tree.
void PrepareFiles(const stdfs::path& files) {
  stdfs::remove_all(files);
  stdfs::create_directories(files);
  std::ofstream all(files / "all.list");
  std::ofstream changed(files / "changed.list");
  // Opening an ofstream doesn't create folders, so they must exist before the blobs are written.
  for (int f = 0; f < kFolders; ++f) stdfs::create_directories(files / fmt::format("folder{:03}", f));
  for (int i = 0; i < kBlobs; ++i) {
    std::ofstream(files / PathOf(i)) << Content(i, 1);
    all << PathOf(i) << "\n";
  }
  for (int i = 0; i < kChanged; ++i) changed << PathOf(i * (kBlobs / kChanged)) << "\n";
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  stdfs::path base = stdfs::temp_directory_path() / "varnel-tree-commit-bench";
  // Clears what a run that ended early may have left.
  stdfs::remove_all(base);
  stdfs::create_directories(base);
  stdfs::create_directories(base / "files");

  constexpr int kRounds = 3;
  std::vector<double> ours, git;
  for (int round = 0; round < kRounds; ++round) {
    PrepareFiles(base / "files");  // files on disk for git, outside the timing
    std::string ours_repo = Fresh(base, "ours"), git_repo = Fresh(base, "git");

    auto t0 = Clock::now();
    Trees a = Ours(ours_repo);
    auto t1 = Clock::now();
    Trees b = Git(git_repo, base / "files");
    auto t2 = Clock::now();
    // Every round is checked, and a mismatch ends the program before any time is printed.
    if (a.first != b.first || a.second != b.second) {
      fprintf(stderr, "trees differ: %s/%s against git's %s/%s\n", a.first.c_str(), a.second.c_str(),
              b.first.c_str(), b.second.c_str());
      return 1;
    }
    ours.push_back(Seconds(t1 - t0));
    git.push_back(Seconds(t2 - t1));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(git.begin(), git.end());
  // The middle of the sorted times, index 1 of 3; this is the true median as long as kRounds is
  // odd.
  double our_median = ours[kRounds / 2], git_median = git[kRounds / 2];
  printf("tree of %d blobs in %d folders, then %d changed: ours %.3f s, git %.3f s (median of %d)\n", kBlobs,
         kFolders, kChanged, our_median, git_median, kRounds);
  printf("tree commit: %.2fx git's time\n", our_median / git_median);
  stdfs::remove_all(base);
  return 0;
}
