// Building the object histories of a 1,000-commit branch of ten stored
// documents (about 1,000 objects) with a local cache, against
// git log --first-parent --raw -r over the same history, in the same run.
// The history is written by the tests' fast-import generator.
#include <stdio.h>

#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "bench/internal/shell.h"
#include "bench/internal/timing.h"
#include "store/store.h"
#include "zub/objhistory/build.h"
#include "zub/objhistory/cache.h"

namespace {

namespace stdfs = std::filesystem;
namespace objhistory = zub::objhistory;

constexpr std::string_view kProject = "0b6f4e1c-7d2a-4c5e-9a31-5f8e2d7c4b10";

class Count final : public objhistory::Stats {
 public:
  void Inc(std::string_view counter) override {
    if (counter == "commits-affected") ++affected;
  }
  int affected = 0;
};

}  // namespace

// With a repository folder as its argument it measures that history instead
// of writing one; with "--keep <folder>" after it the histories built are
// left in that folder (under one fixed project id), for comparing the files
// of two builds.
int main(int argc, char** argv) {
  const stdfs::path dir = stdfs::temp_directory_path() / "varnel_objhistory_bench";
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  stdfs::path repo_dir = dir / "repo";
  stdfs::path keep;
  if (argc > 3 && std::string_view(argv[2]) == "--keep") keep = argv[3];
  if (argc > 1 && std::string_view(argv[1]) != "-") {
    repo_dir = argv[1];
  } else {
    const std::string script = std::string(VARNEL_SOURCE_DIR) + "/zub/objhistory/testdata/make_history.py";
    bench::Run(fmt::format("/usr/bin/python3 '{}' '{}' 5 1000 --files 10 --layers 40 > /dev/null", script,
                           repo_dir.string()));
  }
  auto first_line = [](std::string text) { return text.substr(0, text.find('\n')); };
  const int commits = std::stoi(bench::Run(fmt::format("git -C '{}' rev-list --first-parent --count HEAD", repo_dir.string())));
  const std::string objects = first_line(bench::Run(
      fmt::format("git -C '{}' ls-tree -r --name-only HEAD | grep -c '/data$'", repo_dir.string())));
  std::printf("history: %d commits, %s objects with data at the head\n", commits, objects.c_str());

  // Ours: every commit built once, oldest first, written to a fresh folder.
  const bench::ChildRun ours = bench::MeasureChild([&] {
    auto repo = store::OpenRepo(base::Context::Background(), repo_dir.string(), store::ImplG2G);
    if (!repo) return 1;
    auto cache = objhistory::NewCache({objhistory::Local((dir / "DerivedData").string())});
    Count count;
    base::Error err = objhistory::BuildAll(base::Context::Background(), *repo, *cache, kProject, {}, &count);
    if (err) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return 1;
    }
    return count.affected == commits ? 0 : 1;
  });
  const bench::ChildRun git = bench::MeasureChild([&] {
    return system(fmt::format("cd '{}' && git log --first-parent --raw -r > /dev/null", repo_dir.string()).c_str());
  });
  if (!ours.ok || !git.ok) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  std::printf("BuildAll: %.3f s, git log --first-parent --raw -r: %.3f s: %.2fx git's time\n", ours.seconds,
              git.seconds, ours.seconds / git.seconds);
  std::printf("peak memory: %ld KiB against git's %ld KiB: %.2fx\n", ours.peak_kib, git.peak_kib,
              static_cast<double>(ours.peak_kib) / static_cast<double>(git.peak_kib));
  if (!keep.empty()) {
    stdfs::remove_all(keep);
    stdfs::copy(dir / "DerivedData", keep, stdfs::copy_options::recursive);
  }
  stdfs::remove_all(dir);
  return 0;
}
