// Upkeep of the store in one run: the preview trim of cache garbage-collect
// over 100,000 PNG files in 1,000 folders against find listing them with
// times and sizes piped through sort -n, and export-repo's archive of a
// 200 MB repository against zip -r -6 of the same folder. Each side runs in
// a child of its own, so the peak memory is its own; results are checked
// before the ratios are printed.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "bench/internal/shell.h"
#include "bench/internal/timing.h"
#include "foundation/cache/cache.h"
#include "foundation/fileutil/zipdir.h"

namespace {

namespace stdfs = std::filesystem;
constexpr int kFolders = 1000;
constexpr int kPerFolder = 100;
constexpr int kPreviewBytes = 200;

int Fail(const std::string& what) {
  fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// The size of the previews now under the store, as find counts them.
long long PreviewBytes(const stdfs::path& store) {
  return std::atoll(
      bench::Run("find '" + (store / "DerivedData").string() + "' -name '*.png' -printf '%s\\n' | awk '{s+=$1} END {print s+0}'")
          .c_str());
}

}  // namespace

int main() {
  const stdfs::path tmp = stdfs::temp_directory_path() / fmt::format("cache-upkeep-bench-{}", getpid());
  const stdfs::path store = tmp / "store";
  stdfs::create_directories(store);

  // Previews with distinct ages, written by python3 for speed.
  bench::Run(fmt::format(
      "/usr/bin/python3 -c 'import os\n"
      "root = \"{}\"\n"
      "for f in range({}):\n"
      "    d = os.path.join(root, \"DerivedData\", \"p%d\" % (f % 10), \"previews\", \"%02x\" % (f % 256), \"c%d\" % f)\n"
      "    os.makedirs(d)\n"
      "    for i in range({}):\n"
      "        p = os.path.join(d, \"%d.png\" % i)\n"
      "        open(p, \"wb\").write(b\"p\" * {})\n"
      "        t = 1600000000 + f * {} + i\n"
      "        os.utime(p, (t, t))'",
      store.string(), kFolders, kPerFolder, kPreviewBytes, kPerFolder));

  const std::string listing = "find '" + (store / "DerivedData").string() +
                              "' -name '*.png' -printf '%T@ %s %p\\n' | sort -n > '" + (tmp / "listing").string() + "'";
  double gc_best = 1e9, find_best = 1e9;
  long gc_peak = 0, find_peak = 0;
  for (int run = 0; run < 3; ++run) {
    // A limit equal to the total: every preview is listed and sorted, and
    // the oldest one goes.
    const long long total = PreviewBytes(store);
    const std::string oldest = bench::Run("find '" + (store / "DerivedData").string() +
                                          "' -name '*.png' -printf '%T@ %p\\n' | sort -n | awk 'NR == 1 {print $2}'");
    bench::ChildRun gc = bench::MeasureChild([&] {
      return foundation::cache::GCPreviewsCache(store, total) ? 1 : 0;
    });
    if (!gc.ok || PreviewBytes(store) != total - kPreviewBytes ||
        stdfs::exists(oldest.substr(0, oldest.size() - 1))) {
      return Fail("the trim did not remove exactly the oldest preview");
    }
    bench::ChildRun find = bench::MeasureChild([&] { return system(listing.c_str()) == 0 ? 0 : 1; });
    if (!find.ok) return Fail("find failed");
    gc_best = std::min(gc_best, gc.seconds);
    find_best = std::min(find_best, find.seconds);
    gc_peak = std::max(gc_peak, gc.peak_kib);
    find_peak = std::max(find_peak, find.peak_kib);
  }
  printf("garbage-collect over %d previews: %.3f s, %.2fx find | sort -n (%.3f s); peak %ld KiB against %ld KiB\n",
         kFolders * kPerFolder, gc_best, gc_best / find_best, find_best, gc_peak, find_peak);
  stdfs::remove_all(store / "DerivedData");

  // A repository of 200 MB: text files in the working tree, git's
  // compressed objects beside them.
  const stdfs::path repo = tmp / "repo";
  stdfs::create_directories(repo);
  bench::Run(fmt::format(
      "cd '{}' && /usr/bin/python3 -c 'import json, os, random\n"
      "random.seed(7)\n"
      "for f in range(680):\n"
      "    d = \"F%d.varnel/pages\" % (f % 40)\n"
      "    os.makedirs(d, exist_ok=True)\n"
      "    layers = [{{\"id\": \"%032x\" % random.getrandbits(128), \"x\": random.random(), \"name\": \"Layer %d\" % i}} "
      "for i in range(2200)]\n"
      "    open(os.path.join(d, \"p%d.json\" % f), \"w\").write(json.dumps(layers, indent=1))' && "
      "git init -q && GIT_CONFIG_GLOBAL=/dev/null git -c user.name=U -c user.email=u@example.com add -A && "
      "GIT_CONFIG_GLOBAL=/dev/null git -c user.name=U -c user.email=u@example.com commit -qm files",
      repo.string()));
  const std::string size_mb = bench::Run("du -sm '" + repo.string() + "' | cut -f1");
  const std::string ours = (tmp / "ours.zip").string(), theirs = (tmp / "theirs.zip").string();
  double zipdir_best = 1e9, zip_best = 1e9;
  long zipdir_peak = 0, zip_peak = 0;
  for (int run = 0; run < 3; ++run) {
    stdfs::remove(ours);
    stdfs::remove(theirs);
    bench::ChildRun zipdir = bench::MeasureChild([&] { return foundation::fileutil::Zipdir(repo, ours) ? 0 : 1; });
    bench::ChildRun zip = bench::MeasureChild([&] {
      return system(("cd '" + repo.string() + "' && zip -q -r -6 '" + theirs + "' .").c_str()) == 0 ? 0 : 1;
    });
    if (!zipdir.ok || !zip.ok) return Fail("an archive failed");
    zipdir_best = std::min(zipdir_best, zipdir.seconds);
    zip_best = std::min(zip_best, zip.seconds);
    zipdir_peak = std::max(zipdir_peak, zipdir.peak_kib);
    zip_peak = std::max(zip_peak, zip.peak_kib);
  }
  bench::Run("unzip -tq '" + ours + "'");
  if (bench::Run("zipinfo -1 '" + ours + "' | sort") !=
      bench::Run("cd '" + repo.string() + "' && find . -type f | sed 's|^\\./||' | sort")) {
    return Fail("the archive does not hold every file of the repository");
  }
  printf("export-repo of a %s MB repository: %.3f s, %.2fx zip -r -6 (%.3f s); archive %ju against %ju bytes; "
         "peak %ld KiB against %ld KiB\n",
         size_mb.substr(0, size_mb.size() - 1).c_str(), zipdir_best, zipdir_best / zip_best, zip_best,
         static_cast<uintmax_t>(stdfs::file_size(ours)), static_cast<uintmax_t>(stdfs::file_size(theirs)), zipdir_peak,
         zip_peak);
  stdfs::remove_all(tmp);
  return 0;
}
