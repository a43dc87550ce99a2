// Saving an editing copy into the working tree: Save of a .sketch package of
// about 20 MB (a corpus document whose pages are repeated, each copy with ids
// of its own) as a new file of a project without a branch draft, against
// `unzip -o -q` of the same package into the repository plus `git add -A`.
// Each side runs in a child process, so that its time and peak memory are its
// own; our side prepares the store and the descriptor untimed.
//
// The save reads the package one entry at a time and writes that entry's
// objects out before the next is read, so the most it must hold of the
// document at once is one entry: the largest entry's uncompressed size is the
// measure its peak is given against, both the whole process's and the save's
// own (the peak above that of a child that prepares the same store and
// descriptor and stops before the save). The resident figure counts the
// code pages the save runs and the room the allocator keeps, which no
// change of what the save holds sheds; a third child saves once more
// counting its C++ allocations, whose peak is the save's own heap.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/uuid.h"
#include "bench/internal/files_save.h"
#include "bench/internal/heap_peak.h"
#include "bench/internal/shell.h"
#include "bench/internal/sketch_package.h"
#include "bench/internal/timing.h"
#include "foundation/zip/reader.h"
#include "zub/project.h"
#include "zub/store.h"

namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  uint64_t bytes = 0;  // uncompressed
};

// The package's largest entry by uncompressed size.
Entry LargestEntry(const fs::path& package) {
  Entry largest;
  auto archive = foundation::zip::OpenReader(package);
  if (!archive) return largest;
  for (const foundation::zip::File& file : (*archive)->File()) {
    if (file.UncompressedSize64() > largest.bytes) largest = {std::string(file.Name()), file.UncompressedSize64()};
  }
  return largest;
}

}  // namespace

int main() {
  const fs::path work = fs::temp_directory_path() / ("files-save-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path source = fs::path(VARNEL_SHARED_DIR) / "corpus/sketch/vault--Design-428c04a.sketch";
  // VARNEL_BENCH_SKETCH_PACKAGE names a package to save instead (made there
  // when it is missing), for runs after the first and for profiling.
  const char* kept = std::getenv("VARNEL_BENCH_SKETCH_PACKAGE");
  const fs::path package = kept != nullptr && *kept != '\0' ? fs::path(kept) : work / "big.sketch";
  if (!fs::exists(package) && !bench::MakeSketchPackage(work, source, package, 20000000)) return 1;
  const Entry largest = LargestEntry(package);
  if (largest.bytes == 0) return std::fprintf(stderr, "the package's entries cannot be listed\n"), 1;
  std::printf("package: %.1f MB; its largest entry, the most the save holds of it at once: %s, %.2f MB\n",
              fs::file_size(package) / 1e6, largest.name.c_str(), largest.bytes / 1e6);

  const std::string project_id = base::NewUUID();
  const std::string file_id = base::NewUUID();
  std::string repo;
  {
    auto store = zub::NewStoreWithRemoteURL((work / "store").string(), "https://git.example.com");
    if (!store) return std::fprintf(stderr, "store: %s\n", store.error().Message().c_str()), 1;
    (*store)->User = store::User{"u1", "Bench", "bench@example.com", ""};
    auto project = (*store)->CreateProject(project_id);
    if (!project) return std::fprintf(stderr, "project: %s\n", project.error().Message().c_str()), 1;
    repo = (*project)->RepoDir();
  }

  const bench::ChildRun ours =
      bench::MeasureSave((work / "store").string(), project_id, package.string(), file_id, "Big");
  const bench::ChildRun prepared =
      bench::MeasureSave((work / "store").string(), project_id, package.string(), base::NewUUID(), "Big", false);
  const bench::ChildRun counted =
      bench::MeasureSave((work / "store").string(), project_id, package.string(), base::NewUUID(), "Big", true,
                         [](const std::function<bool()>& save) {
                           bench::StartHeapPeak();
                           save();
                           return bench::HeapPeakBytes();
                         });
  const fs::path reference_repo = work / "reference";
  bench::Run("git init -q '" + reference_repo.string() + "'");
  const bench::ChildRun theirs = bench::MeasureChild([&] {
    return std::system(("cd '" + reference_repo.string() + "' && unzip -o -q '" + package.string() + "' -d '" +
                        file_id + ".varnel' && git add -A")
                           .c_str()) == 0
               ? 0
               : 1;
  });
  if (!ours.ok || !prepared.ok || !counted.ok || !theirs.ok ||
      !fs::exists(fs::path(repo) / (file_id + ".varnel") / "info")) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  std::printf("Save into the working tree: %.3f s, peak %ld KiB\n", ours.seconds, ours.peak_kib);
  std::printf("unzip -o -q + git add -A:   %.3f s, peak %ld KiB\n", theirs.seconds, theirs.peak_kib);
  std::printf("ratio: %.2fx the reference's time, %.2fx its peak memory\n", ours.seconds / theirs.seconds,
              static_cast<double>(ours.peak_kib) / theirs.peak_kib);
  const long own_kib = std::max(0L, ours.peak_kib - prepared.peak_kib);
  std::printf(
      "peak against the largest entry: %.2fx for the process, %.2fx for the save's own %ld KiB (the "
      "store and descriptor alone peak at %ld KiB)\n",
      ours.peak_kib * 1024.0 / largest.bytes, own_kib * 1024.0 / largest.bytes, own_kib, prepared.peak_kib);
  std::printf("the save's own heap peak: %.2fx the largest entry, %lld KiB\n",
              static_cast<double>(counted.figure) / largest.bytes, static_cast<long long>(counted.figure / 1024));
  fs::remove_all(work);
  return 0;
}
