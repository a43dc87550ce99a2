// The plug-in inside Sketch and its runtime for each tracked document.
//
// `VarnelPlugin` is the process-wide side: `Startup` starts file logging,
// makes the plug-in manager, replaces three methods of the host's document
// class, starts the message server and watches which document becomes
// current. Every open editing copy of a tracked file gets one
// `SketchBootstrap`, registered under its metadata key: it owns the
// document's file presenter and save queue, its status window, its
// commit-in-progress state and the recovery of a copy the host moved away.
//
// A save's road: the host's write reaches the presenter; afterwards the
// version request enters the save group and the document's queue (one
// running, at most one waiting, further ones dropped) and is recorded by
// `files save` of varnel-cli. Teardown and termination wait for the save
// group within a limit.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VarnelSketchPlugin/liaison/file_liaison.h"
#include "VarnelSketchPlugin/liaison/previews.h"
#include "VarnelSketchPlugin/manager/plugin_manager.h"
#include "VarnelSketchPlugin/sdk/varnel_metadata.h"
#include "base/error.h"
#include "base/json/value.h"

namespace sketchplugin::hostapi {
class Document;
class Group;
class Host;
class Queue;
class Timer;
}  // namespace sketchplugin::hostapi
namespace sketchplugin::libraries {
class SketchLibraryManager;
}
namespace sketchplugin::runtime {
class SketchCommander;
class SketchDocumentUtils;
}  // namespace sketchplugin::runtime

namespace sketchplugin::bootstrap {

class SketchBootstrap;
class SketchDocumentFilePresenter;

// The plug-in's bundle identifier, under which its values live in documents.
inline constexpr std::string_view kVarnelSketchPluginId =
    "com.varnelapp.sketchplugin.1685a5c9-5230-4d37-963c-5efa0f361065";

inline constexpr std::string_view kVarnelNotificationSketchFileSaving = "notification-sketch-file-saving";
inline constexpr std::string_view kVarnelNotificationSketchFileSaved = "notification-sketch-file-saved";
inline constexpr std::string_view kVarnelNotificationVarnelFileSaving = "notification-varnel-file-saving";
inline constexpr std::string_view kVarnelNotificationVarnelFileSaved = "notification-varnel-file-saved";
inline constexpr std::string_view kCloudUploadNotification = "MSCloudActionUploadDidChangeNotification";

inline constexpr std::chrono::milliseconds kDefaultSaveGroupWaitLimit = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kDefaultCommitTimeout = std::chrono::seconds(120);

// Version requests that end without a version, each reaching the completion
// and the status window as what it is. Only a failed recording
// (IsSaveError) shows an alert.
inline const base::Error ErrCommitInProgress = base::Error::New("a commit is in progress");

// A failed recording: domain "com.varnelapp.saveerror", code 5002, the
// failure's reason as its text.
base::Error SaveError(std::string reason);
bool IsSaveError(const base::Error& err);

// What the floating status window over a document is told; every call
// arrives on the main queue. This base shows nothing.
class StatusWindow {
 public:
  virtual ~StatusWindow() = default;
  virtual void AddToSketchWindow() {}
  virtual void RemoveFromSketchWindow() {}
  virtual void SavingSketchFile() {}
  virtual void StartSaving() {}
  // Empty when a version was recorded; otherwise why none was.
  virtual void FinishedSaving(const base::Error& /*outcome*/) {}
  virtual void UpdateUI() {}
  virtual void RefreshGitStatus(bool /*force*/) {}
  virtual void Toggle() {}
  virtual void PreviewAndCommit() {}
};

struct PluginOptions {
  // How long teardown, termination and termination saves wait for the save group.
  std::chrono::milliseconds save_group_wait_limit = kDefaultSaveGroupWaitLimit;
  // A commit never reported finished ends after this.
  std::chrono::milliseconds commit_timeout = kDefaultCommitTimeout;
  // Makes a document's status window; none gives the floating status window
  // (panels::StatusWindowFactory) with Sketch's restart and the plug-in update check.
  std::function<std::shared_ptr<StatusWindow>(const sdk::SketchVarnelMetadata&)> status_window;
  manager::PluginManagerOptions manager;
  // The support address named by the failure alerts.
  std::string support_email = "support@varnelapp.com";
};

// Messages for documents, each handed out once (main thread only).
class DocumentMessageController {
 public:
  void AddMessageForFileURL(std::string message, const std::filesystem::path& url);
  // The URL's messages, removed; none when it has none.
  std::optional<std::vector<std::string>> GetMessagesForFileURL(const std::filesystem::path& url);

