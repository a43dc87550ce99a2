// Derived data through varnel-cli, each side a child process:
// - assets download --expand of 500 files from a local HTTP server (python3's
//   threading http.server), against one `curl --parallel` run over the same
//   URLs;
// - layers inspect answered from its layer-data entry, against `git cat-file
//   -p` of one blob of the same repository (best of several runs);
// - files meta, files list and layers list of the document that changed
//   longest ago, in projects of 2 and 5,000 commits written by the tests'
//   history generator, first with nothing derived (each run after the
//   project's derived data was removed) and then answered from it, against
//   `git log -1 --first-parent -- <the document's folder>`.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/uuid.h"
#include "bench/internal/shell.h"
#include "bench/internal/timing.h"
#include "bench/internal/store_project.h"
#include "files/fileapi/file.h"
#include "testutil/testutil.h"
#include "files/registry/registry.h"
#include "zub/project.h"
#include "zub/store.h"

namespace {

namespace fs = std::filesystem;

// Quotes one shell word. The text must hold no single quote itself, since that would end the word
// early.
std::string Q(const std::string& s) { return "'" + s + "'"; }

constexpr int kFiles = 500;

// The best of `runs` runs of `command`, each after `before` (untimed).
bench::ChildRun BestAfter(int runs, const std::string& before, const std::string& command) {
  // The start values give way to the first run: 1e9 seconds loses to a real time, a peak of 0 to a
  // real peak. Time keeps its least value but memory its greatest, so the two may come from
  // different runs, and one failed run leaves ok false for the whole set.
  bench::ChildRun best{1e9, 0, true};
  for (int i = 0; i < runs; ++i) {
    bench::Run(before);
    bench::ChildRun r = bench::ShellRun(command);
    best.ok = best.ok && r.ok;
    best.seconds = std::min(best.seconds, r.seconds);
    best.peak_kib = std::max(best.peak_kib, r.peak_kib);
  }
  return best;
}

// One project's measurements. The places in cold and warm follow kHistoryCommands, so 2 is layers
// list in both.
struct HistoryRuns {
  bench::ChildRun git, cold[3], warm[3];
  // git's walk as deep as the layers list's answer reaches (its oldest
  // layer's last change), and how many commits back that is.
  bench::ChildRun git_as_deep;
  // An index into the first-parent chain, where 0 is the head itself. It must start at 0, as the
  // search for the oldest layer only raises it.
  size_t depth = 0;
};
constexpr const char* kHistoryCommands[3] = {"files meta", "files list", "layers list"};

// The three history answers of the document that changed longest ago, in a
// generated project of `commits` commits.
bool MeasureHistoryAnswers(const fs::path& work, const std::string& cli, int commits, HistoryRuns& out) {
  // A store for each history length, so that removing one store's derived data leaves the other's
  // alone.
  const std::string store_dir = (work / ("history-" + std::to_string(commits))).string();
  const std::string project_id = base::NewUUID();
  auto store = bench::OpenBenchStore(store_dir);
  auto dir = store->RepoDir(project_id);
  if (!dir) return false;
  bench::Run("/usr/bin/python3 " + Q(std::string(VARNEL_SOURCE_DIR) + "/zub/objhistory/testdata/make_history.py") +
             " " + Q(*dir) + " 68 " + std::to_string(commits) + " --files 3 --layers 6 > /dev/null");
  // Ends in "git ", so callers add just the subcommand. The two variables keep the machine's own
  // git settings out of the output and the timings.
  const std::string git = "cd " + Q(*dir) + " && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git ";
  const std::string head = bench::Run(git + "rev-parse master").substr(0, 40);
  std::string file_id, oldest;
  for (const std::string& name : testutil::Lines(bench::Run(git + "ls-tree --name-only " + head))) {
    if (!name.ends_with(".varnel")) continue;
    // The commit time in seconds is compared as text below, which orders rightly while the times
    // have equally many digits. On a tie the name listed first stays.
    const std::string last = bench::Run(git + "log -1 --first-parent --format=%ct -- " + name);
    // 7 is the length of ".varnel": "abc.varnel" has 10 characters and leaves "abc".
    if (file_id.empty() || last < oldest) file_id = name.substr(0, name.size() - 7), oldest = last;
  }
  if (file_id.empty()) return false;
  // Swaps the store in the caller's command line: the part before " --store ", this store, then
  // everything from " --user-id " on. Both options must be there in that order, and the space that
  // ends cli parts its last value from the added option.
  const std::string run = cli.substr(0, cli.find(" --store ")) + " --store " + Q(store_dir) +
                          cli.substr(cli.find(" --user-id ")) + "--skip-network-read-ops ";
  // In the order of kHistoryCommands, which labels the results by index; the last is run once more
  // below to find the layers' depth.
  const std::string args[3] = {
      "files meta " + file_id + " --project-id " + project_id + " --sha " + head,
      "files list --project-id " + project_id + " --sha " + head,
      "layers list --project-id " + project_id + " --branch-id master --sha " + head + " --file-id " + file_id};
  // Takes the derived data of the whole store, so an answer left by the previous command can't
  // help the next one's cold runs.
  const std::string forget = "rm -rf " + Q(store_dir + "/DerivedData");
  for (int i = 0; i < 3; ++i) {
    const std::string command = run + args[i] + " > /dev/null";
    out.cold[i] = BestAfter(3, forget, command);
    bench::Run(command);  // keeps the answers
    out.warm[i] = bench::BestShellRun(5, command);
    if (!out.cold[i].ok || !out.warm[i].ok) return false;
  }
  out.git = bench::BestShellRun(5, git + "log -1 --first-parent --format=%H -- " + file_id + ".varnel > /dev/null");
  // Each layer's answer is its own last change: the walk goes as far back as
  // the oldest of them, where git's answer for the folder stops at its
  // newest.
  const std::vector<std::string> chain = testutil::Lines(bench::Run(git + "rev-list --first-parent " + head));
  const std::string layers = bench::Run(run + args[2]);
  // A plain text search, which counts on JSON written without a space after the colon; if nothing
  // matched, depth would stay 0.
  for (size_t at = layers.find("\"lastChangedAtSha\":\""); at != std::string::npos;
       at = layers.find("\"lastChangedAtSha\":\"", at + 1)) {
    // The key with its quotes, colon and opening quote is 20 characters, and the SHA's 40 hex
    // digits follow.
    const std::string sha = layers.substr(at + 20, 40);
    // Starting at the depth reached so far passes over newer commits: layers last changed 12, 40
    // and 7 commits back give 12, 40 and still 40.
    for (size_t i = out.depth; i < chain.size(); ++i) {
      if (chain[i] == sha) out.depth = i;
    }
  }
  // A range leaves out its left end, so that is the commit just below the deepest one. With depth
  // 3 it is chain[4]..head, which walks chain[0] to chain[3]. When the deepest is the root there
  // is nothing below it, and the head alone walks everything.
  const std::string range = out.depth + 1 < chain.size() ? chain[out.depth + 1] + ".." + head : head;
  // Without -1, git goes on past the first match to the end of the range.
  out.git_as_deep =
      bench::BestShellRun(5, git + "log --first-parent --format=%H " + range + " -- " + file_id + ".varnel > /dev/null");
  return out.git.ok && out.git_as_deep.ok;
}

}  // namespace

