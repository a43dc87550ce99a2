// Packing the same 100 MB of blobs (versions of many text files) with our
// encoder and with `git pack-objects --window=10 --depth=50 --threads=1`,
// both reading the loose objects of one repository. Each side runs in a
// child process so that its time and peak memory are its own; the blobs are
// written one at a time, so that neither child inherits them.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "bench/internal/big_pack.h"
#include "base/io.h"
#include "bench/internal/timing.h"
#include "gitengine/plumbing/cache/cache.h"
#include "gitengine/plumbing/format/packfile/encoder.h"
#include "gitengine/storage/filesystem/storage.h"

namespace {

namespace fs = std::filesystem;
using namespace gitengine;

constexpr int kFiles = 400;
constexpr int kVersions = 25;
constexpr int kLines = 265;  // 100 MB in all

// Every version of every file, each changing a few lines of the last, as
// files `dir`/0, 1, ...; the list of their paths goes to `paths`. Returns
// the bytes written.
size_t WriteBlobs(const fs::path& dir, std::string& paths) {
  std::mt19937 rng(7);
  size_t total = 0, n = 0;
  for (int f = 0; f < kFiles; ++f) {
    std::vector<std::string> lines;
    for (int l = 0; l < kLines; ++l) lines.push_back("line " + std::to_string(rng()) + " of file " + std::to_string(f) + " value " + std::to_string(rng() % 100000) + "\n");
    for (int v = 0; v < kVersions; ++v) {
      for (int e = 0; e < 3; ++e) lines[rng() % kLines] = "edited " + std::to_string(rng()) + " in version " + std::to_string(v) + "\n";
      if (rng() % 4 == 0) lines.insert(lines.begin() + rng() % kLines, "inserted " + std::to_string(rng()) + "\n");
      std::string blob;
      for (const auto& l : lines) blob += l;
      const fs::path p = dir / std::to_string(n++);
      if (base::Error err = base::WriteFile(p, blob); err) {
        std::fprintf(stderr, "%s\n", err.Message().c_str());
        std::exit(1);
      }
      paths += p.string() + "\n";
      total += blob.size();
    }
  }
  return total;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("pack_encoder_bench." + std::to_string(getpid()));
  fs::create_directories(dir / "blobs");
  size_t total = 0;
  {
    std::string paths;
    total = WriteBlobs(dir / "blobs", paths);
    if (base::WriteFile(dir / "paths", paths)) return 1;
  }
  const std::string cd = "cd " + dir.string() + " && ";
  if (std::system((cd + "git init -q repo && cd repo && git hash-object -w --stdin-paths < ../paths > ../ids").c_str()) != 0) return 1;

  std::vector<plumbing::Hash> ids;
  {
    std::ifstream in(dir / "ids");
    for (std::string line; std::getline(in, line);) ids.push_back(plumbing::NewHash(line));
  }

  // Our storage of the repository without an object cache, as git keeps no
  // object it read either (the engine's default cache would hold up to 96 MiB).
  const bench::ChildRun ours = bench::Measure([&] {
    auto s = std::make_unique<storage::filesystem::Storage>(utils::fs::Filesystem(dir / "repo" / ".git"),
                                                            plumbing::cache::NewObjectLRU(0));
    auto file = base::File::Create(dir / "ours.pack");
    if (!file) return 1;
    plumbing::format::packfile::Encoder enc(&*file, s.get(), false);
    auto h = enc.Encode(ids, 10);
    if (!h) return std::fprintf(stderr, "%s\n", h.error().Message().c_str()), 1;
    return file->Close() ? 1 : 0;
  });
  // What a child of this program holds before it does anything: the pages
  // it shares with the parent, which git's side leaves behind on exec.
  const bench::ChildRun idle = bench::Measure([] { return 0; });
  const bench::ChildRun git = bench::Measure([&] {
    return std::system((cd + "cd repo && git pack-objects -q --window=10 --depth=50 --threads=1 ../git < ../ids > /dev/null").c_str()) == 0 ? 0 : 1;
  });
  // Ours must be a valid pack of the same objects.
  const bool valid = std::system((cd + "cd repo && git index-pack --strict -o ../ours.idx ../ours.pack > /dev/null").c_str()) == 0;
  const auto ours_size = fs::file_size(dir / "ours.pack");
  uintmax_t git_size = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".pack" && e.path().filename().string().starts_with("git-")) git_size = e.file_size();
  }
  if (!ours.ok || !idle.ok || !git.ok || !valid || git_size == 0) return std::fprintf(stderr, "a run failed\n"), 1;
  std::printf("input: %zu blobs, %.1f MB\n", ids.size(), total / 1e6);
  std::printf("pack encoder: %.2fx git pack-objects' time (%.2f s vs %.2f s)\n", ours.seconds / git.seconds, ours.seconds, git.seconds);
  std::printf("pack size: %.3fx git's (%ju vs %ju bytes)\n", double(ours_size) / double(git_size), ours_size, git_size);
  std::printf("peak memory: %.2fx git's (%.1f MiB vs %.1f MiB)\n", double(ours.peak_kib) / double(git.peak_kib),
              ours.peak_kib / 1024.0, git.peak_kib / 1024.0);
  std::printf("peak of an idle child, within ours: %.1f MiB\n", idle.peak_kib / 1024.0);
  fs::remove_all(dir);
  return 0;
}
