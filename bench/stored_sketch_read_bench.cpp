// Reading a stored Sketch document of about 10,000 objects (the pages of a
// corpus document repeated under new ids) from a commit: ReadFile against
// `git cat-file --batch` printing the same blobs, and ReadPageLayerWithSymbols
// of one artboard with symbol instances against that ReadFile, in one run.
// Each side runs in a child process, so that its time and peak memory are
// its own; each times only its work.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <fmt/core.h>

#include "base/file.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/uuid.h"
#include "bench/internal/shell.h"
#include "bench/internal/timing.h"
#include "files/registry/registry.h"
#include "zub/commit.h"
#include "zub/file/sketch/reader.h"
#include "zub/project.h"
#include "zub/store.h"

namespace {

namespace stdfs = std::filesystem;
namespace json = base::json;

constexpr size_t kObjects = 10000;
const base::Context kBg;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Every quoted UUID in `text` with `suffix` added, so that a copy of an
// object keeps its references to the other objects of its copy.
std::string Renamed(std::string_view text, const std::string& suffix) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] != '"' || i + 37 >= text.size() || text[i + 37] != '"') continue;
    bool uuid = true;
    for (size_t k = 0; k < 36 && uuid; ++k) {
      const char c = text[i + 1 + k];
      uuid = (k == 8 || k == 13 || k == 18 || k == 23) ? c == '-' : IsHex(c);
    }
    if (!uuid) continue;
    out.append(text.substr(i + 1, 36)).append(suffix);
    i += 36;
  }
  return out;
}

int Fail(std::string_view what) {
  fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

}  // namespace

