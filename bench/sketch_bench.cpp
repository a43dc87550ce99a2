// Reading and writing a .sketch package of over 100 MB made by repeating a
// reference page: our reader (the package into the file model, decoded and
// as read to be stored) against
// `unzip -p` of each entry piped into python3's json.load, our sequential and
// concurrent writers (the model into a package) against `zip -r -6` of the
// same entries, and the concurrent writer against the sequential one. Each side
// runs in a child process so that its peak memory is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/file.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "files/fileapi/file.h"
#include "files/registry/registry.h"
#include "files/sketch/reader.h"
#include "files/sketch/writer.h"

namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace sketch = files::sketch;

// Wall and processor seconds: on a loaded machine the processor time of a
// run swings far less than its wall time.
struct Times {
  double seconds = 0;
  double cpu = 0;
};

struct Run {
  Times times;
  long peak_kib;
  bool ok;
};

double ProcessCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The best of `runs` runs of `work` (each wall and processor time the least
// of any run); false when a run fails. One run swings by half its time on a
// shared machine.
bool Best(int runs, Times& best, const std::function<bool()>& work) {
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = ProcessCPUSeconds();
    if (!work()) return false;
    const Times took{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                     ProcessCPUSeconds() - cpu};
    best = i == 0 ? took : Times{std::min(best.seconds, took.seconds), std::min(best.cpu, took.cpu)};
  }
  return true;
}

// Runs `work` in a child process. A child that first prepares its input
// (untimed) sends the times of its real work through a pipe.
Run InChild(const std::function<bool()>& work, const std::function<bool(Times&)>& timed = {}) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Times times;
    const bool ok = timed ? timed(times) : work();
    if (write(fds[1], &times, sizeof times) != sizeof times) _exit(1);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  Times times{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              seconds(usage.ru_utime) + seconds(usage.ru_stime)};
  Times reported;
  if (read(fds[0], &reported, sizeof reported) == sizeof reported && timed) times = reported;
  close(fds[0]);
  return Run{times, usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

Run Shell(const std::string& command) {
  return InChild([&] { return std::system(command.c_str()) == 0; });
}

bool Write(const fs::path& folder, const std::string& name, const std::string& text) {
  fs::create_directories((folder / name).parent_path());
  return !base::WriteFile(folder / name, text);
}

}  // namespace

