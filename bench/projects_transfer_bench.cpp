// varnel-cli projects clone and fetch of a project of about 14,000 objects
// served by git http-backend, in-process and through varneld, against
// `git clone` and `git fetch` from the same server, in one run. Each side is
// a process of its own, so its peak memory is its own (git's is that of its
// largest helper); through varneld, the service's peak is read from a fresh
// instance after the command. The history comes from `git fast-import`: text
// documents edited commit by commit. Every result is checked (the project's
// master against the server's, fsck) before the times count.
//
//   projects_transfer_bench [runs]   (default 3; the best run of each side counts)
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/internal/big_pack.h"
#include "bench/internal/shell.h"
#include "bench/internal/timing.h"
#include "testutil/http_server.h"
#include "testutil/testutil.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "bench";
constexpr const char* kProject = "6f8fad5b-d9cb-469f-a165-70867728950e";
constexpr int kBaseCommits = 6, kFetchCommits = 4;

// history.py <first> <count>: fast-import commands for commits first..
// first+count-1 of master: 4,000 documents in 40 folders, each commit after
// the first rewriting a quarter of them.
constexpr const char* kHistory = R"PY(
import random, sys
first, count = int(sys.argv[1]), int(sys.argv[2])
out = sys.stdout.buffer
words = ["frame", "layer", "symbol", "style", "fill", "border", "shadow", "text", "group", "artboard"]
for n in range(first, first + count):
    rng = random.Random(n)
    out.write(b"commit refs/heads/master\ncommitter B <b@example.com> %d +0000\ndata 9\ncommit %02d\n" % (1700000000 + n, n))
    if n == first and n > 1:
        out.write(b"from refs/heads/master^0\n")
    for d in range(4000):
        if n > 1 and d % 4 != n % 4:
            continue
        data = "".join('  "%s-%d": "%s",\n' % (words[i % 10], i, " ".join(rng.choices(words, k=5)))
                       for i in range(20)).encode()
        out.write(b"M 100644 inline docs/f%02d/doc%04d.json\ndata %d\n%s\n" % (d % 40, d, len(data), data))
)PY";

std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

struct Side {
  bench::ChildRun best{1e9, 0, true};
  long service_peak_kib = 0;  // through varneld: the service's
  void Add(const bench::ChildRun& run, long service_peak = 0) {
    if (run.seconds < best.seconds) best = run;
    service_peak_kib = std::max(service_peak_kib, service_peak);
  }
};

void Print(const char* what, const Side& ours, const char* road, const Side& git, const char* git_name) {
  std::printf("%s %s: %.2f s, peak %.1f MiB", what, road, ours.best.seconds, ours.best.peak_kib / 1024.0);
  if (ours.service_peak_kib > 0) std::printf(" (varneld peak %.1f MiB)", ours.service_peak_kib / 1024.0);
  std::printf("; %s %.2f s, peak %.1f MiB\n", git_name, git.best.seconds, git.best.peak_kib / 1024.0);
  const long peak = std::max(ours.best.peak_kib, ours.service_peak_kib);
  std::printf("%s %s %.2fx %s's time, %.2fx its peak memory\n", what, road, ours.best.seconds / git.best.seconds,
              git_name, static_cast<double>(peak) / static_cast<double>(git.best.peak_kib));
}

