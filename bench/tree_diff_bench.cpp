// Comparing two trees of 100,000 files with 1% changed: our tree changes over
// an in-memory storage against `git diff-tree -r` on the same repository, in
// the same run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "gitengine/plumbing/memory_object.h"
#include "gitengine/plumbing/object/change.h"
#include "gitengine/plumbing/object/tree.h"
#include "gitengine/storage/memory/storage.h"

namespace {

using namespace gitengine;

std::string Run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Two commits through fast-import: 100 x 10 folders of 100 files, then every
// hundredth file changed.
bool MakeRepo(const std::filesystem::path& dir) {
  std::string script = R"PY(
import sys
out = sys.stdout.buffer
def commit(ref, n, changed):
    out.write(b"commit refs/heads/main\ncommitter B <b@x> %d +0000\ndata 1\nc\n" % n)
    i = 0
    for a in range(100):
        for b in range(10):
            for c in range(100):
                if n == 1 or i % 100 == 0:
                    data = b"file %d version %d\n" % (i, n)
                    out.write(b"M 100644 inline d%02d/s%d/f%03d.txt\ndata %d\n%s\n" % (a, b, c, len(data), data))
                i += 1
commit("main", 1, False)
commit("main", 2, True)
)PY";
  std::string cmd = "cd '" + dir.string() + "' && git init -q . && python3 -c '" + script +
                    "' | git fast-import --quiet && git tag one main~1";
  return std::system(cmd.c_str()) == 0;
}

template <class Fn>
double BestSeconds(int runs, Fn&& fn) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("tree_diff_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  if (!MakeRepo(dir)) {
    std::fprintf(stderr, "making the repository failed\n");
    return 1;
  }
  const std::string git = "git -C '" + dir.string() + "' ";
  storage::memory::Storage st;
  {
    std::string all = Run(git + "cat-file --batch-all-objects --batch");
    size_t at = 0;
    while (at < all.size()) {
      size_t eol = all.find('\n', at);
      std::string header = all.substr(at, eol - at);
      size_t s1 = header.find(' '), s2 = header.rfind(' ');
      size_t size = std::stoul(header.substr(s2 + 1));
      auto o = std::make_shared<plumbing::MemoryObject>();
      o->SetType(*plumbing::ParseObjectType(header.substr(s1 + 1, s2 - s1 - 1)));
      auto p = reinterpret_cast<const std::byte*>(all.data() + eol + 1);
      o->SetContent(std::vector<std::byte>(p, p + size));
      (void)st.SetEncodedObject(o);
      at = eol + 1 + size + 1;
    }
  }
  std::string from_id = Run(git + "rev-parse one^{tree}").substr(0, 40);
  std::string to_id = Run(git + "rev-parse main^{tree}").substr(0, 40);
  auto from = plumbing::object::GetTree(&st, plumbing::NewHash(from_id));
  auto to = plumbing::object::GetTree(&st, plumbing::NewHash(to_id));
  if (!from || !to) {
    std::fprintf(stderr, "trees not found\n");
    return 1;
  }
  const std::string git_diff = git + "diff-tree -r " + from_id + " " + to_id;
  auto changes = plumbing::object::DiffTree(*from, *to);
  std::string git_out = Run(git_diff);
  size_t git_lines = std::count(git_out.begin(), git_out.end(), '\n');
  if (!changes || changes->size() != git_lines || git_lines != 1000) {
    std::fprintf(stderr, "changes differ: ours %zu, git %zu\n", changes ? changes->size() : 0, git_lines);
    return 1;
  }
  double ours = BestSeconds(10, [&] { (void)plumbing::object::DiffTree(*from, *to); });
  double theirs = BestSeconds(10, [&] { (void)Run(git_diff); });
  std::printf("diff two trees of 100,000 files, 1%% changed: %.2fx git diff-tree's time (ours %.1f ms, git %.1f ms)\n",
              ours / theirs, ours * 1e3, theirs * 1e3);
  std::filesystem::remove_all(dir);
  return 0;
}
