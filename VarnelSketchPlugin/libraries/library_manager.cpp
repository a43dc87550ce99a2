/*
 * Keeps Sketch's library list in step with the current document by adding editing copies of the
 * files its project lists as libraries and removing those of other branches. A document switch
 * starts with a removal and then AddLibraries, which resolves the project's records and passes
 * what Sketch does not list yet through LoadLibrariesForMeta, LoadLibraryAtUrl and LibraryLoaded.
 * The tasks hop between the main queue, where they change Sketch's list, a control queue for
 * bookkeeping and a load queue for creating copies. The maps that tie branch keys, library keys
 * and paths together are guarded by mu_, and queued tasks do nothing once the manager has ended.
 */
#include "VarnelSketchPlugin/libraries/library_manager.h"

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "VarnelSketchPlugin/api/responses.h"
#include "VarnelSketchPlugin/bootstrap/bootstrap.h"
#include "VarnelSketchPlugin/config/varnel_config.h"
#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/hostapi/host.h"
#include "VarnelSketchPlugin/hostapi/libraries.h"
#include "VarnelSketchPlugin/hostapi/notifications.h"
#include "VarnelSketchPlugin/hostapi/queue.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/runtime/document_utils.h"
#include "VarnelSketchPlugin/sdk/url_manager.h"

namespace sketchplugin::libraries {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

constexpr std::string_view kAddFingerprint = "RTOSketchLibraryManager#addLibrariesForMetadata";
// Takes the place of a commit SHA for an editable file, in the keys as well as in the api calls.
constexpr std::string_view kWorkingCopySHA = "WorkingCopySHA";

// An absent key, a value that is not text and an empty text all give nullopt, so callers need a
// single fallback.
std::optional<std::string> TextOf(const json::Map& record, std::string_view key) {
  const auto* v = record.Find(key);
  if (!v || !v->IsText() || v->AsText().empty()) return std::nullopt;
  return v->AsText();
}

bool DirectoryExists(const std::optional<fs::path>& path) {
  std::error_code ec;
  return path && fs::is_directory(*path, ec);
}

}  // namespace

// Creating copies has a serial queue of its own, so that it does not hold up the bookkeeping on
// the control queue.
SketchLibraryManager::SketchLibraryManager(bootstrap::VarnelPlugin& plugin) : plugin_(plugin) {
  hostapi::Host& host = plugin_.Host();
  control_queue_ = host.Queues().NewSerialQueue("com.varnelapp.librarymanager.library.control.q");
  load_queue_ = host.Queues().NewSerialQueue("com.varnelapp.librarymanager.library.load.q");
  // The notification carries a bare pointer; matching it against the open documents yields the
  // shared pointer that the later steps need.
  observer_ = host.DefaultCenter().AddObserver(
      hostapi::kDocumentDidBecomeCurrentNotification, nullptr, [this](const hostapi::Notification& n) {
        for (const auto& doc : plugin_.Host().SharedDocumentController().Documents()) {
          if (doc.get() == n.object) MainWindowDidChange(doc);
        }
      });
  // Copies that an earlier run left in Sketch.
  On(host.Queues().MainQueue(), [this] { RemoveAllVarnelLibraries(); });
}

// The observer goes first because its callback is not wrapped in Guarded. The manager must not be
// destroyed from inside a guarded task: that thread holds the shared lock and would wait for
// itself.
SketchLibraryManager::~SketchLibraryManager() {
  plugin_.Host().DefaultCenter().RemoveObserver(observer_);
  // Waits for the tasks that run now; the queued ones, and loads still
  // reading a library, find the life ended and leave this object alone.
  std::lock_guard lock(life_->mu);
  life_->ended = true;
}

// The task owns a reference to the life record, so the check still works after the manager's
// memory is gone. The shared lock lets tasks on different queues run side by side, while the
// destructor's exclusive lock has to wait for them.
std::function<void()> SketchLibraryManager::Guarded(std::function<void()> task) const {
  return [life = life_, task = std::move(task)] {
    std::shared_lock lock(life->mu);
    if (!life->ended) task();
  };
}

