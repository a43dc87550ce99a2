// Clone with checkout of a 5,000-file repository from a local git
// http-backend: the engine's PlainClone against `git clone` of the same
// repository from the same server, in one run. Each side runs in a child
// process, so that its peak memory is its own (git's is that of its largest
// helper process). Both clones are checked to hold the same index and a clean
// status before anything is timed.
//
//   clone_bench [runs]   (default 3; the best run of each side counts)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/internal/big_pack.h"
#include "bench/internal/shell.h"
#include "gitengine/plumbing/transport/http/http.h"
#include "gitengine/repository.h"
#include "testutil/http_server.h"
#include "testutil/testutil.h"

namespace fs = std::filesystem;
using namespace gitengine;

namespace {

constexpr int kFiles = 5000;
constexpr const char* kToken = "bench";

// kFiles text files of 1 to 8 KiB in 100 folders of two levels, one commit.
void MakeSource(const fs::path& dir) {
  bench::Run("git init -q -b main '" + dir.string() + "'");
  for (int i = 0; i < kFiles; ++i) {
    const fs::path p =
        dir / ("d" + std::to_string(i % 10)) / ("e" + std::to_string(i % 100)) / ("file" + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    std::ofstream out(p);
    const int lines = 16 + (i * 7919) % 112;
    for (int l = 0; l < lines; ++l) out << "file " << i << " line " << l << " of the benchmark's fixture\n";
  }
  bench::Run("cd '" + dir.string() +
             "' && git add -A && git -c user.name=b -c user.email=b@example.com commit -qm files");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  testutil::TempDir work;
  MakeSource(work / "src");
  bench::Run("git clone -q --bare '" + (work / "src").string() + "' '" + (work / "srv/project.git").string() + "'");
  testutil::HttpServer http({.git_root = work / "srv", .token = kToken});
  const std::string url = http.URL() + "/project.git";
  const std::string git_url =
      "http://:" + std::string(kToken) + "@127.0.0.1:" + std::to_string(http.Port()) + "/project.git";

  const fs::path ours = work / "ours", theirs = work / "theirs";
  auto clone_ours = [&] {
    fs::remove_all(ours);
    CloneOptions o{.URL = url, .Auth = std::make_shared<plumbing::transport::http::BasicAuth>("", kToken)};
    auto [r, err] = PlainClone(ours, false, o);
    if (err) std::fprintf(stderr, "clone: %s\n", err.Message().c_str());
    return err ? 1 : 0;
  };
  auto clone_git = [&] {
    fs::remove_all(theirs);
    return bench::Shell("git clone -q '" + git_url + "' '" + theirs.string() + "'");
  };
  if (!bench::Measure(clone_ours).ok || !bench::Measure(clone_git).ok)
    return std::fprintf(stderr, "a clone failed\n"), 1;
  if (bench::Run("git -C '" + ours.string() + "' ls-files -s") !=
          bench::Run("git -C '" + theirs.string() + "' ls-files -s") ||
      !bench::Run("git -C '" + ours.string() + "' status --porcelain").empty()) {
    return std::fprintf(stderr, "the clones differ\n"), 1;
  }

  bench::ChildRun best_ours{1e9, 0, true}, best_git{1e9, 0, true};
  for (int i = 0; i < runs; ++i) {
    const bench::ChildRun o = bench::Measure(clone_ours);
    const bench::ChildRun g = bench::Measure(clone_git);
    if (!o.ok || !g.ok) return std::fprintf(stderr, "a clone failed\n"), 1;
    if (o.seconds < best_ours.seconds) best_ours = o;
    if (g.seconds < best_git.seconds) best_git = g;
  }
  std::printf("clone of %d files: ours %.2f s, peak %.1f MiB; git clone %.2f s, peak %.1f MiB\n", kFiles,
              best_ours.seconds, best_ours.peak_kib / 1024.0, best_git.seconds, best_git.peak_kib / 1024.0);
  std::printf("clone %.2fx git's time, %.2fx its peak memory\n", best_ours.seconds / best_git.seconds,
              static_cast<double>(best_ours.peak_kib) / static_cast<double>(best_git.peak_kib));
  return 0;
}
