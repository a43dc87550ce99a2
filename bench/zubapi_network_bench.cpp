// Clone and fetch of a project of 5,000 commits and about 50 MB from a local
// git http-backend: the version-store service's Clone (through a tmp folder,
// with its fetch of every branch and the metadata) against `git clone --bare`,
// and its Fetch into an empty repository against `git fetch` of the same
// refspecs, from the same server in one run. Each side runs in a child
// process, so that its peak memory is its own. Both sides are checked to hold
// the same branch head before anything is timed.
//
//   zubapi_network_bench [runs]   (default 3; the best run of each side counts)
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/internal/big_pack.h"
#include "bench/internal/git_fixture.h"
#include "bench/internal/shell.h"
#include "store/tolven/tolven.h"
#include "testutil/http_server.h"
#include "testutil/testutil.h"
#include "zub/store.h"
#include "zubapi/service.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "bench";
constexpr const char* kProjectID = "6f8fad5b-d9cb-469f-a165-70867728950e";

// 5,000 commits on main, each replacing one of 200 files by 10 KiB of fresh
// random bytes (so the pack holds about 50 MB that do not compress).
constexpr const char* kScript =
    "import os, sys\n"
    "out = sys.stdout.buffer\n"
    "for i in range(5000):\n"
    "    data = os.urandom(10240)\n"
    "    out.write(b\"commit refs/heads/main\\ncommitter b <b@example.com> %d +0000\\n\" % (1600000000 + i))\n"
    "    msg = b\"commit %d\" % i\n"
    "    out.write(b\"data %d\\n%s\\n\" % (len(msg), msg))\n"
    "    out.write(b\"M 100644 inline f%03d.bin\\ndata %d\\n\" % (i % 200, len(data)))\n"
    "    out.write(data + b\"\\n\")\n";

std::string Head(const fs::path& repo, const std::string& ref) {
  return bench::Run("git -C '" + repo.string() + "' rev-parse " + ref);
}

bench::ChildRun Best(int runs, const std::function<int()>& child) {
  bench::ChildRun best{1e9, 0, true};
  for (int i = 0; i < runs; ++i) {
    const bench::ChildRun r = bench::Measure(child);
    if (!r.ok) return r;
    if (r.seconds < best.seconds) best = r;
  }
  return best;
}

void Print(const char* what, const bench::ChildRun& ours, const bench::ChildRun& git) {
  std::printf("%s: ours %.2f s, peak %.1f MiB; git %.2f s, peak %.1f MiB\n", what, ours.seconds,
              ours.peak_kib / 1024.0, git.seconds, git.peak_kib / 1024.0);
  std::printf("%s %.2fx git's time, %.2fx its peak memory\n", what, ours.seconds / git.seconds,
              static_cast<double>(ours.peak_kib) / static_cast<double>(git.peak_kib));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  bench::FastImportRepo source("zubapi_network_bench");
  if (!source.Make(kScript)) return 1;
  testutil::TempDir work;
  const fs::path bare = work / "srv" / kProjectID;
  bench::Run(source.Git() + "branch -q -m main master");
  std::string source_git = bench::Run(source.Git() + "rev-parse --absolute-git-dir");
  source_git.pop_back();
  bench::Run("git clone -q --bare '" + source_git + "' '" + bare.string() + "'");
  testutil::HttpServer http({.git_root = work / "srv", .token = kToken});
  const std::string git_url = "http://:" + std::string(kToken) + "@127.0.0.1:" + std::to_string(http.Port()) + "/" +
                              kProjectID;

  const fs::path store_dir = work / "store";
  auto made = zub::NewStoreWithRemoteURL(store_dir.string(), http.URL());
  if (!made) return std::fprintf(stderr, "store: %s\n", made.error().Message().c_str()), 1;
  std::shared_ptr<zub::Store> store = *made;
  store->User.Token = kToken;
  store->GitImpl = std::string(store::ImplBuiltinEngine);
  auto svc = zubapi::NewService();
  const base::Context bg = base::Context::Background();
  const fs::path ours_repo = *store->RepoDir(kProjectID);
  const fs::path theirs = work / "theirs.git";
  const fs::path ours_fetch = work / "ours-fetch";
  const fs::path theirs_fetch = work / "theirs-fetch.git";

  auto clone_ours = [&] {
    fs::remove_all(ours_repo);
    zubapi::CloneOpts opts;
    opts.Timeout = std::chrono::seconds(300);
    auto cloned = svc->Clone(bg, store, kProjectID, opts);
    if (!cloned) std::fprintf(stderr, "clone: %s\n", cloned.error().Message().c_str());
    return cloned && *cloned ? 0 : 1;
  };
  auto clone_git = [&] {
    fs::remove_all(theirs);
    return bench::Shell("git clone -q --bare '" + git_url + "' '" + theirs.string() + "'");
  };
  auto fetch_ours = [&] {
    fs::remove_all(ours_fetch);
    auto repo = store::tolven::InitRepository(ours_fetch.string());
    if (!repo) return 1;
    zubapi::FetchOpts opts;
    opts.RepoPath = ours_fetch.string();
    base::Error err = svc->Fetch(bg, store, kProjectID, *repo, opts);
    if (err) std::fprintf(stderr, "fetch: %s\n", err.Message().c_str());
    return err ? 1 : 0;
  };
  auto fetch_git = [&] {
    fs::remove_all(theirs_fetch);
    return bench::Shell("git init -q --bare '" + theirs_fetch.string() + "' && git -C '" + theirs_fetch.string() +
                        "' fetch -q '" + git_url + "' '+refs/heads/*:refs/remotes/varnel/*' '+refs/meta/*:refs/meta-remote/*'");
  };

  if (!bench::Measure(clone_ours).ok || !bench::Measure(clone_git).ok || !bench::Measure(fetch_ours).ok ||
      !bench::Measure(fetch_git).ok) {
    return std::fprintf(stderr, "a transfer failed\n"), 1;
  }
  const std::string head = Head(bare, "master");
  if (Head(ours_repo, "refs/remotes/varnel/master") != head || Head(theirs, "master") != head ||
      Head(ours_fetch, "refs/remotes/varnel/master") != head ||
      Head(theirs_fetch, "refs/remotes/varnel/master") != head) {
    return std::fprintf(stderr, "the copies differ\n"), 1;
  }
  bench::Run("git -C '" + ours_repo.string() + "' fsck --full --no-progress");

  const bench::ChildRun co = Best(runs, clone_ours), cg = Best(runs, clone_git);
  const bench::ChildRun fo = Best(runs, fetch_ours), fg = Best(runs, fetch_git);
  if (!co.ok || !cg.ok || !fo.ok || !fg.ok) return std::fprintf(stderr, "a transfer failed\n"), 1;
  Print("clone", co, cg);
  Print("fetch", fo, fg);
  return 0;
}