void SketchLibraryManager::On(hostapi::Queue& queue, std::function<void()> task) const {
  queue.Async(Guarded(std::move(task)));
}

// An editable file on branch "b1" gives "b1-WorkingCopySHA"; a read-only one whose ActualSHA is
// "c9" gives "b1-c9". Each version of a branch thus has its own entry in the maps.
std::string SketchLibraryManager::BranchKey(const Metadata& metadata) {
  return metadata.branchId.value_or("") + "-" +
         (metadata.IsReadOnly() ? metadata.ActualSHA() : std::string(kWorkingCopySHA));
}

// Adds the file tree SHA to the branch key: "b1-c9" with "f3" gives "b1-c9-f3". Without a tree SHA
// the key ends in a bare dash.
std::string SketchLibraryManager::LibraryKey(const Metadata& metadata) {
  return BranchKey(metadata) + "-" + metadata.fileTreeSHA.value_or("");
}

// Without a URL manager the path is empty, and IsBelowDocuments then answers false, so no library
// is removed.
fs::path SketchLibraryManager::DocumentsURL() const {
  auto urls = plugin_.Manager().URLManager();
  return urls ? urls->StoreURL() / "Documents" : fs::path();
}

// Tells this manager's copies from the user's own libraries, and so decides what may be removed
// from Sketch or deleted from disk.
bool SketchLibraryManager::IsBelowDocuments(const fs::path& path) const {
  const fs::path documents = DocumentsURL().lexically_normal();
  if (documents.empty() || !documents.is_absolute()) return false;
  const fs::path normal = path.lexically_normal();
  // Compared by path component and not as text: for "/s/Documents", "/s/Documents/p/a.sketch" is
  // below and "/s/Documents2/a.sketch" is not. The directory itself does not count as below.
  auto mismatch = std::mismatch(documents.begin(), documents.end(), normal.begin(), normal.end());
  return mismatch.first == documents.end() && normal != documents;
}

// An absent branch id counts as master and so as untracked. LibraryLoaded uses the answer to
// choose between a delegate and no file monitor.
bool SketchLibraryManager::LibraryIsTracked(const Metadata& metadata) {
  return metadata.branchId.value_or("master") != "master" && metadata.savePath && !metadata.savePath->empty();
}

// True as soon as a branch key is recorded as a user, which LoadLibrariesForMeta does before the
// load begins.
bool SketchLibraryManager::IsLoadedAsLibrary(const Metadata& metadata) const {
  std::lock_guard lock(mu_);
  auto it = branch_keys_using_lib_key_.find(LibraryKey(metadata));
  return it != branch_keys_using_lib_key_.end() && !it->second.empty();
}

void SketchLibraryManager::MainWindowDidChange(const std::shared_ptr<hostapi::Document>& document) {
  if (!document) return;
  auto metadata = plugin_.MetadataFor(document);
  {
    // Set before anything is queued: LibraryLoaded compares its key with this one, so loads still
    // under way for the previous document are not listed. The empty text matches no real key,
    // since BranchKey has at least a dash.
    std::lock_guard lock(mu_);
    current_branch_key_ = metadata ? BranchKey(*metadata) : std::string();
  }
  if (!metadata) {
    RemoveAllVarnelLibraries();
    return;
  }
  // Removes other branches' copies right away if this branch key's paths are known from before. On
  // a first visit nothing is known, and the removal waits for AddLibraries to store the paths.
  RemoveInactiveVarnelLibraries(*metadata, nullptr, {});
  AddLibrariesForMeta(*metadata);
}

void SketchLibraryManager::RemoveAllVarnelLibraries() {
  hostapi::LibrariesController& libraries = plugin_.Host().Libraries();
  for (const auto& library : libraries.Libraries()) {
    if (IsBelowDocuments(library.location_on_disk) && libraries.RemoveAssetLibraryAtURL(library.location_on_disk)) {
      libraries.NotifyLibraryChange();
    }
  }
}

