// The changeset response of a branch whose 200 commits change 5,000 layers
// (25 each) of 5 documents with 10,000 layers, against `git log
// --first-parent --name-only` of the same range; and reading that response
// back from the changeset cache against python3's json.load of the same
// entry, in one run. The documents are written by `git fast-import` in the
// stored layout, into the project's repository. Each side runs in a child
// process, so that its peak memory is its own; both are checked to agree
// before the times count (every changed layer listed, dated at the commit
// where git last lists its path).
//
//   changeset_response_bench [runs]   (default 3; the best run of each side counts)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "base/json/record.h"
#include "bench/internal/big_pack.h"
#include "bench/internal/store_project.h"
#include "desktop-api/apiutil/changeset_cache.h"
#include "testutil/testutil.h"
#include "zub/branch.h"
#include "zub/json/jsonv2/changeset.h"
#include "zub/project.h"
#include "zub/store.h"
#include "zubapi/service.h"

namespace fs = std::filesystem;
using zub::json::jsonv2::ChangesetResponse;

namespace {

constexpr const char* kProjectID = "6f1c1a52-0000-4000-8000-00000000b0b1";
constexpr int kCommits = 200;
constexpr int kChangedLayers = 5000;

// documents.py base|edit <ref> <parent>: fast-import commits on <ref> from
// <parent>. "base" writes 5 documents of 2 pages with 1,000 layers each;
// "edit" writes 200 commits, commit k rewriting the data of the 25 layers
// with even numbers 50k to 50k+48.
constexpr const char* kDocuments = R"PY(
import sys
mode, ref, parent = sys.argv[1], sys.argv[2], sys.argv[3]
out = sys.stdout.buffer
docs, pages, layers, commits, per_commit = 5, 2, 1000, 200, 25
def blob(path, data):
    data = data.encode()
    out.write(b"M 100644 inline %s\ndata %d\n%s\n" % (path.encode(), len(data), data))
def fid(d): return "6f1c1a52-0000-4000-8000-%012d" % d
def layer_id(p, i): return "layer-%d-%04d" % (p, i)
def layer(n, version):
    return ('{"id":"layer-%d","name":"Layer %d","type":"shape","transform":{"a":1,"b":0,"c":0,"d":1,"tx":%d,'
            '"ty":%d},"style":{"fill":{"type":"solid","color":{"mode":"RGB","value":{"r":%d,"g":%d,"b":%d}}}},'
            '"shape":{"type":"rect","x":0,"y":0,"width":%d,"height":%d},"version":%d}') % (
        n, n, n * 3 % 1000, n * 7 % 1000, n % 256, n * 5 % 256, version * 40 % 256, 20 + n % 90, 10 + n % 70,
        version)
def meta(id, name, type):
    return '{"appFileVersion":"45","id":"%s","meta":{"x":1,"y":2.5},"name":"%s","type":"%s","version":3}' % (
        id, name, type)
def header(message, from_ref, when):
    out.write(b"commit %s\ncommitter B <b@example.com> %d +0000\ndata %d\n%s\n" % (
        ref.encode(), when, len(message), message.encode()))
    if from_ref: out.write(b"from %s\n" % from_ref.encode())
if mode == "base":
    header("base", parent, 1700000000)
    for d in range(docs):
        root = fid(d) + ".varnel/"
        blob(root + "info", '{"appFileVersion":"45","id":"%s","name":"Document %d","type":"xd","version":3}'
             % (fid(d), d))
        blob(root + "manifest", '{"dependencies":{},"pages":[%s],"resources":{},"shared":{}}' % ",".join(
            '{"id":"page-%d","layers":[%s]}' % (p, ",".join('{"id":"%s"}' % layer_id(p, i) for i in range(layers)))
            for p in range(pages)))
        for p in range(pages):
            blob(root + "data/page-%d/data" % p, '{"id":"page-%d","name":"Page %d","children":[]}' % (p, p))
            blob(root + "data/page-%d/meta" % p, meta("page-%d" % p, "Page %d" % p, "artboard"))
            for i in range(layers):
                n = (d * pages + p) * layers + i
                blob(root + "data/%s/data" % layer_id(p, i), layer(n, 1))
                blob(root + "data/%s/meta" % layer_id(p, i), meta(layer_id(p, i), "Layer %d" % n, "shape"))
else:
    for k in range(commits):
        header("edit %d" % k, parent if k == 0 else None, 1700000100 + k)
        for j in range(per_commit):
            n = 2 * (k * per_commit + j)
            d, rest = divmod(n, pages * layers)
            p, i = divmod(rest, layers)
            blob(fid(d) + ".varnel/data/%s/data" % layer_id(p, i), layer(n, 2))
)PY";

// The Python reference: json.load of the entry, timed by Python itself.
constexpr const char* kLoad = R"PY(
import json, sys, time
start = time.perf_counter()
with open(sys.argv[1]) as f: doc = json.load(f)
seconds = time.perf_counter() - start
assert len(doc["changeset"]["changes"]) > 0
print(seconds)
)PY";

using Fixture = bench::EditedBranch;

using bench::Best;
using bench::Must;

