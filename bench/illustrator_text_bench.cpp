// Lexing, parsing and printing a private Illustrator text of over 100 MB
// (the corpus texts repeated) against `zlib-flate -uncompress` of the same
// text's zlib form: the inflate that every read of a document pays anyway.
// Each side runs in a child process so that its peak memory is its own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/text.h"
#include "base/zlib.h"
#include "bench/internal/ai_text.h"
#include "bench/internal/timing.h"
#include "files/illustrator/parser.h"

namespace fs = std::filesystem;

int main() {
  const fs::path work = fs::temp_directory_path() / ("ai-text-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  std::string one;
  for (const char* name : {"juxtapo--logo.ai", "jupyter-design--logo_final.ai"}) {
    one += bench::AiPrivateText(bench::AiCorpus(name));
  }
  std::string text;
  text.reserve(100'000'000 + one.size());
  while (text.size() < 100'000'000) text += one;
  const fs::path plain = work / "text", packed = work / "text.zlib";
  if (base::WriteFile(plain, text)) return 1;
  if (base::WriteFile(packed, base::Deflate(base::AsBytes(text)).value())) return 1;
  const double mb = text.size() / 1e6;
  std::printf("text: %.1f MB (%zu copies of the two corpus texts), %.1f MB in zlib form\n", mb,
              text.size() / one.size(), fs::file_size(packed) / 1e6);
  text = std::string();  // the children read their own copy

  const bench::ChildRun ours = bench::MeasureTimedChild([&](double& seconds) {
    auto input = base::ReadFile(plain);
    if (!input) return 1;
    const auto start = std::chrono::steady_clock::now();
    auto parser = files::illustrator::NewParser(*input);
    auto ast = parser->Parse();
    if (!ast) return 1;
    const bool same = (*ast)->MarshalString() == *input;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return same ? 0 : 1;
  });
  const bench::ChildRun theirs = bench::MeasureChild(
      [&] { return std::system(("zlib-flate -uncompress < '" + packed.string() + "' > /dev/null").c_str()); });
  fs::remove_all(work);
  if (!ours.ok || !theirs.ok) {
    std::printf("a run failed (ours %d, zlib-flate %d)\n", ours.ok, theirs.ok);
    return 1;
  }
  std::printf("lex+parse+print: ours %.2f s, zlib-flate -uncompress %.2f s: %.2fx\n", ours.seconds, theirs.seconds,
              ours.seconds / theirs.seconds);
  std::printf("peak memory: ours %.0f MB (%.2fx the text, its own copy included), zlib-flate %.0f MB\n",
              ours.peak_kib / 1e3, ours.peak_kib / 1e3 / mb, theirs.peak_kib / 1e3);
  return 0;
}
