// Reading an .xd package of over 50 MB (a corpus package's artboards and
// resource files repeated) into the file model, against `unzip -p` of each
// entry piped into python3's json.load (JSON entries) or sha1sum (resource
// files). Each side runs in a child process so that its peak memory is its own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "files/fileapi/file.h"
#include "files/xd/reader.h"
#include "internal/timing.h"

namespace {

namespace fs = std::filesystem;

// Copies k > 0 of every artboard (new folder, new artboard id) and resource
// file (new name, one more byte) beside the originals, until the package
// holds at least `target` bytes.
constexpr const char* kMakePackage = R"(
import json, sys, zipfile
src, dst, target = sys.argv[1], sys.argv[2], int(sys.argv[3])
z = zipfile.ZipFile(src)
names = z.namelist()
manifest = json.loads(z.read("manifest"))
artwork = [c for c in manifest["children"] if c.get("name") == "artwork"][0]
boards = [c for c in artwork["children"] if c["path"] != "pasteboard"]
files = [n for n in names if n.startswith("resources/") and not n.startswith("resources/graphics")]
size = sum(z.getinfo(n).compress_size for n in names)
copies = target // max(size, 1) + 1
out = zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED)
for n in names:
    if n != "manifest":
        out.writestr(n, z.read(n))
for k in range(1, copies):
    for b in boards:
        content = json.loads(z.read("artwork/%s/graphics/graphicContent.agc" % b["path"]))
        if content.get("children"):
            content["children"][0]["id"] += "-%d" % k
        copy = dict(b, path="%s-%d" % (b["path"], k), name="%s %d" % (b.get("name", ""), k))
        artwork["children"].append(copy)
        out.writestr("artwork/%s/graphics/graphicContent.agc" % copy["path"], json.dumps(content))
    for n in files:
        out.writestr("%s-%d" % (n, k), z.read(n) + bytes([k % 256]))
out.writestr("manifest", json.dumps(manifest))
out.close()
)";

}  // namespace

int main() {
  const fs::path corpus = fs::path(VARNEL_SHARED_DIR) / "corpus" / "xd" / "TheMovieFinder-iOS--Design.xd";
  const fs::path work = fs::temp_directory_path() / ("xd-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path script = work / "make.py";
  const fs::path pkg = work / "big.xd";
  std::FILE* f = std::fopen(script.c_str(), "w");
  if (f == nullptr || std::fputs(kMakePackage, f) < 0 || std::fclose(f) != 0) return 1;
  if (std::system(("/usr/bin/python3 '" + script.string() + "' '" + corpus.string() + "' '" + pkg.string() + "' 52000000")
                      .c_str()) != 0) {
    return 1;
  }
  const double mb = fs::file_size(pkg) / 1e6;
  std::printf("package: %.1f MB\n", mb);

  const base::Context ctx = base::Context::Background();
  const bench::ChildRun ours = bench::MeasureChild([&] { return files::xd::NewPathReader(pkg)->Read(ctx) ? 0 : 1; });
  const std::string p = "'" + pkg.string() + "'";
  const std::string reference =
      "set -e; for e in $(zipinfo -1 " + p + "); do case \"$e\" in "
      "manifest|artwork/*|resources/graphics/*|interactions/*) unzip -p " + p +
      " \"$e\" | /usr/bin/python3 -c 'import json,sys; json.load(sys.stdin)';; "
      "resources/*) unzip -p " + p + " \"$e\" | sha1sum > /dev/null;; esac; done";
  const bench::ChildRun theirs = bench::MeasureChild([&] { return std::system(reference.c_str()) == 0 ? 0 : 1; });
  fs::remove_all(work);
  if (!ours.ok || !theirs.ok) {
    std::printf("a run failed\n");
    return 1;
  }
  std::printf("read: ours %.2f s, unzip -p | python3 json.load / sha1sum %.2f s: %.2fx; our peak %.0f MB (%.2fx the package)\n",
              ours.seconds, theirs.seconds, ours.seconds / theirs.seconds, ours.peak_kib / 1e3,
              ours.peak_kib / 1e3 / mb);
  return 0;
}
