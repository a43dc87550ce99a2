// Parsing and indexing a pack of 100 MB and more against `git index-pack`,
// single-threaded and with its default threads, on the same pack in the same
// run. The pack is made once with `git fast-import` from the header and
// documentation trees of the system and kept for later runs.
//
//   pack_index_bench [work folder]   (default: /tmp/varnel-pack-bench)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/file.h"
#include "base/io.h"
#include "gitengine/plumbing/format/idxfile/encoder.h"
#include "gitengine/plumbing/format/idxfile/writer.h"
#include "gitengine/plumbing/format/packfile/parser.h"
#include "gitengine/plumbing/format/packfile/scanner.h"

namespace fs = std::filesystem;
using namespace gitengine::plumbing::format;

namespace {

int Shell(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Writes a fast-import stream of every regular file below `roots`, one commit.
void WriteImportStream(const fs::path& out, const std::vector<fs::path>& roots) {
  std::ofstream s(out, std::ios::binary);
  std::vector<std::pair<std::string, int>> files;
  int mark = 0;
  for (const auto& root : roots) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      if (!in) continue;
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      s << "blob\nmark :" << ++mark << "\ndata " << data.size() << "\n" << data << "\n";
      files.emplace_back(it->path().relative_path().string(), mark);
    }
  }
  s << "commit refs/heads/main\ncommitter B <b@b> 1700000000 +0000\ndata 5\ntrees\n";
  for (const auto& [path, m] : files) s << "M 100644 :" << m << " " << path << "\n";
  s << "\n";
}

fs::path MakePack(const fs::path& work) {
  const fs::path repo = work / "repo";
  if (!fs::exists(repo / "done")) {
    fs::remove_all(repo);
    fs::create_directories(repo);
    WriteImportStream(work / "import.stream", {"/usr/include", "/usr/share/doc", "/usr/share/man", "/usr/share/info"});
    if (Shell("cd " + repo.string() + " && git init -q && git fast-import --quiet < " +
              (work / "import.stream").string()) != 0) {
      std::fprintf(stderr, "git fast-import failed\n");
      std::exit(1);
    }
    fs::remove(work / "import.stream");
    std::ofstream(repo / "done") << "1";
  }
  fs::path biggest;
  for (const auto& e : fs::directory_iterator(repo / ".git/objects/pack")) {
    if (e.path().extension() == ".pack" && (biggest.empty() || fs::file_size(e) > fs::file_size(biggest))) {
      biggest = e.path();
    }
  }
  return biggest;
}

// Our parse and index of `pack`, written to `idx`.
int IndexPack(const fs::path& pack, const fs::path& idx) {
  auto file = base::File::Open(pack);
  if (!file) return 1;
  packfile::FileReadSeeker source(&*file);
  packfile::Scanner scanner(&source);
  idxfile::Writer writer;
  auto parser = packfile::Parser::New(&scanner, {&writer});
  if (!parser) return 1;
  if (auto sum = (*parser)->Parse(); !sum) {
    std::fprintf(stderr, "parse: %s\n", sum.error().Message().c_str());
    return 1;
  }
  auto index = writer.Index();
  if (!index) return 1;
  auto out = base::File::Create(idx);
  if (!out) return 1;
  auto [n, err] = idxfile::Encoder(&*out).Encode(**index);
  if (err || out->Close()) return 1;
  return 0;
}

struct Run {
  double seconds;
  long max_rss_kib;
};

// Runs `fn` in a child process, for its own wall time and peak memory.
Run Measure(const std::function<int()>& fn) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "run failed\n");
    std::exit(1);
  }
  return {seconds, usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/varnel-pack-bench");
  fs::create_directories(work);
  const fs::path pack = MakePack(work);
  const auto size = fs::file_size(pack);
  std::printf("pack %s: %.1f MB\n", pack.filename().c_str(), size / 1e6);
  if (size < 100'000'000) std::printf("warning: the pack is smaller than 100 MB\n");

  // git index-pack runs outside any repository, so that it does not look
  // for each object in one.
  const fs::path copy = work / "bench.pack";
  if (!fs::exists(copy) || fs::file_size(copy) != size) fs::copy_file(pack, copy, fs::copy_options::overwrite_existing);
  const fs::path ours = work / "ours.idx", theirs = work / "theirs.idx";
  auto git = [&](const std::string& flags) {
    return [=] {
      return Shell("cd " + work.string() + " && GIT_CEILING_DIRECTORIES=" + work.parent_path().string() +
                   " git index-pack " + flags + " -o " + theirs.string() + " " + copy.string() + " >/dev/null");
    };
  };
  // Same bytes first, then time.
  Measure([&] { return IndexPack(copy, ours); });
  Measure(git("--threads=1"));
  if (Shell("cmp -s " + ours.string() + " " + theirs.string()) != 0) {
    std::printf("idx differs from git index-pack's\n");
    return 1;
  }
  const Run ours_run = Measure([&] { return IndexPack(copy, ours); });
  const Run single = Measure(git("--threads=1"));
  const Run threaded = Measure(git(""));
  std::printf("ours:                         %.2f s, peak %.1f MiB\n", ours_run.seconds, ours_run.max_rss_kib / 1024.0);
  std::printf("git index-pack --threads=1:   %.2f s, peak %.1f MiB\n", single.seconds, single.max_rss_kib / 1024.0);
  std::printf("git index-pack:               %.2f s, peak %.1f MiB\n", threaded.seconds, threaded.max_rss_kib / 1024.0);
  std::printf("index %s: %.2fx git's single-threaded time, %.2fx git's default time\n", pack.filename().c_str(),
              ours_run.seconds / single.seconds, ours_run.seconds / threaded.seconds);
  return 0;
}
