// For benchmark programs: Save of a document into a project's working tree,
// as the desktop application asks for it, in a child process.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "base/context.h"
#include "bench/internal/timing.h"
#include "desktop-api/files/service.h"
#include "zub/store.h"

namespace bench {

// Saves `path` as the file `file_id` named `name` of the project in the
// store at `store_dir`, without a branch draft; the store and the
// descriptor are prepared untimed, the save is timed. Without `save`, the
// child prepares and stops there: its peak is what the save starts from.
// With `measure`, the child hands it the save to run and reports what it
// returns as the run's figure (a measure of the save's own, such as its
// heap peak); the save then is not timed.
inline ChildRun MeasureSave(const std::string& store_dir, const std::string& project_id, const std::string& path,
                            const std::string& file_id, const std::string& name, bool save = true,
                            const std::function<int64_t(const std::function<bool()>& save)>& measure = {}) {
  return MeasureReportingChild([&](double& seconds, int64_t& figure) {
    const base::Context ctx = base::Context::Background();
    auto store = zub::NewStoreWithRemoteURL(store_dir, "https://git.example.com");
    if (!store) return 1;
    auto svc = desktopapi::files::NewServiceWithOpts(nullptr, nullptr, nullptr, nullptr);
    desktopapi::apiutil::ResolveDescriptorOpts opts;
    opts.BranchID = "master";
    opts.SHA = "WorkingCopySHA";
    opts.SkipNetworkOps = true;
    auto d = svc->ResolveDescriptor(ctx, *store, project_id, {}, opts);
    if (!d) return std::fprintf(stderr, "resolve: %s\n", d.error().Message().c_str()), 1;
    if (!save) return 0;
    const auto run = [&] {
      if (base::Error err = svc->Save(ctx, **d, path, file_id, name, false)) {
        std::fprintf(stderr, "save: %s\n", err.Message().c_str());
        return false;
      }
      return true;
    };
    if (measure) {
      bool saved = false;
      figure = measure([&] { return saved = run(); });
      return saved ? 0 : 1;
    }
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return 1;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return 0;
  });
}

}  // namespace bench
