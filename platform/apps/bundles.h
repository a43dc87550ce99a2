// Applications as bundles, the way the desktop system keeps them: a folder
// "Name.app" with Contents/Info.plist (an XML property list naming the bundle
// identifier, version and executable) and Contents/MacOS/<executable>.
//
// Bundles are found in the folders of VARNEL_APPLICATIONS_PATH (separated by
// ":"), then $HOME/Applications, then /Applications. A launched application is
// a process of its own; it is "running" while a process runs its executable,
// found anew on every look-up so that instances started by other processes
// count too.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::apps {

struct Bundle {
  std::filesystem::path path;                // the "Name.app" folder
  std::filesystem::path executable;          // Contents/MacOS/<CFBundleExecutable>
  std::map<std::string, std::string> info;   // the Info.plist's top-level text values
  // With the Info.plist's boolean "VarnelSignalsLaunch" set, an instance has
  // finished launching only once it has created a file named by its process
  // id in ReadyFolder(); otherwise as soon as it runs.
  bool signals_launch = false;
  // What the bundle opens, lower-cased: the URL schemes of its
  // CFBundleURLTypes (CFBundleURLSchemes) and the file extensions of its
  // CFBundleDocumentTypes (CFBundleTypeExtensions).
  std::vector<std::string> url_schemes;
  std::vector<std::string> document_extensions;
};

struct RunningApp {
  pid_t pid;
  bool finished_launching;
};

// The folders searched for bundles, in search order.
std::vector<std::filesystem::path> SearchFolders();

// Reads one bundle folder; none when it has no readable Info.plist dictionary.
std::optional<Bundle> ReadBundle(const std::filesystem::path& path);

// The first bundle of the search folders (each listed by name) whose
// CFBundleIdentifier is `bundle_id`.
std::optional<Bundle> FindBundle(std::string_view bundle_id);

// The running instance of the bundle (the lowest process id), if any.
std::optional<RunningApp> FindRunning(const Bundle& bundle);

// Starts the bundle's executable in a session of its own, with its standard
// streams on the null device and VARNEL_APP_READY_DIR set to ReadyFolder().
// Like the desktop system, it starts nothing when an instance already runs.
// False when the process could not be started.
bool Launch(const Bundle& bundle);

// For a child about to run an application (safe after fork): a fresh
// application starts with the default signal handling, whatever its
// launcher blocked or ignored.
void RestoreDefaultSignals();

// The first bundle of the search folders that opens the URL: one that claims
// its scheme, or, for a "file" URL, the extension of the file.
std::optional<Bundle> FindBundleForURL(std::string_view url);

// The desktop's open command for a document or link: the bundle that opens
// the URL is started with the URL as its one argument (no shell sees it), as
// Launch starts an application, even when an instance runs already (the
// application hands the document on to it). Unless `background`, the
// application is brought to the front. Fails with ErrNoApplication when no
// bundle opens the URL.
[[nodiscard]] base::Error OpenURL(std::string_view url, bool background);

inline const base::Error ErrNoApplication = base::Error::New("no application opens it");

// Brings an instance to the front (SIGCONT, which also resumes a stopped one).
void Activate(pid_t pid);
// Hides an instance (SIGWINCH; ignored unless the application handles it).
void Hide(pid_t pid);
// Asks an instance to quit (SIGTERM to its process group when it leads one);
// false when the request was refused.
bool Terminate(pid_t pid);

// Where launched applications report that they have finished launching.
std::filesystem::path ReadyFolder();

}  // namespace platform::apps
