// Writing a Sketch document stored in a repository's tree as a .sketch
// package, as files export does (the sequential writer): its page items taken
// from their stored bytes, and all decoded and encoded again (the writer given
// a serializer of its own, which makes it decode every item), against
// `zip -r -6` of the unpacked package, in one run. The document is a corpus
// document whose pages are repeated up to VARNEL_BENCH_PACKAGE_BYTES bytes
// (10 MB by default). Each side runs in a child process, so that its time and
// peak memory are its own; both packages are checked to hold the same entries
// first.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/fs.h"
#include "bench/internal/shell.h"
#include "bench/internal/sketch_package.h"
#include "bench/internal/timing.h"
#include "files/sketch/reader.h"
#include "files/sketch/v2/processor.h"
#include "files/sketch/writer.h"
#include "files/varnel/varnelv2/file.h"
#include "files/varnel/varnelv2/writer.h"
#include "store/g2g/g2g.h"

namespace {

namespace fs = std::filesystem;

const base::Context kBg;

std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

int Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// Stores the package in the repository; the tree's SHA goes to `sha_file`.
int Import(const fs::path& repo, const fs::path& package, const fs::path& sha_file) {
  auto repository = store::g2g::OpenRepository(kBg, repo.string());
  if (!repository) return Fail("repository: " + repository.error().Message());
  auto file = files::sketch::NewStoringPathReader(package)->Read(kBg);
  if (!file) return Fail("read: " + file.error().Message());
  auto builder = (*repository)->NewTreeBuilder();
  if (base::Error err = files::varnel::varnelv2::NewWriter(*file, builder).Write()) return Fail("store: " + err.Message());
  auto tree = builder->Tree();
  if (!tree) return Fail("tree: " + tree.error().Message());
  return base::WriteFile(sha_file, (*tree)->SHA()) ? 1 : 0;
}

// Writes the stored document as a package; with `decoded`, through a
// serializer of the writer's own, so that every item is decoded.
int Export(const fs::path& repo, const std::string& sha, const fs::path& out, bool decoded) {
  auto repository = store::g2g::OpenRepository(kBg, repo.string());
  if (!repository) return Fail("repository: " + repository.error().Message());
  auto tree = (*repository)->GetTree(sha);
  if (!tree) return Fail("tree: " + tree.error().Message());
  auto file = files::varnel::varnelv2::FromTree(*tree);
  if (!file) return Fail("open: " + file.error().Message());
  base::Error err = base::ReplaceFile(out, base::TempPathBeside(out), [&](base::File& f) {
    auto writer = files::sketch::NewWriter(*file, &f);
    if (decoded) writer = writer->WithSerializer(std::make_shared<files::sketch::v2::SketchProcessor>());
    return writer->Write(kBg);
  });
  return err ? Fail("export: " + err.Message()) : 0;
}

// python3's zipfile reads both packages whole (checking every CRC) and
// prints the entries whose uncompressed bytes differ.
constexpr const char* kCompare = R"py(
import sys, zipfile
a, b = (zipfile.ZipFile(p) for p in sys.argv[1:3])
assert a.testzip() is None and b.testzip() is None
na, nb = a.namelist(), b.namelist()
print(" ".join([n for n in na if n not in nb or a.read(n) != b.read(n)] + [n for n in nb if n not in na]), end="")
)py";

void Report(const char* what, const bench::ChildRun& ours, const bench::ChildRun& zip, double uncompressed) {
  std::printf("%s: %.3f s (processor %.3f s), peak %ld KiB; zip -r -6: %.3f s (processor %.3f s), peak %ld KiB\n",
              what, ours.seconds, ours.cpu_seconds, ours.peak_kib, zip.seconds, zip.cpu_seconds, zip.peak_kib);
  std::printf("%s: %.2fx zip's time, %.2fx its processor time, %.2fx its peak memory, peak %.2fx the uncompressed "
              "document\n",
              what, ours.seconds / zip.seconds, ours.cpu_seconds / zip.cpu_seconds,
              static_cast<double>(ours.peak_kib) / zip.peak_kib, ours.peak_kib * 1024.0 / uncompressed);
}

}  // namespace

int main() {
  const fs::path work = fs::temp_directory_path() / ("stored-sketch-export-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  const char* bytes = std::getenv("VARNEL_BENCH_PACKAGE_BYTES");
  const long want = bytes != nullptr && *bytes != '\0' ? std::atol(bytes) : 10000000;
  const fs::path package = work / "doc.sketch";
  if (!bench::MakeSketchPackage(work, fs::path(VARNEL_SHARED_DIR) / "corpus/sketch/vault--Design-428c04a.sketch",
                                package, want)) {
    return 1;
  }
  const fs::path unpacked = work / "unpacked", repo = work / "repo";
  bench::Run("unzip -q " + Q(package) + " -d " + Q(unpacked) + " && git init -q " + Q(repo));
  std::string listing = bench::Run("unzip -Zt " + Q(package));
  const double uncompressed = std::stod(listing.substr(listing.find(", ") + 2));
  std::printf("package: %.1f MB, %.1f MB uncompressed\n", fs::file_size(package) / 1e6, uncompressed / 1e6);

  if (!bench::MeasureChild([&] { return Import(repo, package, work / "sha"); }).ok) return 1;
  const std::string sha = bench::Run("cat " + Q(work / "sha"));
  const fs::path stored = work / "stored.sketch", decoded = work / "decoded.sketch";
  const bench::ChildRun ours = bench::MeasureChild([&] { return Export(repo, sha, stored, false); });
  const bench::ChildRun before = bench::MeasureChild([&] { return Export(repo, sha, decoded, true); });
  const bench::ChildRun zip =
      bench::ShellRun("cd " + Q(unpacked) + " && zip -q -r -6 " + Q(work / "reference.zip") + " .");
  if (!ours.ok || !before.ok || !zip.ok) return Fail("a run failed");
  if (base::WriteFile(work / "compare.py", kCompare)) return 1;
  const std::string differ = bench::Run("python3 " + Q(work / "compare.py") + " " + Q(stored) + " " + Q(decoded));
  if (!differ.empty()) return Fail("the packages differ in: " + differ);

  Report("export, items from their stored bytes", ours, zip, uncompressed);
  Report("export, every item decoded           ", before, zip, uncompressed);
  fs::remove_all(work);
  return 0;
}
