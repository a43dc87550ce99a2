#include "VarnelSketchPlugin/sketch/sketch_instance.h"

#include <fcntl.h>

#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "VarnelSketchPlugin/hostapi/host.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "platform/apps/bundles.h"
#include "plugin/sketch/enable.h"

namespace sketchplugin::sketch {
namespace {

std::filesystem::path Home() {
  const char* home = std::getenv("HOME");
  return home ? home : "/";
}

}  // namespace

SketchInstance::SketchInstance(std::string bundle_id) : bundle_id_(std::move(bundle_id)) {
  if (bundle_id_ == "com.bohemiancoding.sketch3.beta") {
    app_name_ = "Sketch Beta";
    app_variant_ = "beta";
  } else if (bundle_id_ == "com.bohemiancoding.sketch3.private") {
    app_name_ = "Sketch Private";
    app_variant_ = "private";
  } else {
    app_name_ = "Sketch";
    app_variant_ = "stable";
  }
}

base::Result<SketchInstance> SketchInstance::HostSketch(const hostapi::Host& host) {
  auto bundle = host.MainBundleInfo();
  if (!bundle.bundle_identifier.starts_with("com.bohemiancoding")) return std::unexpected(ErrSketchRequired);
  SketchInstance instance(bundle.bundle_identifier);
  instance.bundle_path_ = bundle.bundle_path;
  return instance;
}

std::filesystem::path SketchInstance::SketchApplicationSupportDirectory() const {
  return Home() / "Library/Application Support/com.bohemiancoding.sketch3/";
}

std::filesystem::path SketchInstance::SketchPluginsDirectory() const {
  return SketchApplicationSupportDirectory() / "Plugins";
}

bool SketchInstance::IsInstalled() const { return platform::apps::FindBundle(bundle_id_).has_value(); }

void SketchInstance::Relaunch(std::chrono::milliseconds delay) const {
  if (bundle_path_.empty()) return;
  // Everything the waiting process needs is made before fork: after it, only
  // calls that are safe in a child of a threaded process are made, and the
  // bundle's program is executed directly, so no shell sees the path.
  auto bundle = platform::apps::ReadBundle(bundle_path_);
  if (!bundle) return;
  std::string executable = bundle->executable.string();
  char* argv[] = {executable.data(), nullptr};
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay);
  const timespec wait{static_cast<time_t>(seconds.count()),
                      static_cast<long>(std::chrono::nanoseconds(delay - seconds).count())};
  // Twice forked, in a session of its own: the waiting process must survive
  // the end of this application and its process group, and be no zombie here;
  // it holds none of this process's standard streams.
  pid_t child = fork();
  if (child == 0) {
    if (fork() != 0) _exit(0);
    setsid();
    platform::apps::RestoreDefaultSignals();
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    timespec left = wait;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    execv(executable.c_str(), argv);
    _exit(127);
  }
  close(null_fd);
  if (child > 0) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void SketchInstance::EnsurePluginEnabled() const {
  if (auto err = plugin::sketch::RemovePluginEntry(SketchApplicationSupportDirectory() / "plugins.plist")) {
    logging::Logger()->error("could not enable the plug-in: {}", err.Message());
  }
}

}  // namespace sketchplugin::sketch