 private:
  std::mutex mu_;  // guards messages_
  std::map<std::filesystem::path, std::vector<std::string>> messages_;
};

class VarnelPlugin {
 public:
  explicit VarnelPlugin(hostapi::Host& host, PluginOptions options = {});
  ~VarnelPlugin();
  VarnelPlugin(const VarnelPlugin&) = delete;
  VarnelPlugin& operator=(const VarnelPlugin&) = delete;

  // Runs once: logging, manager, document hooks, server, current-document watch.
  void Startup();
  // Installs the three document methods once.
  void SetupDocumentHooks();

  void DocumentDidBecomeCurrent(const std::shared_ptr<hostapi::Document>& document);
  void LoadKitrollForDocument(const std::shared_ptr<hostapi::Document>& document);
  void LoadKitrollForDocument(const std::shared_ptr<hostapi::Document>& document, sdk::SketchVarnelMetadata metadata);
  void TeardownKitrollForDocument(const std::shared_ptr<hostapi::Document>& document);
  std::optional<std::string> DocumentKey(const std::shared_ptr<hostapi::Document>& document);
  std::vector<std::shared_ptr<SketchBootstrap>> RegisteredBootstraps() const;
  std::shared_ptr<SketchBootstrap> RegisteredBootstrap(std::string_view key) const;
  void ToggleOverlayForDocument(const std::shared_ptr<hostapi::Document>& document);
  void PreviewAndCommit(const std::shared_ptr<hostapi::Document>& document);

  void PauseSaveVarnelVersion();
  void ResumeSaveVarnelVersion();
  bool IsSaveVarnelVersionPaused() const { return paused_; }
  bool IsTerminating() const { return terminating_; }
  // The will-terminate handler: waits for the recordings within the limit.
  void AppWillTerminate();

  // The document's record, when its file lies in the editing copies folder.
  std::optional<sdk::SketchVarnelMetadata> MetadataFor(const std::shared_ptr<hostapi::Document>& document);
  // Records one version; the completion runs exactly once, with none when a
  // version was recorded and otherwise with why not.
  void SaveVarnelFile(std::shared_ptr<hostapi::Document> document, const std::filesystem::path& url,
                      const sdk::SketchVarnelMetadata& metadata, bool is_terminating,
                      const std::function<void(const base::Error&)>& finished);
  // The container path: takes the document apart and writes the container
  // at the metadata's save path. A failure is reported, handed to
  // `finished` as a save error and returned; nothing is written then.
  base::Error SaveContainer(const std::shared_ptr<hostapi::Document>& document,
                            const sdk::SketchVarnelMetadata& metadata, bool is_terminating,
                            const std::function<void(const base::Error&)>& finished);

  // Waits for the save group within the limit; false (logged with `who`) when it passed.
  bool WaitForSaveGroup(std::string_view who);
  // Runs the task on the main queue, except during termination, when the
  // main thread waits for the recordings: then it is skipped and logged.
  void OnMain(std::string_view what, std::function<void()> task);
  // Shows a critical alert with the plug-in's icon on the main queue; the
  // response goes to `answered` (skipped during termination).
  void ShowAlert(std::string message, std::string informative, std::vector<std::string> buttons,
                 std::function<void(int)> answered = {});

  hostapi::Host& Host() { return host_; }
  manager::PluginManager& Manager();
  // Closing, saving, quitting and restarting, and the other document requests.
  liaison::SketchFileLiaison& FileLiaison() { return liaison_; }
  // Null when Sketch offers no user asset libraries.
  libraries::SketchLibraryManager* LibraryManager() {
    std::lock_guard lock(mu_);
    return library_manager_.get();
  }
  std::shared_ptr<runtime::SketchCommander> Commander();
  runtime::SketchDocumentUtils& DocumentUtils() { return *document_utils_; }
  DocumentMessageController& Messages() { return messages_; }
  hostapi::Group& SaveGroup() { return *save_group_; }
  hostapi::Queue& BootstrapQueue() { return *bootstrap_queue_; }
  hostapi::Queue& HandlerQueue() { return *handler_queue_; }
  hostapi::Queue& OperationQueue() { return *operation_queue_; }
  const PluginOptions& Options() const { return options_; }
  // Removes the bootstrap's registry entry when it is still the registered one (bootstrap queue).
  void ForgetBootstrap(const SketchBootstrap& bootstrap);