int main() {
  const fs::path reference = fs::path(VARNEL_SHARED_DIR) / "corpus" / "sketch-reference" / "121" / "symbols";
  const fs::path work = fs::temp_directory_path() / ("sketch-bench-" + std::to_string(getpid()));
  const fs::path src = work / "src";
  fs::create_directories(src);

  // Ten pages of about 11 MB each: the reference page's layers repeated.
  auto doc = json::Decode(base::ReadFile(reference / "document.json").value()).value().AsMap();
  std::string page_name;
  for (const auto& e : fs::directory_iterator(reference / "pages")) page_name = e.path().filename().string();
  const json::Map page = json::Decode(base::ReadFile(reference / "pages" / page_name).value()).value().AsMap();
  json::List refs;
  size_t total = 0;
  for (int p = 0; p < 10; ++p) {
    json::Map copy = page.Clone();
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", p);
    copy.Set("do_objectID", std::string(id));
    json::List layers;
    const json::List& original = page.Find("layers")->AsList();
    const size_t repeat = 11'000'000 / json::Encode(json::Value(original)).value().size() + 1;
    for (size_t r = 0; r < repeat; ++r) {
      for (const json::Value& l : original) layers.Append(l.Clone());
    }
    copy.Set("layers", layers);
    const std::string text = json::Encode(json::Value(copy)).value();
    total += text.size();
    if (!Write(src, std::string("pages/") + id + ".json", text)) return 1;
    refs.Append(json::Map{
        {"_class", "MSJSONFileReference"}, {"_ref_class", "MSImmutablePage"}, {"_ref", std::string("pages/") + id}});
  }
  doc.Set("pages", refs);
  for (const char* name : {"meta.json", "user.json"}) {
    if (!Write(src, name, base::ReadFile(reference / name).value())) return 1;
  }
  if (!Write(src, "document.json", json::Encode(json::Value(doc)).value())) return 1;
  const fs::path pkg = work / "big.sketch";
  if (std::system(("cd '" + src.string() + "' && zip -q -r -6 -X -D '" + pkg.string() + "' .").c_str()) != 0) return 1;
  std::printf("package: %.1f MB uncompressed in %zu pages, %.1f MB zipped\n", total / 1e6, size_t{10},
              fs::file_size(pkg) / 1e6);

  const base::Context ctx = base::Context::Background();
  const Run ours_read = InChild([&] { return sketch::NewPathReader(pkg)->Read(ctx).has_value(); });
  // The reader of every path that stores what it reads (save, import, upgrade).
  const Run storing_read = InChild([&] { return sketch::NewStoringPathReader(pkg)->Read(ctx).has_value(); });
  std::string reference_read = "set -e; for e in $(zipinfo -1 '" + pkg.string() + "'); do unzip -p '" + pkg.string() +
                               "' \"$e\" | /usr/bin/python3 -c 'import json,sys; json.load(sys.stdin)'; done";
  const Run their_read = Shell(reference_read);

  const fs::path out = work / "out.sketch";
  // Writes are timed as the best of a few runs on either side.
  constexpr int kWrites = 3;
  const Run ours_write = InChild({}, [&](Times& times) {
    auto read = sketch::NewPathReader(pkg)->Read(ctx);
    return read && Best(kWrites, times, [&] { return !sketch::WriteToPath(ctx, *read, out); });
  });
  const Run ours_concurrent = InChild({}, [&](Times& times) {
    auto read = sketch::NewPathReader(pkg)->Read(ctx);
    return read && Best(kWrites, times, [&] {
             return !files::registry::WriteToPath(ctx, *read, work / "concurrent.sketch", /*concurrent=*/true);
           });
  });
  Run their_write = Shell("cd '" + src.string() + "' && rm -f ../z.sketch && zip -q -r -6 ../z.sketch .");
  for (int i = 1; i < kWrites; ++i) {
    const Run again = Shell("cd '" + src.string() + "' && rm -f ../z.sketch && zip -q -r -6 ../z.sketch .");
    their_write = {{std::min(their_write.times.seconds, again.times.seconds),
                    std::min(their_write.times.cpu, again.times.cpu)},
                   std::max(their_write.peak_kib, again.peak_kib),
                   their_write.ok && again.ok};
  }
  if (!ours_read.ok || !storing_read.ok || !their_read.ok || !ours_write.ok || !ours_concurrent.ok || !their_write.ok) {
    std::printf("a run failed\n");
    return 1;
  }
  const double mb = total / 1e6;
  for (const auto& [what, run] : {std::pair{"decoded", ours_read}, std::pair{"to be stored", storing_read}}) {
    std::printf(
        "read (%s): ours %.2f s, unzip -p | python3 json.load %.2f s: %.2fx; our peak %.0f MB (%.2fx uncompressed, "
        "%.2fx python3's %.0f MB)\n",
        what, run.times.seconds, their_read.times.seconds, run.times.seconds / their_read.times.seconds,
        run.peak_kib / 1e3, run.peak_kib / 1e3 / mb, static_cast<double>(run.peak_kib) / their_read.peak_kib,
        their_read.peak_kib / 1e3);
  }
  std::printf(
      "write (best of %d): ours %.2f s (processor %.2f s), zip -r -6 %.2f s (processor %.2f s): %.2fx, processor "
      "%.2fx; our peak (with the read document) %.0f MB (%.2fx uncompressed, %.2fx zip's %.1f MB)\n",
      kWrites, ours_write.times.seconds, ours_write.times.cpu, their_write.times.seconds, their_write.times.cpu,
      ours_write.times.seconds / their_write.times.seconds, ours_write.times.cpu / their_write.times.cpu,
      ours_write.peak_kib / 1e3, ours_write.peak_kib / 1e3 / mb,
      static_cast<double>(ours_write.peak_kib) / their_write.peak_kib, their_write.peak_kib / 1e3);
  std::printf(
      "concurrent write (best of %d): %.2f s (processor %.2f s): %.2fx zip -r -6, processor %.2fx; %.2fx the "
      "sequential writer; peak %.0f MB (%.2fx uncompressed, %.2fx zip's)\n",
      kWrites, ours_concurrent.times.seconds, ours_concurrent.times.cpu,
      ours_concurrent.times.seconds / their_write.times.seconds, ours_concurrent.times.cpu / their_write.times.cpu,
      ours_concurrent.times.seconds / ours_write.times.seconds, ours_concurrent.peak_kib / 1e3,
      ours_concurrent.peak_kib / 1e3 / mb, static_cast<double>(ours_concurrent.peak_kib) / their_write.peak_kib);
  fs::remove_all(work);
  return 0;
}
