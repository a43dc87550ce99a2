// Packing the same 100 MB of blobs (versions of many text files) with our
// encoder and with `git pack-objects --window=10 --depth=50 --threads=1`.
// Each side runs in a child process so that its peak memory is its own; ours
// includes the objects held in a memory storage.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "bench/internal/big_pack.h"
#include "base/io.h"
#include "base/text.h"
#include "bench/internal/timing.h"
#include "gitengine/plumbing/format/packfile/encoder.h"
#include "gitengine/plumbing/memory_object.h"
#include "gitengine/storage/memory/object_storage.h"

namespace {

namespace fs = std::filesystem;
using namespace gitengine;

constexpr int kFiles = 400;
constexpr int kVersions = 25;
constexpr int kLines = 265;  // 100 MB in all

// Every version of every file: each version changes a few lines of the last.
std::vector<std::string> MakeBlobs() {
  std::mt19937 rng(7);
  std::vector<std::string> blobs;
  for (int f = 0; f < kFiles; ++f) {
    std::vector<std::string> lines;
    for (int l = 0; l < kLines; ++l) lines.push_back("line " + std::to_string(rng()) + " of file " + std::to_string(f) + " value " + std::to_string(rng() % 100000) + "\n");
    for (int v = 0; v < kVersions; ++v) {
      for (int e = 0; e < 3; ++e) lines[rng() % kLines] = "edited " + std::to_string(rng()) + " in version " + std::to_string(v) + "\n";
      if (rng() % 4 == 0) lines.insert(lines.begin() + rng() % kLines, "inserted " + std::to_string(rng()) + "\n");
      std::string blob;
      for (const auto& l : lines) blob += l;
      blobs.push_back(std::move(blob));
    }
  }
  return blobs;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("pack_encoder_bench." + std::to_string(getpid()));
  fs::create_directories(dir / "blobs");
  const auto blobs = MakeBlobs();
  size_t total = 0;
  {
    std::string paths;
    for (size_t i = 0; i < blobs.size(); ++i) {
      const auto p = dir / "blobs" / std::to_string(i);
      if (base::Error err = base::WriteFile(p, blobs[i]); err) return std::fprintf(stderr, "%s\n", err.Message().c_str()), 1;
      paths += p.string() + "\n";
      total += blobs[i].size();
    }
    if (base::WriteFile(dir / "paths", paths)) return 1;
  }
  const std::string cd = "cd " + dir.string() + " && ";
  if (std::system((cd + "git init -q repo && cd repo && git hash-object -w --stdin-paths < ../paths > ../ids").c_str()) != 0) return 1;

  std::vector<plumbing::Hash> ids;
  std::vector<std::shared_ptr<plumbing::MemoryObject>> objects;
  for (const auto& b : blobs) {
    auto o = std::make_shared<plumbing::MemoryObject>();
    o->SetType(plumbing::ObjectType::Blob);
    o->SetContent(std::vector<std::byte>(base::AsBytes(b).begin(), base::AsBytes(b).end()));
    ids.push_back(o->Hash());
    objects.push_back(std::move(o));
  }

  const bench::ChildRun ours = bench::Measure([&] {
    storage::memory::ObjectStorage s;
    for (auto& o : objects) (void)s.SetEncodedObject(o);
    auto file = base::File::Create(dir / "ours.pack");
    if (!file) return 1;
    plumbing::format::packfile::Encoder enc(&*file, &s, false);
    auto h = enc.Encode(ids, 10);
    if (!h) return std::fprintf(stderr, "%s\n", h.error().Message().c_str()), 1;
    return file->Close() ? 1 : 0;
  });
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
  if (!ours.ok || !git.ok || !valid || git_size == 0) return std::fprintf(stderr, "a run failed\n"), 1;
  std::printf("input: %zu blobs, %.1f MB\n", blobs.size(), total / 1e6);
  std::printf("pack encoder: %.2fx git pack-objects' time (%.2f s vs %.2f s)\n", ours.seconds / git.seconds, ours.seconds, git.seconds);
  std::printf("pack size: %.3fx git's (%ju vs %ju bytes)\n", double(ours_size) / double(git_size), ours_size, git_size);
  std::printf("peak memory: ours %ld MiB (objects held in memory), git %ld MiB\n", ours.peak_kib / 1024, git.peak_kib / 1024);
  fs::remove_all(dir);
  return 0;
}
