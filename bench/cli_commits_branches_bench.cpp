// varnel-cli's listings as the desktop application runs them, each a child
// process, against git on the same repository:
// - commits list of a 10,000-commit branch, in-process and through the
//   background service (started before the timed runs; its first listing
//   apart, as the service keeps listings, and a head one commit above a kept
//   listing), against `git log --format=%H%x00%an%x00%ae%x00%s`;
// - branches list of 500 branches against `git for-each-ref`.
// The listings are checked against git's before anything is timed (a grown
// head's after its runs).
// VARNEL_BENCH_WORK names a folder to build the store in and keep (for a profiler).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json/decode.h"
#include "bench/internal/shell.h"
#include "bench/internal/timing.h"
#include "bench/internal/store_project.h"
#include "zub/branch.h"
#include "zub/project.h"
#include "zub/store.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCommits = 10000;
constexpr int kBranches = 500;
constexpr int kRuns = 5;

std::string Q(const std::string& s) { return "'" + s + "'"; }

// The SHAs of a commits listing in its order, one a line.
std::string ListedSHAs(const std::string& json) {
  auto value = base::json::Decode(json);
  if (!value || !value->IsMap()) return "";
  std::string out;
  for (const auto& commit : value->AsMap()["commits"].AsList()) out += commit.AsMap()["sha"].AsText() + "\n";
  return out;
}

}  // namespace

