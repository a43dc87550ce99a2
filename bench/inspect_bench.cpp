// Inspecting an artboard of 2,000 symbol instances (the instances of a corpus
// components document repeated) stored one object per file: the layer read
// with its masters, its inspection data built and written as JSON, against
// python3 json.load plus json.dumps of the same stored objects, in one run,
// best of kRuns on each side. Each side runs in a process of its own, so
// that its time and peak memory are its own; each times only its work.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/file.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/json/record.h"
#include "bench/internal/shell.h"
#include "bench/internal/timing.h"
#include "files/registry/registry.h"
#include "zub/file/sketch/reader.h"
#include "zub/json/jsonv1/inspect_data.h"

namespace {

namespace stdfs = std::filesystem;
namespace json = base::json;

constexpr size_t kInstances = 2000;
// Best of this many runs on each side: the machine is shared.
constexpr int kRuns = 9;
constexpr std::string_view kBoard = "BENCH-ARTBOARD";
const base::Context kBg;

void CollectInstances(const json::Value& v, std::vector<json::Map>& out) {
  if (const json::List* list = v.IfList()) {
    for (const json::Value& x : *list) CollectInstances(x, out);
    return;
  }
  const json::Map* map = v.IfMap();
  if (map == nullptr) return;
  if (const json::Value* cls = map->Find("_class");
      cls != nullptr && cls->IsText() && cls->AsText() == "symbolInstance") {
    out.push_back(*map);
  }
  for (const auto& entry : *map) CollectInstances(entry.value, out);
}

int Fail(std::string_view what) {
  fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

constexpr std::string_view kPython = R"PY(
import json, sys, time
paths = [line.rstrip('\n') for line in open(sys.argv[1])]
best = 1e9
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    for p in paths:
        with open(p, 'rb') as f:
            json.dumps(json.load(f), separators=(',', ':'))
    best = min(best, time.perf_counter() - start)
import resource
print(best, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
)PY";

}  // namespace

// The artboard of the folder read with its masters and inspected; nothing
// when the read fails.
std::optional<std::pair<std::shared_ptr<zub::file::sketch::File>, zub::json::jsonv1::InspectData>> Inspect(
    const std::string& folder) {
  zub::file::sketch::VarnelFileReader reader;
  reader.FilePath = folder;
  if (reader.ReadPageLayerWithSymbols(kBg, kBoard)) return std::nullopt;
  auto object = reader.File->Objects.find(kBoard);
  if (object == reader.File->Objects.end()) return std::nullopt;
  zub::json::jsonv1::InspectDataParams params;
  params.ProjectID = "p";
  params.BranchID = "b";
  params.SHA = "s";
  params.File = reader.File;
  params.Object = object->second;
  return std::pair{reader.File, zub::json::jsonv1::NewInspectData(params)};
}

// The measured side: reads, inspects and writes the artboard of the folder,
// best of three, and prints the seconds and the peak memory in KiB.
int InspectFolder(const std::string& folder) {
  bool ok = true;
  const double seconds = bench::BestSeconds(kRuns, [&] {
    auto inspected = Inspect(folder);
    ok = ok && inspected && json::EncodeRecord(inspected->second).has_value();
  });
  if (!ok) return Fail("inspection failed");
  printf("%.6f %ld\n", seconds, bench::PeakKiB());
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--inspect") return InspectFolder(argv[2]);
  const stdfs::path base = stdfs::temp_directory_path() / fmt::format("inspect_bench_{}", getpid());
  stdfs::create_directories(base);
  setenv("HOME", (base / "home").c_str(), 1);

  // The corpus document as a container folder, with one more artboard of
  // its instances repeated under new ids.
  const stdfs::path corpus =
      stdfs::path(VARNEL_SHARED_DIR) / "corpus/sketch/varlet-design-resources--components.sketch";
  auto doc = files::registry::NewPathReader(corpus)->Read(kBg);
  if (!doc) return Fail(doc.error().Message());
  const stdfs::path folder = base / ((*doc)->ID() + ".varnel");
  if (base::Error err = files::registry::WriteToPath(kBg, *doc, folder, false)) return Fail(err.Message());
  std::vector<json::Map> instances;
  for (const auto& e : stdfs::directory_iterator(folder / "data")) {
    auto data = json::Decode(base::ReadFile(e.path() / "data").value_or(""));
    if (data) CollectInstances(*data, instances);
  }
  if (instances.empty()) return Fail("no symbol instances");
  json::List layers;
  for (size_t i = 0; i < kInstances; ++i) {
    json::Map copy = instances[i % instances.size()].Clone();
    copy.Set("do_objectID", fmt::format("BENCH-INSTANCE-{}", i));
    copy.Set("isVisible", true);
    layers.Append(copy);
  }
  const json::Map board{{"_class", "artboard"},
                        {"do_objectID", kBoard},
                        {"name", "Instances"},
                        {"isVisible", true},
                        {"frame", json::Map{{"x", 0}, {"y", 0}, {"width", 4000}, {"height", 4000}}},
                        {"layers", layers}};
  stdfs::create_directories(folder / "data" / kBoard);
  if (base::Error err = base::WriteFile(folder / "data" / kBoard / "data", json::Encode(json::Value(board)).value());
      err) {
    return Fail(err.Message());
  }
  if (base::Error err = base::WriteFile(folder / "data" / kBoard / "meta",
                                        fmt::format(R"({{"id":"{}","meta":{{}},"name":"Instances","type":"artboard",)"
                                                    R"("version":2}})",
                                                    kBoard));
      err) {
    return Fail(err.Message());
  }

  // Check before timing: every instance inspected; the stored objects read
  // (the artboard and the masters) are the reference's input.
  size_t inspected = 0, bytes = 0;
  std::string paths;
  {
    auto result = Inspect(folder.string());
    if (!result) return Fail("the artboard does not read");
    for (const auto& [id, layer] : result->second.Layers) inspected += id.starts_with("BENCH-INSTANCE-") ? 1 : 0;
    bytes = json::EncodeRecord(result->second).value_or("").size();
    for (const auto& [id, object] : result->first->Data) {
      if (object) paths += (folder / "data" / id / "data").string() + "\n";
    }
  }
  if (inspected != kInstances) return Fail(fmt::format("{} of {} instances inspected", inspected, kInstances));
  if (base::Error err = base::WriteFile(base / "paths.txt", paths); err) return Fail(err.Message());
  if (base::Error err = base::WriteFile(base / "reference.py", kPython); err) return Fail(err.Message());

  // Both sides in fresh processes: ours is this program run again on the
  // folder, the reference python; each prints its best time and peak memory.
  const std::string ours = bench::Run(fmt::format("/proc/{}/exe --inspect '{}'", getpid(), folder.string()));
  const std::string python = bench::Run(fmt::format("/usr/bin/python3 '{}' '{}' {}", (base / "reference.py").string(),
                                                    (base / "paths.txt").string(), kRuns));
  double ours_seconds = 0, python_seconds = 0;
  long ours_kib = 0, python_kib = 0;
  if (sscanf(ours.c_str(), "%lf %ld", &ours_seconds, &ours_kib) != 2 ||
      sscanf(python.c_str(), "%lf %ld", &python_seconds, &python_kib) != 2 || python_seconds <= 0) {
    return Fail("a run failed: " + ours + " / " + python);
  }
  printf(
      "inspecting an artboard of %zu symbol instances (%zu stored objects read, %zu bytes of JSON written): ours "
      "%.4fs, python3 json.load + json.dumps %.4fs: %.2fx python's time; peak memory: ours %ld MiB, python3 %ld "
      "MiB\n",
      kInstances, static_cast<size_t>(std::count(paths.begin(), paths.end(), '\n')), bytes, ours_seconds,
      python_seconds, ours_seconds / python_seconds, ours_kib / 1024, python_kib / 1024);
  stdfs::remove_all(base);
  return 0;
}
