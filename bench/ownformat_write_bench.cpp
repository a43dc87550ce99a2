// A 10,000-item document (100 pages of 100 layers) written into a repository
// tree as its records and entries, through the libgit2 tree builder, against
// `git add -A && git write-tree` of the same exploded folder, in one run.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/json/record.h"
#include "files/varnel/varnelv2/layout.h"
#include "store/g2g/g2g.h"

namespace {

namespace stdfs = std::filesystem;
namespace v2 = files::varnel::varnelv2;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 100;
constexpr int kItemsPerPage = 100;

struct Entry {
  std::string path, bytes;
};

std::string Run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) exit(1);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) {
    fprintf(stderr, "failed: %s\n", command.c_str());
    exit(1);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The document's entries, made as a write makes them: records encoded, the
// manifest built from the pages.
std::vector<Entry> Document() {
  std::vector<Entry> entries;
  v2::ManifestSource src;
  v2::Info info = v2::NewInfo();
  info.Type = "sketch";
  entries.push_back({"info", *base::json::EncodeRecord(info)});
  std::vector<Entry> objects;
  for (int p = 0; p < kPages; ++p) {
    v2::ManifestSource::Page page{.ID = fmt::format("page-{:03}", p), .Library = false, .Items = {}, .Shared = {}};
    auto object = [&](const std::string& id, const std::string& type, int n) {
      const std::string dir = v2::PathToDataObjectID(id);
      objects.push_back({dir + "/data", fmt::format(R"({{"do_objectID":"{}","frame":{{"x":{},"y":{}}}}})", id, n * 3, n * 7)});
      objects.push_back({dir + "/meta", *base::json::EncodeRecord(v2::NewObjectMeta(id, type))});
    };
    object(page.ID, "page", p);
    for (int i = 0; i < kItemsPerPage; ++i) {
      page.Items.push_back({fmt::format("layer-{:03}-{:03}", p, i), "layer"});
      object(page.Items.back().ID, "layer", p * kItemsPerPage + i);
    }
    src.Pages.push_back(std::move(page));
  }
  entries.push_back({"manifest", *base::json::EncodeRecord(v2::BuildManifest(src).Record)});
  entries.insert(entries.end(), objects.begin(), objects.end());
  return entries;
}

std::string Fresh(const stdfs::path& dir, bool bare) {
  stdfs::remove_all(dir);
  Run(fmt::format("git init -q {} '{}'", bare ? "--bare" : "", dir.string()));
  return dir.string();
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  const stdfs::path base = stdfs::temp_directory_path() / fmt::format("ownformat_bench_{}", getpid());
  stdfs::create_directories(base);

  // Ours: build the entries and write them through the tree builder.
  const std::string ours_repo = Fresh(base / "ours.git", true);
  auto repo = *store::g2g::OpenRepository(base::Context::Background(), ours_repo);
  auto start = Clock::now();
  std::vector<Entry> entries = Document();
  auto builder = repo->NewTreeBuilder();
  for (const Entry& e : entries) {
    if (builder->WriteBlob(e.path, e.bytes)) return 1;
  }
  auto ours_sha = builder->Write();
  const double ours = Seconds(start);
  if (!ours_sha) return 1;

  // Reference: the same entries as an exploded folder, added by git.
  const std::string work = Fresh(base / "work", false);
  for (const Entry& e : entries) {
    const stdfs::path p = stdfs::path(work) / e.path;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << e.bytes;
  }
  start = Clock::now();
  const std::string git_sha = Run(fmt::format("cd '{}' && git add -A && git write-tree", work));
  const double git = Seconds(start);

  if (git_sha != *ours_sha) {
    fprintf(stderr, "trees differ: %s vs %s\n", ours_sha->c_str(), git_sha.c_str());
    return 1;
  }
  printf("write %d-item document: ours %.3fs, git add -A && git write-tree %.3fs: %.2fx git's time\n",
         kPages * kItemsPerPage, ours, git, ours / git);
  stdfs::remove_all(base);
  return 0;
}
