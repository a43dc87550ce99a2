/*
 * Locates ".app" folders, reads their property lists into Bundle values, and starts, finds and
 * signals the processes that run them. FindBundle and FindBundleForURL both go through
 * FirstBundle, which reads the disk again on each call, so nothing is cached between look-ups.
 * Launch and OpenURL share Start, which forks twice and learns through a pipe whether the exec
 * worked. The link between starting and finding is the full executable path: Start passes it as
 * the first argument, and FindRunning looks for that text in /proc. Readiness travels through
 * marker files in ReadyFolder(), named by process id.
 */
#include "platform/apps/bundles.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

// None means the file could not be opened; an empty file gives an empty string, a difference
// FindRunning has to check for itself. Reading to the end of the stream also suits /proc files,
// which report no size.
std::optional<std::string> ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A closing NUL ends the last part and adds no empty one, while empty arguments in between are
// kept: "a\0\0b\0" gives "a", "", "b".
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

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The text items of the list `list_key` of each dictionary in the list
// `types_key` of the property list, lower-cased.
std::vector<std::string> ClaimedNames(plist_t root, const char* types_key, const char* list_key) {
  // Entries of an unexpected type are skipped one by one, so a malformed claim does not hide the
  // well-formed ones beside it.
  std::vector<std::string> names;
  plist_t types = plist_dict_get_item(root, types_key);
  if (!types || plist_get_node_type(types) != PLIST_ARRAY) return names;
  for (uint32_t i = 0; i < plist_array_get_size(types); ++i) {
    plist_t type = plist_array_get_item(types, i);
    plist_t list = type && plist_get_node_type(type) == PLIST_DICT ? plist_dict_get_item(type, list_key) : nullptr;
    if (!list || plist_get_node_type(list) != PLIST_ARRAY) continue;
    for (uint32_t j = 0; j < plist_array_get_size(list); ++j) {
      plist_t item = plist_array_get_item(list, j);
      if (!item || plist_get_node_type(item) != PLIST_STRING) continue;
      char* text = nullptr;
      // The library hands out an allocated copy of the text, which has to be freed here; the nodes
      // themselves stay owned by the tree.
      plist_get_string_val(item, &text);
      if (text) names.push_back(Lower(text));
      std::free(text);
    }
  }
  return names;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a "file://" URL, its escapes decoded (the query and fragment dropped).
std::string FileURLPath(std::string_view url) {
  // The caller must have checked the prefix: substr throws when the URL is shorter than those
  // seven characters.
  std::string_view rest = url.substr(std::string_view("file://").size());
  // Cut before decoding, so that an escaped "%3F" or "%23" stays part of the file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    // "%20" becomes 2 * 16 + 0 = 32, a space. An incomplete or invalid escape such as "%2" at the
    // end or "%zz" is copied as it stands.
    if (rest[i] == '%' && i + 2 < rest.size() && HexValue(rest[i + 1]) >= 0 && HexValue(rest[i + 2]) >= 0) {
      path += static_cast<char>(HexValue(rest[i + 1]) * 16 + HexValue(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  return path;
}

// Every bundle of the search folders, earlier folders first, each folder by name.
template <class Match>
std::optional<Bundle> FirstBundle(const Match& match) {
  for (const fs::path& folder : SearchFolders()) {
    std::error_code ec;
    std::vector<fs::path> candidates;
    // A folder that is missing or unreadable sets ec and simply contributes no candidates; the
    // search moves on to the next one.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".app") candidates.push_back(it->path());
    }
    // Directory iteration has no defined order; sorting makes the winner among several matching
    // bundles the same each time.
    std::sort(candidates.begin(), candidates.end());
    for (const fs::path& candidate : candidates) {
      std::optional<Bundle> bundle = ReadBundle(candidate);
      if (bundle && match(*bundle)) return bundle;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> SearchFolders() {
  std::vector<fs::path> folders;
  if (const char* extra = std::getenv("VARNEL_APPLICATIONS_PATH")) {
    std::string_view rest = extra;
    while (true) {
      size_t colon = rest.find(':');
      std::string_view part = rest.substr(0, colon);
      // Empty parts, as in "a::b" or an empty variable, are dropped.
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
  // Frees the tree on every return below. Values taken from the dictionary belong to it and must
  // not be freed separately.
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
    // The iterator itself does not become null; a null key marks the end of the dictionary. Each
    // key is an allocated copy, hence the free below.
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
  bundle.url_schemes = ClaimedNames(root, "CFBundleURLTypes", "CFBundleURLSchemes");
  bundle.document_extensions = ClaimedNames(root, "CFBundleDocumentTypes", "CFBundleTypeExtensions");
  auto exe = bundle.info.find("CFBundleExecutable");
  // Only a missing key falls back to the folder name, "B.app" giving "B". Whether the executable
  // exists is not checked here; Start finds out.
  std::string exe_name = exe != bundle.info.end() ? exe->second : path.stem().string();
  bundle.executable = path / "Contents" / "MacOS" / exe_name;
  return bundle;
}

std::optional<Bundle> FindBundle(std::string_view bundle_id) {
  if (bundle_id.empty()) return std::nullopt;
  return FirstBundle([bundle_id](const Bundle& bundle) {
    auto id = bundle.info.find("CFBundleIdentifier");
    return id != bundle.info.end() && id->second == bundle_id;
  });
}

std::optional<Bundle> FindBundleForURL(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string scheme = Lower(std::string(url.substr(0, colon)));
  if (scheme == "file") {
    if (!url.starts_with("file://") && !url.starts_with("FILE://")) return std::nullopt;
    std::string extension = fs::path(FileURLPath(url)).extension().string();
    // The extension still has its dot here, so fewer than two characters means there is none or
    // the name ends in a dot. Only the last one counts: "x.vdoc.txt" is looked up as "txt".
    if (extension.size() < 2) return std::nullopt;
    extension = Lower(extension.substr(1));
    return FirstBundle([&extension](const Bundle& bundle) {
      return std::ranges::find(bundle.document_extensions, extension) != bundle.document_extensions.end();
    });
  }
  return FirstBundle([&scheme](const Bundle& bundle) {
    return std::ranges::find(bundle.url_schemes, scheme) != bundle.url_schemes.end();
  });
}

std::optional<RunningApp> FindRunning(const Bundle& bundle) {
  const std::string executable = bundle.executable.string();
  std::optional<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name has to be a number, which leaves out entries such as "self" and "meminfo".
    if (err != std::errc() || ptr != name.data() + name.size()) continue;
    // A process that has ended but is not yet reaped has an empty command line.
    std::optional<std::string> cmdline = ReadWhole(it->path() / "cmdline");
    if (!cmdline || cmdline->empty()) continue;
    if (RunsExecutable(SplitNul(*cmdline), executable) && (!found || pid < *found)) found = pid;
  }
  if (!found) return std::nullopt;
  // Without signals_launch the process counts as ready at once; with it, only when its marker
  // exists. An error while checking counts as not ready.
  bool ready = !bundle.signals_launch || fs::exists(ReadyFolder() / std::to_string(*found), ec);
  return RunningApp{*found, ready};
}

namespace {

// Starts the bundle's executable with the arguments (see Launch).
bool Start(const Bundle& bundle, const std::vector<std::string>& args) {
  const fs::path ready = ReadyFolder();
  EnsureFolder(ready);

  // Everything the child needs is made before fork: after it, only calls
  // that are safe in a child of a threaded process are made.
  std::string executable = bundle.executable.string();
  std::vector<std::string> env_texts;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    // An inherited value is left out so that the variable appears once, with our folder. Testing
    // for "=" keeps longer names that merely begin the same way.
    if (!(entry.starts_with(kReadyEnv) && entry.size() > kReadyEnv.size() && entry[kReadyEnv.size()] == '=')) {
      env_texts.emplace_back(entry);
    }
  }
  env_texts.push_back(std::string(kReadyEnv) + "=" + ready.string());
  std::vector<char*> envp;
  // Pointers are taken only once env_texts is complete, since adding a string could move the
  // others and leave them dangling.
  for (std::string& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_texts = args;
  std::vector<char*> argv = {executable.data()};
  for (std::string& arg : arg_texts) argv.push_back(arg.data());
  argv.push_back(nullptr);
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
    // The middle process exits at once, so the waitpid below is short, and its status tells
    // whether the second fork worked.
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    // The application becomes leader of its own process group, which lets Terminate signal the
    // whole group.
    setsid();
    char digits[24];
    int count = 0;
    // Digits come out lowest first, so 4711 is stored as "1174" and copied back reversed. Done by
    // hand because std::to_string may allocate.
    for (pid_t own = getpid(); own > 0; own /= 10) digits[count++] = static_cast<char>('0' + own % 10);
    for (int i = 0; i < count; ++i) marker[marker_digits + i] = digits[count - 1 - i];
    // Must come before execve, or it could delete the marker the application itself creates.
    unlink(marker.c_str());
    RestoreDefaultSignals();
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execve(executable.c_str(), argv.data(), envp.data());
    int err = errno;
    [[maybe_unused]] ssize_t n = write(report[1], &err, sizeof err);
    _exit(127);
  }
  // Our copy of the write end must be closed before the read below, which would otherwise never
  // see the end of the pipe.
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
    // Zero bytes mean that exec closed the pipe; an errno value arriving means that it failed.
    started = n == 0;
  }
  close(report[0]);
  return started;
}

}  // namespace

bool Launch(const Bundle& bundle) {
  if (FindRunning(bundle)) return true;
  return Start(bundle, {});
}

base::Error OpenURL(std::string_view url, bool background) {
  std::optional<Bundle> bundle = FindBundleForURL(url);
  if (!bundle) return ErrNoApplication;
  if (!Start(*bundle, {std::string(url)})) {
    return base::Error::New("could not start " + bundle->executable.string());
  }
  if (!background) {
    // Start returns only after the exec, so the new process can already be found. With several
    // instances, the one with the lowest process id gets the signal.
    if (std::optional<RunningApp> running = FindRunning(*bundle)) Activate(running->pid);
  }
  return {};
}

void RestoreDefaultSignals() {
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  // The call fails for SIGKILL and SIGSTOP, which cannot be changed; the result is ignored for
  // that reason.
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask survives both fork and exec, so resetting the handlers alone would leave
  // blocked signals blocked.
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void Activate(pid_t pid) { kill(pid, SIGCONT); }

void Hide(pid_t pid) { kill(pid, SIGWINCH); }

bool Terminate(pid_t pid) {
  // A negative id addresses a process group: if 500 leads its group, kill gets -500 and helpers in
  // the group are reached too. Otherwise only the process itself is signalled, sparing the group
  // it belongs to.
  pid_t target = getpgid(pid) == pid ? -pid : pid;
  return kill(target, SIGTERM) == 0;
}

fs::path ReadyFolder() {
  // The user id keeps the markers of different users apart in a shared temporary folder.
  return fs::temp_directory_path() / ("varnel-apps-" + std::to_string(getuid()));
}

}  // namespace platform::apps
