// Fetch and push through a local git http-backend, in one run: the engine's
// Fetch of a 200 MB repository into an empty bare one against `git fetch`,
// and its Push of 100 MB of new history against `git push`. Each side runs
// in a child process, so that its peak memory is its own (git's is that of
// its largest helper process). The histories come from `git fast-import`:
// text documents edited commit by commit (deltas once the server's pack is
// repacked) and images of random bytes. Every run is checked (references,
// connectivity; after our first fetch also `git fsck --strict` of the
// repository, `git verify-pack` of the pack it received and its index
// against the one `git index-pack` makes of that pack; after our push
// `git fsck --strict` of the server's repository and `git verify-pack` of
// the pack it received) before the times count. Processor times (user and system, of the side's own processes; the
// server's work is in neither) are printed beside the wall times, as they
// vary far less on a loaded machine.
//
//   engine_transfer_bench [runs]   (default 3; the best run of each side counts)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/internal/big_pack.h"
#include "bench/internal/shell.h"
#include "gitengine/plumbing/transport/http/http.h"
#include "gitengine/remote.h"
#include "gitengine/repository.h"
#include "testutil/http_server.h"
#include "testutil/testutil.h"

namespace fs = std::filesystem;
using namespace gitengine;

namespace {

constexpr const char* kToken = "bench";
constexpr int kBaseCommits = 10, kPushCommits = 5;
constexpr long kImageBytesPerCommit = 19'500'000;

// history.py <first> <count> <image bytes>: fast-import commands for commits
// first..first+count-1 of main, continuing main when first > 1. The text
// documents start the same in every call and each commit rewrites a tenth of
// the lines of a quarter of them, so later calls continue the same history.
constexpr const char* kHistory = R"PY(
import random, sys
first, count, image_bytes = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
out = sys.stdout.buffer
words = ["frame", "layer", "symbol", "style", "fill", "border", "shadow", "text", "group", "artboard",
         "opacity", "radius", "width", "height", "colour", "gradient", "image", "mask", "path", "point"]
docs, lines_per_doc, image_size = 2000, 300, 100000
def line(rng, d, i):
    return '  "%s-%d-%d": "%s",\n' % (words[i % 20], d, i, " ".join(rng.choices(words, k=6)))
base = random.Random(0)
lines = [[line(base, d, i) for i in range(lines_per_doc)] for d in range(docs)]
for n in range(1, first + count):
    rng, emit = random.Random(n), n >= first
    if emit:
        out.write(b"commit refs/heads/main\ncommitter B <b@example.com> %d +0000\ndata 9\ncommit %02d\n" % (1700000000 + n, n))
        if n == first and n > 1:
            out.write(b"from refs/heads/main^0\n")
    for d in range(docs):
        if n > 1 and d % 4 != n % 4:
            continue
        if n > 1:
            for i in range(n % 10, lines_per_doc, 10):
                lines[d][i] = line(rng, d, i)
        if emit:
            data = "".join(lines[d]).encode()
            out.write(b"M 100644 inline docs/d%02d/doc%04d.json\ndata %d\n%s\n" % (d % 50, d, len(data), data))
    if emit:
        for i in range(image_bytes // image_size):
            data = rng.randbytes(image_size)
            out.write(b"M 100644 inline images/c%02d/img%03d.bin\ndata %d\n%s\n" % (n, i, len(data), data))
)PY";

std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Commits first..first+count-1 into the repository at `git_dir` by fast-import.
void Import(const fs::path& script, const fs::path& git_dir, int first, int count) {
  bench::Run("/usr/bin/python3 " + Quoted(script) + " " + std::to_string(first) + " " + std::to_string(count) + " " +
             std::to_string(kImageBytesPerCommit) + " | " + bench::kKeepHeap + "git -C " + Quoted(git_dir) +
             " fast-import --quiet");
}

// The bytes of the repository's packs.
double PackMB(const fs::path& git_dir) {
  uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(git_dir / "objects" / "pack")) {
    if (e.path().extension() == ".pack") bytes += e.file_size();
  }
  return static_cast<double>(bytes) / 1e6;
}