// The resident peak of a process, in KiB.
long PeakOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const fs::path bin = fs::path(VARNEL_BINARY_DIR) / "varnel-cli";
  const fs::path cli = bin / "varnel-cli", varneld = bin / "varneld";
  testutil::TempDir work;
  const fs::path script = work / "history.py", home = work / "home", root = work / "srv";
  std::ofstream(script) << kHistory;
  fs::create_directories(home);
  const fs::path served = root / kProject;
  auto import = [&](int first, int count) {
    bench::Run("/usr/bin/python3 " + Q(script) + " " + std::to_string(first) + " " + std::to_string(count) + " | " +
               bench::kKeepHeap + "git -C " + Q(served) + " fast-import --quiet");
  };
  bench::Run("git init -q --bare -b master " + Q(served));
  import(1, kBaseCommits);
  bench::Run("git -C " + Q(served) + " repack -adq");

  testutil::HttpServer http({.git_root = root, .token = kToken});
  const std::string git_url =
      "'http://:" + std::string(kToken) + "@127.0.0.1:" + std::to_string(http.Port()) + "/" + kProject + "'";
  const std::string env = "HOME=" + Q(home) + " RAVEN_DSN= APP_ENV= JAEGER_AGENT_HOST= VARNELD_BIN_PATH=" + Q(varneld) +
                          " VARNELD_USER_TOKEN=" + kToken;
  auto varnel = [&](const fs::path& store, bool service, const std::string& command) {
    return env + " " + Q(cli) + (service ? " --varneld" : "") + " --store " + Q(store) +
           " --user-id u1 --user-name Bench --user-email b@example.com --remote-url " +
           http.URL() + " --store-impl tolven projects " + command + " " + kProject + " >/dev/null";
  };
  auto repo = [&](const fs::path& store) { return store / "repos" / kProject; };
  // A fresh service, started untimed; its process id.
  auto fresh_service = [&] {
    bench::Shell(env + " " + Q(varneld) + " stop >/dev/null 2>&1");
    const std::string record =
        bench::Run(env + " " + Q(varneld) + " start -d --user-id u1 --user-name Bench --user-email b@example.com");
    const size_t at = record.find("\"pid\":");
    return at == std::string::npos ? 0 : std::atoi(record.c_str() + at + 6);
  };

  // The starting points of the fetches: the project and a git clone as they
  // were before the server moved on.
  const fs::path base_store = work / "base-store", base_git = work / "base-git";
  bench::Run(varnel(base_store, false, "clone"));
  bench::Run("git clone -q -o varnel " + git_url + " " + Q(base_git));
  import(kBaseCommits + 1, kFetchCommits);
  const std::string master = bench::Run("git -C " + Q(served) + " rev-parse master");
  const std::string objects = bench::Run("git -C " + Q(served) + " count-objects -v | sed -n 's/^in-pack: //p'");

  auto checked = [&](const fs::path& dir, const std::string& ref) {
    return bench::Run("git -C " + Q(dir) + " rev-parse " + ref) == master &&
           bench::Shell("git -C " + Q(dir) + " fsck --connectivity-only --no-dangling >/dev/null 2>&1") == 0;
  };
  const fs::path store = work / "store", git_dir = work / "git";
  // A clone into a new store, or a fetch into a copy of the older project.
  auto ours = [&](bool service, const std::string& command) {
    fs::remove_all(store);
    if (command == "fetch") bench::Run("cp -a " + Q(base_store) + " " + Q(store));
    const int pid = service ? fresh_service() : 0;
    const bench::ChildRun run = bench::Measure([&] { return bench::Shell(varnel(store, service, command)); });
    const long service_peak = pid > 0 ? PeakOf(pid) : 0;
    return std::pair{
        bench::ChildRun{run.seconds, run.peak_kib, run.ok && checked(repo(store), "refs/remotes/varnel/master")},
        service_peak};
  };
  auto clone_git = [&] {
    fs::remove_all(git_dir);
    const bench::ChildRun run =
        bench::Measure([&] { return bench::Shell("git clone -q -o varnel " + git_url + " " + Q(git_dir)); });
    return bench::ChildRun{run.seconds, run.peak_kib, run.ok && checked(git_dir, "refs/remotes/varnel/master")};
  };
  auto fetch_git = [&] {
    fs::remove_all(git_dir);
    bench::Run("cp -a " + Q(base_git) + " " + Q(git_dir));
    const bench::ChildRun run = bench::Measure([&] {
      return bench::Shell("git -C " + Q(git_dir) + " fetch -q " + git_url + " '+refs/heads/*:refs/remotes/varnel/*'");
    });
    return bench::ChildRun{run.seconds, run.peak_kib, run.ok && checked(git_dir, "refs/remotes/varnel/master")};
  };

  Side clone_in, clone_service, clone_ref, fetch_in, fetch_service, fetch_ref;
  for (int i = 0; i < runs; ++i) {
    auto [ci, cip] = ours(false, "clone");
    auto [cs, csp] = ours(true, "clone");
    const bench::ChildRun cg = clone_git();
    auto [fi, fip] = ours(false, "fetch");
    auto [fs_, fsp] = ours(true, "fetch");
    const bench::ChildRun fg = fetch_git();
    for (const bench::ChildRun r : {ci, cs, cg, fi, fs_, fg}) {
      if (!r.ok) return std::fprintf(stderr, "a clone or fetch failed or differs from the server\n"), 1;
    }
    clone_in.Add(ci);
    clone_service.Add(cs, csp);
    clone_ref.Add(cg);
    fetch_in.Add(fi);
    fetch_service.Add(fs_, fsp);
    fetch_ref.Add(fg);
  }
  bench::Shell(env + " " + Q(varneld) + " stop >/dev/null 2>&1");

  std::printf("project of %s objects, %d commits (the fetch brings the last %d)\n",
              objects.substr(0, objects.find('\n')).c_str(), kBaseCommits + kFetchCommits, kFetchCommits);
  Print("clone", clone_in, "in-process", clone_ref, "git clone");
  Print("clone", clone_service, "through varneld", clone_ref, "git clone");
  Print("fetch", fetch_in, "in-process", fetch_ref, "git fetch");
  Print("fetch", fetch_service, "through varneld", fetch_ref, "git fetch");
  return 0;
}