int main() {
  const stdfs::path base = stdfs::temp_directory_path() / fmt::format("stored_sketch_read_bench_{}", getpid());
  stdfs::create_directories(base);
  setenv("HOME", (base / "home").c_str(), 1);
  auto store = zub::NewStoreWithRemoteURL((base / "store").string(), "https://git.example.com");
  if (!store) return Fail(store.error().Message());
  (*store)->User = store::User{"u1", "Una", "una@example.com", ""};
  const std::string project_id = base::NewUUID();
  auto project = (*store)->CreateProject(project_id);
  if (!project) return Fail(project.error().Message());

  // The corpus document as a container folder, then its data objects copied
  // under renamed ids until the document holds kObjects objects.
  const stdfs::path corpus = stdfs::path(VARNEL_SHARED_DIR) / "corpus/sketch/vault--Design-428c04a.sketch";
  auto doc = files::registry::NewPathReader(corpus)->Read(kBg);
  if (!doc) return Fail(doc.error().Message());
  const std::string id = (*doc)->ID();
  const stdfs::path source = base / "source" / (id + ".varnel");
  stdfs::create_directories(source.parent_path());
  if (base::Error err = files::registry::WriteToPath(kBg, *doc, source, false)) return Fail(err.Message());

  std::map<std::string, std::string> files;
  std::map<std::string, std::string> objects;  // data folder name → its data and meta
  size_t per_copy = 0;
  std::string artboard;  // an artboard with symbol instances
  for (const auto& e : stdfs::recursive_directory_iterator(source)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = stdfs::relative(e.path(), source).string();
    std::string bytes = base::ReadFile(e.path()).value_or("");
    if (rel.starts_with("data/")) {
      if (rel.ends_with("/data")) {
        if (artboard.empty() && bytes.find(R"("_class":"artboard")") != std::string::npos &&
            bytes.find(R"("_class":"symbolInstance")") != std::string::npos) {
          artboard = stdfs::path(rel).parent_path().filename().string();
        }
      }
      objects[rel] = std::move(bytes);
    } else if (rel != "manifest") {
      files[id + ".varnel/" + rel] = std::move(bytes);
    }
  }
  {
    // A copy holds the pages and layers of the document.
    zub::file::sketch::VarnelFileReader reader;
    reader.FilePath = source.string();
    auto read = reader.ReadFile(kBg);
    if (!read) return Fail(read.error().Message());
    per_copy = (*read)->Pages.size() + (*read)->Layers.size();
  }
  const size_t copies = (kObjects + per_copy - 1) / per_copy;
  auto manifest = json::Decode(base::ReadFile(source / "manifest").value_or(""));
  if (!manifest || !manifest->IsMap() || artboard.empty()) return Fail("no manifest or no artboard with instances");
  const std::string pages = json::Encode(*manifest->Find("pages")).value();
  json::List all_pages;
  for (size_t k = 0; k < copies; ++k) {
    const std::string suffix = fmt::format("-{}", k);
    auto copy = json::Decode(Renamed(pages, suffix));
    if (!copy || !copy->IsList()) return Fail("renamed pages do not decode");
    for (const json::Value& page : copy->AsList()) all_pages.Append(page);
    for (const auto& [rel, bytes] : objects) {
      const stdfs::path p(rel);
      const std::string folder = p.parent_path().filename().string();
      files[id + ".varnel/data/" + folder + suffix + "/" + p.filename().string()] = Renamed(bytes, suffix);
    }
  }
  manifest->AsMap().Set("pages", all_pages);
  files[id + ".varnel/manifest"] = json::Encode(*manifest).value();
  auto made = (*project)->WriteCommit("refs/heads/master", files, "bench");
  if (!made) return Fail(made.error().Message());
  const std::string sha = (*made)->SHA();
  const std::string layer_id = artboard + "-0";
  const std::string repo_dir = (*project)->RepoDir();
  bench::Run(fmt::format("git -C '{}' ls-tree -r --format='%(objectname)' {} {}.varnel/ > '{}'", repo_dir, sha, id,
                         (base / "blobs").string()));

  // Ours: the whole document, then the one artboard.
  size_t object_count = 0;
  const bench::ChildRun whole = bench::MeasureTimedChild([&](double& seconds) {
    auto commit = (*project)->GetCommit(sha);
    if (!commit) return 1;
    bool ok = true;
    seconds = bench::BestSeconds(3, [&] {
      zub::file::sketch::VarnelFileReader reader;
      reader.FileID = id;
      reader.Commit = *commit;
      auto file = reader.ReadFile(kBg);
      ok = ok && file.has_value() && reader.DataErrors.empty();
      if (file) object_count = (*file)->Objects.size();
    });
    fprintf(stderr, "ReadFile: %zu objects indexed\n", object_count);
    return ok ? 0 : 1;
  });
  const bench::ChildRun layer = bench::MeasureTimedChild([&](double& seconds) {
    auto commit = (*project)->GetCommit(sha);
    if (!commit) return 1;
    bool ok = true;
    size_t read = 0;
    seconds = bench::BestSeconds(3, [&] {
      zub::file::sketch::VarnelFileReader reader;
      reader.FileID = id;
      reader.Commit = *commit;
      ok = ok && !reader.ReadPageLayerWithSymbols(kBg, layer_id) && reader.File->Objects.contains(layer_id);
      read = reader.File->Objects.size();
    });
    fprintf(stderr, "ReadPageLayerWithSymbols: %zu objects indexed\n", read);
    return ok ? 0 : 1;
  });
  // The reference: git printing the same blobs.
  const bench::ChildRun git = bench::MeasureTimedChild([&](double& seconds) {
    int status = 0;
    seconds = bench::BestSeconds(3, [&] {
      status |= system(fmt::format("git -C '{}' cat-file --batch < '{}' > /dev/null", repo_dir,
                                   (base / "blobs").string())
                           .c_str());
    });
    return status == 0 ? 0 : 1;
  });
  if (!whole.ok || !layer.ok || !git.ok) {
    fprintf(stderr, "a run failed\n");
    return 1;
  }
  printf("ReadFile of a %zu-blob stored document (%zu copies of %zu objects): ours %.3fs, git cat-file --batch "
         "%.3fs: %.2fx git's time; peak memory: ours %ld MiB, git %ld MiB\n",
         files.size(), copies,
         per_copy, whole.seconds, git.seconds, whole.seconds / git.seconds, whole.peak_kib / 1024,
         git.peak_kib / 1024);
  printf("ReadPageLayerWithSymbols of artboard %s: %.4fs: %.3fx ReadFile's time; peak memory %ld MiB\n",
         layer_id.c_str(), layer.seconds, layer.seconds / whole.seconds, layer.peak_kib / 1024);
  stdfs::remove_all(base);
  return 0;
}
