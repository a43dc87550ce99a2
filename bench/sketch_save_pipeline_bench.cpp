// The Sketch plug-in's save pipeline: from the end of the host's write of an
// editing copy to the end of its version request (queue, branch check,
// `varnel-cli files save`, completion), against running `varnel-cli files
// save` with the same arguments on the same file directly. Both sides save
// the same edit of a corpus document into a store of the real program; best
// of several rounds each, alternating.
//
// This varnel-cli has no `branches` commands yet: the plug-in's program is a
// small shell wrapper that answers `branches current` from git and runs the
// real program for everything else, so the pipeline pays a second child
// process per save as it will with the real command.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "VarnelSketchPlugin/bootstrap/bootstrap.h"
#include "VarnelSketchPlugin/host/sketch.h"
#include "VarnelSketchPlugin/hostapi/model.h"
#include "VarnelSketchPlugin/hostapi/notifications.h"
#include "VarnelSketchPlugin/hostapi/queue.h"
#include "VarnelSketchPlugin/sdk/url_manager.h"
#include "base/context.h"
#include "base/json/value.h"
#include "base/uuid.h"
#include "bench/internal/shell.h"
#include "bench/internal/timing.h"
#include "desktop-api/files/descriptor.h"
#include "desktop-api/files/service.h"
#include "files/registry/registry.h"
#include "zub/project.h"
#include "zub/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;

int Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

