// Where a removed layer last existed: LatestCommit with include-deleted for a
// layer removed 1,000 commits back in a stored document of 2,000 layers,
// against git log -1 --diff-filter=D of the layer's folder, in one run; the
// peak memory of each against git's. The history is written with git
// fast-import by the tests' history generator.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "bench/internal/shell.h"
#include "bench/internal/timing.h"
#include "desktop-api/layers/service.h"
#include "testutil/testutil.h"
#include "zub/commit.h"
#include "zub/store.h"

namespace {

namespace stdfs = std::filesystem;
// The generator removes the layer at index layers // 2, here 1000, so it sits in the middle of the
// page.
constexpr int kLayers = 2000;
// Passed to the generator once but used twice: as many edits go before the removal as after it, so
// the history has 1 + 1000 + 1 + 1000 = 2002 commits.
constexpr int kCommitsAfter = 1000;
constexpr const char* kProject = "6f1c1a52-0000-4000-8000-000000000070";

// One document of one page; 1,000 edits, the removal of one layer, then
// 1,000 more edits of other layers. Prints the file id and the layer id.
constexpr const char* kGenerator = R"PY(
import random, sys
sys.path.insert(0, sys.argv[1])
from make_history import Doc, Importer, new_id
repo, layers, after = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(70)
fid = new_id(rng)
doc = Doc(rng, fid, 1, layers)
imp = Importer(repo)
head = imp.commit("refs/heads/master", doc.tree(), {"type": "PROJECT_CREATED"}, [])
page = doc.pages[0]
gone = page["layers"][layers // 2]
def edit():
    lid = rng.choice([l for l in page["layers"] if l != gone])
    doc.data["data/" + lid + "/data"] = doc.stamp(rng)
for _ in range(after):
    edit()
    head = imp.commit("refs/heads/master", doc.tree(), {"type": "UPDATE"}, [head])
doc.delete_layer(page, gone)
head = imp.commit("refs/heads/master", doc.tree(), {"type": "UPDATE"}, [head])
for _ in range(after):
    edit()
    head = imp.commit("refs/heads/master", doc.tree(), {"type": "UPDATE"}, [head])
imp.close()
print(fid, gone)
)PY";

// Returns 1 so that main can print and leave in one statement, and the lambda below can hand the
// same value to exit.
int Fail(const std::string& what) {
  fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

// Builds the history, takes git's answer as the expected one, checks LatestCommit against it, and
// only then measures time and memory. Each side has therefore run once before its first timed run.
int main() {
  // The process id in the name keeps benchmarks running at the same time out of each other's
  // folders.
  const stdfs::path tmp = stdfs::temp_directory_path() / fmt::format("layer-latest-commit-bench-{}", getpid());
  stdfs::create_directories(tmp);
  auto store = zub::NewStoreWithRemoteURL((tmp / "store").string(), "https://git.example.com");
  if (!store) return Fail(store.error().Message());
  auto dir = (*store)->RepoDir(kProject);
  if (!dir) return Fail(dir.error().Message());
  testutil::WriteFileOrDie(tmp / "generate.py", kGenerator);
  // Run ends the program if the generator fails, so only the form of its output is left to check.
  const std::vector<std::string> ids = testutil::Lines(bench::Run(
      fmt::format("/usr/bin/python3 '{}' '{}/zub/objhistory/testdata' '{}' {} {}", (tmp / "generate.py").string(),
                  VARNEL_SOURCE_DIR, *dir, kLayers, kCommitsAfter)));
  // The generator prints one line, the file id and the layer id with a space between; the split
  // below relies on that space.
  if (ids.size() != 1 || ids[0].find(' ') == std::string::npos) return Fail("the generator named no layer");
  const std::string file_id = ids[0].substr(0, ids[0].find(' '));
  const std::string layer_id = ids[0].substr(ids[0].find(' ') + 1);
  // Ends in a space so that a subcommand can be appended. The two variables keep the machine's own
  // git settings from changing the output.
  const std::string git = "cd '" + *dir + "' && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git ";
  const std::string git_log = "log -1 --diff-filter=D --format=%H -- " + file_id + ".varnel/data/" + layer_id;
  // This is the hash of the commit that removed the layer, not of the last one that still held it.
  // git ends it with a newline, which has to go before the comparison with SHA().
  std::string want = bench::Run(git + git_log);
  while (!want.empty() && want.back() == '\n') want.pop_back();

  std::shared_ptr<desktopapi::layers::Service> svc = desktopapi::layers::NewServiceWithOpts();
  // Resolved once, outside the timed calls, so that these cover LatestCommit alone.
  auto descriptor = svc->ResolveDescriptor(base::Context::Background(), *store, kProject,
                                           {.BranchID = "master", .SHA = "", .SkipNetworkOps = true});
  if (!descriptor) return Fail(descriptor.error().Message());
  auto latest = [&]() -> std::string {
    auto commit = svc->LatestCommit(base::Context::Background(), *descriptor, file_id, layer_id, true);
    // The lambda returns a string and has no way to pass an error on, so a failure ends the
    // process.
    if (!commit) exit(Fail(commit.error().Message()));
    return (*commit)->SHA();
  };
  if (latest() != want) return Fail("LatestCommit answered " + latest() + ", git " + want);
  printf("layer %s of %d, removed %d commits back at %s\n", layer_id.c_str(), kLayers, kCommitsAfter, want.c_str());

  // Git's time includes starting a shell and git on each run, while LatestCommit runs inside this
  // already started process.
  const double theirs = bench::BestSeconds(5, [&] { (void)bench::Run(git + git_log); });
  const double ours = bench::BestSeconds(5, [&] { (void)latest(); });
  printf("LatestCommit with include-deleted: %.3fx git log -1 --diff-filter=D -- <path>'s time (%.2f ms against %.2f ms)\n",
         ours / theirs, ours * 1e3, theirs * 1e3);
  // A wrong answer becomes exit status 1, which marks the run as not ok.
  const bench::ChildRun ours_run = bench::MeasureChild([&] { return latest() == want ? 0 : 1; });
  const bench::ChildRun git_run = bench::MeasureChild([&] { return system((git + git_log + " > /dev/null").c_str()); });
  if (!ours_run.ok || !git_run.ok) return Fail("a memory run failed");
  printf("peak memory: %ld KiB against git log's %ld KiB: %.2fx\n", ours_run.peak_kib, git_run.peak_kib,
         static_cast<double>(ours_run.peak_kib) / git_run.peak_kib);
  stdfs::remove_all(tmp);
  return 0;
}
