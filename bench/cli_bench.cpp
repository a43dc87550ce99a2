// The command-line program's fixed costs and its line printer: 200 runs of
// --version and of app-path for an application that is not installed against
// 200 runs of `git --version` (wall and processor time; the shared libraries
// each loads at start), and 10 MB of branch views printed as one
// entity line against python3's json.dumps of the same views.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json/record.h"
#include "internal/shell.h"
#include "internal/timing.h"
#include "varnel-cli/cmdfmt/output.h"
#include "varnel-cli/cmdfmt/progress.h"
#include "zub/json/jsonv1/views.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace jsonv1 = zub::json::jsonv1;

struct Runs {
  double seconds = 0;
  // User and system time of the runs together: on a busy machine the wall
  // time is mostly waiting for a processor, which the longer runs meet more.
  double cpu_seconds = 0;
  long peak_kib = 0;  // the largest of the runs
  bool ok = true;
};

// `argv` run `count` times one after another, output to /dev/null.
Runs RunMany(int count, std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Runs runs;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return {0, 0, false};
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    runs.peak_kib = std::max(runs.peak_kib, usage.ru_maxrss);
    runs.cpu_seconds += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // app-path of an absent application ends with status 2 by design.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 2) runs.ok = false;
  }
  runs.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  return runs;
}

std::vector<jsonv1::Branch> Branches(size_t bytes) {
  std::vector<jsonv1::Branch> out;
  size_t total = 0;
  for (int i = 0; total < bytes; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    jsonv1::Branch b{.ID = id,
                     .Name = "Feature " + std::to_string(i) + " \"quoted\" ünïcode",
                     .Description = "A branch with a longer description, line one\nline two",
                     .UserName = "Una",
                     .UserID = "u1",
                     .CreatedAt = "2026-01-02T03:04:05.000Z",
                     .UpdatedAt = "2026-01-02T03:04:05.000Z",
                     .Status = "active",
                     .Parent = "master",
                     .StartedAtSHA = std::string(40, 'a'),
                     .Head = std::string(40, 'b'),
                     .MergeSHA = "",
                     .MergedIntoBranchID = "",
                     .DivergedFromBranchId = "",
                     .ProjectID = "11111111-2222-4333-8444-555555555555",
                     .OriginalStartedAtSha = "",
                     .MetaOnly = false,
                     .ChildBranchIDs = std::nullopt};
    total += base::json::EncodeRecord(b)->size();
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

int main() {
  const fs::path cli = fs::path(VARNEL_BINARY_DIR) / "varnel-cli" / "varnel-cli";
  const fs::path work = fs::temp_directory_path() / ("cli-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "home");
  fs::create_directories(work / "apps");
  setenv("HOME", (work / "home").c_str(), 1);
  setenv("VARNEL_APPLICATIONS_PATH", (work / "apps").c_str(), 1);
  const std::string git = bench::Run("command -v git");

  const Runs version = RunMany(200, {cli.string(), "--version"});
  const Runs app_path = RunMany(200, {cli.string(), "system", "app-path", "com.example.absent"});
  const Runs git_version = RunMany(200, {git.substr(0, git.size() - 1), "--version"});
  if (!version.ok || !app_path.ok || !git_version.ok) {
    std::printf("a run failed\n");
    return 1;
  }
  std::printf(
      "200 runs: --version %.2f s (%.2fx git --version %.2f s), app-path %.2f s (%.2fx); peak %.1f MB, git %.1f MB\n",
      version.seconds, version.seconds / git_version.seconds, git_version.seconds, app_path.seconds,
      app_path.seconds / git_version.seconds, std::max(version.peak_kib, app_path.peak_kib) / 1e3,
      git_version.peak_kib / 1e3);
  std::printf("processor time: --version %.2f s (%.2fx git --version %.2f s), app-path %.2f s (%.2fx)\n",
              version.cpu_seconds, version.cpu_seconds / git_version.cpu_seconds, git_version.cpu_seconds,
              app_path.cpu_seconds, app_path.cpu_seconds / git_version.cpu_seconds);
  // What the dynamic loader maps and binds before main, as ldd lists it.
  const auto libraries = [](const std::string& program) {
    return std::stoi(bench::Run("ldd '" + program + "' | grep -c '=>'"));
  };
  std::printf("shared libraries loaded at start: %d, git %d\n", libraries(cli.string()),
              libraries(git.substr(0, git.size() - 1)));

  // The entity line as the fetch callbacks print it: the views keyed by id,
  // written whole.
  const std::vector<jsonv1::Branch> branches = Branches(10'000'000);
  const fs::path views = work / "views.json";
  if (base::WriteFile(views, *base::json::EncodeRecord(branches))) return 1;
  const int null_fd = open("/dev/null", O_WRONLY);
  const bench::ChildRun ours = bench::MeasureTimedChild([&](double& seconds) {
    const auto start = std::chrono::steady_clock::now();
    auto line = cli::cmdfmt::JsonEntities({}, branches).Json();
    if (!line || !cli::cmdfmt::Fprintln(null_fd, *line)) return 1;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return 0;
  });
  const std::string theirs = bench::Run(
      "/usr/bin/python3 -c 'import json,sys,time,os; v=json.load(open(sys.argv[1])); t=time.perf_counter(); "
      "b=dict(sorted((x[\"id\"],x) for x in v)); "
      "s=json.dumps({\"type\":\"ENTITIES_RECEIVED\",\"payload\":{\"branches\":b}}, ensure_ascii=False, "
      "separators=(\",\",\":\")); "
      "os.write(os.open(\"/dev/null\", os.O_WRONLY), (s+\"\\n\").encode()); print(time.perf_counter()-t)' " +
      views.string());
  const double their_seconds = std::stod(theirs);
  if (!ours.ok) {
    std::printf("the line printer failed\n");
    return 1;
  }
  std::printf(
      "entity line of %zu branch views (%.1f MB): ours %.3f s, python3 json.dumps %.3f s: %.2fx; our peak %.0f MB\n",
      branches.size(), fs::file_size(views) / 1e6, ours.seconds, their_seconds, ours.seconds / their_seconds,
      ours.peak_kib / 1e3);
  fs::remove_all(work);
  return 0;
}
