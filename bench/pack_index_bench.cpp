// Parsing and indexing a pack of 100 MB and more against `git index-pack`,
// single-threaded and with its default threads, on the same pack in the same
// run. The pack is made once with `git fast-import` from the header and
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

// Our parse and index of `pack`, written to `idx`.
int IndexPack(const fs::path& pack, const fs::path& idx) {
  auto file = base::File::Open(pack);
  if (!file) return 1;
  packfile::FileReadSeeker source(&*file);
  packfile::Scanner scanner(&source);
  idxfile::Writer writer;
  auto parser = packfile::Parser::New(&scanner, {&writer});
  if (!parser) return 1;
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
  bench::Measure([&] { return IndexPack(copy, ours); });
  bench::Measure(git("--threads=1"));
  if (bench::Shell("cmp -s " + ours.string() + " " + theirs.string()) != 0) {
    std::printf("idx differs from git index-pack's\n");
    return 1;
  }
  const bench::ChildRun ours_run = bench::Measure([&] { return IndexPack(copy, ours); });
  const bench::ChildRun single = bench::Measure(git("--threads=1"));
  const bench::ChildRun threaded = bench::Measure(git(""));
  if (!ours_run.ok || !single.ok || !threaded.ok) {
    std::fprintf(stderr, "run failed\n");
    return 1;
  }
  std::printf("ours:                         %.2f s, peak %.1f MiB\n", ours_run.seconds, ours_run.peak_kib / 1024.0);
  std::printf("git index-pack --threads=1:   %.2f s, peak %.1f MiB\n", single.seconds, single.peak_kib / 1024.0);
  std::printf("git index-pack:               %.2f s, peak %.1f MiB\n", threaded.seconds, threaded.peak_kib / 1024.0);
  std::printf("index %s: %.2fx git's single-threaded time, %.2fx git's default time\n", pack.filename().c_str(),
              ours_run.seconds / single.seconds, ours_run.seconds / threaded.seconds);
  return 0;
}
