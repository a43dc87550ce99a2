/*
 * Stands between the host's file coordination and the plugin's save queue for one open document.
 * When the host is about to write, the presenter looks at the metadata, the document and the
 * bootstrap, and picks what follows the write: nothing, a "commit in progress" status, a queued
 * save or a reminder about untracked files. That follow-up sits in the closure given to the
 * writer, so it runs once the write is over. Teardown ends the coordination and puts a read-only
 * copy back to its cached version.
 */
#include "VarnelSketchPlugin/bootstrap/file_presenter.h"

#include <spdlog/spdlog.h>

#include "VarnelSketchPlugin/bootstrap/bootstrap.h"
#include "VarnelSketchPlugin/hostapi/host.h"
#include "VarnelSketchPlugin/hostapi/libraries.h"
#include "VarnelSketchPlugin/hostapi/notifications.h"
#include "VarnelSketchPlugin/hostapi/queue.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/sdk/url_manager.h"

namespace sketchplugin::bootstrap {
namespace {

namespace fs = std::filesystem;
// The alert response that ShowUntrackedReminder takes as "Don't remind again", the second of its
// two labels.
constexpr int kSecondButton = 1001;

// Compares through the file system, so two spellings of one file still match. With the error code,
// a library whose file is missing counts as no match instead of throwing, and the search goes on.
bool LoadedAsLibrary(hostapi::Host& host, const fs::path& url) {
  std::error_code ec;
  for (const auto& library : host.Libraries().Libraries()) {
    if (fs::equivalent(library.location_on_disk, url, ec)) return true;
  }
  return false;
}

}  // namespace

SketchDocumentFilePresenter::SketchDocumentFilePresenter(VarnelPlugin& plugin,
                                                         std::shared_ptr<hostapi::Document> document,
                                                         std::weak_ptr<SketchBootstrap> bootstrap,
                                                         sdk::SketchVarnelMetadata metadata)
    : plugin_(plugin),
      bootstrap_(std::move(bootstrap)),
      sketch_document_(std::move(document)),
      metadata_(std::move(metadata)) {}

fs::path SketchDocumentFilePresenter::PresentedItemURL() const {
  return sketch_document_ ? sketch_document_->FileURL() : fs::path();
}

// Each path calls the writer once, because the host's write depends on it. The saving notification
// goes out before the write and the saved one from the closure after it. The closures hold this as
// a plain pointer, so the presenter has to live until they have run.
void SketchDocumentFilePresenter::RelinquishPresentedItemToWriter(
    std::function<void(std::function<void()> reacquirer)> writer) {
  auto doc = sketch_document_;
  auto bootstrap = bootstrap_.lock();
  const bool read_only = metadata_.IsReadOnly();
  if (!doc || (doc->IsCloudDoc() && read_only)) {
    writer([] {});
    return;
  }
  auto post = [this](std::string_view name) {
    plugin_.Host().DefaultCenter().Post({std::string(name), nullptr, metadata_.ToDictionary()});
  };
  post(kVarnelNotificationSketchFileSaving);
  // This branch never enters the save group, as no save is queued that could leave it again.
  if (bootstrap && bootstrap->IsCommitting()) {
    // No version while committing; the changes stay unsaved in the host's eyes.
    const bool edited = doc->IsDocumentEdited();
    writer([this, post, doc, bootstrap, edited] {
      post(kVarnelNotificationSketchFileSaved);
      if (edited) plugin_.OnMain("mark document changed", [doc] { doc->UpdateChangeCount(); });
      plugin_.OnMain("status window: finished saving",
                     [bootstrap] { bootstrap->Window().FinishedSaving(ErrCommitInProgress); });
    });
    return;
  }
  if (!read_only && bootstrap) {
    // Entered before the write starts, so a wait on the group also covers the write itself.
    // EnqueueSave or CompleteSave leaves it once for this save.
    plugin_.SaveGroup().Enter();
    const bool edited = doc->IsDocumentEdited();
    bootstrap->StartSavingSketchDocument();
    writer([this, post, bootstrap, edited] {
      post(kVarnelNotificationSketchFileSaved);
      // Read after the write, so a termination that began meanwhile still counts for both the
      // queued save and the wait.
      const bool terminating = plugin_.IsTerminating();
      bootstrap->EnqueueSave(edited, terminating);
      // Saves during termination complete before the host goes on.
      if (terminating) plugin_.WaitForSaveGroup("save during termination");
    });
    return;
  }
  // Reached by a read-only copy that is no cloud document, or by an editable one whose bootstrap
  // is gone.
  writer([this, post, doc] {
    post(kVarnelNotificationSketchFileSaved);
    if (!stop_showing_untracked_file_warning_ && !doc->IsLocked()) ShowUntrackedReminder();
  });
}

void SketchDocumentFilePresenter::ShowUntrackedReminder() {
  // The weak pointer lets the presenter go away while the alert is open; a late answer is then
  // dropped.
  std::weak_ptr<SketchDocumentFilePresenter> weak = weak_from_this();
  plugin_.ShowAlert("A reminder about untracked files",
                    "Since this file was opened as untracked, changes are not saved to Varnel and cannot be committed.",
                    {"Dismiss", "Don't remind again"}, [weak](int response) {
                      auto self = weak.lock();
                      if (self && response == kSecondButton) self->stop_showing_untracked_file_warning_ = true;
                    });
}

void SketchDocumentFilePresenter::Teardown() {
  // Leaving coordination comes first, so the removal and copy below are not announced to this
  // presenter.
  plugin_.Host().Coordinator().RemoveFilePresenter(*this);
  if (!metadata_.IsReadOnly() || !sketch_document_) return;
  const fs::path current = sketch_document_->FileURL();
  // A copy in use as a library keeps its file, except during termination.
  if (!plugin_.IsTerminating() && LoadedAsLibrary(plugin_.Host(), current)) return;
  auto urls = plugin_.Manager().URLManager();
  if (!urls) return;
  // A read-only copy goes back to its unchanged version.
  std::error_code ec;
  // Only the copy at the metadata's own editing path is removed, not a document since moved
  // elsewhere.
  if (auto editing = metadata_.EditingFileURL(*urls); editing && current == *editing) fs::remove(current, ec);
  auto cached = urls->CachedFileURL(metadata_.projectId.value_or(""), metadata_.fileTreeSHA.value_or(""));
  if (cached && fs::exists(*cached, ec)) {
    fs::copy_file(*cached, current, fs::copy_options::overwrite_existing, ec);
    // The copy replaced the whole file, so the metadata is written again, and only onto a copy
    // that succeeded.
    if (!ec) metadata_.SaveToUrl(current);
  }
}

}  // namespace sketchplugin::bootstrap
