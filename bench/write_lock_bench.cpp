// The cost of the project's write lock on a commit of one small file: the
// files service's Commit (which takes the lock, removes what killed writers
// left and reads the branch again under it) against the same two-step commit
// made directly through the version-store service, without the lock. Each
// round saves the file anew (untimed) and then commits it on one side; the
// sides alternate so that both see the same repository growth. Medians of the
// rounds are compared, and the lock's own steps are timed alone as well.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/uuid.h"
#include "desktop-api/files/service.h"
#include "zub/branch.h"
#include "zub/project.h"
#include "zub/project_lock.h"
#include "zub/store.h"
#include "zubapi/service.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  constexpr int kRounds = 40;
  const fs::path work = fs::temp_directory_path() / ("write-lock-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path source = fs::path(VARNEL_SHARED_DIR) / "corpus/sketch/jupyter-renderers--icons-9a4f6bb.sketch";
  const base::Context ctx = base::Context::Background();
  const std::string project_id = base::NewUUID();
  const std::string file_id = base::NewUUID();

  auto store = zub::NewStoreWithRemoteURL((work / "store").string(), "https://git.example.com");
  if (!store) return std::fprintf(stderr, "store: %s\n", store.error().Message().c_str()), 1;
  (*store)->User = store::User{"u1", "Bench", "bench@example.com", ""};
  if (auto project = (*store)->CreateProject(project_id); !project) {
    return std::fprintf(stderr, "project: %s\n", project.error().Message().c_str()), 1;
  }
  auto zubapi = zubapi::NewService();
  auto svc = desktopapi::files::NewServiceWithOpts(nullptr, zubapi, nullptr, nullptr);
  const auto resolve = [&]() {
    desktopapi::apiutil::ResolveDescriptorOpts opts;
    opts.BranchID = "master";
    opts.SHA = "WorkingCopySHA";
    opts.SkipNetworkOps = true;
    return svc->ResolveDescriptor(ctx, *store, project_id, {}, opts);
  };

  std::vector<double> locked, unlocked, lock_alone;
  for (int round = 0; round < 2 * kRounds; ++round) {
    auto d = resolve();
    if (!d) return std::fprintf(stderr, "resolve: %s\n", d.error().Message().c_str()), 1;
    if (base::Error err = svc->Save(ctx, **d, source.string(), file_id, "Round " + std::to_string(round), false)) {
      return std::fprintf(stderr, "save: %s\n", err.Message().c_str()), 1;
    }
    d = resolve();
    if (!d) return std::fprintf(stderr, "resolve: %s\n", d.error().Message().c_str()), 1;
    const auto start = Clock::now();
    if (round % 2 == 0) {
      auto done = svc->Commit(ctx, **d, "locked", {file_id}, false, "");
      if (!done) return std::fprintf(stderr, "commit: %s\n", done.error().Message().c_str()), 1;
      locked.push_back(Since(start));
    } else {
      zubapi::CreateCommitOpts opts;
      opts.Message = "unlocked";
      auto commit = zubapi->CommitPaths(ctx, (*d)->Branch(), {file_id + ".varnel"}, {opts});
      if (!commit) return std::fprintf(stderr, "commit: %s\n", commit.error().Message().c_str()), 1;
      auto done = zubapi->FinalizeAndCheckoutCommit(ctx, (*d)->Branch(), *commit, nullptr);
      if (!done) return std::fprintf(stderr, "finalize: %s\n", done.error().Message().c_str()), 1;
      unlocked.push_back(Since(start));
    }
    auto again = resolve();
    if (!again) return 1;
    const auto lock_start = Clock::now();
    auto lock = (*again)->LockForWrite(ctx);
    if (!lock) return std::fprintf(stderr, "lock: %s\n", lock.error().Message().c_str()), 1;
    lock_alone.push_back(Since(lock_start));
  }

  const double with = Median(locked), without = Median(unlocked), alone = Median(lock_alone);
  std::printf("one-file commit with the write lock:    %.3f ms (median of %d)\n", with * 1e3, kRounds);
  std::printf("the same commit without it:             %.3f ms (median of %d)\n", without * 1e3, kRounds);
  std::printf("taking the lock and reading again alone: %.3f ms (median of %d)\n", alone * 1e3, 2 * kRounds);
  std::printf("ratio: %.3fx the unlocked commit's time (lock alone: %.1f%% of it)\n", with / without,
              100 * alone / without);
  fs::remove_all(work);
  return 0;
}
