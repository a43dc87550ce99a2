// The log of a branch of 10,000 commits, whole and limited to 50, against
// git rev-list --first-parent of the same range, with and without
// --max-count=50; the peak memory of a Log against that of git rev-list.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench/internal/shell.h"
#include "bench/internal/timing.h"
#include "testutil/testutil.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/project.h"
#include "zub/store.h"

namespace {

namespace stdfs = std::filesystem;
constexpr int kCommits = 10000;
constexpr int kLimit = 50;

// Writes a fast-import data command. The count is in bytes and must match exactly, as git reads
// that many without looking for an end mark: "change 7" goes out as "data 8", then the text.
void Data(std::ofstream& in, const std::string& s) { in << "data " << s.size() << "\n" << s << "\n"; }

// Returns 1, so that main can return the call itself and the timed lambda can pass it to exit.
int Fail(const std::string& what) {
  fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  const stdfs::path tmp = stdfs::temp_directory_path() / fmt::format("branch-log-bench-{}", getpid());
  stdfs::create_directories(tmp);
  auto store = zub::NewStoreWithRemoteURL((tmp / "store").string(), "https://git.example.com");
  if (!store) return Fail(store.error().Message());
  (*store)->User = store::User{"u1", "U", "u@example.com", ""};
  auto project = (*store)->CreateProject("6f1c1a52-0000-4000-8000-000000000002");
  if (!project) return Fail(project.error().Message());
  const std::string dir = (*project)->RepoDir();
  const std::string git = "cd '" + dir + "' && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git ";
  auto master = (*project)->GetBranch("master");
  auto made = (*project)->CreateBranch(**master, "long", "");
  if (!made) return Fail(made.error().Message());
  const std::string id = (*made)->ID;
  // The head before the import. The stream builds on it, and the git ranges below exclude it.
  const std::string start = (*made)->HeadSHA();
  {
    // The block closes the stream file before fast-import reads it.
    std::ofstream in(dir + "/log-stream");
    for (int c = 0; c < kCommits; ++c) {
      in << "commit refs/heads/" << id << "\ncommitter U <u1@users.varnelapp.com> " << 2000000 + c << " +0000\n";
      Data(in, fmt::format("change {}", c));
      // Only the first commit names its parent. For the later ones fast-import takes the current
      // tip of the same reference, which makes one straight chain of kCommits commits.
      if (c == 0) in << "from " << start << "\n";
      in << "M 100644 inline A.varnel/info\n";
      // The content differs in every commit, so that none repeats its parent's tree: c = 3 writes
      // {"v":3}, the doubled braces being fmt's escape.
      Data(in, fmt::format("{{\"v\":{}}}", c));
      in << "\n";
    }
  }
  bench::Run(git + "fast-import --quiet < log-stream");
  // Looked up again, since `made` was obtained before fast-import moved the reference.
  auto branch = (*project)->GetBranch(id);
  if (!branch) return Fail(branch.error().Message());

  struct Run {
    const char* name;
    int limit;
    std::string git_args;
  };
  // Both ranges leave out `start` and follow first parents only, newest commit first.
  const Run kRuns[] = {
      {"Log", zub::kNoLimit, "rev-list --first-parent " + start + ".." + id},
      {"LogWithLimit(50)", kLimit, fmt::format("rev-list --first-parent --max-count={} {}..{}", kLimit, start, id)},
  };
  for (const Run& run : kRuns) {
    // The same commits, the start appended when the limit left room for it.
    std::vector<std::string> want = testutil::Lines(bench::Run(git + run.git_args));
    // The unlimited log goes on to the commit the branch started from, which the range start..id
    // excludes, so 10,001 entries are expected. With a limit of 50 the log ends long before it.
    if (run.limit == zub::kNoLimit) want.push_back(start);
    auto log = (*branch)->LogWithLimit(run.limit);
    if (!log) return Fail(log.error().Message());
    std::vector<std::string> got;
    for (const auto& c : *log) got.push_back(c->SHA());
    // Compares the order as well as the commits, before any timing, so that no ratio is printed
    // for a wrong log.
    if (got != want) return Fail(fmt::format("{}: {} commits, git listed {}", run.name, got.size(), want.size()));

    // Each run asks for the log again on the same branch object, so opening the project and the
    // branch is not in this time.
    const double ours = bench::BestSeconds(5, [&] {
      auto again = (*branch)->LogWithLimit(run.limit);
      if (!again || again->empty()) exit(Fail("log failed"));
    });
    // Git's time includes starting the shell and the process, on every run.
    const double theirs = bench::BestSeconds(5, [&] { (void)bench::Run(git + run.git_args); });
    printf("%s of a branch of %d commits: %.3fx git %s's time (%.2f ms against %.2f ms)\n", run.name, kCommits,
           ours / theirs,
           run.limit == zub::kNoLimit ? "rev-list --first-parent" : "rev-list --first-parent --max-count=50",
           ours * 1e3, theirs * 1e3);
  }
  // Peak memory, each in a process of its own forked from this one.
  const bench::ChildRun ours = bench::MeasureChild([&] {
    // The child opens the project and the branch anew, so its peak covers these steps as well as
    // the log. The lambda's result follows the exit status convention, 0 for success.
    auto opened = (*store)->GetProject("6f1c1a52-0000-4000-8000-000000000002");
    if (!opened) return 1;
    auto fresh = (*opened)->GetBranch(id);
    return fresh && (*fresh)->Log() ? 0 : 1;
  });
  // Entry 0 is the unlimited range, the counterpart of Log().
  const bench::ChildRun git_run =
      bench::MeasureChild([&] { return system((git + kRuns[0].git_args + " > /dev/null").c_str()); });
  if (!ours.ok || !git_run.ok) return Fail("a memory run failed");
  printf("peak memory of Log: %ld KiB against git rev-list's %ld KiB\n", ours.peak_kib, git_run.peak_kib);
  stdfs::remove_all(tmp);
  return 0;
}