void SketchLibraryManager::AddLibrariesForMeta(const Metadata& metadata) {
  auto config = plugin_.Manager().Config();
  // AddLibraries dereferences the branch and project ids without a check of its own, so both must
  // be present from here on.
  if (!config || !config->LibrariesEnabled() || !metadata.branchId || !metadata.projectId) return;
  auto urls = plugin_.Manager().URLManager();
  if (!urls || !DirectoryExists(urls->RepoURL(*metadata.projectId))) {
    plugin_.Manager().API().ReportMessage("tried to add libraries for file meta whose repo is not on disk",
                                          metadata.ToDictionary(), "warn", {std::string(kAddFingerprint)});
    return;
  }
  // Takes the same route, main queue and then control queue, as the removal that
  // MainWindowDidChange has just queued. Removed libraries are therefore forgotten before
  // AddLibraries runs; going straight to the control queue could overtake that step.
  On(plugin_.Host().Queues().MainQueue(),
     [this, metadata] { On(*control_queue_, [this, metadata] { AddLibraries(metadata); }); });
}

// Runs on the control queue. Read-only metadata bring their own SHA, while for an editable file
// the api is asked for the branch head, so a new commit leads to a new library list.
void SketchLibraryManager::AddLibraries(const Metadata& metadata) {
  const api::VarnelAPI& api = plugin_.Manager().API();
  auto fail = [&](const std::string& what) {
    logging::Logger()->error("[Libraries] Exception adding libraries {}", what);
    api.ReportMessage(what, metadata.ToDictionary(), std::nullopt, {std::string(kAddFingerprint)});
  };
  const std::string key = BranchKey(metadata);
  std::string sha;
  if (metadata.IsReadOnly()) {
    sha = metadata.ActualSHA();
  } else {
    auto branch = api.BranchInfo(*metadata.projectId, *metadata.branchId);
    if (!branch) return fail(branch.error().Message());
    sha = branch->headSHA;
  }
  {
    std::lock_guard lock(mu_);
    auto previous = branch_shas_.find(key);
    const bool unchanged = previous != branch_shas_.end() && previous->second == sha;
    branch_shas_[key] = sha;
    // With an unchanged SHA the project's list is not requested again; the libraries known for
    // this key are added back where Sketch no longer lists them. Closing the branch key's last
    // open file erases the SHA and so ends this short way.
    if (unchanged) {
      On(*control_queue_, [this, key] { ReAddExistingLibrariesForBranchKey(key); });
      return;
    }
  }
  auto list = api.ProjectLibraryMeta(*metadata.projectId, *metadata.branchId, sha);
  if (!list) return fail(list.error().Message());
  if (!*list || !(*list)->IsMap()) return;
  const auto* records = (*list)->AsMap().Find("libraries");
  if (!records || !records->IsMap()) return;

  std::set<std::string> paths;
  auto to_load = std::make_shared<ToLoad>();
  auto urls = plugin_.Manager().URLManager();
  for (const auto& [name, record] : records->AsMap()) {
    if (!record.IsMap()) continue;
    auto library = MetadataForLibraryRef(record.AsMap(), metadata);
    if (!library) continue;
    // The path of the editing copy identifies a library from here on: it keys the maps and is
    // compared with the location that Sketch reports.
    auto copy = urls ? library->EditingFileURL(*urls) : std::nullopt;
    if (!copy) {
      logging::Logger()->error("[Libraries] Exception adding library {} - no editing copy place", name);
      continue;
    }
    paths.insert(copy->string());
    (*to_load)[copy->string()] = *library;
    std::lock_guard lock(mu_);
    lib_path_to_meta_[copy->string()] = *library;
  }
  {
    // Stored before the removal is queued, since that task reads this set to tell what to keep.
    std::lock_guard lock(mu_);
    branch_key_lib_paths_[key] = paths;
  }
  // The map is shared by pointer because the main queue task strikes out the copies that Sketch
  // already lists, and the load that follows handles what is left.
  RemoveInactiveVarnelLibraries(metadata, to_load, [this, metadata, to_load] { LoadLibrariesForMeta(metadata, to_load); });
}

