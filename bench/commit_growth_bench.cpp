// A one-file commit as a project grows: `files commit` of varnel-cli (a child
// process) of the same change to one .sketch document, in a project of 1, 30
// and 300 documents, each figure against the commit in the new project (of
// one document), with peak memory. The project grows as users grow theirs,
// each document saved, then committed, through the files service. The
// documents are copies of one corpus document whose ids are their own, so
// that their stored objects differ as those of separate documents do.
// The saves run in child processes of their own: a child starts its peak
// from its parent's resident memory, so that a bench grown by hundreds of
// saves would show its own peak for the commit's.
//
// VARNEL_CLI names another varnel-cli to time (a build of an earlier
// version, on the same projects); with CALLGRIND_OUT set, one more commit of
// each size runs under callgrind, its profile written to
// "$CALLGRIND_OUT-<documents>.out" and its instruction count printed.
// VARNEL_BENCH_WORK names a work folder to use and keep, and the commit
// command line is printed, so that a profiler can run it again on the
// largest project.
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/uuid.h"
#include "bench/internal/shell.h"
#include "bench/internal/store_project.h"
#include "bench/internal/timing.h"
#include "desktop-api/apiutil/descriptor.h"
#include "desktop-api/files/service.h"
#include "zubapi/service.h"

namespace {

namespace fs = std::filesystem;

// copies.py SOURCE OUT COUNT: OUT/<k>.sketch for k below COUNT, each with
// every UUID of its JSON replaced consistently by one of its own, and
// OUT/changed.sketch, the first copy with its first layer moved by one point.
constexpr const char* kCopies = R"py(
import json, os, re, sys, uuid, zipfile
src, out, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.makedirs(out, exist_ok=True)
with zipfile.ZipFile(src) as z:
    entries = [(i, z.read(i)) for i in z.infolist()]
pattern = re.compile(rb'[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}')
def write(path, k, change):
    names = {}
    def rename(m):
        key = m.group(0).upper()
        if key not in names: names[key] = str(uuid.uuid5(uuid.NAMESPACE_OID, '%s/%d' % (key.decode(), k))).upper().encode()
        return names[key]
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        for info, data in entries:
            name = pattern.sub(rename, info.filename.encode()).decode()
            if name.endswith('.json'):
                data = pattern.sub(rename, data)
                if change and name.startswith('pages/'):
                    page = json.loads(data)
                    page['layers'][0]['frame']['x'] += 1
                    data = json.dumps(page).encode()
                    change = False
            z.writestr(name, data)
for k in range(count): write(os.path.join(out, '%d.sketch' % k), k, False)
write(os.path.join(out, 'changed.sketch'), 0, True)
)py";

std::string Q(const std::string& s) { return "'" + s + "'"; }

}  // namespace

