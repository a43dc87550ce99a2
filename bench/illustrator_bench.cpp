// Reading and writing an .ai file whose private text is over 100 MB (the
// corpus texts repeated, deflated by zlib-flate and put into a corpus file's
// PDF by qpdf) against `qpdf --show-object=N --filtered-stream-data` of its
// block piped into `zlib-flate -uncompress`: taking the text out, which any
// reader pays. Then a save of each readable corpus file into a project's
// working tree against `qpdf --json=2` of the same file: taking every object
// of the PDF apart. Each side runs in a child process so that its peak memory
// is its own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/file.h"
#include "base/uuid.h"
#include "bench/internal/ai_text.h"
#include "bench/internal/files_save.h"
#include "bench/internal/shell.h"
#include "bench/internal/timing.h"
#include "files/fileapi/file.h"
#include "files/illustrator/reader.h"
#include "files/registry/registry.h"
#include "zub/project.h"
#include "zub/store.h"

namespace fs = std::filesystem;

namespace {

// Puts the text file's zlib form, behind the private data's own header, into
// the first block of the private data and drops the other blocks. Prints the
// block's object number and the header's length.
constexpr const char* kMake = R"(
import json, base64, sys, subprocess
src, dst, textfile = sys.argv[1], sys.argv[2], sys.argv[3]
doc = json.loads(subprocess.run(["qpdf", "--json", "--json-stream-data=inline", src], check=True, capture_output=True).stdout)
objs = doc["qpdf"][1]
key, pi = next((k, v["value"]) for k, v in objs.items() if isinstance(v.get("value"), dict) and "/AIPrivateData1" in v["value"])
first = pi["/AIPrivateData1"]
head = b"".join(base64.b64decode(objs["obj:" + pi["/AIPrivateData%d" % i]]["stream"]["data"]) for i in range(1, pi["/NumBlock"] + 1))
hdr = b"%AI12_CompressedData"
prefix = head[:head.index(hdr) + len(hdr)]
packed = subprocess.run(["zlib-flate", "-compress"], stdin=open(textfile, "rb"), check=True, capture_output=True).stdout
objs["obj:" + first]["stream"]["data"] = base64.b64encode(prefix + packed).decode()
for i in range(2, pi["/NumBlock"] + 1):
    del pi["/AIPrivateData%d" % i]
pi["/NumBlock"] = 1
json.dump(doc, open(dst + ".json", "w"))
subprocess.run(["qpdf", "--json-input", dst + ".json", dst], check=True)
# qpdf numbers the objects of the file it writes anew.
written = json.loads(subprocess.run(["qpdf", "--json", dst], check=True, capture_output=True).stdout)["qpdf"][1]
first = next(v["value"]["/AIPrivateData1"] for v in written.values()
             if isinstance(v.get("value"), dict) and "/AIPrivateData1" in v["value"])
print(first.split()[0], len(prefix))
)";

// Saves of a corpus file as a new file of a project (the store and the
// descriptor prepared untimed, best of five) against `qpdf --json=2` of it.
bool CompareSave(const fs::path& work, const std::string& name) {
  const fs::path source = bench::AiCorpus(name);
  const std::string project_id = base::NewUUID();
  const fs::path store_dir = work / ("store-" + project_id);
  {
    auto store = zub::NewStoreWithRemoteURL(store_dir.string(), "https://git.example.com");
    if (!store) return false;
    (*store)->User = store::User{"u1", "Bench", "bench@example.com", ""};
    if (!(*store)->CreateProject(project_id)) return false;
  }
  bench::BestOfRuns ours, theirs;
  for (int i = 0; i < 5; ++i) {
    ours.Add(bench::MeasureSave(store_dir.string(), project_id, source.string(), base::NewUUID(), "Logo"));
    theirs.Add(bench::ShellRun("qpdf --json=2 '" + source.string() + "' > /dev/null"));
  }
  if (!ours.run.ok || !theirs.run.ok) {
    std::printf("save of %s: a run failed (ours %d, qpdf %d)\n", name.c_str(), ours.run.ok, theirs.run.ok);
    return false;
  }
  std::printf("save of %s (%.0f KB): ours %.3f s, qpdf --json=2 %.3f s: %.2fx; our peak %.0f MB, qpdf's %.0f MB\n",
              name.c_str(), fs::file_size(source) / 1e3, ours.run.seconds, theirs.run.seconds,
              ours.run.seconds / theirs.run.seconds, ours.run.peak_kib / 1e3, theirs.run.peak_kib / 1e3);
  std::fflush(stdout);
  return true;
}

}  // namespace

