// validate::File over a stored version-2 document of 10,000 objects (100
// pages of 99 layers) in a repository, against python3-jsonschema's
// Draft6Validator on the same info and manifest with the same schemas plus a
// python3 walk that lists the stored objects, reads their meta records and
// compares them with the manifest, in one run. Each side runs in a child
// process, so that its time and peak memory are its own; each times only its
// work (not the start of its interpreter or the opening of the repository).
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "base/file.h"
#include "base/json/record.h"
#include "bench/internal/model_document.h"
#include "bench/internal/shell.h"
#include "bench/internal/timing.h"
#include "files/file/varnel/validate/v1/v1.h"
#include "files/file/varnel/validate/v2/v2.h"
#include "files/file/varnel/validate/validate.h"
#include "files/varnel/varnel.h"
#include "files/varnel/varnelv2/file.h"
#include "store/g2g/g2g.h"

namespace {

namespace stdfs = std::filesystem;
namespace validate = files::file::varnel::validate;

constexpr int kPages = 100;
constexpr int kItemsPerPage = 99;

constexpr std::string_view kReference = R"py(
import json, os, sys, time
from jsonschema import Draft6Validator
root, info_schema, manifest_schema, count = sys.argv[1:5]
info_validator = Draft6Validator(json.load(open(info_schema)))
manifest_validator = Draft6Validator(json.load(open(manifest_schema)))
start = time.perf_counter()
errors = []
info = json.load(open(os.path.join(root, "info")))
errors += list(info_validator.iter_errors(info))
manifest_bytes = open(os.path.join(root, "manifest")).read()
errors += list(manifest_validator.iter_errors(json.loads(manifest_bytes)))
manifest = json.loads(manifest_bytes)
expected = set()
for page in manifest["pages"]:
    expected.add("data/" + page["id"])
    for layer in page["layers"] or []:
        expected.add("data/" + layer["id"])
for key, refs in manifest["shared"].items():
    for ref in refs or []:
        expected.add("shared/" + key + "/" + ref["id"])
stored = set()
def scan(folder):
    for name in sorted(os.listdir(os.path.join(root, folder))):
        path = folder + "/" + name
        stored.add(path)
        if not os.path.exists(os.path.join(root, path, "data")):
            errors.append("no data " + path)
        meta = os.path.join(root, path, "meta")
        if os.path.exists(meta):
            json.load(open(meta)).get("type")
        else:
            errors.append("no meta " + path)
        if path not in expected:
            errors.append("extra " + path)
if os.path.isdir(os.path.join(root, "data")):
    scan("data")
if os.path.isdir(os.path.join(root, "shared")):
    for collection in sorted(os.listdir(os.path.join(root, "shared"))):
        scan("shared/" + collection)
errors += ["missing " + p for p in expected - stored]
elapsed = time.perf_counter() - start
if errors or len(stored) != int(count):
    sys.exit("reference: %d errors, %d objects" % (len(errors), len(stored)))
print(elapsed)
)py";

}  // namespace

int main() {
  const stdfs::path base = stdfs::temp_directory_path() / fmt::format("validate_bench_{}", getpid());
  stdfs::create_directories(base);
  const std::string repo_dir = (base / "repo.git").string();
  bench::Run(fmt::format("git init -q --bare '{}'", repo_dir));

  // The document, stored as version 2 through the container writer.
  std::string sha;
  {
    auto repo = store::g2g::OpenRepository(base::Context::Background(), repo_dir);
    if (!repo) return 1;
    auto builder = (*repo)->NewTreeBuilder();
    auto file = bench::ModelDocument(files::varnel::varnelv2::NewFile, "sketch", kPages, kItemsPerPage);
    if (base::Error err = files::varnel::NewWriter(file, builder)->Write(base::Context::Background())) {
      fprintf(stderr, "write: %s\n", err.Message().c_str());
      return 1;
    }
    auto written = builder->Write();
    if (!written) return 1;
    sha = *written;
  }
  const std::string objects = bench::Run(fmt::format(
      "git -C '{}' ls-tree -d {} data/ && git -C '{}' ls-tree -d {} shared/", repo_dir, sha, repo_dir, sha));
  const size_t object_count = static_cast<size_t>(std::count(objects.begin(), objects.end(), '\n'));

  // Ours, reading the blobs from the repository through libgit2.
  const stdfs::path result_file = base / "ours.json";
  const bench::ChildRun ours = bench::MeasureTimedChild([&](double& seconds) {
    auto repo = store::g2g::OpenRepository(base::Context::Background(), repo_dir);
    if (!repo) return 1;
    auto tree = (*repo)->GetTree(sha);
    if (!tree) return 1;
    validate::FileResult result;
    seconds = bench::BestSeconds(3, [&] { result = validate::File(base::Context::Background(), "file", *tree); });
    return base::WriteFile(result_file, base::json::EncodeRecord(result).value_or("")) ? 1 : 0;
  });
  const std::string result = base::ReadFile(result_file).value_or("");
  if (!ours.ok || result != R"({"id":"file","ok":true,"info":{"ok":true},"manifest":{"ok":true}})") {
    fprintf(stderr, "ours: %s\n", result.c_str());
    return 1;
  }

  // The reference, on the same tree checked out as a folder (plain files,
  // which are cheaper to read than the repository's objects).
  const stdfs::path folder = base / "doc";
  stdfs::create_directories(folder);
  bench::Run(fmt::format("git -C '{}' archive {} | tar -x -C '{}'", repo_dir, sha, folder.string()));
  base::Error written = base::WriteFile(base / "info.schema.json", validate::v2::kInfoSchema);
  written = base::First(written, base::WriteFile(base / "manifest.schema.json", validate::v1::kManifestSchema));
  written = base::First(written, base::WriteFile(base / "reference.py", kReference));
  if (written) return 1;
  const stdfs::path reference_time = base / "reference.time";
  const bench::ChildRun python = bench::MeasureChild([&] {
    return system(fmt::format("/usr/bin/python3 '{}' '{}' '{}' '{}' {} > '{}'", (base / "reference.py").string(),
                              folder.string(), (base / "info.schema.json").string(),
                              (base / "manifest.schema.json").string(), object_count, reference_time.string())
                      .c_str()) == 0
               ? 0
               : 1;
  });
  if (!python.ok) return 1;
  const double python_seconds = std::stod(base::ReadFile(reference_time).value_or("0"));

  printf("validate %zu-object stored document: ours %.3fs, python3 Draft6Validator + walk %.3fs: %.2fx python's "
         "time; peak memory: ours %ld MiB, python %ld MiB\n",
         object_count, ours.seconds, python_seconds, ours.seconds / python_seconds, ours.peak_kib / 1024,
         python.peak_kib / 1024);
  stdfs::remove_all(base);
  return 0;
}
