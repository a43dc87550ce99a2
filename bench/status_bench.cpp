// What the working tree's status costs, through varnel-cli in process and
// through varneld, against git on the same working tree in the same run:
// - `projects has-changes` and `projects changeset` of projects of 2 and 200
//   documents (corpus Sketch documents saved under many file ids and
//   committed), unchanged and with one document saved anew, against
//   `git status --porcelain` and `git diff --stat HEAD`;
// - `projects has-changes` of one document of 80,000 and of 800,000 objects
//   (pages of 2,000 layers), and of one page of 2,000 and of 20,000 layers,
//   each printed per object against the smaller size (a cost that grows
//   faster than the work shows as a ratio above 1), beside git status's.
// Every run is a process of its own; each side runs once untimed first (git
// and varnel both write the index's stat data on their first status).
//
// The changeset through varneld is the XD plug-in's project-changeset
// request over the plug-in socket (the command-line program builds its
// changeset in process): one connection, the best of `runs` requests after
// an untimed one, beside the service's peak memory.
//
//   status_bench [runs] [large objects] [documents]   (default 3, 800000 and
//   "2,200"; large objects 0 leaves out the large documents and pages)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/internal/big_pack.h"
#include "bench/internal/shell.h"
#include "bench/internal/store_project.h"
#include "bench/internal/timing.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kProjectID = "6f1c1a52-0000-4000-8000-00000000c0c0";

std::string Q(const std::string& s) { return "'" + s + "'"; }

std::string FileID(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "6f1c1a52-0000-4000-8000-%012d", i);
  return id;
}

// documents.py base <ref> <parent> <pages> <layers>: one document in the
// stored layout, its pages of <layers> layers each, as fast-import commands.
constexpr const char* kDocument = R"PY(
import sys
mode, ref, parent, pages, layers = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
out = sys.stdout.buffer
fid = "6f1c1a52-0000-4000-8000-00000000d0c0"
root = fid + ".varnel/"
def blob(path, data):
    data = data.encode()
    out.write(b"M 100644 inline %s\ndata %d\n%s\n" % (path.encode(), len(data), data))
def meta(id, name, type):
    return '{"appFileVersion":"45","id":"%s","meta":{},"name":"%s","type":"%s","version":3}' % (id, name, type)
out.write(b"commit %s\ncommitter B <b@example.com> 1700000000 +0000\ndata 4\nbase\nfrom %s\n" %
          (ref.encode(), parent.encode()))
blob(root + "info", '{"appFileVersion":"45","id":"%s","name":"Large","type":"sketch","version":3}' % fid)
blob(root + "manifest", '{"dependencies":{},"pages":[%s],"resources":{},"shared":{}}' % ",".join(
    '{"id":"page-%d","layers":[%s]}' % (p, ",".join('{"id":"layer-%d-%d"}' % (p, i) for i in range(layers)))
    for p in range(pages)))
for p in range(pages):
    blob(root + "data/page-%d/data" % p, '{"id":"page-%d","name":"Page %d","children":[]}' % (p, p))
    blob(root + "data/page-%d/meta" % p, meta("page-%d" % p, "Page %d" % p, "artboard"))
    for i in range(layers):
        id = "layer-%d-%d" % (p, i)
        blob(root + "data/%s/data" % id, '{"id":"%s","name":"Layer %d","type":"rectangle","frame":{"x":%d,'
             '"y":%d,"width":10,"height":10}}' % (id, i, i % 1000, i // 1000))
        blob(root + "data/%s/meta" % id, meta(id, "Layer %d" % i, "rectangle"))
)PY";

// xd_changeset.py PORT KEY PROJECT RUNS: registers as the XD plug-in, asks
// for the project's changeset RUNS + 1 times in turn and prints the best
// time of all but the first in seconds, and whether that first one was a
// working-tree changeset.
constexpr const char* kPluginChangeset = R"PY(
import asyncio, json, sys, time
import websockets
port, key, project, runs = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
async def main():
    url = "ws://127.0.0.1:%d/register_client?id=%s&bundle-id=com.adobe.xd" % (port, key)
    async with websockets.connect(url, origin="file://", compression=None, open_timeout=30, max_size=None) as ws:
        best, first = None, None
        for i in range(runs + 1):
            ident = "c%d" % i
            start = time.perf_counter()
            await ws.send(json.dumps({"_identifier": ident, "_type": "project-changeset", "projectId": project}))
            while True:
                reply = json.loads(await ws.recv())
                kind = reply.get("_type", "")
                if kind.startswith("finished:") and reply.get("_identifier") == ident:
                    break
                if not kind.startswith("finished:") and not kind.startswith("progress:") and not reply.get("_skipResponse"):
                    await ws.send(json.dumps({"_identifier": reply["_identifier"], "_type": "finished:" + kind}))
            took = time.perf_counter() - start
            if reply.get("error"):
                sys.exit("the changeset failed: %s" % reply["error"])
            if first is None:
                first = reply
            else:
                best = took if best is None else min(best, took)
        print("%.6f %s" % (best, json.dumps(first.get("response", {})).find('"sha": "WorkingCopySHA"') >= 0))
asyncio.run(asyncio.wait_for(main(), 300))
)PY";

