// files import and files export of varnel-cli on a Sketch document of about
// 100 MB (a corpus document whose pages are repeated), in process and through
// the service (served by a child of this program, on the port that a
// stand-in of the service's start command names), against `unzip -q` of the
// package plus `git add -A` plus `git commit` for the import and `zip -r -6`
// of the exploded folder for the export. Sketch and its plug-in are the
// tests' stand-ins.
//
// Each road also prints its processor time (user and system; through the
// service, the service's counts with the command's) against the
// reference's. An import waits while the plug-in's stand-in upgrades a copy
// of the package (a Python test fixture that rewrites its meta.json and
// copies the other entries as they are): the wall time includes that, so
// its processor time is printed beside, with the wall time's ratio less it.
//
// VARNEL_BENCH_WORK names a folder to work in that is kept after the run: a
// run that finds both projects imported there by an earlier one skips the
// imports and times only the exports (the import takes most of a run).
// VARNEL_BENCH_IMPORT_ONLY=1 runs and reports the imports alone.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/uuid.h"
#include "bench/internal/shell.h"
#include "bench/internal/sketch_package.h"
#include "bench/internal/timing.h"
#include "bench/internal/store_project.h"
#include "foundation/config/state.h"
#include "varneld/server/grpcsrv/internal/test_server.h"
#include "varneld/server/grpcsrv/server.h"
#include "zub/project.h"
#include "zub/store.h"

