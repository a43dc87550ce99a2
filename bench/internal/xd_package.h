// For the XD benchmarks: an .xd package of over 50 MB made from a corpus
// package by python3.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench {

namespace xdpackage {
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

}  // namespace xdpackage

// Writes into `work` (which must exist) the package of at least `bytes`
// bytes made from TheMovieFinder-iOS--Design.xd of the corpus; its path, or
// the empty path when that failed.
inline std::filesystem::path MakeBigXdPackage(const std::filesystem::path& shared_dir,
                                              const std::filesystem::path& work, long bytes) {
  const std::filesystem::path corpus = shared_dir / "corpus" / "xd" / "TheMovieFinder-iOS--Design.xd";
  const std::filesystem::path script = work / "make.py";
  const std::filesystem::path pkg = work / "big.xd";
  std::FILE* f = std::fopen(script.c_str(), "w");
  if (f == nullptr || std::fputs(xdpackage::kMakePackage, f) < 0 || std::fclose(f) != 0) return {};
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + corpus.string() + "' '" +
                              pkg.string() + "' " + std::to_string(bytes);
  if (std::system(command.c_str()) != 0) return {};
  return pkg;
}

}  // namespace bench
