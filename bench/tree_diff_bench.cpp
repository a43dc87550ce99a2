// Comparing two trees of 100,000 files with 1% changed: our tree changes over
// an in-memory storage against `git diff-tree -r` on the same repository, in
// the same run.
#include <algorithm>
#include <cstdio>
#include <string>

#include "bench/internal/git_fixture.h"
#include "gitengine/plumbing/object/change.h"
#include "gitengine/plumbing/object/tree.h"

namespace {

using namespace gitengine;
using bench::BestSeconds;
using bench::Run;

// Two commits through fast-import: 100 x 10 folders of 100 files, then every
// hundredth file changed.
constexpr const char* kScript = R"PY(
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

}  // namespace

int main() {
  bench::FastImportRepo repo("tree_diff_bench");
  if (!repo.Make(kScript)) return 1;
  // ^{tree} takes the commit's root tree, so both sides compare trees by the same two ids.
  const std::string from_id = repo.RevParse("one^{tree}").String();
  const std::string to_id = repo.RevParse("main^{tree}").String();
  auto from = plumbing::object::GetTree(&repo.storage, plumbing::NewHash(from_id));
  auto to = plumbing::object::GetTree(&repo.storage, plumbing::NewHash(to_id));
  if (!from || !to) {
    std::fprintf(stderr, "trees not found\n");
    return 1;
  }
  // With -r git goes into the folders and prints one line per changed file. Without it, the output
  // would be the 100 changed top folders.
  const std::string git_diff = repo.Git() + "diff-tree -r " + from_id + " " + to_id;
  auto changes = plumbing::object::DiffTree(*from, *to);
  std::string git_out = Run(git_diff);
  size_t git_lines = std::count(git_out.begin(), git_out.end(), '\n');
  // The script changes the files whose number divides by 100, the first in each of the 100 x 10
  // folders, hence 1000. The fixed number also catches both sides agreeing on a wrong count, such
  // as 0. Testing changes first keeps a failed result from being read.
  if (!changes || changes->size() != git_lines || git_lines != 1000) {
    std::fprintf(stderr, "changes differ: ours %zu, git %zu\n", changes ? changes->size() : 0, git_lines);
    return 1;
  }
  // The two root trees are loaded before the timing starts.
  double ours = BestSeconds(10, [&] { (void)plumbing::object::DiffTree(*from, *to); });
  // Each run starts a git process and collects its output, and both are part of git's time.
  double theirs = BestSeconds(10, [&] { (void)Run(git_diff); });
  // Seconds times 1e3 print as milliseconds: 0.0025 becomes 2.5 ms.
  std::printf("diff two trees of 100,000 files, 1%% changed: %.2fx git diff-tree's time (ours %.1f ms, git %.1f ms)\n",
              ours / theirs, ours * 1e3, theirs * 1e3);
  return 0;
}