int main() {
  const fs::path home = fs::temp_directory_path() / ("sketch-save-pipeline-bench-" + std::to_string(getpid()));
  fs::create_directories(home / "bin");
  setenv("HOME", home.c_str(), 1);
  const fs::path cli = fs::path(VARNEL_BINARY_DIR) / "varnel-cli/varnel-cli";
  const fs::path source = fs::path(VARNEL_SHARED_DIR) / "corpus/sketch/vault--Design-428c04a.sketch";
  const base::Context ctx = base::Context::Background();

  // A project holding the corpus document on master, in the default store.
  const std::string project_id = base::NewUUID(), file_id = base::NewUUID();
  const fs::path store_path = home / "Library/Application Support/Varnel";
  fs::create_directories(store_path.parent_path());
  auto store = zub::NewStoreWithRemoteURL(store_path.string(), "https://git.example.com");
  if (!store) return Fail("store: " + store.error().Message());
  (*store)->User = store::User{"u1", "Bench", "bench@example.com", ""};
  auto project = (*store)->CreateProject(project_id);
  if (!project) return Fail("project: " + project.error().Message());
  const std::string repo = (*project)->RepoDir();
  auto read = files::registry::NewPathReader(source)->Read(ctx);
  if (!read) return Fail("read: " + read.error().Message());
  (*read)->SetID(file_id).SetName("Design");
  if (base::Error err = files::registry::WriteToPath(ctx, *read, fs::path(repo) / (file_id + ".varnel"), false)) {
    return Fail("write: " + err.Message());
  }
  bench::Run("cd " + Quoted(repo) +
             " && export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=A GIT_AUTHOR_EMAIL=a@e "
             "GIT_COMMITTER_NAME=A GIT_COMMITTER_EMAIL=a@e && git add -A && git commit -qm design");

  const fs::path wrapper = home / "bin/varnel-cli";
  {
    std::ofstream out(wrapper);
    out << "#!/bin/sh\n"
           "if [ \"$1\" = branches ] && [ \"$2\" = current ]; then\n"
           "  b=$(git -C " << Quoted(repo) << " rev-parse --abbrev-ref HEAD)\n"
           "  h=$(git -C " << Quoted(repo) << " rev-parse HEAD)\n"
           "  printf '{\"success\":true,\"data\":{\"id\":\"%s\",\"projectId\":\"%s\",\"head\":\"%s\"}}\\n' "
           "\"$b\" \"$4\" \"$h\"\n"
           "  exit 0\n"
           "fi\n"
           "exec " << Quoted(cli.string()) << " \"$@\"\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);

  sketchplugin::host::StandInSketch sketch;
  if (sketch.StandardUserDefaults().SetObjectForKey(
          "varnel-config", base::json::Map{{"cliPath", wrapper.string()}, {"env", "release"}})) {
    return Fail("defaults");
  }
  sketchplugin::bootstrap::VarnelPlugin plugin(sketch);
  plugin.Startup();
  const std::string bundle = plugin.Manager().URLManager()->VarnelDocumentsURL().filename().string();

  // The editing copy, made by the file operations behind `files create-editing-file`.
  auto service = desktopapi::files::NewServiceWithOpts(nullptr, nullptr, nullptr, nullptr);
  desktopapi::apiutil::ResolveDescriptorOpts opts;
  opts.BranchID = "master";
  opts.SHA = "WorkingCopySHA";
  opts.SkipNetworkOps = true;
  auto d = service->ResolveDescriptor(ctx, *store, project_id, {bundle}, std::move(opts));
  if (!d) return Fail("resolve: " + d.error().Message());
  auto copy = service->CreateEditingFile(ctx, **d, file_id, "Proj", false, false);
  if (!copy) return Fail("editing copy: " + copy.error().Message());

  auto opened = sketch.OpenDocumentWithContentsOfURL(*copy, true);
  if (!opened) return Fail("open: " + opened.error().Message());
  auto doc = *opened;
  sketch.BecomeCurrent(doc);
  for (auto end = Clock::now() + std::chrono::seconds(120); plugin.RegisteredBootstraps().empty();) {
    if (Clock::now() > end) return Fail("no bootstrap");
    usleep(10000);
  }

  std::mutex mu;  // guards written
  Clock::time_point written;
  sketch.DefaultCenter().AddObserver(sketchplugin::bootstrap::kVarnelNotificationSketchFileSaved, nullptr,
                                     [&](const sketchplugin::hostapi::Notification&) {
                                       std::lock_guard lock(mu);
                                       written = Clock::now();
                                     });
  int edits = 0;
  auto edit = [&] {
    doc->DocumentDataObject()->Pages().front()->Properties().Set("name", "Edited " + std::to_string(++edits));
    doc->UpdateChangeCount();
  };
  auto host_save = [&] {
    sketch.Dispatcher().MainQueue().Sync([&] {
      doc->SaveToURL(doc->FileURL(), sketchplugin::hostapi::kSketchFileType,
                     sketchplugin::hostapi::SaveOperation::kSave, {});
    });
  };
  const std::string direct = Quoted(cli.string()) + " files save " + Quoted(doc->FileURL().string()) + " --file-id " +
                             file_id + " --project-id " + project_id + " --branch-id master --name Design >/dev/null";

  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    edit();
    host_save();
    if (!plugin.SaveGroup().Wait(std::chrono::minutes(10))) return Fail("pipeline did not finish");
    {
      std::lock_guard lock(mu);
      ours = std::min(ours, std::chrono::duration<double>(Clock::now() - written).count());
    }
    // The same kind of edit, written by the host without a version, then saved directly.
    edit();
    plugin.PauseSaveVarnelVersion();
    host_save();
    if (!plugin.SaveGroup().Wait(std::chrono::minutes(10))) return Fail("paused save did not finish");
    plugin.ResumeSaveVarnelVersion();
    const auto start = Clock::now();
    if (std::system(direct.c_str()) != 0) return Fail("direct files save failed");
    theirs = std::min(theirs, std::chrono::duration<double>(Clock::now() - start).count());
  }
  if (bench::Run("git -C " + Quoted(repo) + " status --porcelain").empty()) return Fail("nothing was saved");

  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  std::printf("document: %s, %.1f MB\n", source.filename().c_str(), fs::file_size(*copy) / 1e6);
  std::printf("save pipeline (after the host's write):  %.3f s (best of %d)\n", ours, kRounds);
  std::printf("varnel-cli files save, run directly:     %.3f s (best of %d)\n", theirs, kRounds);
  std::printf("ratio: %.2fx the direct run's time\n", ours / theirs);
  std::printf("peak memory: plug-in process %ld KiB (host and open document included), varnel-cli %ld KiB\n",
              bench::PeakKiB(), children.ru_maxrss);
  doc->Close();
  sketch.Dispatcher().DrainMainQueue();
  fs::remove_all(home);
  return 0;
}
