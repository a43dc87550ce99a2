// The stand-in Sketch: one application object that owns the class table, the
// queues, the notification centers, the open documents and file
// coordination. Documents are real .sketch files, read and written through
// files/sketch; tests script its answers and inject its failures.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VarnelSketchPlugin/host/coordination.h"
#include "VarnelSketchPlugin/host/defaults.h"
#include "VarnelSketchPlugin/host/exporter.h"
#include "VarnelSketchPlugin/host/libraries.h"
#include "VarnelSketchPlugin/host/model.h"
#include "VarnelSketchPlugin/host/notifications.h"
#include "VarnelSketchPlugin/host/plugin_command.h"
#include "VarnelSketchPlugin/host/queues.h"
#include "VarnelSketchPlugin/host/runtime.h"
#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/hostapi/host.h"

namespace sketchplugin::host {

class StandInSketch;

inline const base::Error ErrDocumentClosed = base::Error::New("the document is closed");

class StandInDocument : public hostapi::Document, public std::enable_shared_from_this<StandInDocument> {
 public:
  StandInDocument(StandInSketch& sketch, std::filesystem::path url, files::sketch::Package package);

  std::filesystem::path FileURL() const override;
  std::string FileType() const override;
  std::string DisplayName() const override;
  int64_t ChangeCount() const override;
  void UpdateChangeCount() override;
  bool HasWindow() const override;
  std::optional<hostapi::DocumentWindowGeometry> WindowGeometry() const override;
  const void* Window() const override;
  bool IsCloudDoc() const override;
  bool IsLocked() const override;
  std::shared_ptr<hostapi::DocumentData> DocumentDataObject() const override;
  std::shared_ptr<hostapi::ModelObject> CurrentPage() const override;
  void SetCurrentPage(std::string_view page_id) override;
  std::vector<std::string> SelectedLayerIDs() const override;
  void SetSelectedLayerIDs(std::vector<std::string> ids) override;
  double Zoom() const override;
  void SetZoom(double zoom) override;
  void SaveToURL(const std::filesystem::path& url, std::string_view type, hostapi::SaveOperation operation,
                 hostapi::Completion completion) override;
  void MoveToURL(const std::filesystem::path& url, hostapi::Completion completion) override;
  void Close() override;
  base::Error SetDocumentData(const std::shared_ptr<hostapi::ModelObject>& data) override;
  bool SetMutableUIMetadata(const base::json::Map& metadata) override;
  std::optional<base::json::Map> MutableUIMetadata() const override;
  void SetFileURL(const std::filesystem::path& url) override;
  base::Error ReadFromURL(const std::filesystem::path& url, std::string_view type) override;
  bool HasWindowControllers() const override;
  void MakeWindowControllers() override;
  void ShowWindows() override;
  void MakeKeyWindow() override;
  void ZoomToSelection() override;
  void RefreshCurrentView() override;
  bool IsDocumentEdited() override;
  int64_t AskToOpenNewerDocument() override;
  bool AlertDocumentCorruptionWasDetected() override;

  // Test settings.
  void SetHasWindow(bool has_window);
  // A resized window keeps its sidebar and inspector.
  void SetWindowSize(double width, double height);
  void SetCloudDoc(bool cloud);
  void SetLocked(bool locked);
  bool IsClosed() const;
  // The selection the canvas was last zoomed to (none before the first
  // zoom), and how often the canvas was redrawn on request.
  std::optional<std::vector<std::string>> ZoomedSelection() const;
  int CurrentViewRefreshes() const;

  // The package that a save writes (its maps are the model's).
  files::sketch::Package& Contents() { return package_; }

  // The host's own implementations of the replaceable methods.
  static void InstallOriginalMethods(StandInClass& document_class, StandInSketch& sketch);

 private:
  friend class StandInSketch;  // makes documents without window controllers

  int64_t Perform(std::string_view selector);

  StandInSketch& sketch_;
  files::sketch::Package package_;
  std::shared_ptr<StandInDocumentData> data_;
  mutable std::mutex mu_;  // guards the fields below
  std::filesystem::path url_;
  int64_t change_count_ = 0;
  bool has_window_ = true;
  // A 1440 x 875 content area with the default sidebar and inspector.
  hostapi::DocumentWindowGeometry geometry_{0, 25, 1440, 875, 240, 260};
  bool cloud_ = false;
  bool locked_ = false;
  bool closed_ = false;
  std::string current_page_;
  std::vector<std::string> selection_;
  double zoom_ = 1.0;
  bool window_controllers_ = true;
  std::optional<std::vector<std::string>> zoomed_selection_;
  int refreshes_ = 0;
};

class StandInSketch : public hostapi::Host, public hostapi::DocumentController {
 public:
  // `version` is the host's; its document version is `document_version`.
  explicit StandInSketch(int version = 95, int64_t document_version = 146);
  ~StandInSketch() override;

