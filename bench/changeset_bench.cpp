// The changeset of a branch that edits 1,000 layers among 20,000 object
// folders (10 documents of 4 pages and 1,996 layers, the layers edited in
// half of them), against `git diff-tree -r` of the same two commits with
// `git cat-file --batch` of the old and new blob of every changed path; and
// StagePaths of one edited document against `git add` of its folder, in one
// run. The documents are written by `git fast-import` in the stored layout,
// into the project's repository. Each side runs in a child process, so that
// its peak memory is its own; both are checked to agree before the times
// count. Every run is a process of its own; ours opens the project untimed.
//
//   changeset_bench [runs]   (default 5; the best run of each side counts)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bench/internal/big_pack.h"
#include "bench/internal/store_project.h"
#include "files/fileapi/types.h"
#include "testutil/testutil.h"
#include "zub/branch.h"
#include "zub/project.h"
#include "zub/store.h"
#include "zubapi/service.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kProjectID = "6f1c1a52-0000-4000-8000-00000000b0b0";
constexpr int kChangedLayers = 1000;
// The document whose folder is staged: one of the edited ones.
constexpr const char* kStagedFile = "6f1c1a52-0000-4000-8000-000000000002.varnel";

// documents.py base|edit <ref> <parent>: a fast-import commit on <ref> from
// <parent>. "base" writes every document whole; "edit" rewrites the data of
// every tenth layer of the first five documents.
constexpr const char* kDocuments = R"PY(
import sys
mode, ref, parent = sys.argv[1], sys.argv[2], sys.argv[3]
out = sys.stdout.buffer
docs, pages, layers = 10, 4, 499
def blob(path, data):
    data = data.encode()
    out.write(b"M 100644 inline %s\ndata %d\n%s\n" % (path.encode(), len(data), data))
def layer(d, p, i, version):
    n = p * layers + i
    return ('{"id":"layer-%d-%03d","name":"Layer %d","type":"shape","transform":{"a":1,"b":0,"c":0,"d":1,'
            '"tx":%d,"ty":%d},"style":{"fill":{"type":"solid","color":{"mode":"RGB","value":{"r":%d,"g":%d,'
            '"b":%d}}},"stroke":{"type":"none"},"opacity":1},"shape":{"type":"rect","x":0,"y":0,"width":%d,'
            '"height":%d,"r":[0,0,0,0]},"version":%d}') % (p, i, n, n * 3 % 1000, n * 7 % 1000, n % 256,
                                                          d * 25 % 256, version * 40 % 256, 20 + n % 90,
                                                          10 + n % 70, version)
def meta(id, name, type):
    return '{"appFileVersion":"45","id":"%s","meta":{},"name":"%s","type":"%s","version":3}' % (id, name, type)
out.write(b"commit %s\ncommitter B <b@example.com> 1700000000 +0000\ndata 4\n%s\nfrom %s\n" %
          (ref.encode(), mode.encode(), parent.encode()))
for d in range(docs):
    fid = "6f1c1a52-0000-4000-8000-%012d" % d
    root = fid + ".varnel/"
    if mode == "base":
        blob(root + "info", '{"appFileVersion":"45","id":"%s","name":"Document %d","type":"xd","version":3}'
             % (fid, d))
        blob(root + "manifest", '{"dependencies":{},"pages":[%s],"resources":{},"shared":{}}' % ",".join(
            '{"id":"page-%d","layers":[%s]}' % (p, ",".join('{"id":"layer-%d-%03d"}' % (p, i)
                                                             for i in range(layers))) for p in range(pages)))
    for p in range(pages):
        if mode == "base":
            blob(root + "data/page-%d/data" % p, '{"id":"page-%d","name":"Page %d","children":[]}' % (p, p))
            blob(root + "data/page-%d/meta" % p, meta("page-%d" % p, "Page %d" % p, "artboard"))
        for i in range(layers):
            id = "layer-%d-%03d" % (p, i)
            if mode == "base":
                blob(root + "data/%s/data" % id, layer(d, p, i, 1))
                blob(root + "data/%s/meta" % id, meta(id, "Layer %d" % (p * layers + i), "shape"))
            elif d < 5 and (p * layers + i) % 10 == 0:
                blob(root + "data/%s/data" % id, layer(d, p, i, 2))
)PY";

