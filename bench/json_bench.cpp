// Decoding and encoding a large document with base::json against RapidJSON's
// DOM parser and Writer on the same bytes: the largest page of the Sketch
// reference corpus, repeated into one array of at least 50 MB.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "base/json/decode.h"
#include "base/json/encode.h"

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::filesystem::path LargestPage() {
  std::filesystem::path best;
  uintmax_t best_size = 0;
  const auto root = std::filesystem::path(VARNEL_SHARED_DIR) / "corpus/sketch-reference";
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() != ".json" || e.path().parent_path().filename() != "pages") {
      continue;
    }
    if (e.file_size() > best_size) {
      best_size = e.file_size();
      best = e.path();
    }
  }
  return best;
}

// One run, in seconds. `fn` returns what it made, so that freeing it is not
// timed.
template <class F>
double TimeOnce(F& fn) {
  const auto start = std::chrono::steady_clock::now();
  [[maybe_unused]] auto made = fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Times {
  double ours = 1e100;
  double reference = 1e100;
};

// Best of several runs of each, taken in turns, so that a busy spell of the
// machine weighs on both.
template <class F, class G>
Times TimeBoth(F ours, G reference) {
  Times t;
  for (int i = 0; i < 9; ++i) {
    t.ours = std::min(t.ours, TimeOnce(ours));
    t.reference = std::min(t.reference, TimeOnce(reference));
  }
  return t;
}

struct ChildRun {
  double peak_mib;  // peak resident memory
  double seconds;   // of fn alone
};

// A child process that runs fn once, as a program that reads one document
// does: its heap has not yet grown to the size of what fn makes.
ChildRun RunInChild(const std::function<void()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return {0, 0};
  const pid_t pid = fork();
  if (pid == 0) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    [[maybe_unused]] ssize_t n = write(fds[1], &seconds, sizeof seconds);
    _exit(0);
  }
  close(fds[1]);
  double seconds = 0;
  if (read(fds[0], &seconds, sizeof seconds) != static_cast<ssize_t>(sizeof seconds)) seconds = 0;
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return {static_cast<double>(usage.ru_maxrss) / 1024.0, seconds};
}

std::string RapidWrite(const rapidjson::Document& doc) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

int Fail(const char* what) {
  std::fprintf(stderr, "json_bench: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  const auto page_path = LargestPage();
  if (page_path.empty()) return Fail("no page JSON found in the corpus");
  const std::string page = ReadFile(page_path);
  std::string big = "[";
  while (big.size() < (50u << 20)) {
    if (big.size() > 1) big.push_back(',');
    big += page;
  }
  big.push_back(']');
  std::printf("input: %s repeated, %.1f MiB\n", page_path.filename().c_str(), big.size() / 1048576.0);

  // Peak memory first, while this process holds only the input.
  const double base_peak = RunInChild([] {}).peak_mib;
  Times first;
  double peak_ours = 0;
  double peak_rapid = 0;
  for (int i = 0; i < 3; ++i) {
    const ChildRun ours = RunInChild([&] { auto v = base::json::Decode(big); });
    const ChildRun rapid = RunInChild([&] {
      rapidjson::Document d;
      d.Parse(big.data(), big.size());
    });
    first.ours = std::min(first.ours, ours.seconds);
    first.reference = std::min(first.reference, rapid.seconds);
    peak_ours = std::max(peak_ours, ours.peak_mib);
    peak_rapid = std::max(peak_rapid, rapid.peak_mib);
  }
  std::printf("peak memory of one decode: ours %.0f MiB, RapidJSON %.0f MiB (%.0f MiB of it the input): %.2fx RapidJSON's peak\n",
              peak_ours, peak_rapid, base_peak, peak_ours / peak_rapid);
  std::printf("decode in a new process: ours %.3f s, RapidJSON DOM %.3f s: %.2fx RapidJSON's time\n", first.ours,
              first.reference, first.ours / first.reference);

  // Same meaning: RapidJSON's reading, written by RapidJSON and read
  // by us, encodes as our own reading does.
  auto ours = base::json::Decode(big);
  if (!ours) return Fail(ours.error().Message().c_str());
  rapidjson::Document doc;
  doc.Parse(big.data(), big.size());
  if (doc.HasParseError()) return Fail("RapidJSON refused the input");
  auto via_rapid = base::json::Decode(RapidWrite(doc));
  if (!via_rapid || *base::json::Encode(*via_rapid) != *base::json::Encode(*ours)) {
    return Fail("the two readings differ");
  }

  const Times decode = TimeBoth([&] { return base::json::Decode(big); },
                                [&] {
                                  auto d = std::make_unique<rapidjson::Document>();
                                  d->Parse(big.data(), big.size());
                                  return d;
                                });
  const Times encode = TimeBoth([&] { return base::json::Encode(*ours); }, [&] { return RapidWrite(doc); });
  // Writers that reuse their output buffer, as callers that write many
  // objects do: no growth of the output is timed.
  std::string reused;
  rapidjson::StringBuffer rapid_reused;
  const Times encode_reused = TimeBoth(
      [&] {
        reused.clear();
        base::json::Encoder enc(reused);
        enc.Write(*ours);
        return 0;
      },
      [&] {
        rapid_reused.Clear();
        rapidjson::Writer<rapidjson::StringBuffer> writer(rapid_reused);
        doc.Accept(writer);
        return 0;
      });
  std::printf("decode, repeated in one process: ours %.3f s, RapidJSON DOM %.3f s: %.2fx RapidJSON's time\n",
              decode.ours, decode.reference, decode.ours / decode.reference);
  std::printf("encode: ours %.3f s, RapidJSON Writer %.3f s: %.2fx RapidJSON's time\n", encode.ours, encode.reference,
              encode.ours / encode.reference);
  std::printf("encode into a reused buffer: ours %.3f s, RapidJSON Writer %.3f s: %.2fx RapidJSON's time\n",
              encode_reused.ours, encode_reused.reference, encode_reused.ours / encode_reused.reference);

  return 0;
}
