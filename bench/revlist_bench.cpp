// Listing the objects to send over an in-memory storage of a 3,000-commit
// history of 2,000 files (merges from a side line), for the whole history and
// for a push of the last 20 commits, against git rev-list --objects on the
// same repository, in the same run; and the peak memory and processor time
// of each side in a child process, ours listing through the engine's storage
// of the same repository on disk.
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <fmt/core.h>

#include "bench/internal/shell.h"
#include "bench/internal/timing.h"
#include "gitengine/plumbing/object/internal/batch_fixture.h"
#include "gitengine/plumbing/revlist/revlist.h"
#include "gitengine/storage/filesystem/storage.h"
#include "gitengine/storage/memory/object_storage.h"

namespace {

namespace stdfs = std::filesystem;
using namespace gitengine;

constexpr int kCommits = 3000;
constexpr int kFiles = 2000;

using bench::Run;

std::string Path(int file) { return fmt::format("d{}/e{}/f{}", file % 20, file % 7, file); }

// Every file once, then three changed files a commit; every fifth commit on a
// side line that the main line merges every 100 commits.
void MakeHistory(const stdfs::path& dir) {
  std::ofstream in(dir / "stream");
  auto data = [&](const std::string& s) { in << "data " << s.size() << "\n" << s << "\n"; };
  int mark = 0, side = 0;
  for (int i = 0; i < kCommits; ++i) {
    const bool on_side = i > 0 && i % 5 == 0;
    in << "commit refs/heads/" << (on_side ? "side" : "main") << "\nmark :" << ++mark << "\ncommitter C <c@example.com> "
       << 1000000 + i * 10 << " +0000\n";
    data(fmt::format("c{}", i));
    if (on_side && side == 0) in << "from :1\n";
    if (on_side) side = mark;
    if (!on_side && i % 100 == 99) in << "merge :" << side << "\n";
    if (i == 0) {
      for (int f = 0; f < kFiles; ++f) {
        in << "M 100644 inline " << Path(f) << "\n";
        data(fmt::format("file {}\n", f));
      }
    }
    for (int k = 0; k < 3; ++k) {
      const int f = (i * 7 + k * 613) % kFiles;
      in << "M 100644 inline " << Path(f) << "\n";
      data(fmt::format("file {} at {}\n", f, i));
    }
    in << "\n";
  }
  in.close();
  Run(fmt::format("cd '{0}' && git init -q --bare repo && git -C repo fast-import --quiet < stream", dir.string()));
}

}  // namespace

int main() {
  const stdfs::path dir = stdfs::temp_directory_path() / "varnel_revlist_bench";
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  MakeHistory(dir);
  const std::string git = "git -C '" + (dir / "repo").string() + "' ";
  const auto tip = plumbing::NewHash(Run(git + "rev-parse main"));
  const auto old = plumbing::NewHash(Run(git + "rev-parse main~20"));

  struct Case {
    const char* name;
    std::vector<plumbing::Hash> ignore;
    std::string args;
  };
  const Case kCases[] = {{"whole history", {}, "main"}, {"push of 20 commits", {old}, "main --not main~20"}};
  // Peaks first, while this process holds nothing that a child would inherit.
  for (const auto& c : kCases) {
    const bench::ChildRun ours = bench::MeasureChild([&] {
      auto fs_storage = storage::filesystem::NewStorage(utils::fs::Filesystem(dir / "repo"));
      return plumbing::revlist::Objects(fs_storage.get(), {tip}, c.ignore) ? 0 : 1;
    });
    const bench::ChildRun theirs = bench::MeasureChild(
        [&] { return system((git + "rev-list --objects " + c.args + " > /dev/null").c_str()) == 0 ? 0 : 1; });
    if (!ours.ok || !theirs.ok) {
      fprintf(stderr, "%s: a run failed\n", c.name);
      return 1;
    }
    printf("peak memory, %s: %.2fx git rev-list --objects's (%.1f MiB against %.1f MiB)\n", c.name,
           double(ours.peak_kib) / double(theirs.peak_kib), ours.peak_kib / 1024.0, theirs.peak_kib / 1024.0);
    // The listing a push does once per process, with nothing warm yet: where
    // first touches of memory cost most. Ours runs in a forked child, git's
    // child is the shell that starts it.
    printf("processor time of a first listing in a new process, %s: %.2fx git rev-list --objects's (%.1f ms against %.1f ms)\n",
           c.name, ours.cpu_seconds / theirs.cpu_seconds, ours.cpu_seconds * 1e3, theirs.cpu_seconds * 1e3);
  }

  storage::memory::ObjectStorage storage;
  if (auto err = plumbing::object::internal::StoreCatFileBatch(Run(git + "cat-file --batch-all-objects --batch"),
                                                               storage)) {
    fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  for (const auto& c : kCases) {
    std::set<std::string> want;
    std::istringstream listed(Run(git + "rev-list --objects " + c.args));
    for (std::string line; std::getline(listed, line);) want.insert(line.substr(0, 40));
    auto ours = plumbing::revlist::Objects(&storage, {tip}, c.ignore);
    std::set<std::string> got;
    for (const auto& h : ours.value()) got.insert(h.String());
    if (got != want) {
      fprintf(stderr, "%s: %zu objects listed, git lists %zu\n", c.name, got.size(), want.size());
      return 1;
    }
    const double theirs = bench::BestSeconds(5, [&] { Run(git + "rev-list --objects " + c.args + " > /dev/null"); });
    const double mine = bench::BestSeconds(5, [&] { (void)plumbing::revlist::Objects(&storage, {tip}, c.ignore); });
    printf("objects to send, %s (%zu objects): %.2fx git rev-list --objects's time (%.1f ms against %.1f ms)\n",
           c.name, got.size(), mine / theirs, mine * 1e3, theirs * 1e3);
  }
  // The same listings through the engine's storage of the repository on disk,
  // as a push reads them: a storage opened anew for each run.
  for (const auto& c : kCases) {
    const double theirs = bench::BestSeconds(5, [&] { Run(git + "rev-list --objects " + c.args + " > /dev/null"); });
    const double mine = bench::BestSeconds(5, [&] {
      auto fs_storage = storage::filesystem::NewStorage(utils::fs::Filesystem(dir / "repo"));
      (void)plumbing::revlist::Objects(fs_storage.get(), {tip}, c.ignore);
    });
    printf("objects to send from the repository on disk, %s: %.2fx git rev-list --objects's time (%.1f ms against %.1f ms)\n",
           c.name, mine / theirs, mine * 1e3, theirs * 1e3);
  }
  stdfs::remove_all(dir);
  return 0;
}
