// The history of one layer over a branch of 5,000 commits, listed by the
// version-store service without and with the object-history cache, against
// git log --first-parent of the layer's data over the same range, in one run;
// the peak memory of each against git's. The history is written by the
// tests' fast-import generator.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench/internal/shell.h"
#include "bench/internal/timing.h"
#include "files/fileapi/file.h"
#include "files/fileapi/object.h"
#include "testutil/testutil.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/objhistory/build.h"
#include "zub/objhistory/cache.h"
#include "zub/project.h"
#include "zub/store.h"
#include "zubapi/service.h"

namespace {

namespace stdfs = std::filesystem;
// The generator receives this as its commit count, and the summary prints it as given, without
// counting the commits in the repository.
constexpr int kCommits = 5000;
// One id serves RepoDir, GetProject and BuildAllForSHA, so the generated history, the opened
// project and the built cache all belong together.
constexpr const char* kProject = "6f1c1a52-0000-4000-8000-000000000068";

// The return value is 1, so main can end with `return Fail(...)` and the list lambda can hand it
// to exit.
int Fail(const std::string& what) {
  fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  const stdfs::path tmp = stdfs::temp_directory_path() / fmt::format("list-commits-bench-{}", getpid());
  stdfs::create_directories(tmp);
  auto store = zub::NewStoreWithRemoteURL((tmp / "store").string(), "https://git.example.com");
  if (!store) return Fail(store.error().Message());
  auto dir = (*store)->RepoDir(kProject);
  if (!dir) return Fail(dir.error().Message());
  const std::string script = std::string(VARNEL_SOURCE_DIR) + "/zub/objhistory/testdata/make_history.py";
  // The history goes into the folder the store names for kProject, and has to be there before
  // GetProject and GetBranch look for it.
  bench::Run(fmt::format("/usr/bin/python3 '{}' '{}' 68 {} --files 3 --layers 6 > /dev/null", script, *dir, kCommits));
  // The two variables keep the user's and the machine's git settings from changing what git
  // prints. The string ends in "git ", so callers append a subcommand directly.
  const std::string git = "cd '" + *dir + "' && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git ";
  auto project = (*store)->GetProject(kProject);
  if (!project) return Fail(project.error().Message());
  auto master = (*project)->GetBranch("master");
  if (!master) return Fail(master.error().Message());
  const std::string head = (*master)->HeadSHA();

  // The layer without dependencies whose data changed most often.
  auto head_commit = (*project)->GetCommit(head);
  if (!head_commit) return Fail(head_commit.error().Message());
  auto ids = (*head_commit)->FileIDs();
  if (!ids) return Fail(ids.error().Message());
  std::string file_id, layer_id, path;
  size_t most = 0;
  for (const std::string& id : *ids) {
    auto file = (*head_commit)->File(base::Context::Background(), id);
    if (!file) return Fail(file.error().Message());
    auto pages = (*file)->Pages();
    if (!pages) return Fail(pages.error().Message());
    for (const auto& page : *pages) {
      for (const auto& item : page->Items()) {
        // Git's side follows one data path, so only items that report no dependencies can be
        // compared with it.
        if (!item->Dependencies().empty()) continue;
        const std::string data = id + ".varnel/" + item->Path() + "/data";
        const size_t n =
            testutil::Lines(bench::Run(git + "log --first-parent --format=%H " + head + " -- " + data)).size();
        // The strict comparison keeps the first of equal counts: with 4, 7 and 7 the second item
        // wins. A count of 0 is never chosen, which leaves layer_id empty for the check after the
        // loops.
        if (n > most) most = n, file_id = id, layer_id = item->ID(), path = data;
      }
    }
  }
  if (layer_id.empty()) return Fail("no layer without dependencies");
  // The same command gives the expected list, the time and the peak memory, so what is measured is
  // what was checked.
  const std::string git_log = "log --first-parent --format=%H " + head + " -- " + path;
  const std::vector<std::string> want = testutil::Lines(bench::Run(git + git_log));

  const stdfs::path cache_dir = tmp / "DerivedData";
  {
    // The histories are built before any timing, so their cost is in none of the figures. This
    // cache object ends with the block; later calls share only its folder.
    auto cache = zub::objhistory::NewCache({zub::objhistory::Local(cache_dir.string())});
    if (base::Error err = zub::objhistory::BuildAllForSHA(base::Context::Background(), (*project)->Repo(), *cache,
                                                          kProject, head, nullptr)) {
      return Fail(err.Message());
    }
  }
  std::shared_ptr<zubapi::Service> svc = zubapi::NewService();
  // Each cached call makes a new cache object over the built folder, so a timed run includes
  // opening it. An error ends the process, as the return type has no room for one.
  auto list = [&](bool cached) -> std::vector<std::string> {
    zubapi::ListCommitsOpts opts{.FileID = file_id, .ObjectID = layer_id};
    if (cached) opts.HistoryCache = *zub::objhistory::NewCache({zub::objhistory::Local(cache_dir.string())});
    auto listed = svc->ListCommits(base::Context::Background(), *master, &opts);
    if (!listed) exit(Fail(listed.error().Message()));
    std::vector<std::string> shas;
    for (const auto& c : *listed) shas.push_back(c->SHA());
    return shas;
  };
  for (const bool cached : {false, true}) {
    // git lists the project's first commit, which has no parent to compare
    // with; the service lists only commits it compared.
    std::vector<std::string> got = list(cached);
    std::vector<std::string> expected = want;
    // Git lists newest first, so the last entry is the oldest. If git gives 5 commits and the
    // service 4, the fifth is dropped and the other four must match in order; any other difference
    // in length fails.
    if (got.size() + 1 == expected.size()) expected.pop_back();
    if (got != expected)
      return Fail(
          fmt::format("{}: {} commits, git listed {}", cached ? "cached" : "uncached", got.size(), want.size()));
  }
  printf("layer %s: %zu changes in %d commits\n", layer_id.c_str(), want.size(), kCommits);

  // Git's time includes starting its process, while the service is called within this one.
  const double theirs = bench::BestSeconds(3, [&] { (void)bench::Run(git + git_log); });
  for (const bool cached : {false, true}) {
    const double ours = bench::BestSeconds(3, [&] { (void)list(cached); });
    printf(
        "ListCommits of one layer %s the history cache: %.3fx git log --first-parent -- <path>'s time "
        "(%.2f ms against %.2f ms)\n",
        cached ? "with" : "without", ours / theirs, ours * 1e3, theirs * 1e3);
  }
  for (const bool cached : {false, true}) {
    // An empty listing returns 1, so a child that found nothing counts as failed and its memory is
    // not reported.
    const bench::ChildRun ours = bench::MeasureChild([&] { return list(cached).empty() ? 1 : 0; });
    const bench::ChildRun git_run =
        bench::MeasureChild([&] { return system((git + git_log + " > /dev/null").c_str()); });
    if (!ours.ok || !git_run.ok) return Fail("a memory run failed");
    // The cast keeps the fraction: 3000 KiB against 2000 KiB prints 1.50x, where integer division
    // would give 1.
    printf("peak memory %s the cache: %ld KiB against git log's %ld KiB: %.2fx\n", cached ? "with" : "without",
           ours.peak_kib, git_run.peak_kib, static_cast<double>(ours.peak_kib) / git_run.peak_kib);
  }
  // The folder must last until here, since each cached listing, including those in the children,
  // reads the histories in it.
  stdfs::remove_all(tmp);
  return 0;
}
