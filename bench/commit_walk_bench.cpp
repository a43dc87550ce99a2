// Walking a 100,000-commit history (a merge every 50 commits) in pre-order
// and by committer time from an in-memory storage, against
// git rev-list --count on the same history, in the same run.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/core.h>

#include "bench/internal/shell.h"
#include "gitengine/plumbing/memory_object.h"
#include "gitengine/plumbing/object/commit_walker.h"
#include "gitengine/storage/memory/storage.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace gitengine;

// The main line doesn't reach all of these: c99999 falls on the side line after the last merge, at
// c99998, so the walks and git should count 99,999.
constexpr int kCommits = 100000;

using bench::Run;

// Two lines of commits; every 50th commit of the main line merges the side line.
void MakeHistory(const stdfs::path& dir) {
  std::ofstream in(dir / "stream");
  int mark = 0, side = 0;
  // Marks run one ahead of i, as c0 gets mark 1. A commit without a from line continues its
  // branch's tip, so only the side line's first commit, c4, names its parent.
  for (int i = 0; i < kCommits; ++i) {
    const bool on_side = i % 5 == 4;
    const std::string ref = on_side ? "refs/heads/side" : "refs/heads/main";
    const std::string msg = fmt::format("c{}", i);
    in << "commit " << ref << "\nmark :" << ++mark << "\ncommitter C <c@example.com> " << 1000000 + i * 10
       << " +0000\ndata " << msg.size() << "\n" << msg << "\n";
    if (i == 4) in << "from :1\n";
    if (on_side) side = mark;
    // The merged mark is the latest side commit's: c48 merges mark 45, which is c44. In the stream
    // format, merge has to follow the message and any from line.
    if (!on_side && i % 50 == 48 && side != 0) in << "merge :" << side << "\n";
    in << "\n";
  }
  // Closing flushes the stream to disk before git reads it in another process.
  in.close();
  Run(fmt::format("cd '{0}' && git init -q --bare repo && git -C repo fast-import --quiet < stream", dir.string()));
}

template <typename F>
double Seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const stdfs::path dir = stdfs::temp_directory_path() / "varnel_commit_walk_bench";
  // The folder's name is fixed, so a run that stopped early may have left its repository here.
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  MakeHistory(dir);
  const std::string repo = (dir / "repo").string();

  storage::memory::Storage storage;
  std::istringstream batch(Run("git -C '" + repo + "' cat-file --batch-all-objects --batch"));
  std::string id, type;
  size_t size;
  // Each record is a header line, then exactly size bytes and a newline. The get() drops the
  // header's newline so that the read starts at the content; the next >> skips the newline after
  // it.
  while (batch >> id >> type >> size) {
    batch.get();
    std::vector<std::byte> content(size);
    batch.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(size));
    auto obj = std::make_shared<plumbing::MemoryObject>();
    obj->SetType(*plumbing::ParseObjectType(type));
    obj->SetContent(std::move(content));
    (void)storage.SetEncodedObject(obj);
  }
  const auto tip = plumbing::NewHash(Run("git -C '" + repo + "' rev-parse main"));
  const std::string want = Run("git -C '" + repo + "' rev-list --count main");

  // Takes a factory, so that each call walks afresh from the tip with a new iterator; the empty
  // error returned by the callback keeps the walk going.
  auto count = [&](auto make) {
    auto it = make(*plumbing::object::GetCommit(&storage, tip));
    long n = 0;
    if (auto err = it->ForEach([&](auto) {
          ++n;
          return base::Error();
        })) {
      fprintf(stderr, "walk failed\n");
      exit(1);
    }
    return n;
  };
  const auto pre = [](auto c) { return plumbing::object::NewCommitPreorderIter(c); };
  const auto ctime = [](auto c) { return plumbing::object::NewCommitIterCTime(c); };
  // Run's output keeps git's final newline, hence the one added to each count.
  if (std::to_string(count(pre)) + "\n" != want || std::to_string(count(ctime)) + "\n" != want) {
    fprintf(stderr, "commit counts differ from git's %s", want.c_str());
    return 1;
  }
  // Git's time includes starting its process and reading the repository, while the walks below
  // find their objects already loaded.
  const double git = Seconds([&] { Run("git -C '" + repo + "' rev-list --count main"); });
  const double ours_pre = Seconds([&] { count(pre); });
  const double ours_ctime = Seconds([&] { count(ctime); });
  printf("walk %s commits pre-order: %.2fx git rev-list --count's time\n", want.substr(0, want.size() - 1).c_str(),
         ours_pre / git);
  printf("walk %s commits by committer time: %.2fx git rev-list --count's time\n",
         want.substr(0, want.size() - 1).c_str(), ours_ctime / git);
  stdfs::remove_all(dir);
  return 0;
}
