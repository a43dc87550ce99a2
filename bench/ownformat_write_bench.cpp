// A 10,000-item document (100 pages of 100 layers) built in the model and
// written into a repository tree through the version dispatch and the libgit2
// tree builder, against `git add -A && git write-tree` of the same exploded
// folder, in one run: once in the version 2 format, once in version 3. Each
// side runs in a child process, so that its time and peak memory are its own.
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fmt/core.h>

#include "base/file.h"
#include "bench/internal/model_document.h"
#include "bench/internal/timing.h"
#include "files/serializer/json.h"
#include "files/varnel/varnel.h"
#include "files/varnel/varnelv2/file.h"
#include "files/varnel/varnelv3/file.h"
#include "store/fs/tree.h"
#include "store/g2g/g2g.h"

namespace {

namespace stdfs = std::filesystem;
namespace v2 = files::varnel::varnelv2;
namespace v3 = files::varnel::varnelv3;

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

std::string Fresh(const stdfs::path& dir, bool bare) {
  stdfs::remove_all(dir);
  Run(fmt::format("git init -q {} '{}'", bare ? "--bare" : "", dir.string()));
  return dir.string();
}

struct Case {
  const char* name;
  std::function<std::shared_ptr<files::fileapi::File>()> new_file;
  const char* type;
};

// Writes `file` through the dispatch into `writer`; false on failure.
bool Write(const std::shared_ptr<files::fileapi::File>& file,
           const std::shared_ptr<store::storeapi::TreeWriter>& writer) {
  if (base::Error err = files::varnel::NewWriter(file, writer)->Write(base::Context::Background())) {
    fprintf(stderr, "write: %s\n", err.Message().c_str());
    return false;
  }
  return true;
}

bool RunCase(const Case& c, const stdfs::path& base) {
  // Ours: build the document in the model and write it through the tree
  // builder; the tree id goes to a file for the comparison.
  const std::string ours_repo = Fresh(base / "ours.git", true);
  const stdfs::path ours_sha_file = base / "ours.sha";
  const bench::ChildRun ours = bench::MeasureChild([&] {
    auto repo = store::g2g::OpenRepository(base::Context::Background(), ours_repo);
    if (!repo) return 1;
    auto builder = (*repo)->NewTreeBuilder();
    if (!Write(bench::ModelDocument(c.new_file, c.type, kPages, kItemsPerPage), builder)) return 1;
    auto sha = builder->Write();
    return sha && !base::WriteFile(ours_sha_file, *sha) ? 0 : 1;
  });

  // Reference: the same document as an exploded folder, added by git.
  const std::string work = Fresh(base / "work", false);
  if (!Write(bench::ModelDocument(c.new_file, c.type, kPages, kItemsPerPage),
             std::make_shared<store::fs::TreeWriter>(work))) {
    return false;
  }
  const bench::ChildRun git = bench::MeasureChild([&] {
    return system(fmt::format("cd '{}' && git add -A && git write-tree > ../git.sha", work).c_str()) == 0 ? 0 : 1;
  });
  if (!ours.ok || !git.ok) {
    fprintf(stderr, "%s: a run failed\n", c.name);
    return false;
  }
  // Both documents carry fresh ids in "info": compare all else.
  const std::string ours_sha = base::ReadFile(ours_sha_file).value_or("");
  const std::string git_sha = Run(fmt::format("cat '{}'", (base / "git.sha").string()));
  const auto listing = [&](const std::string& dir, const std::string& sha) {
    return Run(fmt::format("git -C '{}' ls-tree -r {} | grep -v '\tinfo$'", dir, sha));
  };
  if (listing(ours_repo, ours_sha) != listing(work, git_sha)) {
    fprintf(stderr, "%s: trees differ: %s vs %s\n", c.name, ours_sha.c_str(), git_sha.c_str());
    return false;
  }
  printf("%s, write %d-item document: ours %.3fs, git add -A && git write-tree %.3fs: %.2fx git's time; "
         "peak memory: ours %ld MiB, git %ld MiB\n",
         c.name, kPages * kItemsPerPage, ours.seconds, git.seconds, ours.seconds / git.seconds,
         ours.peak_kib / 1024, git.peak_kib / 1024);
  return true;
}

}  // namespace

int main() {
  const stdfs::path base = stdfs::temp_directory_path() / fmt::format("ownformat_bench_{}", getpid());
  stdfs::create_directories(base);
  const Case kCases[] = {{"version 2", v2::NewFile, "sketch"}, {"version 3", v3::NewFile, "xd"}};
  bool ok = true;
  for (const Case& c : kCases) ok = RunCase(c, base) && ok;
  stdfs::remove_all(base);
  return ok ? 0 : 1;
}