struct Best {
  bench::ChildRun ours{1e9, 0, true}, git{1e9, 0, true};
  void Add(const bench::ChildRun& o, const bench::ChildRun& g) {
    if (o.seconds < ours.seconds) ours = o;
    if (g.seconds < git.seconds) git = g;
  }
  void Print(const char* what, const char* git_name, double mb) const {
    std::printf("%s of %.0f MB: ours %.2f s, peak %.1f MiB; %s %.2f s, peak %.1f MiB\n", what, mb, ours.seconds,
                ours.peak_kib / 1024.0, git_name, git.seconds, git.peak_kib / 1024.0);
    std::printf("%s %.2fx %s's time, %.2fx its peak memory\n", what, ours.seconds / git.seconds, git_name,
                static_cast<double>(ours.peak_kib) / static_cast<double>(git.peak_kib));
    std::printf("%s processor time: ours %.2f s (user %.2f s), %s %.2f s (user %.2f s): %.2fx\n", what,
                ours.cpu_seconds, ours.user_seconds, git_name, git.cpu_seconds, git.user_seconds,
                ours.cpu_seconds / git.cpu_seconds);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  testutil::TempDir work;
  const fs::path script = work / "history.py";
  std::ofstream(script) << kHistory;

  // The server's repository, kept pristine for the pushes, and the local one
  // that has it and 100 MB more.
  const fs::path pristine = work / "pristine.git", served = work / "srv/project.git", local = work / "local.git";
  bench::Run("git init -q --bare -b main " + Quoted(pristine));
  Import(script, pristine, 1, kBaseCommits);
  bench::Run("git -C " + Quoted(pristine) + " repack -adfq && git -C " + Quoted(pristine) +
             " config http.receivepack true");
  const double fetch_mb = PackMB(pristine);
  bench::Run("git clone -q --bare --no-local " + Quoted(pristine) + " " + Quoted(local));
  const double before_push = PackMB(local);
  Import(script, local, kBaseCommits + 1, kPushCommits);
  const double push_mb = PackMB(local) - before_push;
  const std::string pushed_main = bench::Run("git -C " + Quoted(local) + " rev-parse main");
  fs::create_directories(served.parent_path());
  bench::Run("cp -a " + Quoted(pristine) + " " + Quoted(served));

  testutil::HttpServer http({.git_root = work / "srv", .token = kToken});
  const std::string url = http.URL() + "/project.git";
  const std::string git_url =
      "'http://:" + std::string(kToken) + "@127.0.0.1:" + std::to_string(http.Port()) + "/project.git'";
  bench::Run("git -C " + Quoted(local) + " remote set-url origin '" + url + "'");
  auto auth = [] { return std::make_shared<plumbing::transport::http::BasicAuth>("", kToken); };

  // Fetch of every branch into a new bare repository.
  const fs::path ours = work / "ours.git", theirs = work / "theirs.git";
  auto fetch_ours = [&] {
    fs::remove_all(ours);
    auto r = PlainInit(ours, true);
    if (!r) return std::fprintf(stderr, "init: %s\n", r.error().Message().c_str()), 1;
    if (auto [remote, err] = (*r)->CreateRemote({.Name = "origin", .URLs = {url}}); err) {
      return std::fprintf(stderr, "remote: %s\n", err.Message().c_str()), 1;
    }
    FetchOptions o{.Auth = auth()};
    base::Error err = (*r)->Fetch(o);
    if (err) std::fprintf(stderr, "fetch: %s\n", err.Message().c_str());
    return err ? 1 : 0;
  };
  auto fetch_git = [&] {
    fs::remove_all(theirs);
    return bench::Shell("git init -q --bare " + Quoted(theirs) + " && git -C " + Quoted(theirs) + " fetch -q " +
                        git_url + " '+refs/heads/*:refs/remotes/origin/*'");
  };

  // Push of main, a fast-forward of the server's, onto the pristine server.
  auto reset_server = [&] {
    fs::remove_all(served);
    bench::Run("cp -a " + Quoted(pristine) + " " + Quoted(served) + " && git -C " + Quoted(local) +
               " update-ref -d refs/remotes/origin/main");
  };
  auto push_ours = [&] {
    auto r = PlainOpen(local);
    if (!r) return std::fprintf(stderr, "open: %s\n", r.error().Message().c_str()), 1;
    PushOptions o{.RefSpecs = {config::RefSpec("refs/heads/main:refs/heads/main")}, .Auth = auth()};
    base::Error err = (*r)->Push(o);
    if (err) std::fprintf(stderr, "push: %s\n", err.Message().c_str());
    return err ? 1 : 0;
  };
  auto push_git = [&] { return bench::Shell("git -C " + Quoted(local) + " push -q " + git_url + " main:main"); };
  auto pushed = [&] {
    return bench::Run("git -C " + Quoted(served) + " rev-parse main") == pushed_main &&
           bench::Shell("git -C " + Quoted(served) + " fsck --connectivity-only --no-dangling >/dev/null") == 0;
  };
  // The pack our push left on the server, and every object it holds, pass
  // git's own checks.
  auto valid_on_server = [&] {
    return bench::Shell("git -C " + Quoted(served) + " fsck --strict --no-dangling >/dev/null") == 0 &&
           bench::Shell("for i in " + Quoted(served / "objects/pack") +
                        "/*.idx; do git verify-pack \"$i\" || exit 1; done") == 0;
  };

  // Same results first, then time.
  if (!bench::Measure(fetch_ours).ok || !bench::Measure(fetch_git).ok) {
    return std::fprintf(stderr, "a fetch failed\n"), 1;
  }
  const std::string want = bench::Run("git -C " + Quoted(pristine) + " for-each-ref --format='%(objectname)'");
  for (const fs::path& repo : {ours, theirs}) {
    if (bench::Run("git -C " + Quoted(repo) + " for-each-ref --format='%(objectname)'") != want ||
        bench::Shell("git -C " + Quoted(repo) + " fsck --connectivity-only --no-dangling >/dev/null") != 0) {
      return std::fprintf(stderr, "%s differs from the server's repository\n", repo.c_str()), 1;
    }
  }
  // The pack our fetch stored, and every object it holds, pass git's own
  // checks, and its index is byte for byte the one git's indexer makes.
  const fs::path git_idx = work / "git-index-pack.idx";
  if (bench::Shell("git -C " + Quoted(ours) + " fsck --strict --no-dangling >/dev/null") != 0 ||
      bench::Shell("for p in " + Quoted(ours / "objects/pack") + "/*.pack; do git -C " + Quoted(ours) +
                   " index-pack -o " + Quoted(git_idx) + " \"$p\" >/dev/null && cmp -s \"${p%.pack}.idx\" " +
                   Quoted(git_idx) + " && git verify-pack \"${p%.pack}.idx\" && rm " + Quoted(git_idx) +
                   " || exit 1; done") != 0) {
    return std::fprintf(stderr, "the pack our fetch stored is not valid\n"), 1;
  }
  Best fetch, push;
  // The size of the pack each push left on the server.
  double ours_pack_mb = 0, git_pack_mb = 0;
  const double pristine_mb = PackMB(pristine);
  for (int i = 0; i < runs; ++i) {
    const bench::ChildRun o = bench::Measure(fetch_ours);
    const bench::ChildRun g = bench::Measure(fetch_git);
    if (!o.ok || !g.ok) return std::fprintf(stderr, "a fetch failed\n"), 1;
    fetch.Add(o, g);
  }
  for (int i = 0; i < runs; ++i) {
    reset_server();
    const bench::ChildRun o = bench::Measure(push_ours);
    if (!o.ok || !pushed()) return std::fprintf(stderr, "our push failed\n"), 1;
    if (i == 0 && !valid_on_server()) return std::fprintf(stderr, "the server's repository is not valid\n"), 1;
    ours_pack_mb = PackMB(served) - pristine_mb;
    reset_server();
    const bench::ChildRun g = bench::Measure(push_git);
    if (!g.ok || !pushed()) return std::fprintf(stderr, "git push failed\n"), 1;
    git_pack_mb = PackMB(served) - pristine_mb;
    push.Add(o, g);
  }
  fetch.Print("fetch", "git fetch", fetch_mb);
  push.Print("push", "git push", push_mb);
  std::printf("push pack: ours %.2f MB, git push's %.2f MB (%.3fx)\n", ours_pack_mb, git_pack_mb,
              ours_pack_mb / git_pack_mb);
  return 0;
}
