// Reading and writing a 100,000-entry index against git: our decoder against
// `git ls-files`, our encoder (from the same entry lines) against
// `git update-index --index-info`, on the same input in the same run.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/io.h"
#include "bench/internal/timing.h"
#include "gitengine/plumbing/format/index/decoder.h"
#include "gitengine/plumbing/format/index/encoder.h"
#include "gitengine/plumbing/hash.h"

namespace fs = std::filesystem;
namespace idx = gitengine::plumbing::format::index;

namespace {

constexpr int kEntries = 100'000;
constexpr int kRounds = 5;

// Any outcome but a normal exit with status 0 ends the benchmark: system() itself failing (-1), a
// signal, or a nonzero status. A timed round therefore can't pass off a failed command as a fast
// one.
void MustSystem(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// The lines `git update-index --index-info` takes: "<mode> <id>\t<path>".
std::string EntryLines() {
  std::string lines;
  char buf[160];
  for (int i = 0; i < kEntries; ++i) {
    // The id is eight hex digits of i and 32 zeros, 40 in all. Paths come out unsorted: entry 996
    // is in module996 and entry 997 back in module000, so both writers have to sort them to agree.
    std::snprintf(buf, sizeof buf, "100644 %08x%032d\tsrc/module%03d/part%02d/file%06d.json\n", i, 0, i % 997,
                  i % 31, i);
    // "100644 " fills indexes 0 to 6, so index 7 is the id's first digit. It is free to overwrite,
    // as i below 100,000 needs at most five hex digits: i = 16 turns 00000010... into 20000010...,
    // and ids stay distinct.
    buf[7] = static_cast<char>("123456789abcdef"[i % 15]);  // never the zero id
    lines += buf;
  }
  return lines;
}

// What update-index does with those lines: parse each into an entry, then
// write the index file.
void WriteIndex(const std::string& lines, const fs::path& path) {
  idx::Index index;
  index.Entries.reserve(kEntries);
  std::string_view rest = lines;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Relies on a newline ending every line, the last included; with npos, end + 1 would wrap to 0
    // and the loop would never advance.
    rest.remove_prefix(end + 1);
    size_t space = line.find(' '), tab = line.find('\t');
    auto e = index.Add(line.substr(tab + 1));
    e->Mode = *gitengine::plumbing::filemode::New(line.substr(0, space));
    // In a line from EntryLines the space is at 6 and the tab at 47, which gives the 40 digits
    // from index 7.
    e->Hash = gitengine::plumbing::NewHash(line.substr(space + 1, tab - space - 1));
  }
  auto file = base::File::Create(path);
  if (!file) std::exit(1);
  if (base::Error err = idx::NewEncoder(*file).Encode(index); err || file->Close()) {
    std::fprintf(stderr, "encode: %s\n", err.Message().c_str());
    std::exit(1);
  }
}

// The entry count lets main check the decoder once before timing; the timed rounds ignore it.
size_t ReadIndex(const fs::path& path) {
  auto file = base::File::Open(path);
  if (!file) std::exit(1);
  idx::Index index;
  if (base::Error err = idx::NewDecoder(*file).Decode(index); err) {
    std::fprintf(stderr, "decode: %s\n", err.Message().c_str());
    std::exit(1);
  }
  return index.Entries.size();
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("index-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string repo = dir.string();
  MustSystem("git init -q '" + repo + "'");
  std::string lines = EntryLines();
  if (base::Error err = base::WriteFile(dir / "lines", lines); err) return 1;
  const fs::path git_index = dir / ".git" / "index", our_index = dir / "ours";

  // Same entries, same bytes: the check before any timing.
  MustSystem("cd '" + repo + "' && git update-index --index-info < lines");
  WriteIndex(lines, our_index);
  if (*base::ReadFile(git_index) != *base::ReadFile(our_index)) {
    std::fprintf(stderr, "index differs from git's\n");
    return 1;
  }
  if (ReadIndex(git_index) != kEntries) return 1;

  double git_write = bench::BestSeconds(kRounds, [&] {
    // Removing the index makes each round build it from nothing instead of updating the previous
    // one. Git's time also includes the shell and process start, while ours runs in this process.
    MustSystem("cd '" + repo + "' && rm -f .git/index && git update-index --index-info < lines");
  });
  double our_write = bench::BestSeconds(kRounds, [&] { WriteIndex(lines, our_index); });
  double git_read = bench::BestSeconds(kRounds, [&] { MustSystem("cd '" + repo + "' && git ls-files > /dev/null"); });
  // Reads the index left by git's last write round, the same file that ls-files reads.
  double our_read = bench::BestSeconds(kRounds, [&] { ReadIndex(git_index); });

  // A ratio below 1 means ours took less time.
  std::printf("index write, %d entries: %.2fx git update-index --index-info (%.1f ms against %.1f ms)\n", kEntries,
              our_write / git_write, our_write * 1e3, git_write * 1e3);
  std::printf("index read, %d entries: %.2fx git ls-files (%.1f ms against %.1f ms)\n", kEntries,
              our_read / git_read, our_read * 1e3, git_read * 1e3);
  fs::remove_all(dir);
  return 0;
}