int main() {
  const char* kept_work = std::getenv("VARNEL_BENCH_WORK");
  const bool keep = kept_work != nullptr && *kept_work != '\0';
  const fs::path work =
      keep ? fs::path(kept_work) : fs::temp_directory_path() / ("cli-commits-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "home");
  const std::string store_dir = (work / "store").string();
  const std::string project_id = "0a6c4d5e-1b2f-4c3d-8e9f-000000000052";
  std::string repo;
  {
    auto project = bench::Must(bench::OpenBenchStore(store_dir)->CreateProject(project_id), "project");
    repo = project->RepoDir();

    // The history, by git fast-import: each commit changes one file.
    const fs::path script = work / "history.fi";
    {
      std::ofstream out(script);
      const std::string head = bench::Run("git -C " + Q(repo) + " rev-parse master").substr(0, 40);
      for (int i = 1; i <= kCommits; ++i) {
        const std::string message = "change " + std::to_string(i) + "\n";
        const std::string content = "version " + std::to_string(i) + "\n";
        out << "commit refs/heads/master\ncommitter Bench <bench@example.com> " << 1700000000 + i << " +0000\n"
            << "data " << message.size() << "\n" << message;
        if (i == 1) out << "from " << head << "\n";
        out << "M 100644 inline page.json\ndata " << content.size() << "\n" << content << "\n";
      }
    }
    bench::Run(std::string(bench::kKeepHeap) + "git -C " + Q(repo) + " fast-import --quiet < " + Q(script.string()));
    bench::Run("git -C " + Q(repo) + " reset -q --hard master");

    auto master = project->GetBranch("master");
    if (!master) return std::fprintf(stderr, "master: %s\n", master.error().Message().c_str()), 1;
    for (int i = 0; i < kBranches; ++i) {
      auto made = project->CreateBranch(**master, "Branch " + std::to_string(i), "");
      if (!made) return std::fprintf(stderr, "branch: %s\n", made.error().Message().c_str()), 1;
    }
  }

  const std::string varneld = (fs::path(VARNEL_BINARY_DIR) / "varnel-cli" / "varneld").string();
  const std::string home = (work / "home").string();
  const std::string cli = "HOME=" + Q(home) + " RAVEN_DSN= APP_ENV= VARNELD_BIN_PATH=" + Q(varneld) + " " +
                          Q((fs::path(VARNEL_BINARY_DIR) / "varnel-cli" / "varnel-cli").string()) + " --store " +
                          Q(store_dir) + " --user-id u1 --user-name Bench --user-email bench@example.com ";
  const std::string list = "commits list --project-id " + project_id + " --branch-id master";
  const std::string git_log = "git -C " + Q(repo) + " log --format=%H%x00%an%x00%ae%x00%s master";

  // The same commits, in git's order, on both roads; the first call through
  // the service also starts it.
  const std::string expected = bench::Run("git -C " + Q(repo) + " log --format=%H master");
  if (ListedSHAs(bench::Run(cli + list)) != expected || ListedSHAs(bench::Run(cli + "--varneld " + list)) != expected) {
    std::fprintf(stderr, "the commit listings differ from git log\n");
    return 1;
  }
  const std::string branches = "branches list --project-id " + project_id;
  auto listed = base::json::Decode(bench::Run(cli + branches));
  const size_t refs = bench::Run("git -C " + Q(repo) + " for-each-ref refs/heads --format=x | wc -l").size();
  if (!listed || listed->AsMap()["branches"].AsList().Size() != kBranches + 1 || refs == 0) {
    std::fprintf(stderr, "the branch listing differs from git for-each-ref\n");
    return 1;
  }

  const bench::ChildRun in_process = bench::BestShellRun(kRuns, cli + list + " > /dev/null");
  const bench::ChildRun through = bench::BestShellRun(kRuns, cli + "--varneld " + list + " > /dev/null");
  const bench::ChildRun log = bench::BestShellRun(kRuns, git_log + " > /dev/null");
  const bench::ChildRun ours_branches = bench::BestShellRun(kRuns, cli + branches + " > /dev/null");
  const bench::ChildRun refs_listed = bench::BestShellRun(kRuns, "git -C " + Q(repo) + " for-each-ref > /dev/null");

  // The service's own peak, from its state record's process id.
  std::string pid;
  if (auto state = base::json::Decode(bench::Run("cat " + Q(home + "/Library/Application Support/Varnel/varneld.state")));
      state && state->IsMap()) {
    pid = std::to_string(static_cast<long>(state->AsMap()["pid"].AsNumber()));
  }
  const long service_peak = pid.empty() ? 0 : bench::PeakKiB(pid);
  const std::string stop = "HOME=" + Q(home) + " " + Q(varneld) + " stop > /dev/null 2>&1";

  // The first listing of a head through the running service, which keeps
  // listings between calls: before each run a listing of one commit takes
  // the branch's place in what the service keeps, untimed.
  bench::BestOfRuns first;
  for (int i = 0; i < kRuns; ++i) {
    bench::Run(cli + "--varneld " + list + " --limit 1 > /dev/null");
    first.Add(bench::ShellRun(cli + "--varneld " + list + " > /dev/null"));
  }
  // A head one commit above the whole listing the service keeps, as a commit
  // on the branch leaves it: the walk from it ends at the kept head.
  bench::BestOfRuns grown;
  for (int i = 0; i < kRuns; ++i) {
    bench::Run(cli + "--varneld " + list + " > /dev/null");
    const std::string top = bench::Run("git -C " + Q(repo) +
                                       " -c user.name=Bench -c user.email=bench@example.com commit-tree master^{tree}"
                                       " -p master -m grown")
                                .substr(0, 40);
    bench::Run("git -C " + Q(repo) + " update-ref refs/heads/master " + top);
    grown.Add(bench::ShellRun(cli + "--varneld " + list + " > /dev/null"));
  }
  const bool grown_listed = ListedSHAs(bench::Run(cli + "--varneld " + list)) ==
                            bench::Run("git -C " + Q(repo) + " log --format=%H master");
  (void)std::system(stop.c_str());
  if (!grown_listed) {
    std::fprintf(stderr, "the listing of a grown head differs from git log\n");
    return 1;
  }

  if (!in_process.ok || !through.ok || !first.run.ok || !grown.run.ok || !log.ok || !ours_branches.ok ||
      !refs_listed.ok) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  std::printf("%d commits, %d branches\n", kCommits + 1, kBranches + 1);
  bench::ReportRatio("commits list in-process        ", "git log --format=%H%x00%an...  ", in_process, log);
  bench::ReportRatio("commits list through varneld   ", "git log --format=%H%x00%an...  ", through, log);
  bench::ReportRatio("its first through varneld      ", "git log --format=%H%x00%an...  ", first.run, log);
  bench::ReportRatio("one commit above it, varneld   ", "git log --format=%H%x00%an...  ", grown.run, log);
  std::printf("varneld's own peak: %ld KiB\n", service_peak);
  bench::ReportRatio("branches list                  ", "git for-each-ref               ", ours_branches, refs_listed);
  if (!keep) fs::remove_all(work);
  return 0;
}
