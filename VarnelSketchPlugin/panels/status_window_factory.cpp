/*
 * Builds the status window for each document and, on first demand, the one quick-commit panel, by
 * filling their service structs with lambdas over the plug-in, its API and the host. The returned
 * factory owns a Shared record. Each window reaches the panel through that record, and the panel
 * is made when a window first asks to show it. Documents are held weakly and looked up again at
 * each call, so a window copes with its document going away. The plug-in and its API are captured
 * by reference and must outlive the windows and the panel.
 */
#include "VarnelSketchPlugin/panels/status_window_factory.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <vector>

#include "VarnelSketchPlugin/api/varnel_api.h"
#include "VarnelSketchPlugin/config/varnel_config.h"
#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/hostapi/host.h"
#include "VarnelSketchPlugin/hostapi/notifications.h"
#include "VarnelSketchPlugin/runtime/document_utils.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/manager/plugin_manager.h"
#include "VarnelSketchPlugin/panels/floating_window.h"
#include "VarnelSketchPlugin/panels/publish.h"
#include "VarnelSketchPlugin/panels/quick_commit.h"

namespace sketchplugin::panels {

namespace {

namespace fs = std::filesystem;

// Saves each edited document of the panel's project and branch as an
// autosave, so that its version is recorded (main queue).
void SaveEditedDocuments(bootstrap::VarnelPlugin& p, const sdk::SketchVarnelMetadata& panel_meta) {
  for (const auto& doc : p.DocumentUtils().Documents()) {
    // Unedited documents are passed over, so only those with pending edits are written.
    if (!doc->IsDocumentEdited()) continue;
    auto meta = p.MetadataFor(doc);
    // Both ids must match: with the panel on project P and branch B, an edited document on P and
    // another branch is left unsaved, as is a read-only one or one without metadata.
    if (!meta || meta->IsReadOnly() || meta->projectId != panel_meta.projectId ||
        meta->branchId != panel_meta.branchId) {
      continue;
    }
    const fs::path url = doc->FileURL();
    std::error_code ec;
    // The error_code overload does not throw. It answers false when the file is gone and also when
    // the check itself fails, so both cases save as kAutosaveElsewhere.
    const auto op = fs::exists(url, ec) ? hostapi::SaveOperation::kAutosaveInPlace
                                        : hostapi::SaveOperation::kAutosaveElsewhere;
    const std::string key = meta->MetadataKey().value_or("");
    // The callback takes its own copy of the key, so its log lines do not depend on the metadata
    // of this loop step. A failed save is only logged, and the loop goes on to the next document.
    doc->SaveToURL(url, doc->FileType(), op, [key](const base::Error& err) {
      if (err) {
        logging::Logger()->error("error saving file '{}', error ({})", key, err.Message());
      } else {
        logging::Logger()->info("saved file '{}'", key);
      }
    });
  }
}

// What all windows of one plug-in share: the plug-in and the panel, made on
// first use (main queue).
struct Shared {
  std::function<bootstrap::VarnelPlugin&()> plugin;
  PanelHooks hooks;
  std::shared_ptr<QuickCommitController> panel;

