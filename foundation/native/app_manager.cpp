/*
 * Looks up, starts, hides and quits applications by bundle identifier. Each operation resolves the
 * identifier to an installed bundle and, where needed, to its running instance, and keeps nothing
 * between calls, so a poll sees the current state. The internal functions return 1, 0 or -1 to
 * tell success, time-out and refusal apart; the public methods reduce that to a bool.
 */
#include "foundation/native/app_manager.h"

#include <array>
#include <optional>
#include <thread>
#include <utility>

#include "platform/apps/bundles.h"

namespace foundation::native {
namespace {

namespace apps = platform::apps;
using std::chrono::milliseconds;

constexpr milliseconds kPollInterval{100};

// The Info.plist keys read, in this order, and their normalised names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kInfoKeys = {{
    {"CFBundleVersion", "buildNumber"},
    {"CFBundleShortVersionString", "version"},
    {"CFBundleName", "name"},
    {"CFBundleIdentifier", "id"},
}};

// An application that is not installed and one that is not running give the same empty result.
std::optional<apps::RunningApp> RunningInstance(std::string_view bundle_id) {
  std::optional<apps::Bundle> bundle = apps::FindBundle(bundle_id);
  if (!bundle) return std::nullopt;
  return apps::FindRunning(*bundle);
}

// Polls `done` ten times a second: the first poll at once, the last when the
// time-out's polls are used up (one poll for a time-out below a second).
template <class Done>
bool Poll(std::chrono::seconds timeout, Done done) {
  // For 2 seconds this is 2 * 1000 / 100 = 20 polls. A pause follows the last failed poll too, so
  // giving up takes about the whole time-out, and a time-out of 0 still costs one pause.
  const long long polls = timeout.count() * 1000 / kPollInterval.count();
  for (long long made = 1;; ++made) {
    if (done()) return true;
    std::this_thread::sleep_for(kPollInterval);
    if (timeout.count() < 1 || made >= polls) return false;
  }
}

// 1 once the instance has finished launching, 0 when the time-out passes.
int WaitAppLaunched(std::string_view bundle_id, std::chrono::seconds timeout) {
  if (auto running = RunningInstance(bundle_id); running && running->finished_launching) return 1;
  return Poll(timeout, [&] {
    // Looked up anew at each poll, since the instance may appear, finish launching or vanish in
    // between.
    auto running = RunningInstance(bundle_id);
    return running && running->finished_launching;
  }) ? 1 : 0;
}

// The launch request: false when the application is not installed or could
// not be started.
bool RequestLaunch(std::string_view bundle_id, bool activate) {
  std::optional<apps::Bundle> bundle = apps::FindBundle(bundle_id);
  if (!bundle || !apps::Launch(*bundle)) return false;
  if (activate) {
    // Activation needs a process id; when no running instance is found yet, it is skipped and the
    // request still counts as made.
    if (auto running = apps::FindRunning(*bundle)) apps::Activate(running->pid);
  }
  return true;
}

int OpenApp(std::string_view bundle_id, bool activate) { return RequestLaunch(bundle_id, activate) ? 1 : 0; }

// Gives -1 when the launch request failed and 0 when it was made but launching did not finish in
// time.
int OpenAppAndWait(std::string_view bundle_id, bool activate, std::chrono::seconds timeout) {
  if (!RequestLaunch(bundle_id, activate)) return -1;
  return WaitAppLaunched(bundle_id, timeout);
}

int IsAppRunning(std::string_view bundle_id, std::chrono::seconds timeout) {
  if (!RunningInstance(bundle_id)) return 0;
  // The result is ignored on purpose: an instance still launching at the time-out counts as
  // running. The wait only gives it time to finish, so the call can block for the whole time-out.
  WaitAppLaunched(bundle_id, timeout);
  return 1;
}

int QuitApp(std::string_view bundle_id) {
  auto running = RunningInstance(bundle_id);
  return running && apps::Terminate(running->pid) ? 1 : 0;
}

// An application that is not running counts as quit here and gives 1, whereas QuitApp gives 0 for
// it. A refused request gives -1, an instance still there at the time-out 0.
int QuitAppAndWait(std::string_view bundle_id, std::chrono::seconds timeout) {
  auto running = RunningInstance(bundle_id);
  if (!running) return 1;
  if (!apps::Terminate(running->pid)) return -1;
  return Poll(timeout, [&] { return !RunningInstance(bundle_id); }) ? 1 : 0;
}

}  // namespace

void DefaultAppManager::Hide(std::string_view bundle_id) {
  if (auto running = RunningInstance(bundle_id)) apps::Hide(running->pid);
}

std::map<std::string, std::string> DefaultAppManager::Info(std::string_view bundle_id) {
  std::map<std::string, std::string> info;
  std::optional<apps::Bundle> bundle = apps::FindBundle(bundle_id);
  if (!bundle) return info;
  for (const auto& [key, normalised] : kInfoKeys) {
    auto value = bundle->info.find(std::string(key));
    // Empty values are left out like missing ones, so a key present in the result has text.
    if (value != bundle->info.end() && !value->second.empty()) info.emplace(normalised, value->second);
  }
  // The path is added only beside at least one property, so an empty map means not installed or
  // nothing readable.
  if (!info.empty()) info.emplace("path", bundle->path.string());
  return info;
}

bool DefaultAppManager::IsInstalled(std::string_view bundle_id) { return apps::FindBundle(bundle_id).has_value(); }

bool DefaultAppManager::IsRunning(std::string_view bundle_id, std::chrono::seconds timeout) {
  return IsAppRunning(bundle_id, timeout) == 1;
}

bool DefaultAppManager::Open(std::string_view bundle_id, bool activate) { return OpenApp(bundle_id, activate) == 1; }

bool DefaultAppManager::OpenAndWait(std::string_view bundle_id, bool activate, std::chrono::seconds timeout) {
  // Both a failed request (-1) and a time-out (0) become false, so a caller cannot tell from false
  // that nothing was started.
  return OpenAppAndWait(bundle_id, activate, timeout) > 0;
}

bool DefaultAppManager::Quit(std::string_view bundle_id) { return QuitApp(bundle_id) == 1; }

bool DefaultAppManager::QuitAndWait(std::string_view bundle_id, std::chrono::seconds timeout) {
  return QuitAppAndWait(bundle_id, timeout) > 0;
}

}  // namespace foundation::native