// A record without a type is taken as a Sketch file, and an absent project or branch id falls back
// to the active document's. On nullopt the caller passes over this record and goes on with the
// next.
std::optional<Metadata> SketchLibraryManager::MetadataForLibraryRef(const json::Map& record,
                                                                    const Metadata& active) const {
  if (auto type = TextOf(record, "type"); type && *type != "sketch") return std::nullopt;
  const auto file_id = TextOf(record, "fileId");
  const auto project_name = TextOf(record, "projectName");
  const auto project_id = TextOf(record, "projectId") ? TextOf(record, "projectId") : active.projectId;
  const auto branch_id = TextOf(record, "branchId") ? TextOf(record, "branchId") : active.branchId;
  auto urls = plugin_.Manager().URLManager();
  if (!file_id || !project_id || !branch_id || !urls || !DirectoryExists(urls->RepoURL(*project_id))) {
    return std::nullopt;
  }
  const bool same_project = project_id == active.projectId;
  // An editable document gets the working copy of libraries from its own project. Libraries of
  // another project, and those of a read-only document, are requested as "latest".
  const std::string sha = !active.IsReadOnly() && same_project ? std::string(kWorkingCopySHA) : "latest";
  auto metadata = plugin_.Manager().API().FileMetadata(*project_id, *branch_id, *file_id, project_name.value_or(""),
                                                        sha, *urls);
  if (!metadata) {
    logging::Logger()->error("[File] Exception getting library file meta {}", metadata.error().Message());
    return std::nullopt;
  }
  // Equal ids mean the same project or branch, so the active document's names are taken over; the
  // record may have come without a project name.
  if (same_project) metadata->projectName = active.projectName;
  if (same_project && branch_id == active.branchId) metadata->branchName = active.branchName;
  return *metadata;
}

// Changes Sketch's list on the main queue and then updates the maps on the control queue. The
// follow-up runs even if nothing was removed.
void SketchLibraryManager::RemoveInactiveVarnelLibraries(const Metadata& metadata, std::shared_ptr<ToLoad> to_load,
                                                         std::function<void()> then) {
  const std::string key = BranchKey(metadata);
  On(plugin_.Host().Queues().MainQueue(), [this, key, to_load, then] {
    // No stored paths and an empty set differ: the first removes nothing, the second removes each
    // library below the Documents directory.
    std::optional<std::set<std::string>> shown;
    {
      std::lock_guard lock(mu_);
      if (auto it = branch_key_lib_paths_.find(key); it != branch_key_lib_paths_.end()) shown = it->second;
    }
    std::vector<std::string> removed;
    if (shown) {
      hostapi::LibrariesController& libraries = plugin_.Host().Libraries();
      for (const auto& library : libraries.Libraries()) {
        if (!IsBelowDocuments(library.location_on_disk)) continue;
        const std::string path = library.location_on_disk.string();
        if (shown->contains(path)) {
          if (to_load) to_load->erase(path);  // already in Sketch
        } else if (libraries.RemoveAssetLibraryAtURL(library.location_on_disk)) {
          libraries.NotifyLibraryChange();
          removed.push_back(path);
        }
      }
    }
    // Forgetting comes before the follow-up, so that a load records its users in maps already
    // cleared of the removed libraries.
    On(*control_queue_, [this, key, removed, then] {
      if (!removed.empty()) ForgetRemovedLibraries(key, removed);
      if (then) then();
    });
  });
}