 private:
  void Register(const std::shared_ptr<hostapi::Document>& document, sdk::SketchVarnelMetadata metadata,
                const std::string& key);
  std::shared_ptr<hostapi::Document> SharedDocument(const hostapi::Document& document) const;
  std::function<int64_t(hostapi::Document&)> Original(std::string_view selector) const;

  hostapi::Host& host_;
  PluginOptions options_;
  std::unique_ptr<manager::PluginManager> manager_;
  std::unique_ptr<runtime::SketchDocumentUtils> document_utils_;
  liaison::SketchFileLiaison liaison_{*this};
  liaison::PreviewGenerator previews_;
  std::unique_ptr<libraries::SketchLibraryManager> library_manager_;
  DocumentMessageController messages_;
  std::shared_ptr<hostapi::Group> save_group_;
  std::shared_ptr<hostapi::Queue> bootstrap_queue_, handler_queue_, operation_queue_;
  std::atomic<bool> paused_ = false, terminating_ = false;
  std::once_flag started_, hooks_installed_, manager_made_;
  std::vector<uint64_t> observers_;

  mutable std::mutex mu_;  // guards registry_ (changed only on the bootstrap queue) and library_manager_
  std::map<std::string, std::shared_ptr<SketchBootstrap>, std::less<>> registry_;
};

class SketchBootstrap : public std::enable_shared_from_this<SketchBootstrap> {
 public:
  SketchBootstrap(VarnelPlugin& plugin, const std::shared_ptr<hostapi::Document>& document,
                  sdk::SketchVarnelMetadata metadata, std::string key);
  ~SketchBootstrap();

  std::shared_ptr<hostapi::Document> Document() const { return document_.lock(); }
  const sdk::SketchVarnelMetadata& VarnelMetadata() const { return metadata_; }
  const std::string& DocumentKey() const { return key_; }
  const std::string& OriginalSketchFileType() const { return original_file_type_; }
  StatusWindow& Window() { return *window_; }
  int64_t SaveCount() const { return save_count_; }

  // Made once the bootstrap is registered.
  void MakeFilePresenter();
  void AddToSketchWindow();
  // UI half on the main queue; unregistering after the save group on the bootstrap queue.
  void Teardown(std::function<void()> completion);
  void DocumentUploadedToCloud();

  void NotifyCommit(std::string_view project_id, std::string_view branch_id, std::string_view status,
                    const std::vector<std::string>& file_ids);
  bool IsCommitting() const;
  void SetIsCommitting();
  void ClearIsCommitting();

  void StartSavingSketchDocument();
  void EnqueueSave(bool edited, bool is_terminating);
  void ProcessSave(bool edited, bool is_terminating);

 private:
  struct SaveOperation {
    bool edited, is_terminating;
  };
  void Start(const std::shared_ptr<SaveOperation>& operation);
  void CompleteSave(const base::Error& outcome);
  // Saves, closes and moves the document back to its editing copy's place, then reopens it.
  void RecoverMovedCopy();
  void RemoveObservers();

  VarnelPlugin& plugin_;
  std::weak_ptr<hostapi::Document> document_;
  sdk::SketchVarnelMetadata metadata_;
  std::string key_;
  std::string original_file_type_;
  std::shared_ptr<SketchDocumentFilePresenter> presenter_;
  std::shared_ptr<StatusWindow> window_;
  int64_t save_count_ = 0;  // touched on the operation queue only
  std::vector<std::shared_ptr<SaveOperation>> save_ops_;  // touched on the handler queue only

  mutable std::mutex mu_;  // guards committing_timer_ and observers_
  std::shared_ptr<hostapi::Timer> committing_timer_;
  std::vector<uint64_t> observers_;
};

}  // namespace sketchplugin::bootstrap