// The text's size in MB is the first argument (100 by default).
int main(int argc, char** argv) {
  const size_t target = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100) * 1'000'000;
  const fs::path work = fs::temp_directory_path() / ("ai-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  // First, while this process is small: its children start as its copies.
  for (const char* name : {"juxtapo--logo.ai", "jupyter-design--logo_final.ai"}) {
    if (!CompareSave(work, name)) {
      fs::remove_all(work);
      return 1;
    }
  }
  const std::string one = bench::AiPrivateText(bench::AiCorpus("juxtapo--logo.ai"));
  std::string text;
  text.reserve(target + one.size());
  while (text.size() < target) text += one;
  const fs::path plain = work / "text", script = work / "make.py", big = work / "big.ai";
  if (base::WriteFile(plain, text) || base::WriteFile(script, kMake)) return 1;
  const size_t text_size = text.size();
  const double mb = text_size / 1e6;
  // Freed, not just emptied: assigning an empty string keeps the block, whose
  // pages the children would start with and count in their peaks.
  std::string().swap(text);
  std::istringstream made(bench::Run("/usr/bin/python3 '" + script.string() + "' '" +
                                     bench::AiCorpus("juxtapo--logo.ai").string() + "' '" + big.string() + "' '" +
                                     plain.string() + "'"));
  int object = 0;
  size_t header = 0;
  made >> object >> header;
  std::printf("document: %.1f MB private text, %.1f MB on disk\n", mb, fs::file_size(big) / 1e6);
  std::fflush(stdout);  // before the children inherit the buffer

  const base::Context ctx = base::Context::Background();
  // A child starts with this process's resident pages, which count in its
  // peak: the figures below are given with and without them.
  const double own_mb = bench::StatusKiB("VmRSS:") / 1e3;
  const bench::ChildRun read =
      bench::MeasureChild([&] { return files::illustrator::NewPathReader(big)->Read(ctx).has_value() ? 0 : 1; });
  const bench::ChildRun write = bench::MeasureTimedChild([&](double& seconds) {
    auto file = files::illustrator::NewPathReader(big)->Read(ctx);
    if (!file) return 1;
    const auto start = std::chrono::steady_clock::now();
    if (base::Error err = files::registry::WriteToPath(ctx, *file, work / "out.ai", false)) {
      std::fprintf(stderr, "write: %s\n", err.Message().c_str());
      return 1;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return 0;
  });
  // It counts only when it gave the whole text.
  const std::string reference = "test \"$(qpdf --show-object=" + std::to_string(object) +
                                " --filtered-stream-data '" + big.string() + "' | tail -c +" +
                                std::to_string(header + 1) + " | zlib-flate -uncompress | wc -c)\" -eq " +
                                std::to_string(text_size);
  const bench::ChildRun theirs = bench::MeasureChild([&] { return std::system(reference.c_str()) == 0 ? 0 : 1; });
  const bool written = fs::exists(work / "out.ai");
  if (!read.ok || !write.ok || !theirs.ok || !written) {
    fs::remove_all(work);
    std::printf("a run failed: read %d, write %d, reference %d, written %d\n", read.ok, write.ok, theirs.ok, written);
    return 1;
  }
  std::printf("read:  ours %.2f s, qpdf | zlib-flate -uncompress %.2f s: %.2fx; our peak %.0f MB (%.2fx the text), "
              "%.0f MB (%.2fx) past the %.0f MB the child started with\n",
              read.seconds, theirs.seconds, read.seconds / theirs.seconds, read.peak_kib / 1e3,
              read.peak_kib / 1e3 / mb, read.peak_kib / 1e3 - own_mb, (read.peak_kib / 1e3 - own_mb) / mb, own_mb);
  std::printf("write: ours %.2f s: %.2fx; our peak (with the read document) %.0f MB (%.2fx the text), %.0f MB "
              "(%.2fx) past the start\n",
              write.seconds, write.seconds / theirs.seconds, write.peak_kib / 1e3, write.peak_kib / 1e3 / mb,
              write.peak_kib / 1e3 - own_mb, (write.peak_kib / 1e3 - own_mb) / mb);
  fs::remove_all(work);
  return 0;
}
