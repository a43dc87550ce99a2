// The patch between two commits of 300 text files of 2,000 lines, each file
// changed in five places: our patch text over an in-memory storage against
// `git diff --full-index` on the same repository, in the same run.
#include <cstdio>
#include <string>

#include "bench/internal/git_fixture.h"
#include "gitengine/plumbing/object/commit.h"
#include "gitengine/plumbing/object/patch.h"

namespace {

using namespace gitengine;
using bench::BestSeconds;
using bench::Run;

// Both commits go to main, the second continuing from the first. File 123 becomes d03/f123.txt, so
// each of the ten folders holds 30 files. The changed lines lie at least 90 apart, so with git's
// three lines of context they form five separate hunks per file.
constexpr const char* kScript = R"PY(
import sys
out = sys.stdout.buffer
for n in (1, 2):
    out.write(b"commit refs/heads/main\ncommitter B <b@x> %d +0000\ndata 1\nc\n" % n)
    for f in range(300):
        lines = [b"file %d line %d\n" % (f, i) for i in range(2000)]
        if n == 2:
            for at in (10, 400, 900, 1500, 1990):
                lines[at] = b"file %d line %d changed\n" % (f, at)
        data = b"".join(lines)
        out.write(b"M 100644 inline d%02d/f%03d.txt\ndata %d\n%s\n" % (f % 10, f, len(data), data))
)PY";

}  // namespace

int main() {
  bench::FastImportRepo repo("patch_bench");
  if (!repo.Make(kScript)) return 1;
  auto from = plumbing::object::GetCommit(&repo.storage, repo.RevParse("one"));
  auto to = plumbing::object::GetCommit(&repo.storage, repo.RevParse("main"));
  if (!from || !to) {
    std::fprintf(stderr, "commits not found\n");
    return 1;
  }
  // Full object ids and no rename detection fix the form of git's text, which the patch must match
  // byte for byte.
  const std::string git_diff = repo.Git() + "diff --full-index --no-renames one main";
  auto patch = (*from)->Patch(**to);
  // This check comes before the timing, whose lambda dereferences the patch without testing it
  // again.
  if (!patch || patch->String() != Run(git_diff)) {
    std::fprintf(stderr, "patch differs from git's\n");
    return 1;
  }
  // The patch is computed and turned into text in each run, but both commits are already loaded;
  // git reads them anew each time.
  double ours = BestSeconds(5, [&] { (void)(*from)->Patch(**to)->String(); });
  double theirs = BestSeconds(5, [&] { (void)Run(git_diff); });
  std::printf("patch of 300 files of 2,000 lines, 5 changes each: %.2fx git diff's time (ours %.1f ms, git %.1f ms)\n",
              ours / theirs, ours * 1e3, theirs * 1e3);
  double stats = BestSeconds(5, [&] { (void)(*to)->Stats(); });
  double numstat = BestSeconds(5, [&] { (void)Run(repo.Git() + "diff --numstat --no-renames one main"); });
  std::printf("statistics of the same commit: %.2fx git diff --numstat's time (ours %.1f ms, git %.1f ms)\n",
              stats / numstat, stats * 1e3, numstat * 1e3);
  return 0;
}