struct Env {
  fs::path work, bin;
  std::string env;  // the programs' environment
  int port = 0;     // varneld's, once started
  long varneld_pid = 0;
  std::string Cli(const fs::path& store, bool service) const {
    return env + " " + Q((bin / "varnel-cli").string()) + (service ? " --varneld" : "") + " --store " +
           Q(store.string()) + " --user-id u1 --user-name Bench --user-email b@example.com --user-token t ";
  }
  std::string Git(const fs::path& repo, const std::string& command) const {
    return "cd " + Q(repo.string()) + " && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git " + command;
  }
};

// One side's answer, checked, then its best of `runs`.
bench::ChildRun Answer(int runs, const std::string& command, const std::string& expect) {
  const std::string first = bench::Run(command);
  if (!expect.empty() && first.find(expect) == std::string::npos) {
    std::fprintf(stderr, "%s answered %.200s, not %s\n", command.c_str(), first.c_str(), expect.c_str());
    std::exit(1);
  }
  bench::ChildRun best = bench::BestShellRun(runs, command + " > /dev/null");
  if (!best.ok) std::exit((std::fprintf(stderr, "%s failed\n", command.c_str()), 1));
  return best;
}

void Line(const std::string& what, const bench::ChildRun& ours, const char* reference, const bench::ChildRun& ref) {
  std::printf("%-58s ours %8.1f ms, peak %6.1f MiB; %-22s %8.1f ms, peak %6.1f MiB: %.2fx its time\n", what.c_str(),
              ours.seconds * 1e3, ours.peak_kib / 1024.0, reference, ref.seconds * 1e3, ref.peak_kib / 1024.0,
              ours.seconds / ref.seconds);
}

std::string Varneld(const Env& e) { return e.env + " " + Q((e.bin / "varneld").string()); }

// varneld on `store`, for the command-line program's calls and the plug-in's.
void StartVarneld(Env& e, const fs::path& store) {
  const std::string started =
      bench::Run(Varneld(e) + " start -d --store-path " + Q(store.string()) +
                 " --user-id u1 --user-name Bench --user-email b@example.com");
  auto number = [&](const char* key) {
    const size_t at = started.find(key);
    return at == std::string::npos ? 0L : std::atol(started.c_str() + at + std::strlen(key));
  };
  e.port = static_cast<int>(number("\"port\": "));
  e.varneld_pid = number("\"pid\": ");
  if (e.port == 0 || e.varneld_pid == 0) std::exit((std::fprintf(stderr, "varneld said %s\n", started.c_str()), 1));
}

void StopVarneld(Env& e) {
  bench::Shell(Varneld(e) + " stop >/dev/null 2>&1");
  e.port = 0;
  e.varneld_pid = 0;
}

