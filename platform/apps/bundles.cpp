#include "platform/apps/bundles.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

extern char** environ;

namespace platform::apps {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kReadyEnv = "VARNEL_APP_READY_DIR";

std::optional<std::string> ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> SplitNul(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    size_t end = text.find('\0');
    parts.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

// True when the command line runs `executable` itself, or runs it as a
// script through its interpreter (which the kernel puts first, perhaps with
// one option).
bool RunsExecutable(const std::vector<std::string>& argv, const std::string& executable) {
  for (size_t i = 0; i < argv.size() && i < 3; ++i) {
    if (argv[i] == executable) return true;
  }
  return false;
}

void EnsureFolder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
}

}  // namespace

std::vector<fs::path> SearchFolders() {
  std::vector<fs::path> folders;
  if (const char* extra = std::getenv("VARNEL_APPLICATIONS_PATH")) {
    std::string_view rest = extra;
    while (true) {
      size_t colon = rest.find(':');
      std::string_view part = rest.substr(0, colon);
      if (!part.empty()) folders.emplace_back(part);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (const char* home = std::getenv("HOME"); home && *home) folders.push_back(fs::path(home) / "Applications");
  folders.emplace_back("/Applications");
  return folders;
}

std::optional<Bundle> ReadBundle(const fs::path& path) {
  std::optional<std::string> xml = ReadWhole(path / "Contents" / "Info.plist");
  if (!xml) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(xml->data(), static_cast<uint32_t>(xml->size()), &root);
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (!root || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;

  Bundle bundle;
  bundle.path = path;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root, &it);
  while (it) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root, it, &key, &value);
    if (!key) break;
    std::string name = key;
    std::free(key);
    if (plist_get_node_type(value) == PLIST_STRING) {
      char* text = nullptr;
      plist_get_string_val(value, &text);
      if (text) bundle.info[name] = text;
      std::free(text);
    } else if (name == "VarnelSignalsLaunch" && plist_get_node_type(value) == PLIST_BOOLEAN) {
      bundle.signals_launch = plist_bool_val_is_true(value);
    }
  }
  std::free(it);
  auto exe = bundle.info.find("CFBundleExecutable");
  std::string exe_name = exe != bundle.info.end() ? exe->second : path.stem().string();
  bundle.executable = path / "Contents" / "MacOS" / exe_name;
  return bundle;
}

std::optional<Bundle> FindBundle(std::string_view bundle_id) {
  if (bundle_id.empty()) return std::nullopt;
  for (const fs::path& folder : SearchFolders()) {
    std::error_code ec;
    std::vector<fs::path> candidates;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".app") candidates.push_back(it->path());
    }
    std::sort(candidates.begin(), candidates.end());
    for (const fs::path& candidate : candidates) {
      std::optional<Bundle> bundle = ReadBundle(candidate);
      if (!bundle) continue;
      auto id = bundle->info.find("CFBundleIdentifier");
      if (id != bundle->info.end() && id->second == bundle_id) return bundle;
    }
  }
  return std::nullopt;
}

std::optional<RunningApp> FindRunning(const Bundle& bundle) {
  const std::string executable = bundle.executable.string();
  std::optional<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || ptr != name.data() + name.size()) continue;
    // A process that has ended but is not yet reaped has an empty command line.
    std::optional<std::string> cmdline = ReadWhole(it->path() / "cmdline");
    if (!cmdline || cmdline->empty()) continue;
    if (RunsExecutable(SplitNul(*cmdline), executable) && (!found || pid < *found)) found = pid;
  }
  if (!found) return std::nullopt;
  bool ready = !bundle.signals_launch || fs::exists(ReadyFolder() / std::to_string(*found), ec);
  return RunningApp{*found, ready};
}

bool Launch(const Bundle& bundle) {
  if (FindRunning(bundle)) return true;
  const fs::path ready = ReadyFolder();
  EnsureFolder(ready);

  // Everything the child needs is made before fork: after it, only calls
  // that are safe in a child of a threaded process are made.
  std::string executable = bundle.executable.string();
  std::vector<std::string> env_texts;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    if (!(entry.starts_with(kReadyEnv) && entry.size() > kReadyEnv.size() && entry[kReadyEnv.size()] == '=')) {
      env_texts.emplace_back(entry);
    }
  }
  env_texts.push_back(std::string(kReadyEnv) + "=" + ready.string());
  std::vector<char*> envp;
  for (std::string& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  char* argv[] = {executable.data(), nullptr};
  // The child's own ready marker path, its process id written in after fork:
  // a marker left by an earlier process of the same id must not count.
  std::string marker = (ready / "").string() + std::string(24, '\0');
  const size_t marker_digits = marker.size() - 24;

  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return false;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(null_fd);
    return false;
  }
  // Twice forked, so that the application is nobody's child and outlives us
  // like an application of the desktop; the report pipe tells whether the
  // exec worked (it closes unread on success).
  pid_t child = fork();
  if (child == 0) {
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    setsid();
    char digits[24];
    int count = 0;
    for (pid_t own = getpid(); own > 0; own /= 10) digits[count++] = static_cast<char>('0' + own % 10);
    for (int i = 0; i < count; ++i) marker[marker_digits + i] = digits[count - 1 - i];
    unlink(marker.c_str());
    // A fresh application starts with the default signal handling, whatever
    // its launcher blocked or ignored.
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execve(executable.c_str(), argv, envp.data());
    int err = errno;
    [[maybe_unused]] ssize_t n = write(report[1], &err, sizeof err);
    _exit(127);
  }
  close(report[1]);
  close(null_fd);
  bool started = child > 0;
  if (started) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    started = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (started) {
    int err = 0;
    ssize_t n;
    while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    started = n == 0;
  }
  close(report[0]);
  return started;
}

void Activate(pid_t pid) { kill(pid, SIGCONT); }

void Hide(pid_t pid) { kill(pid, SIGWINCH); }

bool Terminate(pid_t pid) {
  pid_t target = getpgid(pid) == pid ? -pid : pid;
  return kill(target, SIGTERM) == 0;
}

fs::path ReadyFolder() {
  return fs::temp_directory_path() / ("varnel-apps-" + std::to_string(getuid()));
}

}  // namespace platform::apps
