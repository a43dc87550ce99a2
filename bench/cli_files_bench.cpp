// The files commands of varnel-cli as the desktop application and the Sketch
// plug-in run them, each side a child process:
// - files list answered from its cache entry, against `git cat-file -p` of
//   one blob of the same repository (best of several runs);
// - files save and files commit of a changed .sketch document of about 50 MB
//   (a corpus document whose pages are repeated), against `unzip -q` of the
//   same package into a repository holding the earlier version, `git add -A`
//   and `git commit`.
// VARNEL_BENCH_WORK names a work folder to use and keep, and the files list
// command line is printed, so that a profiler can run it again.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/uuid.h"
#include "bench/internal/shell.h"
#include "bench/internal/sketch_package.h"
#include "bench/internal/timing.h"
#include "bench/internal/store_project.h"
#include "zub/project.h"
#include "zub/store.h"

namespace {

namespace fs = std::filesystem;

std::string Q(const std::string& s) { return "'" + s + "'"; }

}  // namespace

int main() {
  const char* kept_work = std::getenv("VARNEL_BENCH_WORK");
  const bool keep = kept_work != nullptr && *kept_work != '\0';
  const fs::path work =
      keep ? fs::path(kept_work) : fs::temp_directory_path() / ("cli-files-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "home");
  const fs::path source = fs::path(VARNEL_SHARED_DIR) / "corpus/sketch/vault--Design-428c04a.sketch";
  const fs::path first = work / "first.sketch";
  const fs::path changed = work / "changed.sketch";
  if (!bench::MakeSketchPackage(work, source, first, 48000000) ||
      !bench::MakeSketchPackage(work, source, changed, 50000000)) {
    return 1;
  }
  std::printf("package: %.1f MB, changed: %.1f MB\n", fs::file_size(first) / 1e6, fs::file_size(changed) / 1e6);

  const std::string store_dir = (work / "store").string();
  const std::string project_id = base::NewUUID();
  const std::string file_id = base::NewUUID();
  std::string repo;
  {
    auto project = bench::Must(bench::OpenBenchStore(store_dir)->CreateProject(project_id), "project");
    repo = project->RepoDir();
  }
  const std::string cli = "HOME=" + Q((work / "home").string()) + " RAVEN_DSN= APP_ENV= " +
                          Q((fs::path(VARNEL_BINARY_DIR) / "varnel-cli" / "varnel-cli").string()) + " --store " +
                          Q(store_dir) + " --user-id u1 --user-name Bench --user-email bench@example.com ";
  const std::string ids = " --project-id " + project_id + " --branch-id master";
  auto save_and_commit = [&](const fs::path& package) {
    return cli + "files save " + Q(package.string()) + ids + " --file-id " + file_id +
           " --name Big --read-metadata=false > /dev/null && " + cli + "files commit " + file_id + ids +
           " --message changed > /dev/null";
  };
  // The first version, untimed, on both sides.
  bench::Run(save_and_commit(first));
  const fs::path reference = work / "reference";
  const std::string git = "cd " + Q(reference.string()) +
                          " && export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=B "
                          "GIT_AUTHOR_EMAIL=b@example.com GIT_COMMITTER_NAME=B GIT_COMMITTER_EMAIL=b@example.com && ";
  auto unzip_and_commit = [&](const fs::path& package) {
    return git + "rm -rf " + file_id + ".varnel && unzip -q " + Q(package.string()) + " -d " + file_id +
           ".varnel && git add -A && git commit -qm changed";
  };
  bench::Run("git init -q " + Q(reference.string()));
  bench::Run(unzip_and_commit(first));

  const bench::ChildRun ours_save = bench::ShellRun(save_and_commit(changed));
  const bench::ChildRun theirs_save = bench::ShellRun(unzip_and_commit(changed));

  // The cache entry of the head, then the answers from it.
  std::string head = bench::Run("git -C " + Q(repo) + " rev-parse HEAD");
  head = head.substr(0, 40);
  const std::string list = cli + "files list --project-id " + project_id + " --sha " + head + " > /dev/null";
  bench::Run(list);
  if (keep) std::printf("files list: %s\n", list.c_str());
  std::string blob = bench::Run("git -C " + Q(repo) + " rev-parse HEAD:" + file_id + ".varnel/info");
  blob = blob.substr(0, 40);
  const bench::ChildRun ours_list = bench::BestShellRun(10, list);
  const bench::ChildRun theirs_list = bench::BestShellRun(10, "git -C " + Q(repo) + " cat-file -p " + blob + " > /dev/null");

  if (!ours_save.ok || !theirs_save.ok || !ours_list.ok || !theirs_list.ok) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  bench::ReportRatio("files list from its cache      ", "git cat-file -p of one blob    ", ours_list, theirs_list);
  bench::ReportRatio("files save + files commit      ", "unzip -q + git add -A + commit ", ours_save, theirs_save);
  if (!keep) fs::remove_all(work);
  return 0;
}
