// files save, files commit, projects has-changes and files export of
// varnel-cli on one Sketch document at growing sizes, so that a cost that grows faster than the
// document shows as a ratio that grows: a corpus document whose pages are
// repeated until they hold 8,000, 80,000 and 800,000 objects, and one whose
// first page holds 2,000 and 20,000 more top-level layers. Beside each run
// the reference: `unzip -q` of the package into a repository plus `git add
// -A` for the save, `git commit` for the commit, `git status --porcelain`
// for has-changes, `zip -r -6` of the unpacked package for the export, on
// the same input in the same run. The export runs also through the built-in
// engine's store (`--store-impl tolven`, which reads but does not commit),
// and its package is compared with the libgit2 store's byte for byte.
//
// Printed for every size: each command's time, processor time and peak
// memory, its ratio to the reference's time, its peak against the
// document's JSON (the package's uncompressed bytes); then, from one size to
// the next, the ratio of the time per object (or per layer), and of the
// processor time, which a loaded machine bends far less, ours and the
// reference's.
//
// VARNEL_BENCH_OBJECTS and VARNEL_BENCH_LAYERS name other sizes
// ("8000,80000"; empty leaves the series out); VARNEL_BENCH_WORK names a
// folder that keeps the packages for the next run; VARNEL_BENCH_TIMEOUT
// bounds each command (600 s by default), a command that runs longer is
// reported as such.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "bench/internal/shell.h"
#include "bench/internal/sketch_package.h"
#include "bench/internal/store_project.h"
#include "bench/internal/timing.h"

namespace {

namespace fs = std::filesystem;

std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

std::vector<long> Sizes(const char* env, std::vector<long> fallback) {
  const char* text = std::getenv(env);
  if (text == nullptr) return fallback;
  std::vector<long> sizes;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) sizes.push_back(std::atol(part.c_str()));
  }
  return sizes;
}

struct Step {
  bench::ChildRun ours, theirs;
  bool timed_out = false;
};

struct Size {
  long count = 0;
  double json_bytes = 0;
  Step save, commit, has_changes, exported, exported_tolven;
  bool same_export = false;
};

// A command of ours, bounded: timeout(1) ends it with 124.
Step Measure(const std::string& ours, const std::string& theirs, int limit) {
  Step step;
  step.ours = bench::ShellRun("timeout " + std::to_string(limit) + " " + ours);
  step.timed_out = !step.ours.ok && step.ours.seconds >= limit;
  step.theirs = bench::ShellRun(theirs);
  return step;
}

void PrintStep(const char* what, const char* reference, const Step& s, double json_bytes) {
  if (s.timed_out) {
    std::printf("  %-13s ours over %.0f s (stopped); %s %.3f s\n", what, s.ours.seconds, reference, s.theirs.seconds);
    return;
  }
  std::printf("  %-13s ours %.3f s (processor %.3f s), peak %.1f MiB (%.3fx the JSON); %s %.3f s (processor %.3f s), "
              "peak %.1f MiB; %.2fx its time\n",
              what, s.ours.seconds, s.ours.cpu_seconds, s.ours.peak_kib / 1024.0, s.ours.peak_kib * 1024.0 / json_bytes,
              reference, s.theirs.seconds, s.theirs.cpu_seconds, s.theirs.peak_kib / 1024.0,
              s.ours.seconds / s.theirs.seconds);
}

void PrintGrowth(const char* what, const Step& a, const Step& b, long na, long nb) {
  if (a.timed_out || b.timed_out) {
    std::printf("  %-13s ours: a run was stopped\n", what);
    return;
  }
  const auto per = [](double seconds, long n) { return seconds / static_cast<double>(n); };
  std::printf("  %-13s per item %.2fx, its processor time %.2fx (reference %.2fx, %.2fx)\n", what,
              per(b.ours.seconds, nb) / per(a.ours.seconds, na), per(b.ours.cpu_seconds, nb) / per(a.ours.cpu_seconds, na),
              per(b.theirs.seconds, nb) / per(a.theirs.seconds, na),
              per(b.theirs.cpu_seconds, nb) / per(a.theirs.cpu_seconds, na));
}

}  // namespace

