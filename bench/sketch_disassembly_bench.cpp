// Taking apart a document with about 200 MB of images (the corpus's images,
// repeated) against the reference of unzipping the same .sketch and hashing
// its images with python3's hashlib, in one run. The disassembly's input is
// the archived graph as the host holds it: every image inline with its
// digest and bytes; building that graph is not timed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "VarnelSketchPlugin/disassembly/disassembler.h"
#include "base/base64.h"
#include "bench/internal/timing.h"

namespace {

namespace fs = std::filesystem;
namespace json = base::json;

constexpr size_t kImageBytes = 200u << 20;

// Writes bench.sketch (the corpus's images repeated, under distinct names)
// and images.txt: one line per image entry with its SHA-1 and the file of
// its bytes in distinct/.
constexpr const char* kPrepare = R"(
import hashlib, os, sys, zipfile
corpus, out, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
images = []
for name in sorted(os.listdir(corpus)):
    if not name.endswith('.sketch'): continue
    try: z = zipfile.ZipFile(os.path.join(corpus, name))
    except zipfile.BadZipFile: continue
    for entry in z.namelist():
        if entry.startswith('images/'): images.append(z.read(entry))
os.makedirs(out + '/distinct', exist_ok=True)
digests = []
for i, data in enumerate(images):
    digest = hashlib.sha1(data).hexdigest()
    open(out + '/distinct/' + digest, 'wb').write(data)
    digests.append(digest)
total, lines = 0, []
with zipfile.ZipFile(out + '/bench.sketch', 'w', zipfile.ZIP_STORED) as z:
    z.writestr('document.json', '{}')
    i = 0
    while total < limit:
        data, digest = images[i % len(images)], digests[i % len(images)]
        z.writestr('images/%06d.png' % i, data)
        lines.append(digest)
        total += len(data)
        i += 1
open(out + '/images.txt', 'w').write('\n'.join(lines) + '\n')
)";

constexpr const char* kHash = R"(
import hashlib, os, sys
d = sys.argv[1]
n = 0
for name in sorted(os.listdir(d)):
    hashlib.sha1(open(os.path.join(d, name), 'rb').read()).hexdigest()
    n += 1
)";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string HexBytes(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// One page of bitmap layers, one per image entry, each image inline.
json::Value Graph(const fs::path& dir, size_t& image_bytes) {
  std::ifstream list(dir / "images.txt");
  json::List layers;
  std::map<std::string, std::string> encoded;  // digest -> base64 bytes
  std::string digest;
  image_bytes = 0;
  for (size_t i = 0; std::getline(list, digest); ++i) {
    auto& data = encoded[digest];
    if (data.empty()) data = base::Base64Encode(ReadAll(dir / "distinct" / digest));
    image_bytes += data.size() / 4 * 3;
    json::Map image{{"$class", "MSImageData"},
                    {"sha1", json::Map{{"$class", "NSData"}, {"$data$", base::Base64Encode(HexBytes(digest))}}},
                    {"data", json::Map{{"$class", "NSData"}, {"$data$", data}}}};
    layers.Append(json::Map{{"$class", "MSImmutableBitmapLayer"},
                            {"do_objectID", "L" + std::to_string(i)},
                            {"frame", json::Map{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}},
                            {"image", image}});
  }
  json::Map page{{"$class", "MSImmutablePage"}, {"do_objectID", "P"}, {"name", "Images"}, {"layers", layers}};
  return json::Map{{"$class", "MSImmutableDocumentData"}, {"pages", json::List{json::Value(page)}}};
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("sketch_disassembly_bench." + std::to_string(getpid()));
  fs::create_directories(dir);
  setenv("HOME", dir.c_str(), 1);  // the preferences file goes there
  const std::string corpus = std::string(VARNEL_SHARED_DIR) + "/corpus/sketch";
  std::ofstream(dir / "prepare.py") << kPrepare;
  std::ofstream(dir / "hash.py") << kHash;
  if (std::system(("/usr/bin/python3 '" + (dir / "prepare.py").string() + "' '" + corpus + "' '" + dir.string() +
                   "' " + std::to_string(kImageBytes)).c_str()) != 0) {
    std::fprintf(stderr, "sketch_disassembly_bench: preparing the document failed\n");
    return 1;
  }
  size_t image_bytes = 0;
  size_t resources = 0;
  auto ours = bench::MeasureTimedChild([&](double& seconds) {
    auto graph = Graph(dir, image_bytes);
    sketchplugin::disassembly::SketchFileDisassembler disassembler(
        nullptr, "Bench", "BENCH", std::nullopt, {{"95.1", 1, "", 1}, json::Map{{"version", 146}}, nullptr});
    seconds = bench::BestSeconds(1, [&] {
      auto drawing = disassembler.DrawingFromGraph(graph, json::Map());
      resources = drawing ? drawing->resources.resources.size() : 0;
    });
    return resources > 0 ? 0 : 1;
  });
  image_bytes = 0;
  std::ifstream list(dir / "images.txt");
  for (std::string digest; std::getline(list, digest);) image_bytes += fs::file_size(dir / "distinct" / digest);
  const std::string out = (dir / "out").string();
  auto theirs = bench::BestShellRun(
      3, "rm -rf '" + out + "' && unzip -q -o '" + (dir / "bench.sketch").string() + "' -d '" + out +
             "' && /usr/bin/python3 '" + (dir / "hash.py").string() + "' '" + out + "/images'");
  std::printf("input: %.1f MiB of image bytes in one document\n", image_bytes / 1048576.0);
  bench::ReportRatio("disassembly", "unzip + python3 hashlib", ours, theirs);
  std::printf("disassembly peak (graph included): %.2fx the image bytes\n",
              ours.peak_kib * 1024.0 / static_cast<double>(image_bytes));
  fs::remove_all(dir);
  return ours.ok && theirs.ok ? 0 : 1;
}
