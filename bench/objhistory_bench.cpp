// Building the object histories of a 1,000-commit branch of ten stored
// documents (about 1,000 objects) with a local cache, against
// git log --first-parent --raw -r over the same history, in the same run.
// The history is written by the tests' fast-import generator.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "bench/internal/shell.h"
#include "bench/internal/timing.h"
#include "base/file.h"
#include "base/fs.h"
#include "base/io.h"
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

// Every file under `folder`, by its path below it, with its bytes.
std::vector<std::pair<std::string, std::string>> FilesUnder(const stdfs::path& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    base::Result<std::string> bytes = base::ReadFile(entry.path());
    if (bytes) files.emplace_back(stdfs::relative(entry.path(), folder).string(), std::move(*bytes));
  }
  return files;
}

// What writing the history files alone costs, as the build writes them:
// each written whole with plain writes, flushed 512 at a time, renamed into
// place, the folder flushed once.
int WriteAsTheBuildDoes(const std::vector<std::pair<std::string, std::string>>& files, const stdfs::path& into) {
  constexpr size_t kPerFlush = 512;
  const stdfs::path temps = into / ".temps";
  stdfs::create_directories(temps);
  std::vector<stdfs::path> held;
  std::vector<stdfs::path> targets;
  auto publish = [&] {
    if (base::SyncFiles(held)) return false;
    for (size_t i = 0; i < held.size(); ++i) {
      if (::rename(held[i].c_str(), targets[i].c_str()) != 0) return false;
    }
    held.clear();
    targets.clear();
    return true;
  };
  for (const auto& [name, bytes] : files) {
    const stdfs::path target = into / stdfs::path(name).filename();
    stdfs::path temp = temps / (target.filename().string() + ".tmp");
    base::Result<base::File> file = base::File::OpenWith(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (!file || base::WriteString(*file, bytes)) return 1;
    held.push_back(std::move(temp));
    targets.push_back(target);
    if (held.size() >= kPerFlush && !publish()) return 1;
  }
  if (!publish() || base::SyncFolder(into)) return 1;
  return 0;
}

}  // namespace

// With a repository folder as its argument it measures that history instead
// of writing one; with "--keep <folder>" after it the histories built are
// left in that folder (under one fixed project id), for comparing the files
// of two builds.
int main(int argc, char** argv) {
  // One folder per run, so that runs side by side do not meet.
  const stdfs::path dir = stdfs::temp_directory_path() / fmt::format("varnel_objhistory_bench.{}", getpid());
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
  // On a shared machine the processor time varies less than the wall time.
  std::printf("processor time: %.3f s against git's %.3f s: %.2fx\n", ours.cpu_seconds, git.cpu_seconds,
              ours.cpu_seconds / git.cpu_seconds);
  std::printf("peak memory: %ld KiB against git's %ld KiB: %.2fx\n", ours.peak_kib, git.peak_kib,
              static_cast<double>(ours.peak_kib) / static_cast<double>(git.peak_kib));
  // The floor that the stored format sets: the same bytes written alone.
  const auto files = FilesUnder(dir / "DerivedData");
  size_t bytes = 0;
  for (const auto& [name, text] : files) bytes += text.size();
  const stdfs::path floor_dir = dir / "floor";
  const bench::ChildRun floor = bench::MeasureChild([&] { return WriteAsTheBuildDoes(files, floor_dir); });
  stdfs::remove_all(floor_dir);
  if (!floor.ok) {
    std::fprintf(stderr, "writing the history files alone failed\n");
    return 1;
  }
  std::printf("floor: %zu history files, %.1f MB, written alone in %.3f s: %.2fx git's time (%.0f%% of ours)\n",
              files.size(), static_cast<double>(bytes) / 1e6, floor.seconds, floor.seconds / git.seconds,
              100.0 * floor.seconds / ours.seconds);
  if (!keep.empty()) {
    stdfs::remove_all(keep);
    stdfs::copy(dir / "DerivedData", keep, stdfs::copy_options::recursive);
  }
  stdfs::remove_all(dir);
  return 0;
}