void SketchLibraryManager::ForgetRemovedLibraries(const std::string& key, const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  for (const auto& path : paths) {
    auto meta = lib_path_to_meta_.find(path);
    if (meta == lib_path_to_meta_.end()) continue;
    const std::string library_key = LibraryKey(meta->second);
    lib_keys_by_branch_key_[key].erase(library_key);
    auto& users = branch_keys_using_lib_key_[library_key];
    users.erase(key);
    // Another branch key that lists the same path keeps its metadata and file. If A drops a path
    // that B also lists, A is erased as a user, B stays, and the library can be added back when B
    // becomes current again.
    bool still_wanted = false;
    for (auto it = users.begin(); it != users.end();) {
      if (branch_key_lib_paths_[*it].contains(path)) {
        still_wanted = true;
        break;
      }
      // The key is read through the iterator before the erase makes it invalid; erase returns the
      // next one.
      lib_keys_by_branch_key_[*it].erase(library_key);
      it = users.erase(it);
    }
    if (still_wanted) continue;
    DropLibraryKey(library_key);
    lib_path_to_meta_.erase(path);
  }
}

// Call with mu_ held. Only a read-only copy below the Documents directory is deleted from disk; an
// editable one stays there. The map entries go even if the deletion fails. Leave
// lib_keys_by_branch_key_ alone here, because UnregisterActiveMetadata calls this while iterating
// over one of its sets.
void SketchLibraryManager::DropLibraryKey(const std::string& library_key) {
  auto cached = cached_library_paths_.find(library_key);
  auto meta = libraries_metadata_.find(library_key);
  if (cached != cached_library_paths_.end() && meta != libraries_metadata_.end() && meta->second.IsReadOnly() &&
      IsBelowDocuments(cached->second)) {
    std::error_code ec;
    fs::remove(cached->second, ec);
  }
  if (cached != cached_library_paths_.end()) cached_library_paths_.erase(cached);
  if (meta != libraries_metadata_.end()) libraries_metadata_.erase(meta);
  branch_keys_using_lib_key_.erase(library_key);
}

// Records the branch key as a user of its libraries before it queues a load, because
// LoadLibraryAtUrl and LibraryLoaded give up on a library without that record.
void SketchLibraryManager::LoadLibrariesForMeta(const Metadata& metadata, const std::shared_ptr<ToLoad>& to_load) {
  const std::string key = BranchKey(metadata);
  {
    std::lock_guard lock(mu_);
    auto& keys = lib_keys_by_branch_key_[key];
    // Paths absent from to_load are already in Sketch. They need no load, but this branch key must
    // still count as a user, or another key letting go could drop the library.
    for (const auto& path : branch_key_lib_paths_[key]) {
      if (to_load->contains(path)) continue;
      auto meta = lib_path_to_meta_.find(path);
      if (meta == lib_path_to_meta_.end()) continue;
      keys.insert(LibraryKey(meta->second));
      branch_keys_using_lib_key_[LibraryKey(meta->second)].insert(key);
    }
    for (const auto& [path, library] : *to_load) {
      branch_keys_using_lib_key_[LibraryKey(library)].insert(key);
      keys.insert(LibraryKey(library));
    }
  }
  for (const auto& [path, library] : *to_load) {
    On(*load_queue_, [this, key, path, library] {
      // A copy that is open as a document is not created anew; the file on disk is loaded as it
      // stands.
      if (!plugin_.DocumentUtils().OpenDocument(path)) {
        const std::string sha = library.IsReadOnly() ? library.ActualSHA() : std::string(kWorkingCopySHA);
        const api::VarnelAPI& api = plugin_.Manager().API();
        if (base::Error err = api.CreateEditingFile(library.fileId, library.projectId, library.projectName,
                                                    library.branchId, sha)) {
          logging::Logger()->error("[File] Exception creating library file {}", err.Message());
          auto config = plugin_.Manager().Config();
          if (!config || !config->IsTestEnvironment()) {
            api.ReportException(err, library.ToDictionary(), std::nullopt,
                                {std::string(kAddFingerprint), "^createLibrary"});
          }
          // Takes back the use recorded above. If an older file still lies at the path, its load
          // is tried but ends at the user checks, so it is not listed for this key.
          std::lock_guard lock(mu_);
          branch_keys_using_lib_key_[LibraryKey(library)].erase(key);
          lib_keys_by_branch_key_[key].erase(LibraryKey(library));
        }
      }
      std::error_code ec;
      if (fs::is_regular_file(path, ec)) LoadLibraryAtUrl(path, key, library);
    });
  }
}

