// Garbage collection and repack against `git repack -a -d --window=10` on
// copies of the same repository, in one run, on two repositories: one of 200
// packs (made by git, one commit each) and a large one (a pack of 100 MB and
// more of the system's header and documentation trees, then 20 commits that
// change some of its files, each packed on its own). Each side runs in a child
// process, so that its peak memory is its own. Both results are checked with
// `git fsck` and must list the same objects before anything is timed.
//
//   repack_bench [runs] [work folder]   (default 3 runs; the best run of each
//                                        side counts; the large repository's
//                                        source is kept in the work folder)
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/internal/big_pack.h"
#include "bench/internal/shell.h"
#include "store/tolven/tolven.h"
#include "testutil/testutil.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPacks = 200;

// Each commit changes a line of a growing text file and adds a small file,
// then git packs what is loose into a pack of its own.
void MakeSource(const fs::path& dir) {
  bench::Run("git init -q -b main '" + dir.string() + "' && cd '" + dir.string() +
             "' && git config user.name b && git config user.email b@example.com && "
             "git config gc.autoDetach false && seq 1 4000 | sed 's/$/ line of the shared document/' > doc.txt && "
             "for i in $(seq 1 " + std::to_string(kPacks) +
             "); do sed -i \"${i}s/.*/changed in commit $i/\" doc.txt && seq $i $((i + 300)) > f$i.txt && "
             "git add -A && git commit -qm c$i && git repack -q; done");
}

// The large repository: the big pack's history, then commits that rewrite a
// slice of its files, each followed by a pack of what is loose.
void MakeLargeSource(const fs::path& work, const fs::path& dir) {
  bench::MakeBigPack(work);  // kept in work/repo
  bench::Run("git clone -q --no-local -b main '" + (work / "repo").string() + "' '" + dir.string() + "' && cd '" +
             dir.string() + "' && git config user.name b && git config user.email b@example.com && "
             "git config gc.auto 0 && for i in $(seq 1 20); do git ls-files | awk -v i=$i 'NR % 97 == i && ++n <= 200' | "
             "while read f; do [ -f \"$f\" ] && echo \"change $i\" >> \"$f\"; done; "
             "git add -A && git commit -qm c$i && git repack -q; done");
}

int64_t PackBytes(const fs::path& repo) {
  int64_t total = 0;
  for (const auto& e : fs::directory_iterator(repo / ".git/objects/pack")) total += fs::file_size(e.path());
  return total;
}

int Packs(const fs::path& repo) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(repo / ".git/objects/pack")) n += e.path().extension() == ".pack";
  return n;
}

}  // namespace

// Repacks copies of `src` both ways and prints the figures under `name`.
int Compare(const std::string& name, const fs::path& src, const fs::path& work, int runs) {
  const fs::path ours = work / "ours", theirs = work / "theirs";
  const std::string objects = bench::Run("git -C '" + src.string() + "' rev-list --objects --all | sort");

  auto copy = [&](const fs::path& to) {
    fs::remove_all(to);
    bench::Run("cp -a '" + src.string() + "' '" + to.string() + "'");
  };
  auto repack_ours = [&] {
    auto repo = store::tolven::OpenRepository(base::Context::Background(), ours.string());
    if (!repo) return std::fprintf(stderr, "open: %s\n", repo.error().Message().c_str()), 1;
    base::Error err = (*repo)->Repack(base::Context::Background(), "bench", "", 10, false);
    if (err) std::fprintf(stderr, "repack: %s\n", err.Message().c_str());
    return err ? 1 : 0;
  };
  auto repack_git = [&] { return bench::Shell("git -C '" + theirs.string() + "' repack -q -a -d --window=10"); };

  copy(ours);
  copy(theirs);
  if (!bench::Measure(repack_ours).ok || !bench::Measure(repack_git).ok) {
    return std::fprintf(stderr, "a repack failed\n"), 1;
  }
  for (const fs::path& p : {ours, theirs}) {
    bench::Run("git -C '" + p.string() + "' fsck --full --no-progress");
    if (bench::Run("git -C '" + p.string() + "' rev-list --objects --all | sort") != objects) {
      return std::fprintf(stderr, "the objects of %s differ\n", p.c_str()), 1;
    }
  }
  const int packs_ours = Packs(ours), packs_git = Packs(theirs);
  const int64_t bytes_ours = PackBytes(ours), bytes_git = PackBytes(theirs);

  bench::ChildRun best_ours{1e9, 0, true}, best_git{1e9, 0, true};
  for (int i = 0; i < runs; ++i) {
    copy(ours);
    const bench::ChildRun o = bench::Measure(repack_ours);
    copy(theirs);
    const bench::ChildRun g = bench::Measure(repack_git);
    if (!o.ok || !g.ok) return std::fprintf(stderr, "a repack failed\n"), 1;
    if (o.seconds < best_ours.seconds) best_ours = o;
    if (g.seconds < best_git.seconds) best_git = g;
  }
  const int packs_src = Packs(src);
  std::printf("%s, repack of %d packs (%lld bytes): ours %.2f s, %d packs, %lld bytes, peak %.1f MiB; "
              "git repack -a -d %.2f s, %d packs, %lld bytes, peak %.1f MiB\n",
              name.c_str(), packs_src, static_cast<long long>(PackBytes(src)), best_ours.seconds, packs_ours, static_cast<long long>(bytes_ours), best_ours.peak_kib / 1024.0,
              best_git.seconds, packs_git, static_cast<long long>(bytes_git), best_git.peak_kib / 1024.0);
  std::printf("%s: repack %.2fx git's time, %.2fx its size, %.2fx its peak memory\n", name.c_str(),
              best_ours.seconds / best_git.seconds,
              static_cast<double>(bytes_ours) / static_cast<double>(bytes_git),
              static_cast<double>(best_ours.peak_kib) / static_cast<double>(best_git.peak_kib));
  return 0;
}

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  testutil::TempDir scratch;
  const fs::path keep = argc > 2 ? fs::path(argv[2]) : scratch.path();
  fs::create_directories(keep);
  testutil::TempDir work;
  MakeSource(work.path() / "src");
  if (int rc = Compare("packs of one commit each", work.path() / "src", work.path(), runs)) return rc;
  fs::remove_all(work.path() / "src");
  MakeLargeSource(keep, work.path() / "large");
  return Compare("large repository", work.path() / "large", work.path(), runs);
}
