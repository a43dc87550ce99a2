// The Sketch plug-in's layer previews: 100 layers of a corpus document
// rendered through the stand-in exporter with a fixed delay per layer, four
// at a time (the normal run) against one at a time (the "test" environment)
// in the same run, on the same document and ids. Every image is checked
// before the times count.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "VarnelSketchPlugin/bootstrap/bootstrap.h"
#include "VarnelSketchPlugin/config/varnel_config.h"
#include "VarnelSketchPlugin/host/exporter.h"
#include "VarnelSketchPlugin/host/sketch.h"
#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/hostapi/model.h"
#include "VarnelSketchPlugin/liaison/previews.h"
#include "base/json/value.h"
#include "bench/internal/timing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr size_t kLayers = 100;
// At 20 ms a layer, 100 layers cost at least 2 s one at a time and about 25 x 20 ms = 0.5 s four
// at a time, a ratio near 0.25, so the delay dominates the comparison.
constexpr auto kExportDelay = 20ms;
constexpr int kRounds = 3;

int Fail(const std::string& why) {
  std::fprintf(stderr, "sketch_previews_bench: %s\n", why.c_str());
  return 1;
}

// Walks depth first, putting a parent's id before those of its descendants. The object passed in
// is not itself recorded. The limit is tested before each push, so a full list ends the walk at
// every level, and `ids` carries over from one page to the next.
void CollectIDs(const std::shared_ptr<sketchplugin::hostapi::ModelObject>& object, std::vector<std::string>& ids) {
  for (const auto& child : object->Children()) {
    if (ids.size() >= kLayers) return;
    ids.push_back(child->ObjectID());
    CollectIDs(child, ids);
  }
}

}  // namespace

int main() {
  const fs::path home = fs::temp_directory_path() / ("sketch-previews-bench-" + std::to_string(getpid()));
  fs::create_directories(home);
  // Set before the host and plug-in are constructed, so that whatever they look up through HOME
  // falls inside the temporary folder.
  setenv("HOME", home.c_str(), 1);
  const fs::path source = fs::path(VARNEL_SHARED_DIR) / "corpus/sketch/OpenInTerminal--icons.sketch";

  int status = 0;
  {
    // This inner scope destroys the generator, the plug-in and then the host before the home
    // folder is removed at the end.
    sketchplugin::host::StandInSketch sketch;
    sketchplugin::bootstrap::VarnelPlugin plugin(sketch);
    auto opened = sketch.OpenDocumentWithContentsOfURL(source, false);
    if (!opened) return Fail("open: " + opened.error().Message());
    std::shared_ptr<sketchplugin::hostapi::Document> document = *opened;
    std::vector<std::string> ids;
    for (const auto& page : document->DocumentDataObject()->Pages()) CollectIDs(page, ids);
    if (ids.size() < kLayers) return Fail("the document has fewer than 100 layers");
    // The cast is unchecked: it holds only while this host's exporter is a StandInExporter.
    auto& exporter = static_cast<sketchplugin::host::StandInExporter&>(sketch.LayerExporter());
    for (const auto& id : ids) exporter.SetDelay(id, kExportDelay);

    sketchplugin::liaison::PreviewGenerator previews(plugin, home / "none.png");
    auto run = [&](std::string_view env) -> bool {
      auto& manager = plugin.Manager();
      manager.SetConfig(sketchplugin::config::VarnelConfig::ConfigFromConfig(
          *manager.Config(), base::json::Map{{"env", std::string(env)}}));
      const fs::path out = home / std::string(env);
      // Images left by an earlier round would otherwise count towards this round's files.
      fs::remove_all(out);
      fs::create_directories(out);
      std::atomic<size_t> done = 0;
      std::promise<base::Error> finished;
      previews.ExportLayers(
          ids, document, (out / "%s.png").string(), 1, [&](const std::string&) { ++done; },
          [&](const base::Error& err) { finished.set_value(err); });
      // Blocks until the completion callback delivers its error; both callbacks refer to locals of
      // this lambda, so it must not return earlier.
      base::Error err = finished.get_future().get();
      size_t files = 0;
      for (const auto& entry : fs::directory_iterator(out)) files += entry.path().extension() == ".png";
      return !err && done == ids.size() && files == ids.size();
    };
    bool ok = true;
    double parallel = 1e9, sequential = 1e9;
    for (int i = 0; i < kRounds && ok; ++i) {
      // `run` stands left of `&&` so that it is called even after a failure, while `&& ok` keeps
      // that failure from being overwritten.
      sequential = std::min(sequential, bench::BestSeconds(1, [&] { ok = run("test") && ok; }));
      parallel = std::min(parallel, bench::BestSeconds(1, [&] { ok = run("release") && ok; }));
    }
    if (!ok) {
      // Records the failure instead of returning, so that the cleanup below still runs.
      status = Fail("an export run did not write every preview");
    } else {
      std::printf("previews of %zu layers, %lld ms exporter delay each: 4-way %.3f s, sequential %.3f s, "
                  "ratio %.2fx (aim: at most 0.3x)\n",
                  ids.size(), static_cast<long long>(kExportDelay.count()), parallel, sequential,
                  parallel / sequential);
      std::printf("peak memory: %ld KiB\n", bench::PeakKiB());
    }
  }
  fs::remove_all(home);
  return status;
}
