// The plug-in's JSON object coder on a 50 MB archived graph (the pages of
// the Sketch corpus, repeated): encoding against base::json's encoder and
// decoding against RapidJSON's DOM parser, on the same tree and bytes.
#include <malloc.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "VarnelSketchPlugin/host/sketch.h"
#include "VarnelSketchPlugin/sdk/json_coder.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "bench/internal/timing.h"

namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using sketchplugin::sdk::GraphValue;
using sketchplugin::sdk::JSONCoder;

int Fail(const char* what) {
  std::fprintf(stderr, "sketch_coder_bench: %s\n", what);
  return 1;
}

// Every page of the corpus's packaged documents.
std::vector<json::Map> CorpusPages() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(fs::path(VARNEL_SHARED_DIR) / "corpus/sketch")) {
    if (entry.path().extension() == ".sketch") files.push_back(entry.path());
  }
  std::ranges::sort(files);
  sketchplugin::host::StandInSketch sketch;
  std::vector<json::Map> pages;
  for (const auto& path : files) {
    auto document = sketch.OpenDocumentWithContentsOfURL(path, false);
    if (!document) continue;
    for (const auto& page : (*document)->DocumentDataObject()->Pages()) pages.push_back(page->Properties().Clone());
    (*document)->Close();
  }
  return pages;
}

// The memory that one call adds at its peak, in MiB: run in a child, whose
// high-water mark starts at what it shares with this process.
double PeakMiB(const std::function<void()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Gives free heap back first, so that the call's allocations show, then
    // resets the high-water mark to what the child holds now.
    malloc_trim(0);
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    const long before = bench::PeakKiB();
    fn();
    const double added = static_cast<double>(bench::PeakKiB() - before) / 1024.0;
    if (write(fds[1], &added, sizeof added) != sizeof added) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  double added = 0;
  if (read(fds[0], &added, sizeof added) != sizeof added) added = 0;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return added;
}

}  // namespace

int main() {
  auto pages = CorpusPages();
  if (pages.empty()) return Fail("no pages in the corpus");
  // Copies, not the same maps again: repeated instances would become aliases.
  json::List graph;
  size_t size = 0;
  for (size_t i = 0; size < (50u << 20); ++i) {
    json::Map page = pages[i % pages.size()].Clone();
    size += json::Encode(page)->size();
    graph.Append(page);
  }
  const json::Value tree = graph;
  std::printf("input: %zu pages of %zu corpus pages, %.1f MiB\n", graph.Size(), pages.size(), size / 1048576.0);

  // The bytes must read back as the tree the coder made of the graph.
  JSONCoder coder;
  auto archived = coder.ArchiveRootObject(GraphValue::Json(tree));
  if (!archived) return Fail(archived.error().Message().c_str());
  const std::string bytes = coder.Data();
  auto reread = json::Decode(bytes, {.keep_integers = true});
  if (!reread || *json::Encode(*reread) != *json::Encode(*archived)) return Fail("the bytes differ from the tree");
  rapidjson::Document check;
  check.Parse(bytes.data(), bytes.size());
  if (check.HasParseError()) return Fail("RapidJSON refused the bytes");

  const double encode_ours = bench::BestSeconds(3, [&] { (void)JSONCoder::ArchivedDataWithRootObject(GraphValue::Json(tree)); });
  const double encode_base = bench::BestSeconds(3, [&] { (void)json::Encode(tree); });
  const double decode_ours = bench::BestSeconds(3, [&] { (void)JSONCoder::UnarchiveObjectWithData(bytes); });
  const double decode_base = bench::BestSeconds(3, [&] { (void)json::Decode(bytes, {.keep_integers = true}); });
  const double decode_rapid = bench::BestSeconds(3, [&] {
    auto d = std::make_unique<rapidjson::Document>();
    d->Parse(bytes.data(), bytes.size());
  });

  const double peak_encode_ours = PeakMiB([&] { (void)JSONCoder::ArchivedDataWithRootObject(GraphValue::Json(tree)); });
  const double peak_encode_base = PeakMiB([&] { (void)json::Encode(tree); });
  const double peak_decode_ours = PeakMiB([&] { (void)JSONCoder::UnarchiveObjectWithData(bytes); });
  const double peak_decode_rapid = PeakMiB([&] {
    rapidjson::Document d;
    d.Parse(bytes.data(), bytes.size());
  });

  std::printf("encode: ours %.3f s, base::json %.3f s: %.2fx base::json's time\n", encode_ours, encode_base,
              encode_ours / encode_base);
  std::printf("decode: ours %.3f s, RapidJSON DOM %.3f s: %.2fx RapidJSON's time (base::json's tree alone %.3f s)\n",
              decode_ours, decode_rapid, decode_ours / decode_rapid, decode_base);
  std::printf("peak memory above the input (MiB): encode ours %.0f, base::json %.0f: %.2fx; "
              "decode ours %.0f, RapidJSON %.0f: %.2fx\n",
              peak_encode_ours, peak_encode_base, peak_encode_ours / peak_encode_base, peak_decode_ours,
              peak_decode_rapid, peak_decode_ours / peak_decode_rapid);
  return 0;
}
