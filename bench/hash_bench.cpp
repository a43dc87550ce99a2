// Hashing 1 GiB of blobs as git objects: our streaming hasher against
// `git hash-object --stdin` on the same files, in the same run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "gitengine/plumbing/hash.h"

namespace {

using gitengine::plumbing::Hasher;
using gitengine::plumbing::ObjectType;

constexpr size_t kBlobs = 16;
constexpr size_t kBlobSize = 64u << 20;  // 16 × 64 MiB = 1 GiB

// The shell opens the file and git reads it from stdin, so each call pays for starting a shell and
// a git process as well as for the hashing.
std::string RunGit(const std::filesystem::path& file) {
  std::string cmd = "git hash-object --stdin < '" + file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char line[128] = {};
  // Taking 40 characters keeps the hex id and leaves off the newline git prints, so the result
  // compares equal to the string HashFile returns.
  std::string out = fgets(line, sizeof line, p) ? std::string(line, 40) : std::string();
  pclose(p);
  return out;
}

// The caller lends the read buffer, so the timed passes allocate none per file. With 1 MiB of it,
// a 64 MiB blob takes at least 64 reads.
std::string HashFile(const std::filesystem::path& file, std::vector<std::byte>& buf) {
  auto f = base::File::Open(file);
  if (!f) return {};
  auto size = f->Size();
  // A git object's hash starts with a header holding the content's length, so the size must be
  // known before the first byte is written.
  Hasher h(ObjectType::Blob, *size);
  for (;;) {
    auto n = f->Read(buf);
    if (!n) break;
    h.Write(std::span(buf.data(), *n));
  }
  (void)f->Close();
  return h.Sum().String();
}

template <class Fn>
double Seconds(Fn&& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("hash_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::filesystem::path> files;
  {
    // The fixed seed gives the same bytes on every run, and the generator carries on from blob to
    // blob, so their contents differ.
    std::mt19937_64 rng(1);
    std::string blob(kBlobSize, '\0');
    for (size_t i = 0; i < kBlobs; ++i) {
      for (size_t at = 0; at + 8 <= blob.size(); at += 8) {
        uint64_t v = rng();
        std::memcpy(blob.data() + at, &v, 8);
      }
      files.push_back(dir / ("blob" + std::to_string(i)));
      if (base::Error e = base::WriteFile(files.back(), blob)) {
        std::fprintf(stderr, "writing fixtures: %s\n", e.Message().c_str());
        return 1;
      }
    }
  }
  std::vector<std::byte> buf(1 << 20);
  // Same ids first, and warm the page cache for both.
  for (const auto& f : files) {
    if (HashFile(f, buf) != RunGit(f)) {
      std::fprintf(stderr, "ids differ for %s\n", f.c_str());
      return 1;
    }
  }
  double ours = Seconds([&] {
    for (const auto& f : files) HashFile(f, buf);
  });
  double git = Seconds([&] {
    for (const auto& f : files) RunGit(f);
  });
  std::printf("hash 1 GiB of blobs: %.2fx git hash-object's time (ours %.2f s, git %.2f s)\n", ours / git, ours, git);
  std::filesystem::remove_all(dir);
  return 0;
}