int main() {
  const char* kept = std::getenv("VARNEL_BENCH_WORK");
  const bool keep = kept != nullptr && *kept != '\0';
  const fs::path work =
      keep ? fs::path(kept) : fs::temp_directory_path() / ("big-document-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  const char* limit_text = std::getenv("VARNEL_BENCH_TIMEOUT");
  const int limit = limit_text != nullptr && *limit_text != '\0' ? std::atoi(limit_text) : 600;
  const fs::path source = fs::path(VARNEL_SHARED_DIR) / "corpus/sketch/vault--Design-428c04a.sketch";
  const fs::path home = work / "home";
  fs::create_directories(home);
  const std::string cli = "env HOME=" + Q(home) + " RAVEN_DSN= APP_ENV= JAEGER_AGENT_HOST= " +
                          Q(fs::path(VARNEL_BINARY_DIR) / "varnel-cli" / "varnel-cli") +
                          " --user-id u1 --user-name Bench --user-email bench@example.com ";
  const std::string git_env = "export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=B "
                              "GIT_AUTHOR_EMAIL=b@example.com GIT_COMMITTER_NAME=B GIT_COMMITTER_EMAIL=b@example.com && ";

  struct Series {
    const char* mode;
    const char* unit;
    std::vector<long> sizes;
  };
  const Series series[] = {
      {"objects", "objects", Sizes("VARNEL_BENCH_OBJECTS", {8000, 80000, 800000})},
      {"layers", "top-level layers on one page", Sizes("VARNEL_BENCH_LAYERS", {2000, 20000})},
  };
  for (const Series& s : series) {
    std::vector<Size> done;
    for (long count : s.sizes) {
      const fs::path package = work / (std::string(s.mode) + "-" + std::to_string(count) + ".sketch");
      if (!fs::exists(package) && !bench::GrowSketchPackage(work, source, package, s.mode, count)) return 1;
      // "N files, B bytes uncompressed, ..."
      const std::string listing = bench::Run("unzip -Zt " + Q(package));
      Size size;
      size.count = count;
      size.json_bytes = std::stod(listing.substr(listing.find(", ") + 2));

      const fs::path run = work / "run";
      fs::remove_all(run);
      fs::create_directories(run);
      const std::string store_dir = (run / "store").string();
      const std::string project_id = base::NewUUID(), file_id = base::NewUUID();
      {
        auto project = bench::OpenBenchStore(store_dir)->CreateProject(project_id);
        if (!project) return std::fprintf(stderr, "project: %s\n", project.error().Message().c_str()), 1;
      }
      const std::string ours = cli + "--store " + Q(store_dir) + " files ";
      const std::string ours_tolven = cli + "--store " + Q(store_dir) + " --store-impl tolven files ";
      const std::string on = " --project-id " + project_id + " > /dev/null";
      const fs::path reference = run / "reference";
      bench::Run("git init -q " + Q(reference));
      const std::string git = "cd " + Q(reference) + " && " + git_env;

      size.save = Measure(ours + "save " + Q(package) + " --file-id " + file_id +
                              " --name Big --branch-id master --read-metadata=false" + on,
                          git + "unzip -q " + Q(package) + " -d " + file_id + ".varnel && git add -A", limit);
      size.commit = Measure(ours + "commit " + file_id + " --message big --branch-id master" + on,
                            git + "git commit -qm big", limit);
      // Each side once untimed first: both write the index's stat data on their first status.
      const std::string has_changes = cli + "--store " + Q(store_dir) + " projects has-changes " + project_id;
      bench::ShellRun("timeout " + std::to_string(limit) + " " + has_changes + " > /dev/null");
      bench::ShellRun(git + "git status --porcelain > /dev/null");
      size.has_changes = Measure(has_changes + " > " + Q(run / "has-changes.json"),
                                 git + "git status --porcelain > /dev/null", limit);
      const std::string zip = "cd " + Q(reference / (file_id + ".varnel")) + " && zip -q -r -6 " +
                              Q(run / "reference.zip") + " .";
      size.exported = Measure(ours + "export " + file_id + " " + Q(run / "out.sketch") + on, zip, limit);
      fs::remove(run / "reference.zip");
      size.exported_tolven =
          Measure(ours_tolven + "export " + file_id + " " + Q(run / "out-tolven.sketch") + on, zip, limit);
      size.same_export = std::system(("cmp -s " + Q(run / "out.sketch") + " " + Q(run / "out-tolven.sketch")).c_str()) == 0;
      std::printf("%ld %s: the package %.1f MB, its JSON %.1f MB\n", count, s.unit, fs::file_size(package) / 1e6,
                  size.json_bytes / 1e6);
      PrintStep("save", "unzip + git add -A", size.save, size.json_bytes);
      PrintStep("commit", "git commit", size.commit, size.json_bytes);
      PrintStep("has-changes", "git status --porcelain", size.has_changes, size.json_bytes);
      const std::string answer = bench::Run("cat " + Q(run / "has-changes.json"));
      std::printf("                has-changes answered %s", answer.empty() ? "nothing\n" : answer.c_str());
      PrintStep("export", "zip -r -6", size.exported, size.json_bytes);
      PrintStep("export tolven", "zip -r -6", size.exported_tolven, size.json_bytes);
      std::printf("                the two stores' packages are %s\n", size.same_export ? "the same" : "DIFFERENT");
      std::fflush(stdout);
      fs::remove_all(run);
      done.push_back(size);
    }
    for (size_t i = 1; i < done.size(); ++i) {
      const Size &a = done[i - 1], &b = done[i];
      std::printf("%ld to %ld %s, the time per item against the smaller:\n", a.count, b.count, s.unit);
      PrintGrowth("save", a.save, b.save, a.count, b.count);
      PrintGrowth("commit", a.commit, b.commit, a.count, b.count);
      PrintGrowth("has-changes", a.has_changes, b.has_changes, a.count, b.count);
      PrintGrowth("export", a.exported, b.exported, a.count, b.count);
      PrintGrowth("export tolven", a.exported_tolven, b.exported_tolven, a.count, b.count);
    }
  }
  if (!keep) fs::remove_all(work);
  return 0;
}