void SketchLibraryManager::LoadLibraryAtUrl(const fs::path& url, const std::string& key, const Metadata& metadata) {
  if (url.empty() || key.empty() || !metadata.fileId) return;
  On(*control_queue_, [this, url, key, metadata] {
    const std::string library_key = LibraryKey(metadata);
    {
      // The library may have been let go while its file was being created or this task waited in
      // the queue.
      std::lock_guard lock(mu_);
      auto users = branch_keys_using_lib_key_.find(library_key);
      if (users == branch_keys_using_lib_key_.end() || users->second.empty()) return;
    }
    auto library = plugin_.Host().Libraries().NewUserAssetLibrary(url);
    if (!library) {
      plugin_.Manager().API().ReportMessage("could not make a library of " + url.string(), metadata.ToDictionary(),
                                            std::nullopt, {"RTOSketchLibraryManager#loadLibraryAtUrl"});
      return;
    }
    // The name is the file name without its extension: "Icons.sketch" becomes "Icons".
    library->SetName(url.stem().string());
    // The file id, which the project's library list names the library by.
    library->SetLibraryID(*metadata.fileId);
    {
      // Recorded before the load starts, so DropLibraryKey can find the copy even if the load does
      // not complete.
      std::lock_guard lock(mu_);
      cached_library_paths_[library_key] = url;
      libraries_metadata_[library_key] = metadata;
    }
    // The load completes on a queue of the host's, perhaps after this
    // manager is gone.
    auto loaded = Guarded([this, library, metadata, key] {
      On(*control_queue_, [this, library, metadata, key] { LibraryLoaded(library, metadata, key); });
    });
    // The completion holds the library's shared pointer, which keeps the object alive while it
    // loads.
    LoadLibraryAsyncWithCompletion(library, std::move(loaded));
  });
}

// The object is asked which of the two loaders it has before one is called; the completion is the
// same for both.
void SketchLibraryManager::LoadLibraryAsyncWithCompletion(const std::shared_ptr<hostapi::UserAssetLibrary>& library,
                                                          std::function<void()> completion) {
  if (library->RespondsTo("loadAsyncWithDispatchGroup:completionHandler:")) {
    library->LoadAsyncWithDispatchGroup(std::move(completion));
  } else {
    library->LoadAsyncWithCompletion(std::move(completion));
  }
}

void SketchLibraryManager::LibraryLoaded(const std::shared_ptr<hostapi::UserAssetLibrary>& library,
                                         const Metadata& metadata, const std::string& key) {
  {
    // The branch key may have let the library go while it loaded.
    std::lock_guard lock(mu_);
    auto users = branch_keys_using_lib_key_.find(LibraryKey(metadata));
    if (users == branch_keys_using_lib_key_.end() || !users->second.contains(key)) return;
  }
  hostapi::LibrariesController& libraries = plugin_.Host().Libraries();
  if (LibraryIsTracked(metadata)) {
    library->SetDelegate(libraries);
  } else {
    // A copy nobody edits: not watched for changes.
    library->ClearFileMonitor();
  }
  On(plugin_.Host().Queues().MainQueue(), [this, library, metadata, key] {
    hostapi::LibrariesController& libraries = plugin_.Host().Libraries();
    const fs::path location = library->LocationOnDisk();
    {
      // Checked here, where the list changes, and under the lock that a
      // document switch takes before it clears the list: another document
      // may have become current, or the branch key let the library go, while
      // this waited; and two loads of one copy list it once.
      std::lock_guard lock(mu_);
      if (current_branch_key_ != key) return;
      auto users = branch_keys_using_lib_key_.find(LibraryKey(metadata));
      if (users == branch_keys_using_lib_key_.end() || !users->second.contains(key)) return;
      for (const auto& listed : libraries.Libraries()) {
        if (listed.location_on_disk == location) return;
      }
      libraries.AppendUserLibrary(library);
    }
    // Announced after mu_ is released: a listener that calls IsLoadedAsLibrary in return would
    // need the lock on this same thread.
    libraries.NotifyLibraryChange();
  });
}