  // Makes, wires and publishes the panel on the first call and returns that same panel afterwards.
  // Nothing locks the check of the pointer, which is why calls must stay on the main queue.
  QuickCommitController& Panel() {
    if (panel) return *panel;
    bootstrap::VarnelPlugin& p = plugin();
    const api::VarnelAPI& api = p.Manager().API();
    QuickCommitServices s;
    s.project_changeset = [&api](std::string_view project) { return api.ProjectChangeset(project); };
    s.commit_file = [&api](std::string_view f, std::string_view pr, std::string_view b, bool adv, std::string_view t,
                           std::string_view d, bool perform) { return api.CommitFile(f, pr, b, adv, t, d, perform); };
    // Asked afresh at each call, so the answer follows whichever document is current then. No
    // current document gives nullopt.
    s.current_document_metadata = [&p]() -> std::optional<sdk::SketchVarnelMetadata> {
      auto doc = p.Host().SharedDocumentController().CurrentDocument();
      return doc ? p.MetadataFor(doc) : std::nullopt;
    };
    s.save_unsaved_documents = [&p](const sdk::SketchVarnelMetadata& panel_meta) { SaveEditedDocuments(p, panel_meta); };
    s.visible_frame = [] { return Rect{0, 0, 1440, 900}; };
    s.report = [&api](const base::Error& err) { api.ReportException(err); };
    panel = QuickCommitController::Create(p.Host().Queues(), std::move(s));
    PublishPanel(p.Host(), "quickCommit", panel);
    // The observers below hold the panel weakly: being registered does not keep it alive, and a
    // notification that arrives after it is gone does nothing.
    std::weak_ptr<QuickCommitController> weak = panel;
    hostapi::Queue& main = p.Host().Queues().MainQueue();
    p.Host().DefaultCenter().AddObserver(hostapi::kDocumentDidBecomeCurrentNotification, nullptr,
                                         [weak, &main](const hostapi::Notification&) {
                                           // The work is posted even when the notification already
                                           // arrives on the main queue, so it runs after the
                                           // current step. The observing flag is read inside the
                                           // posted task, so a panel that stopped observing in the
                                           // meantime is left alone.
                                           main.Async([weak] {
                                             if (auto self = weak.lock(); self && self->ObservingCurrentDocument()) {
                                               self->HandleDocumentDidBecomeCurrent();
                                             }
                                           });
                                         });
    // Saves follow the same path as above but are gated by their own flag, ObservingSaves, so the
    // panel can follow one kind of event without the other.
    p.Host().DefaultCenter().AddObserver(bootstrap::kVarnelNotificationVarnelFileSaved, nullptr,
                                         [weak, &main](const hostapi::Notification&) {
                                           main.Async([weak] {
                                             if (auto self = weak.lock(); self && self->ObservingSaves()) {
                                               self->VarnelFileSaved();
                                             }
                                           });
                                         });
    return *panel;
  }
};

}  // namespace

std::function<std::shared_ptr<bootstrap::StatusWindow>(const sdk::SketchVarnelMetadata&)> StatusWindowFactory(
    std::function<bootstrap::VarnelPlugin&()> plugin, PanelHooks hooks) {
  // Copying the returned std::function copies only this pointer, so all copies of the factory
  // share one Shared and therefore one panel.
  auto shared = std::make_shared<Shared>(Shared{std::move(plugin), std::move(hooks), nullptr});
  return [shared](const sdk::SketchVarnelMetadata& metadata) -> std::shared_ptr<bootstrap::StatusWindow> {
    bootstrap::VarnelPlugin& p = shared->plugin();
    const api::VarnelAPI& api = p.Manager().API();
    const std::string key = metadata.MetadataKey().value_or("");
    // Kept weak so that the window's services do not hold a closed document in memory. Each
    // service below locks it anew and has its own answer for a document that is gone: nullopt, a
    // width of 0 or an empty list.
    std::weak_ptr<hostapi::Document> document = metadata.document;
    FloatingWindowServices s;
    s.file_has_changes = [&api](const sdk::SketchVarnelMetadata& m) {
      return api.FileHasChanges(m.fileId.value_or(""), m.projectId.value_or(""));
    };
    s.repo_out_of_sync_error = [&api](const sdk::SketchVarnelMetadata& m) { return m.RepoOutOfSyncError(api); };
    s.plugin_update_ready = shared->hooks.plugin_update_ready;
    // Read from the configuration at each call, so a changed setting takes effect without making
    // the window again. No configuration counts as disabled.
    s.quick_commit_enabled = [&p] {
      auto config = p.Manager().Config();
      return config && config->QuickCommitInPluginEnabled();
    };
    // Only the factory's closure owns Shared. Once its last copy is destroyed, this call does
    // nothing.
    s.show_quick_commit = [weak = std::weak_ptr<Shared>(shared)](const sdk::SketchVarnelMetadata& m) {
      if (auto self = weak.lock()) {
        QuickCommitController& panel = self->Panel();
        // When the panel cannot be shown, the error is logged and the commit page opens through
        // the host instead, so the user still has a way to commit.
        if (auto err = panel.ShowWindow(m)) {
          logging::Logger()->error("Exception showing quick commit panel: {}, {}", err.Message(), err.Stack());
          self->plugin().Host().OpenURL(CommitURL(m.projectId.value_or(""), m.fileId.value_or(""), true));
        }
      }
    };
    s.commit_file = [&api](std::string_view f, std::string_view pr, std::string_view b, bool adv, std::string_view t,
                           std::string_view d, bool perform) { return api.CommitFile(f, pr, b, adv, t, d, perform); };
    s.open_url = [&p](std::string_view url) { return p.Host().OpenURL(url); };
    s.restart_sketch = shared->hooks.restart_sketch;
    // Looks the bootstrap up by key each time instead of keeping a pointer to it. With none
    // registered, the answer is that no commit is running.
    s.is_committing = [&p, key] {
      auto bootstrap = p.RegisteredBootstrap(key);
      return bootstrap && bootstrap->IsCommitting();
    };
    s.content_area = [document]() -> std::optional<Rect> {
      auto doc = document.lock();
      auto g = doc ? doc->WindowGeometry() : std::nullopt;
      if (!g) return std::nullopt;
      return Rect{g->x, g->y, g->width, g->height};
    };
    s.sidebar_width = [document] {
      auto doc = document.lock();
      auto g = doc ? doc->WindowGeometry() : std::nullopt;
      return g ? g->sidebar_width : 0.0;
    };
    s.inspector_width = [document] {
      auto doc = document.lock();
      auto g = doc ? doc->WindowGeometry() : std::nullopt;
      return g ? g->inspector_width : 0.0;
    };
    // A missing document and a missing message list both come back as an empty vector, so the
    // caller needs no separate case.
    s.take_messages = [&p, document] {
      auto doc = document.lock();
      auto messages = doc ? p.Messages().GetMessagesForFileURL(doc->FileURL()) : std::nullopt;
      return messages.value_or(std::vector<std::string>{});
    };
    s.show_alert = [&p](std::string message, std::string informative) {
      p.ShowAlert(std::move(message), std::move(informative), {"Got it."});
    };
    // The document window's observers, touched on the main queue only.
    auto window_observers = std::make_shared<std::vector<hostapi::ObserverToken>>();
    // Registers the handler for four window events and keeps one token for each in the vector
    // shared with stop_observing_window. A second call without a stop adds four more, making
    // eight, and the stop removes all of them.
    s.observe_window = [&p, document, window_observers](std::function<void(std::string_view)> handler) {
      auto doc = document.lock();
      const void* window = doc ? doc->Window() : nullptr;
      // Without a window there is no sender to bind the observers to, so nothing is registered.
      if (!window) return;
      hostapi::Host& host = p.Host();
      for (std::string_view name : {hostapi::kWindowDidResizeNotification, hostapi::kWindowWillBeginSheetNotification,
                                    hostapi::kWindowDidEndSheetNotification,
                                    hostapi::kWindowDidBecomeMainNotification}) {
        window_observers->push_back(
            host.DefaultCenter().AddObserver(name, window, [&host, handler, name](const hostapi::Notification&) {
              // On the main queue the handler runs inside the notification itself, so it reacts
              // before the sender goes on. From elsewhere it is posted, with copies of the handler
              // and the name, so it does not rely on this observer still being registered.
              if (host.Queues().IsMainQueue()) {
                handler(name);
              } else {
                host.Queues().MainQueue().Async([handler, name] { handler(name); });
              }
            }));
      }
    };
    // Clearing the list after the removal makes a repeated stop harmless and lets a later
    // observe_window start from an empty list.
    s.stop_observing_window = [&p, window_observers] {
      for (auto token : *window_observers) p.Host().DefaultCenter().RemoveObserver(token);
      window_observers->clear();
    };
    // The branch check runs with the first refresh, on the window's queue.
    auto window = FloatingWindowController::Create(metadata, {}, p.Host().Queues(), std::move(s));
    PublishPanel(p.Host(), "statusWindow:" + key, window);
    return window;
  };
}

}  // namespace sketchplugin::panels
