// For benchmark programs: runs measured in a child process (wall time and
// that process's own peak memory), and a pack of 100 MB and more made once
// with `git fast-import` from the header and documentation trees of the
// system and kept in a work folder for later runs.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bench/internal/timing.h"

namespace bench {

// The exit status of a shell command, -1 when it did not exit.
inline int Shell(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Runs measured in a child process: the one form of bench/internal/timing.h.
using bench::ChildRun;
inline ChildRun Measure(const std::function<int()>& child) { return MeasureChild(child); }

// Writes a fast-import stream of every regular file below `roots`, one commit.
inline void WriteImportStream(const std::filesystem::path& out, const std::vector<std::filesystem::path>& roots) {
  namespace fs = std::filesystem;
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

// The biggest pack of the repository kept in `work`/repo, made first when missing.
inline std::filesystem::path MakeBigPack(const std::filesystem::path& work) {
  namespace fs = std::filesystem;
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

}  // namespace bench