using Fixture = bench::EditedBranch;

using bench::Best;
using bench::Must;

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  Fixture f;
  f.project_id = kProjectID;
  std::ofstream(f.tmp / "documents.py") << kDocuments;
  f.Make();
  // The working tree holds the branch's documents, the index master's.
  f.Git("reset -q --hard master && git checkout -q " + f.head_sha + " -- . && git reset -q");
  const base::Context ctx = base::Context::Background();
  const auto service = zubapi::NewService();

  // The branch changeset, checked against git's list of changed paths.
  const std::string range = f.base_sha + " " + f.head_sha;
  if (f.Git("diff-tree -r " + range + " | wc -l") != std::to_string(kChangedLayers) + "\n") {
    return std::fprintf(stderr, "git lists another number of changed paths\n"), 1;
  }
  auto nothing = [] {};
  const bench::ChildRun changeset_ours = Best(runs, nothing, [&] {
    return bench::MeasureTimedChild([&](double& seconds) {
      auto branch = Must(f.Open()->GetBranch(f.branch_id), "branch");
      int layers = 0;
      seconds = bench::BestSeconds(1, [&] {
        zubapi::Changeset c = Must(service->BranchChangeset(ctx, branch), "changeset");
        layers = static_cast<int>(std::count_if(c.Changes.begin(), c.Changes.end(), [](const auto& change) {
          return change.second->ObjectType == files::fileapi::kObjectTypeLayer &&
                 change.second->Status == zubapi::ChangeStatusEdited;
        }));
      });
      if (layers != kChangedLayers) std::fprintf(stderr, "changeset: %d edited layers\n", layers);
      return layers == kChangedLayers ? 0 : 1;
    });
  });
  const std::string git_changeset =
      f.GitCommand("diff-tree -r " + range + " | awk '{print $3; print $4}' | git cat-file --batch >/dev/null");
  const bench::ChildRun changeset_git =
      Best(runs, nothing, [&] { return bench::MeasureChild([&] { return bench::Shell(git_changeset); }); });
  if (!changeset_ours.ok || !changeset_git.ok) return std::fprintf(stderr, "a changeset run failed\n"), 1;

  // Staging one edited document from the working tree, each time from the
  // index of master; both must give the same index.
  auto reset_index = [&] { f.Git("reset -q"); };
  const bench::ChildRun stage_ours = Best(runs, reset_index, [&] {
    return bench::MeasureTimedChild([&](double& seconds) {
      auto project = f.Open();
      base::Error err;
      seconds = bench::BestSeconds(1, [&] { err = service->StagePaths(ctx, project, {kStagedFile}); });
      if (err) std::fprintf(stderr, "stage: %s\n", err.Message().c_str());
      return err ? 1 : 0;
    });
  });
  const std::string ours_tree = f.Git("write-tree");
  const bench::ChildRun stage_git = Best(runs, reset_index, [&] {
    return bench::MeasureChild([&] { return bench::Shell(f.GitCommand("add ") + kStagedFile); });
  });
  if (!stage_ours.ok || !stage_git.ok) return std::fprintf(stderr, "a staging run failed\n"), 1;
  if (ours_tree == f.Git("rev-parse master^{tree}") || f.Git("write-tree") != ours_tree) {
    return std::fprintf(stderr, "the staged trees differ\n"), 1;
  }

  bench::PrintAgainst("branch changeset, 1,000 of 20,000 layers edited", "git diff-tree -r + cat-file --batch", changeset_ours,
        changeset_git);
  bench::PrintAgainst("StagePaths of one document", "git add", stage_ours, stage_git);
  return 0;
}