// The stand-in of the XD application, which the service asks for before it
// takes a plug-in's connection: a bundle that claims its id and a process
// run from it (as the service's own tests make them).
long StartXD(const Env& e) {
  const fs::path contents = e.work / "Applications/Adobe XD.app/Contents";
  fs::create_directories(contents / "MacOS");
  std::ofstream(contents / "Info.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                            "<key>CFBundleIdentifier</key><string>com.adobe.xd</string>"
                                            "<key>CFBundleExecutable</key><string>XD</string></dict></plist>";
  fs::copy_file("/bin/sleep", contents / "MacOS/XD", fs::copy_options::overwrite_existing);
  return std::atol(bench::Run(Q((contents / "MacOS/XD").string()) + " 3600 >/dev/null 2>&1 & echo $!").c_str());
}

// The XD plug-in's changeset request; the peak is varneld's so far.
bench::ChildRun PluginChangeset(const Env& e, int runs, const std::string& file_id) {
  const fs::path script = e.work / "xd_changeset.py";
  std::ofstream(script) << kPluginChangeset;
  const std::string key = "p:" + std::string(kProjectID) + ",b:master,f:" + file_id + ",s:HEAD";
  const std::string out = bench::Run("/usr/bin/python3 " + Q(script.string()) + " " + std::to_string(e.port) + " " +
                                     Q(key) + " " + kProjectID + " " + std::to_string(runs));
  if (out.find(" True") == std::string::npos) {
    std::exit((std::fprintf(stderr, "the plug-in's changeset answered %s\n", out.c_str()), 1));
  }
  bench::ChildRun run{};
  run.seconds = std::atof(out.c_str());
  run.ok = true;
  std::ifstream status("/proc/" + std::to_string(e.varneld_pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) run.peak_kib = std::atol(line.c_str() + 6);
  }
  return run;
}

// Projects of corpus documents: the answers unchanged and with one document
// saved anew, in process and through varneld.
void Documents(Env& e, int runs, int documents) {
  const fs::path store = e.work / ("store-" + std::to_string(documents));
  const fs::path repo = store / "repos" / kProjectID;
  std::vector<std::string> corpus;
  for (const auto& entry : fs::directory_iterator(fs::path(VARNEL_SHARED_DIR) / "corpus/sketch")) {
    // Only zip packages: the oldest format is refused.
    if (bench::Shell("unzip -tq " + Q(entry.path().string()) + " >/dev/null 2>&1") == 0) {
      corpus.push_back(entry.path().string());
    }
  }
  std::sort(corpus.begin(), corpus.end());
  bench::Run(e.Cli(store, false) + "projects init " + kProjectID + " >/dev/null");
  const std::string ids = std::string(" --project-id ") + kProjectID + " --branch-id master";
  std::string script;
  for (int i = 1; i <= documents; ++i) {
    script += e.Cli(store, false) + "files save " + Q(corpus[(i - 1) % corpus.size()]) + ids + " --file-id " +
              FileID(i) + " --name 'Doc " + std::to_string(i) + "' --read-metadata=false >/dev/null && " +
              e.Cli(store, false) + "files commit " + FileID(i) + ids + " --message 'doc' >/dev/null && ";
  }
  // Too long for one argument of the shell: a script file.
  const fs::path build = e.work / ("build-" + std::to_string(documents) + ".sh");
  std::ofstream(build) << script << "true\n";
  if (bench::Shell("sh " + Q(build.string())) != 0) {
    std::exit((std::fprintf(stderr, "building the project failed\n"), 1));
  }
  StartVarneld(e, store);
  const std::string files = bench::Run("find " + Q(repo.string()) + " -path '*/.git' -prune -o -type f -print | wc -l");
  std::printf("%d documents, %d files in the working tree\n", documents, std::atoi(files.c_str()));

  for (const bool changed : {false, true}) {
    if (changed) {
      bench::Run(e.Cli(store, false) + "files save " + Q(corpus[1 % corpus.size()]) + ids + " --file-id " + FileID(1) +
                 " --name 'Doc 1' --read-metadata=false >/dev/null");
    }
    const std::string state = std::to_string(documents) + (changed ? " documents, one saved anew" : " documents");
    const std::string flag = changed ? "\"hasChanges\":true" : "\"hasChanges\":false";
    const bench::ChildRun status = Answer(runs, e.Git(repo, "status --porcelain"), "");
    const bench::ChildRun stat = Answer(runs, e.Git(repo, "diff --stat HEAD"), "");
    for (const bool service : {false, true}) {
      const std::string road = service ? ", through varneld" : ", in process";
      const bench::ChildRun has = Answer(runs, e.Cli(store, service) + "projects has-changes " + kProjectID, flag);
      const bench::ChildRun changes = Answer(runs, e.Cli(store, service) + "projects changeset " + kProjectID,
                                              "\"sha\":\"WorkingCopySHA\"");
      Line("has-changes, " + state + road, has, "git status --porcelain", status);
      if (!service) Line("changeset, " + state + road, changes, "git diff --stat HEAD", stat);
    }
    const bench::ChildRun plugin = PluginChangeset(e, runs, FileID(1));
    Line("changeset, " + state + ", through varneld", plugin, "git diff --stat HEAD", stat);
  }
  StopVarneld(e);
}

// One document of `pages` pages of `layers` layers, checked out by git; the
// answer unchanged, ours and git status's.
std::pair<bench::ChildRun, bench::ChildRun> Large(const Env& e, int runs, int pages, int layers) {
  bench::StoreProject f;
  f.project_id = kProjectID;
  std::ofstream(f.tmp / "documents.py") << kDocument;
  f.Create();
  bench::Run("/usr/bin/python3 " + Q((f.tmp / "documents.py").string()) + " base refs/heads/master " +
             f.RevParse("master") + " " + std::to_string(pages) + " " + std::to_string(layers) + " | (" +
             f.GitCommand("fast-import --quiet", bench::kKeepHeap) + ")");
  f.Git("reset -q --hard master");
  const fs::path store = f.StorePath();
  const bench::ChildRun ours =
      Answer(runs, e.Cli(store, false) + "projects has-changes " + kProjectID, "\"hasChanges\":false");
  const bench::ChildRun git = Answer(runs, f.GitCommand("status --porcelain"), "");
  return {ours, git};
}

void Scaling(const Env& e, int runs, const char* what, int pages_small, int pages_large, int layers_small,
             int layers_large) {
  const auto [ours_small, git_small] = Large(e, runs, pages_small, layers_small);
  const auto [ours_large, git_large] = Large(e, runs, pages_large, layers_large);
  const double small = static_cast<double>(pages_small) * layers_small;
  const double large = static_cast<double>(pages_large) * layers_large;
  const std::string at_small = std::string(what) + " of " + std::to_string(static_cast<long>(small));
  const std::string at_large = std::string(what) + " of " + std::to_string(static_cast<long>(large));
  Line("has-changes, " + at_small, ours_small, "git status --porcelain", git_small);
  Line("has-changes, " + at_large, ours_large, "git status --porcelain", git_large);
  std::printf("has-changes per %s at %ld against %ld: %.2fx (git status: %.2fx)\n", what,
              static_cast<long>(large), static_cast<long>(small),
              (ours_large.seconds / large) / (ours_small.seconds / small),
              (git_large.seconds / large) / (git_small.seconds / small));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const int large = argc > 2 ? std::atoi(argv[2]) : 800000;
  Env e;
  testutil::TempDir work;
  e.work = work.path();
  e.bin = fs::path(VARNEL_BINARY_DIR) / "varnel-cli";
  fs::create_directories(e.work / "home");
  e.env = "HOME=" + Q((e.work / "home").string()) + " RAVEN_DSN= APP_ENV= JAEGER_AGENT_HOST= VARNELD_BIN_PATH=" +
          Q((e.bin / "varneld").string()) + " VARNEL_APPLICATIONS_PATH=" + Q((e.work / "Applications").string());
  static std::string stop;  // also on the way out of a failed step (std::exit)
  stop = Varneld(e) + " stop >/dev/null 2>&1; kill " + std::to_string(StartXD(e)) + " 2>/dev/null";
  std::atexit([] { bench::Shell(stop); });
  for (const char* size = argc > 3 ? argv[3] : "2,200"; *size != '\0';) {
    char* end = nullptr;
    const long documents = std::strtol(size, &end, 10);
    if (end == size || documents < 1) std::exit((std::fprintf(stderr, "bad document counts: %s\n", argv[3]), 2));
    Documents(e, runs, static_cast<int>(documents));
    size = *end == ',' ? end + 1 : end;
  }
  if (large > 0) {
    Scaling(e, runs, "objects", large / 20000, large / 2000, 2000, 2000);
    Scaling(e, runs, "layers on one page", 1, 1, 2000, 20000);
  }
  return 0;
}