namespace {

namespace fs = std::filesystem;

std::string Q(const std::string& s) { return "'" + s + "'"; }

// A command's output without its line end.
std::string Line(const std::string& command) {
  std::string out = bench::Run(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct Processor {
  double user = 0, total = 0;  // seconds
  Processor operator-(const Processor& o) const { return {user - o.user, total - o.total}; }
  Processor operator+(const Processor& o) const { return {user + o.user, total + o.total}; }
};

Processor OfRun(const bench::ChildRun& run) { return {run.user_seconds, run.cpu_seconds}; }

// The processor time so far of the process `pid` (its threads and the
// children it waited for), or with `group` of every process of the process
// group `pid`, from /proc.
Processor ProcessorSoFar(pid_t pid, bool group) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  Processor sum;
  const auto add = [&](const fs::path& stat) {
    std::ifstream in(stat);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The fields after the command's name, from the state on.
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return;
    std::istringstream rest(text.substr(name_end + 1));
    const std::vector<std::string> f{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
    if (f.size() < 15 || (group && std::stol(f[2]) != pid)) return;
    const double user = (std::stod(f[11]) + std::stod(f[13])) / tick;
    sum.user += user;
    sum.total += user + (std::stod(f[12]) + std::stod(f[14])) / tick;
  };
  if (!group) {
    add(fs::path("/proc") / std::to_string(pid) / "stat");
    return sum;
  }
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) add(entry.path() / "stat");
  }
  return sum;
}

// Through the service the work is the service's: its peak memory (up to the
// end of that call) is the one compared, as is the document's uncompressed
// size in bytes, and its processor time counts with the command's.
// `stand_in` is the processor time that the tests' stand-in of the plug-in
// used meanwhile (the upgrade of an imported package): that is a Python
// fixture's time, not varnel's, though the wall time includes it.
void Report(const char* what, const char* reference, const bench::ChildRun& ours, const bench::ChildRun& theirs,
            double uncompressed, const Processor& ours_cpu, long service_kib = 0, double stand_in = 0) {
  std::printf("%s: %.3f s, peak %ld KiB", what, ours.seconds, ours.peak_kib);
  if (service_kib > 0) std::printf(" (the service's peak %ld KiB)", service_kib);
  std::printf("\n%s: %.3f s, peak %ld KiB\n", reference, theirs.seconds, theirs.peak_kib);
  const long peak = service_kib > 0 ? service_kib : ours.peak_kib;
  std::printf("ratio: %.2fx the reference's time, %.2fx its peak memory, %.2fx the uncompressed document\n",
              ours.seconds / theirs.seconds, static_cast<double>(peak) / theirs.peak_kib, peak * 1024.0 / uncompressed);
  std::printf("processor: %.3f s (user %.3f s, system %.3f s), the reference's %.3f s (user %.3f s, system %.3f s): "
              "%.2fx\n",
              ours_cpu.total, ours_cpu.user, ours_cpu.total - ours_cpu.user, theirs.cpu_seconds, theirs.user_seconds,
              theirs.cpu_seconds - theirs.user_seconds, ours_cpu.total / theirs.cpu_seconds);
  if (stand_in > 0) {
    std::printf("the plug-in's stand-in (a Python test fixture) upgrading the package: %.3f s of processor time; "
                "the wall time less that: %.2fx the reference's\n",
                stand_in, (ours.seconds - stand_in) / theirs.seconds);
  }
}

bench::ChildRun Shell(const std::string& command) {
  return bench::MeasureChild([&] { return std::system(command.c_str()) == 0 ? 0 : 1; });
}

// The service in a child process of its own, until it is stopped.
class ServiceChild {
 public:
  explicit ServiceChild(const fs::path& port_file, std::shared_ptr<zub::Store> store) {
    pid_ = fork();
    if (pid_ == 0) {
      auto core = std::make_shared<varneld::server::core::Core>();
      core->DefaultStore = std::move(store);
      core->Version = "bench";
      varneld::server::grpcsrv::Server server = varneld::server::grpcsrv::NewServer(core);
      varneld::server::grpcsrv::internal::TestListener listener(server);
      if (base::WriteFile(port_file, std::to_string(listener.port()))) _exit(1);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      sigprocmask(SIG_BLOCK, &set, nullptr);
      int got = 0;
      sigwait(&set, &got);
      server.Shutdown();
      _exit(0);
    }
  }
  // The service's processor time so far.
  Processor SoFar() const { return ProcessorSoFar(pid_, false); }
  // Stops the service; its peak memory.
  long Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    rusage usage{};
    wait4(pid_, &status, 0, &usage);
    return usage.ru_maxrss;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

int main() {
  const char* kept_work = std::getenv("VARNEL_BENCH_WORK");
  const bool keep = kept_work != nullptr && *kept_work != '\0';
  const fs::path work =
      keep ? fs::path(kept_work) : fs::temp_directory_path() / ("cli-transfer-bench-" + std::to_string(getpid()));
  // "<local project> <served project> <file id>" once both are imported.
  const fs::path imported_ids = work / "imported";
  const fs::path home = work / "home";
  fs::create_directories(home / ".varnel/com.bohemiancoding.sketch3");
  const fs::path source = fs::path(VARNEL_SHARED_DIR) / "corpus/sketch/vault--Design-428c04a.sketch";
  // VARNEL_BENCH_SKETCH_PACKAGE names a package to use, made there when it
  // is missing, so that runs after the first skip making it.
  const char* kept = std::getenv("VARNEL_BENCH_SKETCH_PACKAGE");
  const fs::path package = kept != nullptr && *kept != '\0' ? fs::path(kept) : work / "big.sketch";
  if (!fs::exists(package) && !bench::MakeSketchPackage(work, source, package, 100000000)) return 1;
  // "N files, B bytes uncompressed, ..."
  const std::string listing = Line("unzip -Zt " + Q(package.string()));
  const double uncompressed = std::stod(listing.substr(listing.find(", ") + 2));
  std::printf("package: %.1f MB, %.1f MB uncompressed\n", fs::file_size(package) / 1e6, uncompressed / 1e6);

  // Sketch running, with the tests' stand-in of its plug-in.
  const fs::path apps = work / "apps";
  fs::create_directories(apps / "Sketch.app/Contents/MacOS");
  if (base::WriteFile(apps / "Sketch.app/Contents/Info.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                      "<key>CFBundleIdentifier</key><string>com.bohemiancoding.sketch3</string>\n"
                      "<key>CFBundleExecutable</key><string>Sketch</string>\n"
                      "<key>CFBundleShortVersionString</key><string>101.3</string>\n</dict>\n</plist>\n") ||
      base::WriteFile(apps / "Sketch.app/Contents/MacOS/Sketch", "#!/bin/sh\nwhile :; do sleep 1; done\n")) {
    return 1;
  }
  fs::permissions(apps / "Sketch.app/Contents/MacOS/Sketch", fs::perms::owner_all);
  setenv("HOME", home.c_str(), 1);
  setenv("VARNEL_APPLICATIONS_PATH", apps.c_str(), 1);
  const std::string sketch_pid =
      Line(Q((apps / "Sketch.app/Contents/MacOS/Sketch").string()) + " > /dev/null 2>&1 & echo $!");
  // The stand-in ends (with the work in hand) after a minute without a new
  // connection: one is made every 20 s until the run is over (the process
  // group is stopped then).
  const std::string peer_group = Line(
      "setsid sh -c '/usr/bin/python3 \"$0\" \"$1\" \"$2\" 0 0 101.3 & while sleep 20; do /usr/bin/python3 -c "
      "\"import socket, sys; s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.close()\" \"$1\"; done' " +
      Q((fs::path(VARNEL_SOURCE_DIR) / "desktop-api/files/testdata/upgrade_peer.py").string()) + " " +
      Q((home / ".varnel/com.bohemiancoding.sketch3/sketch.sock").string()) + " " + Q((work / "peer.jsonl").string()) +
      " > /dev/null 2>&1 & echo $!");
  for (int i = 0; i < 600 && !fs::exists(work / "peer.jsonl.ready"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const std::string store_dir = (work / "store").string();
  std::string local = base::NewUUID(), served = base::NewUUID(), file_id = base::NewUUID();
  const bool imported = fs::exists(imported_ids);
  if (imported) {
    std::istringstream ids(Line("cat " + Q(imported_ids.string())));
    ids >> local >> served >> file_id;
  }
  std::shared_ptr<zub::Store> store;
  if (!imported) {
    fs::remove_all(store_dir);
    store = bench::OpenBenchStore(store_dir);
    for (const std::string& id : {local, served}) {
      auto project = store->CreateProject(id);
      if (!project) return std::fprintf(stderr, "project: %s\n", project.error().Message().c_str()), 1;
    }
  }
  // The service is started anew (on a store opened anew) for the exports,
  // so that each road's peak is its own.
  const fs::path start = work / "varneld";
  auto serve = [&]() -> std::unique_ptr<ServiceChild> {
    fs::remove(work / "port");
    store = bench::OpenBenchStore(store_dir);
    auto service = std::make_unique<ServiceChild>(work / "port", store);
    for (int i = 0; i < 600 && !fs::exists(work / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string port = Line("cat " + Q((work / "port").string()));
    if (base::WriteFile(start, "#!/bin/sh\ncat <<'EOF'\n" +
                                   foundation::config::State{getpid(), std::stoi(port), "bench"}.JSON() +
                                   "\nEOF\n")) {
      return nullptr;
    }
    fs::permissions(start, fs::perms::owner_all);
    return service;
  };
  std::unique_ptr<ServiceChild> service = serve();
  if (!service) return 1;

  const std::string cli = "VARNELD_BIN_PATH=" + Q(start.string()) + " RAVEN_DSN= APP_ENV= " +
                          Q((fs::path(VARNEL_BINARY_DIR) / "varnel-cli" / "varnel-cli").string()) + " --store " +
                          Q(store_dir) + " --user-id u1 --user-name Bench --user-email bench@example.com ";
  auto import = [&](const std::string& project, const char* road) {
    return cli + road + " files import " + Q("path:" + package.string() + ",f:" + file_id + ",name:Big") +
           " --project-id " + project + " --branch-id master > /dev/null";
  };
  auto export_to = [&](const std::string& project, const char* road, const std::string& out) {
    return cli + road + " files export " + file_id + " " + Q(out) + " --project-id " + project + " > /dev/null";
  };

  const fs::path reference = work / "reference";
  const std::string git = "cd " + Q(reference.string()) +
                          " && export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=B "
                          "GIT_AUTHOR_EMAIL=b@example.com GIT_COMMITTER_NAME=B GIT_COMMITTER_EMAIL=b@example.com && ";
  bench::ChildRun ours_import{}, served_import{}, theirs_import{};
  long service_import_kib = 0;
  Processor service_import{};
  double stand_in_local = 0, stand_in_served = 0;
  const auto report_imports = [&] {
    Report("files import in process        ", "unzip -q + git add -A + commit ", ours_import, theirs_import,
           uncompressed, OfRun(ours_import), 0, stand_in_local);
    Report("files import through varneld   ", "unzip -q + git add -A + commit ", served_import, theirs_import,
           uncompressed, OfRun(served_import) + service_import, service_import_kib, stand_in_served);
  };
  if (!imported) {
    fs::remove_all(reference);
    bench::Run("git init -q " + Q(reference.string()));
    const pid_t peer = std::stoi(peer_group);
    const Processor peer_before = ProcessorSoFar(peer, true);
    ours_import = Shell(import(local, ""));
    const Processor peer_between = ProcessorSoFar(peer, true), service_before = service->SoFar();
    served_import = Shell(import(served, "--varneld"));
    service_import = service->SoFar() - service_before;
    stand_in_local = (peer_between - peer_before).total;
    stand_in_served = (ProcessorSoFar(peer, true) - peer_between).total;
    service_import_kib = service->Stop();
    theirs_import = Shell(git + "unzip -q " + Q(package.string()) + " -d " + file_id +
                          ".varnel && git add -A && git commit -qm imported");
    if (!ours_import.ok || !served_import.ok || !theirs_import.ok) {
      std::fprintf(stderr, "an import failed\n");
      return 1;
    }
    if (keep && base::WriteFile(imported_ids, local + " " + served + " " + file_id + "\n")) return 1;
    if (const char* only = std::getenv("VARNEL_BENCH_IMPORT_ONLY"); only != nullptr && *only != '\0') {
      bench::Run("kill -- -" + peer_group + "; kill " + sketch_pid + "; true");
      report_imports();
      if (!keep) fs::remove_all(work);
      return 0;
    }
    service = serve();
    if (!service) return 1;
  }
  for (const char* out : {"local.sketch", "served.sketch", "reference.zip"}) fs::remove(work / out);
  const bench::ChildRun ours_export = Shell(export_to(local, "", (work / "local.sketch").string()));
  const Processor service_before = service->SoFar();
  const bench::ChildRun served_export = Shell(export_to(served, "--varneld", (work / "served.sketch").string()));
  const Processor service_export = service->SoFar() - service_before;
  const bench::ChildRun theirs_export = Shell("cd " + Q((reference / (file_id + ".varnel")).string()) +
                                              " && zip -q -r -6 " + Q((work / "reference.zip").string()) + " .");
  const long service_kib = service->Stop();
  bench::Run("kill -- -" + peer_group + "; kill " + sketch_pid + "; true");

  if (!ours_export.ok || !served_export.ok || !theirs_export.ok) {
    std::fprintf(stderr, "an export failed\n");
    return 1;
  }
  if (!imported) report_imports();
  Report("files export in process        ", "zip -r -6 of the exploded file ", ours_export, theirs_export,
         uncompressed, OfRun(ours_export));
  Report("files export through varneld   ", "zip -r -6 of the exploded file ", served_export, theirs_export,
         uncompressed, OfRun(served_export) + service_export, service_kib);
  if (!keep) fs::remove_all(work);
  return 0;
}