int main() {
  const char* kept_work = std::getenv("VARNEL_BENCH_WORK");
  const bool keep = kept_work != nullptr && *kept_work != '\0';
  const fs::path work =
      keep ? fs::path(kept_work) : fs::temp_directory_path() / ("commit-growth-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "home");
  const fs::path docs = work / "docs";
  constexpr int kLargest = 300;
  if (base::WriteFile(work / "copies.py", kCopies)) return 1;
  bench::Run("/usr/bin/python3 " + Q((work / "copies.py").string()) + " " +
             Q((fs::path(VARNEL_SHARED_DIR) / "corpus/sketch/Stacks-Icons--icons.sketch").string()) + " " +
             Q(docs.string()) + " " + std::to_string(kLargest));

  const base::Context ctx = base::Context::Background();
  const std::string store_dir = (work / "store").string();
  const std::string project_id = base::NewUUID();
  auto store = bench::OpenBenchStore(store_dir);
  const std::string repo = bench::Must(store->CreateProject(project_id), "project")->RepoDir();
  // The project grows in this process, through the service the commands use.
  auto svc = desktopapi::files::NewServiceWithOpts(nullptr, zubapi::NewService(), nullptr, nullptr);
  auto resolve = [&] {
    desktopapi::apiutil::ResolveDescriptorOpts opts;
    opts.BranchID = "master";
    opts.SHA = std::string(desktopapi::apiutil::kWorkingCopySHA);
    opts.SkipNetworkOps = true;
    return bench::Must(svc->ResolveDescriptor(ctx, store, project_id, {}, opts), "resolve");
  };
  auto save = [&](const fs::path& package, const std::string& file_id) {
    if (base::Error err = svc->Save(ctx, *resolve(), package.string(), file_id, "Doc", false)) {
      std::exit((std::fprintf(stderr, "save: %s\n", err.Message().c_str()), 1));
    }
  };
  auto in_child = [](const std::function<void()>& work) {
    if (!bench::MeasureChild([&] { return (work(), 0); }).ok) std::exit((std::fprintf(stderr, "growing failed\n"), 1));
  };
  std::vector<std::string> file_ids;
  // Grows the project to `count` documents, all committed.
  auto grow = [&](int count) {
    const size_t had = file_ids.size();
    while (static_cast<int>(file_ids.size()) < count) file_ids.push_back(base::NewUUID());
    in_child([&] {
      for (size_t k = had; k < file_ids.size(); ++k) save(docs / (std::to_string(k) + ".sketch"), file_ids[k]);
      bench::Must(svc->Commit(ctx, *resolve(), "grown", {}, false, ""), "commit");
    });
  };
  // The best of several commits of the first document's change by
  // varnel-cli, each after its save (untimed); every other one takes the
  // change back.
  const char* other_cli = std::getenv("VARNEL_CLI");
  const std::string cli = other_cli != nullptr && *other_cli != '\0'
                              ? std::string(other_cli)
                              : (fs::path(VARNEL_BINARY_DIR) / "varnel-cli" / "varnel-cli").string();
  const std::string commit = "HOME=" + Q((work / "home").string()) + " RAVEN_DSN= APP_ENV= {}" + Q(cli) + " --store " +
                             Q(store_dir) + " --user-id u1 --user-name Bench --user-email bench@example.com " +
                             "files commit {} --project-id " + project_id +
                             " --branch-id master --message m > /dev/null";
  int turn = 0;
  auto save_change = [&] {
    const char* name = turn++ % 2 == 0 ? "changed.sketch" : "0.sketch";
    in_child([&] { save(docs / name, file_ids.front()); });
  };
  auto measure = [&] {
    return bench::Best(6, save_change,
                       [&] { return bench::ShellRun(fmt::format(fmt::runtime(commit), "", file_ids.front())); });
  };
  const char* callgrind_out = std::getenv("CALLGRIND_OUT");
  // One commit under callgrind; its instruction count.
  auto profile = [&](int count) {
    save_change();
    const std::string out = std::string(callgrind_out) + "-" + std::to_string(count) + ".out";
    const std::string valgrind = "valgrind --tool=callgrind --callgrind-out-file=" + Q(out) + " ";
    bench::Run(fmt::format(fmt::runtime(commit), valgrind, file_ids.front()) + " 2>/dev/null");
    return bench::Run("sed -n 's/^summary: //p' " + Q(out) + " | tr -d '\\n'");
  };
  auto objects = [&] {
    return bench::Run("git -C " + Q(repo) + " count-objects -v | grep -E '^(count|in-pack|packs):' | tr '\\n' ' '");
  };

  bench::ChildRun first{0, 0, false};
  for (int count : {1, 30, kLargest}) {
    grow(count);
    const std::string before = objects();
    const bench::ChildRun run = measure();
    if (!run.ok) {
      std::fprintf(stderr, "a commit failed\n");
      return 1;
    }
    if (count == 1) first = run;
    std::printf("project of %3d documents (%s): commit %.1f ms, peak %.1f MiB; %.2fx the new project's time, "
                "%.2fx its peak memory\n",
                count, before.c_str(), run.seconds * 1e3, run.peak_kib / 1024.0, run.seconds / first.seconds,
                static_cast<double>(run.peak_kib) / static_cast<double>(first.peak_kib));
    if (callgrind_out != nullptr) std::printf("  under callgrind: %s instructions\n", profile(count).c_str());
  }
  if (keep) std::printf("files commit: %s\n", fmt::format(fmt::runtime(commit), "", file_ids.front()).c_str());
  if (!keep) fs::remove_all(work);
  return 0;
}