int main() {
  const fs::path work = fs::temp_directory_path() / ("cli-derived-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "home");
  fs::create_directories(work / "served");
  // 500 files of 16 KiB each.
  for (int i = 0; i < kFiles; ++i) {
    // Neighbouring files differ in their letter, so the later diff notices two of them swapped.
    // The temporary stream closes with the statement, and the file is complete before the server
    // starts.
    std::ofstream(work / "served" / ("asset-" + std::to_string(i) + ".png")) << std::string(16384, 'a' + i % 26);
  }
  const std::string port_file = (work / "port").string();
  // Port 0 lets the system pick a free port, which the script writes to port_file. The server's
  // own output is discarded, so what comes back is just the process id for the kill below.
  const std::string server_pid = bench::Run("cd " + Q((work / "served").string()) +
                                            " && /usr/bin/python3 -c 'import http.server, sys\n"
                                            "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
                                            "    def log_message(self, *a): pass\n"
                                            "s = http.server.ThreadingHTTPServer((\"127.0.0.1\", 0), Quiet)\n"
                                            "open(sys.argv[1], \"w\").write(str(s.server_address[1]))\n"
                                            "s.serve_forever()' " +
                                            Q(port_file) + " > /dev/null 2>&1 & echo $!");
  // Waits at most 10 seconds (400 times 25 ms). If the file never appears, port stays empty and
  // the run ends.
  for (int i = 0; i < 400 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::string port;
  std::ifstream(port_file) >> port;
  if (port.empty()) return std::fprintf(stderr, "no server\n"), 1;
  const std::string base = "http://127.0.0.1:" + port + "/";

  // The two lists run in step: the nth name is the file that the nth URL is saved as.
  std::string urls, names;
  std::ofstream curl_config(work / "curl.txt");
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "asset-" + std::to_string(i) + ".png";
    urls += (i ? "," : "") + base + name;
    names += (i ? "," : "") + name;
    curl_config << "url = \"" << base << name << "\"\noutput = \"" << (work / "curl" / name).string() << "\"\n";
  }
  // The stream lives until main returns, so without this close curl could read a list whose end is
  // still in the buffer.
  curl_config.close();

  // One project holding a corpus document.
  const std::string store_dir = (work / "store").string();
  const std::string project_id = base::NewUUID();
  const std::string file_id = base::NewUUID();
  std::string repo;
  {
    // The block drops this program's hold on the project before varnel-cli opens the same store;
    // the repository's path is what outlives it.
    auto project = bench::Must(bench::OpenBenchStore(store_dir)->CreateProject(project_id), "project");
    repo = project->RepoDir();
    auto read =
        files::registry::NewPathReader(fs::path(VARNEL_SHARED_DIR) / "corpus/sketch/OpenInTerminal--icons.sketch")
            ->Read(base::Context::Background());
    if (!read) return std::fprintf(stderr, "read: %s\n", read.error().Message().c_str()), 1;
    (*read)->SetID(file_id).SetName("Icons");
    // The folder's name is the file id plus ".varnel", and the git paths below are built on that.
    if (base::Error err = files::registry::WriteToPath(base::Context::Background(), *read,
                                                       fs::path(repo) / (file_id + ".varnel"), false)) {
      return std::fprintf(stderr, "write: %s\n", err.Message().c_str()), 1;
    }
  }
  // Unlike the prefix in MeasureHistoryAnswers, this one ends before the word git, so that the
  // exports cover a chain of commands. The commit needs the names given here, as the global
  // configuration is shut out.
  const std::string git = "cd " + Q(repo) +
                          " && export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=B "
                          "GIT_AUTHOR_EMAIL=b@example.com GIT_COMMITTER_NAME=B GIT_COMMITTER_EMAIL=b@example.com && ";
  bench::Run(git + "git add -A && git commit -qm icons");
  std::string head = bench::Run(git + "git rev-parse HEAD").substr(0, 40);
  std::string layer = bench::Run(git + "git ls-tree --name-only HEAD:" + file_id + ".varnel/data/ | head -1");
  layer = layer.substr(0, layer.find('\n'));

  // HOME points into the work folder, away from the user's own. MeasureHistoryAnswers cuts this
  // string at --store and --user-id, so keep their order and the closing space.
  const std::string cli = "HOME=" + Q((work / "home").string()) + " RAVEN_DSN= APP_ENV= " +
                          Q((fs::path(VARNEL_BINARY_DIR) / "varnel-cli" / "varnel-cli").string()) + " --store " +
                          Q(store_dir) + " --user-id u1 --user-name Bench --user-email bench@example.com ";

  const bench::ChildRun ours_download =
      bench::ShellRun(cli + "assets download --expand --urls " + Q(urls) + " --filenames " + Q(names) + " --output " +
                      Q((work / "ours").string()) + " > /dev/null");
  // --create-dirs makes the output folder, which nothing else here does, and --fail turns an HTTP
  // error into a failed transfer instead of a saved error page.
  const bench::ChildRun theirs_download =
      bench::ShellRun("curl -s --fail --parallel --parallel-max 50 --create-dirs -K " +
                      Q((work / "curl.txt").string()) + " 2> /dev/null");
  // "same" is printed when diff exits with 0, so a file missing on either side counts as a
  // difference too.
  const bool same = bench::Run("diff -r " + Q((work / "ours").string()) + " " + Q((work / "curl").string()) +
                               " > /dev/null && echo same") == "same\n";

  const std::string inspect = cli + "layers inspect " + layer + " --project-id " + project_id + " --branch-id master" +
                              " --file-id " + file_id + " --sha " + head + " > /dev/null";
  bench::Run(inspect);  // writes the entry
  // Looked up beforehand, so that git's timed command does nothing but read the blob.
  std::string blob = bench::Run(git + "git rev-parse HEAD:" + file_id + ".varnel/info").substr(0, 40);
  const bench::ChildRun ours_inspect = bench::BestShellRun(10, inspect);
  const bench::ChildRun theirs_inspect =
      bench::BestShellRun(10, "git -C " + Q(repo) + " cat-file -p " + blob + " > /dev/null");

  HistoryRuns small, large;
  // If the small project fails, the large one isn't generated at all.
  const bool history_ok = MeasureHistoryAnswers(work, cli, 2, small) && MeasureHistoryAnswers(work, cli, 5000, large);

  // Comes before the checks, so that the server is stopped when they fail as well.
  bench::Run("kill " + server_pid.substr(0, server_pid.find('\n')));
  if (!ours_download.ok || !theirs_download.ok || !ours_inspect.ok || !theirs_inspect.ok || !same || !history_ok) {
    std::fprintf(stderr, "a run failed or the downloads differ\n");
    return 1;
  }
  bench::ReportRatio("assets download --expand, 500 ", "curl --parallel, 500 files     ", ours_download,
                     theirs_download);
  bench::ReportRatio("layers inspect from its entry  ", "git cat-file -p of one blob    ", ours_inspect,
                     theirs_inspect);
  for (int i = 0; i < 3; ++i) {
    std::printf("%s, 5,000 commits, nothing derived: %.3f s against git log -1 --first-parent -- <folder>'s %.3f s: "
                "%.2fx; peak %ld KiB against %ld KiB\n",
                kHistoryCommands[i], large.cold[i].seconds, large.git.seconds, large.cold[i].seconds / large.git.seconds,
                large.cold[i].peak_kib, large.git.peak_kib);
    // The last ratio shows what the length of the history costs: 0.030 s against 0.020 s at 2
    // commits prints 1.50x, and 1.00x would mean that it costs nothing.
    std::printf("%s, 5,000 commits, from the derived data: %.3f s: %.2fx git's, %.2fx the same at 2 commits "
                "(%.3f s); peak %ld KiB\n",
                kHistoryCommands[i], large.warm[i].seconds, large.warm[i].seconds / large.git.seconds,
                large.warm[i].seconds / small.warm[i].seconds, small.warm[i].seconds, large.warm[i].peak_kib);
  }
  // Sets the cold layers list against a git walk of the same reach, as git log -1 may stop much
  // earlier.
  std::printf("layers list, 5,000 commits, nothing derived: %.2fx git log --first-parent -- <folder> down to the oldest "
              "layer's last change, %zu commits back (%.3f s)\n",
              large.cold[2].seconds / large.git_as_deep.seconds, large.depth, large.git_as_deep.seconds);
  fs::remove_all(work);
  return 0;
}
