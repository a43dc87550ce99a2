// A 10,000-item document (100 pages of 100 layers) built in the model and
// written into a repository tree by the writer through the libgit2 tree
// builder, against `git add -A && git write-tree` of the same exploded folder,
// in one run.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "files/serializer/json.h"
#include "files/varnel/varnelv2/file.h"
#include "files/varnel/varnelv2/writer.h"
#include "store/fs/tree.h"
#include "store/g2g/g2g.h"

namespace {

namespace stdfs = std::filesystem;
namespace v2 = files::varnel::varnelv2;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 100;
constexpr int kItemsPerPage = 100;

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

base::json::Value Data(const std::string& id, int n) {
  return base::json::Map{{"do_objectID", id}, {"frame", base::json::Map{{"x", n * 3}, {"y", n * 7}}}};
}

// The document, built in the model as a reader builds one: pages of layers
// with their data, serialized as JSON when written.
std::shared_ptr<files::fileapi::File> Document() {
  auto file = v2::NewFile();
  file->SetType("sketch").SetSerializer(std::make_shared<files::serializer::JSONSerializer>());
  for (int p = 0; p < kPages; ++p) {
    auto page = file->NewPage();
    const std::string page_id = fmt::format("page-{:03}", p);
    page->SetID(page_id).SetName(page_id).SetData(Data(page_id, p));
    for (int i = 0; i < kItemsPerPage; ++i) {
      auto item = file->NewPageItem();
      const std::string id = fmt::format("layer-{:03}-{:03}", p, i);
      item->SetID(id).SetName(id).SetData(Data(id, p * kItemsPerPage + i));
      page->AddItem(std::move(item));
    }
    file->AddPage(std::move(page));
  }
  return file;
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

  // Ours: build the document in the model and write it through the tree
  // builder with the writer.
  const std::string ours_repo = Fresh(base / "ours.git", true);
  auto repo = *store::g2g::OpenRepository(base::Context::Background(), ours_repo);
  auto start = Clock::now();
  auto file = Document();
  auto builder = repo->NewTreeBuilder();
  if (base::Error err = v2::NewWriter(file, builder).Write()) {
    fprintf(stderr, "write: %s\n", err.Message().c_str());
    return 1;
  }
  auto ours_sha = builder->Write();
  const double ours = Seconds(start);
  if (!ours_sha) return 1;

  // Reference: the same document as an exploded folder, added by git.
  const std::string work = Fresh(base / "work", false);
  if (v2::NewWriter(file, std::make_shared<store::fs::TreeWriter>(work)).Write()) return 1;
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
