// The on-disk storage against git on the same pack of 100 MB and more, in one
// run: storing the pack through the storage's pack writer (indexed while it
// arrives, 64 KiB writes) against `git index-pack --stdin` in an empty bare
// repository, then 10,000 random object reads (whole content) against
// `git cat-file --batch` on the same ids. Each side runs in a child process,
// so that its peak memory is its own.
//
//   storage_bench [work folder]   (default: /tmp/varnel-storage-bench)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/io.h"
#include "bench/internal/big_pack.h"
#include "bench/internal/shell.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/storage/filesystem/storage.h"

namespace fs = std::filesystem;
using namespace gitengine;

namespace {

constexpr int kReads = 10'000;

// Stores `pack` into the bare repository `repo` through the pack writer.
int StorePack(const fs::path& pack, const fs::path& repo) {
  auto s = storage::filesystem::NewStorage(utils::fs::Filesystem(repo));
  auto w = s->PackfileWriter();
  auto in = base::File::Open(pack);
  if (!w || !in) return 1;
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = in->Read(buf);
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      return 1;
    }
    if (!(*w)->Write(std::span(buf).first(*n))) return 1;
  }
  if (base::Error err = (*w)->Close(); err) {
    std::fprintf(stderr, "storing: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}

// Reads every id of `ids` whole; writes the sum of the sizes to `out`.
int ReadObjects(const fs::path& repo, const std::vector<plumbing::Hash>& ids, const fs::path& out) {
  auto s = storage::filesystem::NewStorage(utils::fs::Filesystem(repo));
  std::vector<std::byte> buf(64 * 1024);
  uint64_t total = 0;
  for (const auto& id : ids) {
    auto obj = s->EncodedObject(plumbing::ObjectType::Any, id);
    if (!obj) {
      std::fprintf(stderr, "%s: %s\n", id.String().c_str(), obj.error().Message().c_str());
      return 1;
    }
    auto r = (*obj)->Reader();
    if (!r) return 1;
    for (;;) {
      auto n = (*r)->Read(buf);
      if (!n) {
        if (base::Is(n.error(), base::ErrEOF)) break;
        return 1;
      }
      total += *n;
    }
  }
  std::ofstream(out) << total;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/varnel-storage-bench");
  fs::create_directories(work);
  const fs::path pack = bench::MakeBigPack(work);
  const auto size = fs::file_size(pack);
  std::printf("pack %s: %.1f MB\n", pack.filename().c_str(), size / 1e6);
  if (size < 100'000'000) std::printf("warning: the pack is smaller than 100 MB\n");

  const fs::path ours = work / "ours.git", theirs = work / "theirs.git";
  auto fresh = [&](const fs::path& repo) {
    fs::remove_all(repo);
    return bench::Shell("git init -q --bare " + repo.string()) == 0;
  };
  auto store_ours = [&] { return fresh(ours) ? StorePack(pack, ours) : 1; };
  auto store_git = [&] {
    return fresh(theirs) ? bench::Shell("git -C " + theirs.string() + " index-pack --stdin < " + pack.string() +
                                        " > /dev/null")
                         : 1;
  };
  // Same result first: the same .pack and .idx, under the same name.
  if (!bench::Measure(store_ours).ok || !bench::Measure(store_git).ok) return std::fprintf(stderr, "a run failed\n"), 1;
  const std::string name = pack.stem().string();
  for (const std::string ext : {".pack", ".idx"}) {
    if (bench::Shell("cmp -s " + (ours / "objects/pack" / (name + ext)).string() + " " +
                     (theirs / "objects/pack" / (name + ext)).string()) != 0) {
      std::fprintf(stderr, "%s differs from git's\n", ext.c_str());
      return 1;
    }
  }
  const bench::ChildRun ours_store = bench::Measure(store_ours);
  const bench::ChildRun git_store = bench::Measure(store_git);

  // 10,000 ids drawn from every object of the pack.
  std::vector<plumbing::Hash> all;
  {
    std::istringstream in(bench::Run("git show-index < " + (theirs / "objects/pack" / (name + ".idx")).string()));
    std::string offset, id, crc;
    while (in >> offset >> id >> crc) all.push_back(plumbing::NewHash(id));
  }
  std::mt19937 rng(42);
  std::vector<plumbing::Hash> ids;
  std::string id_lines;
  for (int i = 0; i < kReads; ++i) {
    ids.push_back(all[rng() % all.size()]);
    id_lines += ids.back().String() + "\n";
  }
  std::ofstream(work / "ids") << id_lines;
  uint64_t git_total = 0;
  {
    std::istringstream in(bench::Run("git -C " + theirs.string() + " cat-file --batch-check < " +
                                     (work / "ids").string()));
    std::string id, type;
    uint64_t n;
    while (in >> id >> type >> n) git_total += n;
  }
  auto read_ours = [&] { return ReadObjects(ours, ids, work / "ours.total"); };
  auto read_git = [&] {
    return bench::Shell("git -C " + theirs.string() + " cat-file --batch < " + (work / "ids").string() +
                        " > /dev/null");
  };
  if (!bench::Measure(read_ours).ok) return std::fprintf(stderr, "reading failed\n"), 1;
  uint64_t ours_total = 0;
  std::ifstream(work / "ours.total") >> ours_total;
  if (ours_total != git_total) {
    std::fprintf(stderr, "read %ju bytes, git %ju\n", static_cast<uintmax_t>(ours_total),
                 static_cast<uintmax_t>(git_total));
    return 1;
  }
  const bench::ChildRun ours_read = bench::Measure(read_ours);
  const bench::ChildRun git_read = bench::Measure(read_git);
  if (!ours_store.ok || !git_store.ok || !ours_read.ok || !git_read.ok) return std::fprintf(stderr, "a run failed\n"), 1;

  std::printf("store pack:   ours %.2f s, peak %.1f MiB; git index-pack --stdin %.2f s, peak %.1f MiB\n",
              ours_store.seconds, ours_store.peak_kib / 1024.0, git_store.seconds, git_store.peak_kib / 1024.0);
  std::printf("random reads: ours %.2f s, peak %.1f MiB; git cat-file --batch %.2f s, peak %.1f MiB (%d reads, %.1f MB)\n",
              ours_read.seconds, ours_read.peak_kib / 1024.0, git_read.seconds, git_read.peak_kib / 1024.0, kReads,
              git_total / 1e6);
  std::printf("store %.2fx git's time, %.2fx its peak memory\n", ours_store.seconds / git_store.seconds,
              static_cast<double>(ours_store.peak_kib) / static_cast<double>(git_store.peak_kib));
  std::printf("reads %.2fx git's time, %.2fx its peak memory\n", ours_read.seconds / git_read.seconds,
              static_cast<double>(ours_read.peak_kib) / static_cast<double>(git_read.peak_kib));
  return 0;
}
