// Reading and writing a 200 MB archive of 1,000 entries: our reader against
// `unzip -p` on the archive that `zip -5` made, and our writer against
// `zip -5` on the same folder. Each side runs in a child process, so that its
// peak memory can be measured on its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/io.h"
#include "foundation/zip/reader.h"
#include "foundation/zip/writer.h"

namespace {

namespace fs = std::filesystem;
namespace zip = foundation::zip;

constexpr int kEntries = 1000;
// Entries are all this long, so the 1,000 of them hold 1000 * 200,000 bytes, the 200 MB that are
// read and written.
constexpr size_t kEntrySize = 200 * 1000;

// One measured child. peak_kib is how far peak memory rose during the work, not the peak itself,
// and is -1 when the child sent no figure.
struct Run {
  double seconds;
  long peak_kib;
  bool ok;
};

// On Linux ru_maxrss is a high-water mark in KiB that does not fall when memory is freed, so
// callers subtract two readings. RUSAGE_SELF leaves out programs started through Shell, so the
// rise says nothing about zip or unzip.
long PeakKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs `work` in a child process; its exit status says whether it worked. A
// child that first warms up (loads code, fills pools) reports how far its
// peak memory rose during the real work through a pipe.
Run InChild(const std::function<bool()>& work, const std::function<bool()>& warm_up = {}) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  // The clock starts before the fork, so the seconds cover starting and ending the child and any
  // warm-up too.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (warm_up && !warm_up()) _exit(1);
    // Read after the warm-up, so that memory it already touched does not count towards the work.
    const long before = PeakKib();
    const bool ok = work();
    const long rise = PeakKib() - before;
    // A single long fits in the pipe's buffer, so the child can write and exit although the parent
    // waits for it before reading.
    if (write(fds[1], &rise, sizeof rise) != sizeof rise) _exit(1);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which could
    // otherwise print pending output twice.
    _exit(ok ? 0 : 1);
  }
  // The parent must drop its own write end, or the read below would block for good when the child
  // died without writing.
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long rise = -1;
  if (read(fds[0], &rise, sizeof rise) != sizeof rise) rise = -1;
  close(fds[0]);
  // A child ended by a signal has no exit status, so WIFEXITED is checked first.
  return Run{seconds, rise, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Runs the work three times, each in a fresh child, and keeps the fastest run together with that
// run's memory figure.
Run Best(const std::function<bool()>& work, const std::function<bool()>& warm_up = {}) {
  Run best = InChild(work, warm_up);
  for (int i = 0; i < 2; ++i) {
    Run r = InChild(work, warm_up);
    if (r.seconds < best.seconds) best = r;
    best.ok = best.ok && r.ok;
  }
  return best;
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Text that compresses about as well as design documents do.
void MakeFolder(const fs::path& dir) {
  // The fixed seed gives the same folder contents on every run of the benchmark.
  std::mt19937 rng(7);
  const char* words[] = {"frame", "layer", "do_objectID", "\"x\":", "\"y\":", "style", "fill", "#ff00aa", "true",
                         "symbolID", "{", "}", "[", "]", ","};
  for (int i = 0; i < kEntries; ++i) {
    std::string data;
    data.reserve(kEntrySize + 64);
    // The last step may overshoot by up to 15 bytes (the longest word has 11 characters, the
    // number at most 5 digits), which the 64 spare bytes hold; the resize then cuts to the exact
    // size.
    while (data.size() < kEntrySize) {
      data += words[rng() % std::size(words)];
      data += std::to_string(rng() % 100000);
    }
    data.resize(kEntrySize);
    // A hundred entries go to each subfolder: entry 257 becomes part2/entry257.json. The zip
    // command in main picks the folders up by the pattern part*.
    const fs::path path = dir / ("part" + std::to_string(i / 100)) / ("entry" + std::to_string(i) + ".json");
    fs::create_directories(path.parent_path());
    if (base::WriteFile(path, data)) std::abort();
  }
}

// The files of the folder in order, with their entry names.
std::vector<std::pair<fs::path, std::string>> ListFolder(const fs::path& dir) {
  std::vector<std::pair<fs::path, std::string>> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.emplace_back(e.path(), fs::relative(e.path(), dir).string());
  }
  // Directory iteration has no specified order; sorting by path makes it repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

// Writes at most `limit` files, so that the warm-up can run the same code on just two.
bool WriteOurs(const std::vector<std::pair<fs::path, std::string>>& files, const fs::path& out,
               size_t limit = kEntries) {
  auto file = base::File::Create(out);
  if (!file) return false;
  zip::Writer w(&*file);
  for (const auto& [path, name] : files) {
    if (limit-- == 0) break;
    auto src = base::File::Open(path);
    if (!src) return false;
    zip::FileHeader fh;
    fh.Name = name;
    fh.Method = zip::kDeflate;
    auto entry = w.CreateEntry(std::move(fh));
    if (!entry || !(*entry)->WriteFrom(*src)) return false;
  }
  // An error converts to true, hence the negations. The archive writer is closed before the file
  // because it still writes through it.
  return !w.Close() && !file->Close();
}

bool ReadOurs(const fs::path& archive, size_t limit = kEntries) {
  auto r = zip::OpenReader(archive);
  if (!r) return false;
  // One buffer serves all entries, so this side's own memory does not grow with their number or
  // size.
  std::vector<std::byte> buf(64 * 1024);
  uint64_t total = 0;
  for (const zip::File& f : (*r)->File()) {
    if (limit-- == 0) return !(*r)->Close();
    auto rc = f.Open();
    if (!rc) return false;
    for (;;) {
      auto n = (*rc)->Read(buf);
      if (!n) {
        // The end of an entry arrives as ErrEOF; a different error fails the run.
        if (!base::Is(n.error(), base::ErrEOF)) return false;
        break;
      }
      total += *n;
    }
    if ((*rc)->Close()) return false;
  }
  return !(*r)->Close() && total >= uint64_t{kEntries} * kEntrySize;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("zip-bench-" + std::to_string(getpid()));
  const fs::path dir = root / "folder";
  fs::create_directories(dir);
  MakeFolder(dir);
  const fs::path ours = root / "ours.zip";
  const fs::path theirs = root / "theirs.zip";

  // The same input and the same compression level for both writers.
  const Run write_ref = Best([&] { return Shell("cd '" + dir.string() + "' && rm -f '" + theirs.string() +
                                                "' && zip -q -5 -r -X '" + theirs.string() + "' part*"); });
  const auto files = ListFolder(dir);
  const fs::path warm = root / "warm.zip";
  Run write_ours = Best([&] { return WriteOurs(files, ours); }, [&] { return WriteOurs(files, warm, 2); });
  // unzip tests our archive independently, so a fast but broken writer is not reported.
  if (!write_ref.ok || !write_ours.ok || !Shell("unzip -tq '" + ours.string() + "' > /dev/null")) {
    std::fprintf(stderr, "writing failed\n");
    return 1;
  }
  const Run read_ref = Best([&] { return Shell("unzip -p '" + theirs.string() + "' > /dev/null"); });
  // Both readers get the archive zip made, so they inflate the same bytes.
  Run read_ours = Best([&] { return ReadOurs(theirs); }, [&] { return ReadOurs(theirs, 2); });
  if (!read_ref.ok || !read_ours.ok) {
    std::fprintf(stderr, "reading failed\n");
    return 1;
  }

  // 200,000 / 1024 is about 195.3 KiB, so a rise of 1,953 KiB prints as 10.0x.
  const double largest_kib = kEntrySize / 1024.0;
  std::printf("archive: %d entries, %.0f MB, zip -5 made %.1f MB, we made %.1f MB\n", kEntries,
              kEntries * kEntrySize / 1e6, fs::file_size(theirs) / 1e6, fs::file_size(ours) / 1e6);
  std::printf("read  every entry: %.3f s, unzip -p %.3f s: %.2fx unzip's time; peak memory rose by %ld KiB (%.1fx the largest entry)\n",
              read_ours.seconds, read_ref.seconds, read_ours.seconds / read_ref.seconds, read_ours.peak_kib,
              read_ours.peak_kib / largest_kib);
  std::printf("write every entry: %.3f s, zip -5   %.3f s: %.2fx zip's time; peak memory rose by %ld KiB (%.1fx the largest entry)\n",
              write_ours.seconds, write_ref.seconds, write_ours.seconds / write_ref.seconds, write_ours.peak_kib,
              write_ours.peak_kib / largest_kib);
  fs::remove_all(root);
  return 0;
}