  // hostapi::Host
  hostapi::Runtime& ClassRuntime() override { return classes_; }
  hostapi::Dispatch& Queues() override { return dispatch_; }
  hostapi::NotificationCenter& DefaultCenter() override { return default_center_; }
  hostapi::NotificationCenter& DistributedCenter() override { return distributed_center_; }
  hostapi::DocumentController& SharedDocumentController() override { return *this; }
  hostapi::FileCoordinator& Coordinator() override { return coordinator_; }
  hostapi::Exporter& LayerExporter() override { return exporter_; }
  hostapi::LibrariesController& Libraries() override { return libraries_; }
  std::shared_ptr<hostapi::UserDefaults> DefaultsSuite(std::string_view domain) override {
    return std::make_shared<PlistDefaults>(std::string(domain));
  }
  hostapi::UserDefaults& StandardUserDefaults() override { return standard_defaults_; }
  hostapi::MainBundle MainBundleInfo() const override;
  // Tests host the stand-in in a bundle of their choice; the standard
  // defaults keep the domain they were made with.
  void SetMainBundle(hostapi::MainBundle bundle);
  int Version() const override { return version_; }
  base::json::Value MetadataForNewHeader() const override;
  // A command for any plug-in id while the plug-in manager's classes exist.
  std::shared_ptr<hostapi::PluginCommand> CommandWithSpecifier(std::string_view plugin_bundle_id,
                                                               std::string_view command_id) override;
  std::shared_ptr<hostapi::ModelObject> InitWithUnarchiver(std::string_view class_name,
                                                           hostapi::KeyedCoder& coder) override;
  std::shared_ptr<hostapi::ModelObject> InitWithUnarchiverMigrating(std::string_view class_name,
                                                                    hostapi::KeyedCoder& coder, int64_t from_version,
                                                                    int64_t to_version) override;
  // The initialisers called so far; the stand-in migrates nothing.
  struct UnarchiverCall {
    std::string class_name;
    bool migrating;
    int64_t from_version, to_version;
  };
  std::vector<UnarchiverCall> UnarchiverCalls() const;
  // What MetadataForNewHeader answers: {"version": N}, or any other value.
  void SetNewHeaderMetadata(base::json::Value metadata);
  base::Result<std::vector<hostapi::InstalledPlugin>> InstalledPlugins() const override;
  // What InstalledPlugins answers (none at first); a failure makes the lookup fail.
  void SetInstalledPlugins(base::Result<std::vector<hostapi::InstalledPlugin>> plugins);
  int RunModalAlert(const hostapi::Alert& alert) override;
  bool OpenURL(std::string_view url) override;
  void Terminate() override;

  // hostapi::DocumentController
  std::vector<std::shared_ptr<hostapi::Document>> Documents() const override;
  std::shared_ptr<hostapi::Document> CurrentDocument() const override;
  std::shared_ptr<hostapi::Document> NewUntitledDocument() override;
  std::shared_ptr<hostapi::Document> MakeDocument() override;
  void AddDocument(const std::shared_ptr<hostapi::Document>& document) override;
  // The document whose window is key; null when none is.
  std::shared_ptr<hostapi::Document> KeyWindowDocument() const;
  void SetKeyWindowDocument(const hostapi::Document* document);
  base::Result<std::shared_ptr<hostapi::Document>> OpenDocumentWithContentsOfURL(const std::filesystem::path& url,
                                                                                 bool display) override;
  // Makes an open document the current one and posts the notification.
  void BecomeCurrent(const std::shared_ptr<hostapi::Document>& document);

  // The stand-in's own parts.
  ClassTable& Classes() { return classes_; }
  StandInDispatch& Dispatcher() { return dispatch_; }
  StandInCoordinator& FileCoordination() { return coordinator_; }
  StandInExporter& Exports() { return exporter_; }
  StandInLibraries& LibraryList() { return libraries_; }

  // The meta.json of a document this host writes anew.
  base::json::Map NewDocumentMeta() const;

  // Injected failures: a non-empty error fails the open or save of that path.
  using FailureFor = std::function<base::Error(const std::filesystem::path&)>;
  void SetOpenFailure(FailureFor failure);
  void SetSaveFailure(FailureFor failure);
  base::Error OpenFailure(const std::filesystem::path& url) const;
  base::Error SaveFailure(const std::filesystem::path& url) const;

  // Alerts shown so far, and the responses the next alerts give (1000 once
  // the script is used up).
  std::vector<hostapi::Alert> Alerts() const;
  void ScriptAlertResponses(std::vector<int> responses);
  std::vector<std::string> OpenedURLs() const;
  void PublishPanel(std::string name, std::function<base::json::Value()> model,
                    std::function<bool(std::string_view control)> press = {}) override;
  // Each published window model by name (main queue).
  base::json::Map PanelModels() const;
  // Works a control of a published window (main queue); false when the
  // window or its control is not there.
  bool PressPanelControl(std::string_view panel, std::string_view control);
  // Called by Terminate once the will-terminate observers have run.
  void SetTerminator(std::function<void()> terminator);

  void Forget(const StandInDocument& document);

 private:
  const int version_;
  const hostapi::MainBundle initial_bundle_;
  PlistDefaults standard_defaults_;
  ClassTable classes_;
  StandInDispatch dispatch_;
  StandInCenter default_center_;
  StandInCenter distributed_center_;
  StandInCoordinator coordinator_;
  StandInExporter exporter_;
  StandInLibraries libraries_;

  mutable std::mutex mu_;  // guards the fields below
  std::vector<std::shared_ptr<StandInDocument>> documents_;
  std::shared_ptr<StandInDocument> current_;
  const hostapi::Document* key_window_ = nullptr;
  FailureFor open_failure_;
  FailureFor save_failure_;
  std::vector<hostapi::Alert> alerts_;
  std::deque<int> alert_responses_;
  std::vector<std::string> opened_urls_;
  std::map<std::string, std::function<base::json::Value()>> panels_;
  std::map<std::string, std::function<bool(std::string_view)>, std::less<>> panel_presses_;
  std::function<void()> terminator_;
  base::json::Value header_metadata_;
  std::vector<UnarchiverCall> unarchiver_calls_;
  std::optional<hostapi::MainBundle> main_bundle_;
  base::Result<std::vector<hostapi::InstalledPlugin>> installed_plugins_;
};

}  // namespace sketchplugin::host