// Starts from the known paths of the branch key, strikes out those that Sketch lists and loads the
// rest. With paths a and b known and a still listed, only b is loaded.
void SketchLibraryManager::ReAddExistingLibrariesForBranchKey(const std::string& key) {
  logging::Logger()->debug("[Library Manager] reAddExistingLibrariesForBranchKey {}", key);
  std::map<std::string, Metadata> wanted;
  {
    std::lock_guard lock(mu_);
    auto paths = branch_key_lib_paths_.find(key);
    if (paths == branch_key_lib_paths_.end()) {
      logging::Logger()->error("[Library Manager] library paths were nil for branch key: {}", key);
      return;
    }
    logging::Logger()->debug("[Library Manager] library paths to enable {}", fmt::join(paths->second, ", "));
    for (const auto& path : paths->second) {
      if (auto meta = lib_path_to_meta_.find(path); meta != lib_path_to_meta_.end()) wanted[path] = meta->second;
    }
  }
  for (const auto& existing : plugin_.Host().Libraries().Libraries()) {
    logging::Logger()->debug("[Library Manager] existingLibrary.locationOnDisk.path {}",
                             existing.location_on_disk.string());
    wanted.erase(existing.location_on_disk.string());
  }
  for (const auto& [path, metadata] : wanted) {
    logging::Logger()->debug("[Library Manager] reAddExistingLibrariesForBranchKey re-adding {}", path);
    // No file is created on this way. The load passes its checks through the use that an earlier
    // LoadLibrariesForMeta recorded for this key.
    LoadLibraryAtUrl(path, key, metadata);
  }
}

// Open files are kept as a set for each branch key, so registering the same file twice counts once
// and a single unregister takes it out.
void SketchLibraryManager::RegisterActiveMetadata(const Metadata& metadata) {
  if (!metadata.branchId || !metadata.fileId) return;
  On(*control_queue_, [this, metadata] {
    std::lock_guard lock(mu_);
    open_files_by_branch_key_[BranchKey(metadata)].insert(LibraryKey(metadata));
  });
}

void SketchLibraryManager::UnregisterActiveMetadata(const Metadata& metadata) {
  if (!metadata.branchId || !metadata.baseSHA || !metadata.fileId) return;
  On(*control_queue_, [this, metadata] {
    {
      std::lock_guard lock(mu_);
      const std::string key = BranchKey(metadata);
      auto& open = open_files_by_branch_key_[key];
      open.erase(LibraryKey(metadata));
      // The last open file of a branch key takes the stored SHA and the uses of its libraries with
      // it; libraries left without a user are dropped. While another file of the key is open, all
      // of this stays.
      if (open.empty()) {
        open_files_by_branch_key_.erase(key);
        branch_shas_.erase(key);
        branch_keys_using_lib_key_[LibraryKey(metadata)].erase(key);
        for (const auto& library_key : lib_keys_by_branch_key_[key]) {
          auto& users = branch_keys_using_lib_key_[library_key];
          users.erase(key);
          if (users.empty()) DropLibraryKey(library_key);
        }
        lib_keys_by_branch_key_.erase(key);
      }
    }
    // The teardown that lets a closing document go may run before the host
    // has taken it off its list: that document counts as closed here.
    On(plugin_.Host().Queues().MainQueue(), [this, closing = metadata.document] {
      const auto closing_document = closing.lock();
      for (const auto& document : plugin_.Host().SharedDocumentController().Documents()) {
        // One other open document is enough to keep the libraries. If the closing document is
        // already gone, the lock gives null, which equals no listed document, so the list must
        // then be empty.
        if (document != closing_document) return;
      }
      RemoveAllVarnelLibraries();
    });
  });
}

}  // namespace sketchplugin::libraries
