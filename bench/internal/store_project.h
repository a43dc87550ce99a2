// For benchmark programs: a store in a temporary folder with one project
// whose repository `git fast-import` fills from what a Python program
// ("documents.py" in the folder) prints, and the best-of runs of child
// processes with their report against a reference.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "bench/internal/shell.h"
#include "bench/internal/timing.h"
#include "testutil/testutil.h"
#include "zub/branch.h"
#include "zub/project.h"
#include "zub/store.h"

namespace bench {

template <class T>
T Must(base::Result<T> r, const char* what) {
  if (!r) std::exit((std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str()), 1));
  return *std::move(r);
}

// The store at `path`, as the benchmarks' user (the one their command lines name).
inline std::shared_ptr<zub::Store> OpenBenchStore(const std::string& path,
                                                  const std::string& remote = "https://git.example.com") {
  auto store = Must(zub::NewStoreWithRemoteURL(path, remote), "store");
  store->User = store::User{"u1", "Bench", "bench@example.com", ""};
  return store;
}

struct StoreProject {
  std::string project_id;
  std::string remote = "https://git.example.com";
  testutil::TempDir tmp;
  std::string repo_dir;  // set by Create

  std::string StorePath() const { return (tmp / "store").string(); }

  // git in the project's repository, without the machine's own settings.
  std::string GitCommand(const std::string& command, const char* env = "") const {
    return "cd '" + repo_dir + "' && export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 && " + env + "git " +
           command;
  }
  std::string Git(const std::string& command) const { return Run(GitCommand(command)); }
  std::string RevParse(const std::string& rev) const {
    std::string out = Git("rev-parse " + rev);
    return out.substr(0, out.find('\n'));
  }
  // documents.py <mode> <ref> <parent> into fast-import.
  void Import(const std::string& mode, const std::string& ref, const std::string& parent) const {
    Run("/usr/bin/python3 '" + (tmp / "documents.py").string() + "' " + mode + " " + ref + " " + parent + " | (" +
        GitCommand("fast-import --quiet", kKeepHeap) + ")");
  }

  std::shared_ptr<zub::Store> OpenStore() const { return OpenBenchStore(StorePath(), remote); }
  // A fresh handle on the store's project, as a process that starts opens it.
  std::shared_ptr<zub::Project> Open() const { return Must(OpenStore()->GetProject(project_id), "project"); }
  std::shared_ptr<zub::Project> Create() {
    auto project = Must(OpenStore()->CreateProject(project_id), "project");
    repo_dir = project->RepoDir();
    return project;
  }
};

// The project with master filled by "documents.py base" and a branch
// "edits" of it filled by "documents.py edit".
struct EditedBranch : StoreProject {
  std::string branch_id, base_sha, head_sha;

  void Make() {
    auto project = Create();
    Import("base", "refs/heads/master", RevParse("master"));
    auto master = Must(project->GetBranch("master"), "master");
    branch_id = Must(project->CreateBranch(*master, "edits", ""), "branch")->ID;
    Import("edit", "refs/heads/" + branch_id, "refs/heads/master^0");
    base_sha = RevParse("master");
    head_sha = RevParse(branch_id);
  }
};

// The best of `runs` runs, each after `prepare` (untimed).
inline ChildRun Best(int runs, const std::function<void()>& prepare, const std::function<ChildRun()>& run) {
  ChildRun best{1e9, 0, true};
  for (int i = 0; i < runs; ++i) {
    if (prepare) prepare();
    const ChildRun r = run();
    if (!r.ok) return r;
    if (r.seconds < best.seconds) best = r;
  }
  return best;
}

inline void PrintAgainst(const char* what, const char* reference, const ChildRun& ours, const ChildRun& ref) {
  std::printf("%s: ours %.1f ms, peak %.1f MiB; %s %.1f ms, peak %.1f MiB\n", what, ours.seconds * 1e3,
              ours.peak_kib / 1024.0, reference, ref.seconds * 1e3, ref.peak_kib / 1024.0);
  std::printf("%s %.2fx %s's time, %.2fx its peak memory\n", what, ours.seconds / ref.seconds, reference,
              static_cast<double>(ours.peak_kib) / static_cast<double>(ref.peak_kib));
}

}  // namespace bench