// The commit where git last lists each layer's data path, by
// "<file id>/<layer id>".
std::map<std::string, std::string> GitLastChanges(const std::string& log) {
  std::map<std::string, std::string> out;
  std::istringstream lines(log);
  std::string sha;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line.find('/') == std::string::npos) {
      sha = line;
      continue;
    }
    // <file>.varnel/data/<layer>/data, kept as "<file>/<layer>"
    const size_t data = line.find(".varnel/data/");
    const size_t end = line.rfind('/');
    if (data == std::string::npos || end <= data + 13) continue;
    out.emplace(line.substr(0, data) + "/" + line.substr(data + 13, end - data - 13), sha);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  Fixture f;
  f.project_id = kProjectID;
  std::ofstream(f.tmp / "documents.py") << kDocuments;
  std::ofstream(f.tmp / "load.py") << kLoad;
  f.Make();
  const base::Context ctx = base::Context::Background();
  const auto service = zubapi::NewService();

  // git's list of the range, the reference and the check.
  const std::string log_command = "log --first-parent --name-only --format=%H " + f.base_sha + ".." + f.head_sha;
  const std::map<std::string, std::string> last = GitLastChanges(f.Git(log_command));
  if (static_cast<int>(last.size()) != kChangedLayers) {
    return std::fprintf(stderr, "git lists %zu layers\n", last.size()), 1;
  }
  if (f.Git("rev-list --count " + f.base_sha + ".." + f.head_sha) != std::to_string(kCommits) + "\n") {
    return std::fprintf(stderr, "git counts another number of commits\n"), 1;
  }

  // Ours, checked against git's list in the first run.
  auto check = [&](const ChangesetResponse& resp) {
    int layers = 0;
    for (const auto& c : resp.Changeset.Changes) {
      if (c.Type != "layer") continue;
      ++layers;
      if (!last.contains(c.FileID + "/" + c.ObjectID) || c.Status != "edited") {
        return std::fprintf(stderr, "unexpected layer record %s\n", c.ObjectID.c_str()), false;
      }
    }
    for (const auto& view : resp.Layers) {
      auto it = last.find(view.FileID + "/" + view.ID);
      if (it == last.end() || it->second != view.LastChangedAtSHA) {
        return std::fprintf(stderr, "layer %s dated %s\n", view.ID.c_str(), view.LastChangedAtSHA.c_str()), false;
      }
    }
    if (layers != kChangedLayers || static_cast<int>(resp.Layers.size()) != kChangedLayers) {
      return std::fprintf(stderr, "%d layer records, %zu views\n", layers, resp.Layers.size()), false;
    }
    return true;
  };
  const bench::ChildRun response_ours = Best(runs, nullptr, [&] {
    return bench::MeasureTimedChild([&](double& seconds) {
      auto branch = Must(f.Open()->GetBranch(f.branch_id), "branch");
      zubapi::ChangesetResponsePtr resp;
      seconds = bench::BestSeconds(1, [&] {
        resp = Must(service->BranchChangesetResponse(ctx, branch, {}), "response");
      });
      return check(*resp) ? 0 : 1;
    });
  });
  const bench::ChildRun response_git =
      Best(runs, nullptr, [&] { return bench::MeasureChild([&] { return bench::Shell(f.GitCommand(log_command + " >/dev/null")); }); });
  if (!response_ours.ok || !response_git.ok) return std::fprintf(stderr, "a response run failed\n"), 1;

  // The cache entry, written once; then read back by both sides.
  const std::string key = f.branch_id + "-" + f.head_sha;
  {
    auto project = f.Open();
    auto branch = Must(project->GetBranch(f.branch_id), "branch");
    Must(desktopapi::apiutil::CachedChangeset(project->Store()->StorePath, kProjectID, key,
                                              [&]() -> base::Result<ChangesetResponse> {
                                                ASSIGN_OR_RETURN(zubapi::ChangesetResponsePtr resp,
                                                                 service->BranchChangesetResponse(ctx, branch, {}));
                                                return *resp;
                                              }),
         "cache");
  }
  const fs::path entry = f.tmp / "store" / "DerivedData" / kProjectID / desktopapi::apiutil::kChangesetsCacheKind / key;
  const auto entry_bytes = fs::file_size(entry);
  const bench::ChildRun read_ours = Best(runs, nullptr, [&] {
    return bench::MeasureTimedChild([&](double& seconds) {
      const std::string store_path = f.StorePath();
      bool ok = false;
      seconds = bench::BestSeconds(1, [&] {
        auto resp = desktopapi::apiutil::CachedChangeset(store_path, kProjectID, key, []() -> base::Result<ChangesetResponse> {
          return std::unexpected(base::Error::New("not read from the cache"));
        });
        ok = resp.has_value() && check(*resp);
      });
      return ok ? 0 : 1;
    });
  });
  const bench::ChildRun read_python = Best(runs, nullptr, [&] {
    return bench::MeasureTimedChild([&](double& seconds) {
      seconds = std::atof(
          bench::Run("/usr/bin/python3 '" + (f.tmp / "load.py").string() + "' '" + entry.string() + "'").c_str());
      return seconds > 0 ? 0 : 1;
    });
  });
  if (!read_ours.ok || !read_python.ok) return std::fprintf(stderr, "a cache read failed\n"), 1;

  bench::PrintAgainst("branch response, 5,000 layers over 200 commits", "git log --first-parent --name-only", response_ours,
        response_git);
  std::printf("cache entry: %.1f KiB\n", static_cast<double>(entry_bytes) / 1024.0);
  bench::PrintAgainst("cached response read back", "python3 json.load", read_ours, read_python);
  return 0;
}
