// Parsing and indexing a pack of 100 MB and more against `git index-pack`,
// ours on one task against git's single thread and ours with its default
// tasks against git's default threads, on the same pack in the same run;
// times and peak memories of each child. The pack is made once with `git fast-import` from the header and
// documentation trees of the system and kept for later runs.
//
//   pack_index_bench [work folder]   (default: /tmp/varnel-pack-bench)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/file.h"
#include "bench/internal/big_pack.h"
#include "base/io.h"
#include "gitengine/plumbing/format/idxfile/encoder.h"
#include "gitengine/plumbing/format/idxfile/writer.h"
#include "gitengine/plumbing/format/packfile/parser.h"
#include "gitengine/plumbing/format/packfile/scanner.h"

namespace fs = std::filesystem;
using namespace gitengine::plumbing::format;

namespace {

// Our parse and index of `pack`, written to `idx`; deltas resolved on
// `threads` tasks (0: the default).
int IndexPack(const fs::path& pack, const fs::path& idx, unsigned threads) {
  auto file = base::File::Open(pack);
  if (!file) return 1;
  packfile::FileReadSeeker source(&*file);
  packfile::Scanner scanner(&source);
  idxfile::Writer writer;
  auto parser = packfile::Parser::New(&scanner, {&writer});
  if (!parser) return 1;
  (*parser)->SetResolveLimits(threads, packfile::kDeltaBaseCacheLimit);
  if (auto sum = (*parser)->Parse(); !sum) {
    std::fprintf(stderr, "parse: %s\n", sum.error().Message().c_str());
    return 1;
  }
  auto index = writer.Index();
  if (!index) return 1;
  auto out = base::File::Create(idx);
  if (!out) return 1;
  auto [n, err] = idxfile::Encoder(&*out).Encode(**index);
  if (err || out->Close()) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/varnel-pack-bench");
  fs::create_directories(work);
  const fs::path pack = bench::MakeBigPack(work);
  const auto size = fs::file_size(pack);
  std::printf("pack %s: %.1f MB\n", pack.filename().c_str(), size / 1e6);
  if (size < 100'000'000) std::printf("warning: the pack is smaller than 100 MB\n");

  // git index-pack runs outside any repository, so that it does not look
  // for each object in one.
  const fs::path copy = work / "bench.pack";
  if (!fs::exists(copy) || fs::file_size(copy) != size) fs::copy_file(pack, copy, fs::copy_options::overwrite_existing);
  const fs::path ours = work / "ours.idx", theirs = work / "theirs.idx";
  auto git = [&](const std::string& flags) {
    return [=] {
      return bench::Shell("cd " + work.string() + " && GIT_CEILING_DIRECTORIES=" + work.parent_path().string() +
                   " git index-pack " + flags + " -o " + theirs.string() + " " + copy.string() + " >/dev/null");
    };
  };
  // Same bytes first, then time.
  bench::Measure(git("--threads=1"));
  for (unsigned threads : {1u, 0u}) {
    bench::Measure([&] { return IndexPack(copy, ours, threads); });
    if (bench::Shell("cmp -s " + ours.string() + " " + theirs.string()) != 0) {
      std::printf("idx differs from git index-pack's\n");
      return 1;
    }
  }
  const bench::ChildRun ours_single = bench::Measure([&] { return IndexPack(copy, ours, 1); });
  const bench::ChildRun single = bench::Measure(git("--threads=1"));
  const bench::ChildRun ours_threaded = bench::Measure([&] { return IndexPack(copy, ours, 0); });
  const bench::ChildRun threaded = bench::Measure(git(""));
  if (!ours_single.ok || !single.ok || !ours_threaded.ok || !threaded.ok) {
    std::fprintf(stderr, "run failed\n");
    return 1;
  }
  auto show = [](const char* name, const bench::ChildRun& r) {
    std::printf("%-29s %.2f s, peak %.1f MiB\n", name, r.seconds, r.peak_kib / 1024.0);
  };
  show("ours, one task:", ours_single);
  show("git index-pack --threads=1:", single);
  show("ours:", ours_threaded);
  show("git index-pack:", threaded);
  std::printf("index %s, one task: %.2fx git's single-threaded time, peak %.2fx git's\n", pack.filename().c_str(),
              ours_single.seconds / single.seconds, double(ours_single.peak_kib) / double(single.peak_kib));
  std::printf("index %s: %.2fx git's default time, peak %.2fx git's\n", pack.filename().c_str(),
              ours_threaded.seconds / threaded.seconds, double(ours_threaded.peak_kib) / double(threaded.peak_kib));
  return 0;
}
