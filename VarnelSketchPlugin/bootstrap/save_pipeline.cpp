// The save queue of a bootstrap and the recording of one version.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "VarnelSketchPlugin/bootstrap/bootstrap.h"
#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/hostapi/host.h"
#include "VarnelSketchPlugin/hostapi/notifications.h"
#include "VarnelSketchPlugin/hostapi/queue.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/logging/timer.h"
#include "VarnelSketchPlugin/runtime/document_utils.h"

namespace sketchplugin::bootstrap {
namespace {

constexpr std::string_view kSaveErrorDomain = "com.varnelapp.saveerror";
constexpr int64_t kSaveErrorCode = 5002;
// Below this host version, files of the older container form are saved as containers.
constexpr int32_t kContainerSavingBelowVersion = 51;

}  // namespace

base::Error SaveError(std::string reason) {
  base::json::Map info{{"NSLocalizedDescription", reason}};
  return base::Error::WithPayload(std::move(reason),
                                  sdk::DomainError{std::string(kSaveErrorDomain), kSaveErrorCode, std::move(info)});
}

bool IsSaveError(const base::Error& err) {
  const auto* domain = base::As<sdk::DomainError>(err);
  return domain && domain->domain == kSaveErrorDomain;
}

void SketchBootstrap::StartSavingSketchDocument() {
  if (plugin_.IsSaveVarnelVersionPaused()) {
    logging::Logger()->info("saving varnel version paused");
    return;
  }
  logging::Logger()->info("[Save] start saving sketch document");
  plugin_.OnMain("status window: saving sketch file", [window = window_] { window->SavingSketchFile(); });
}

void SketchBootstrap::EnqueueSave(bool edited, bool is_terminating) {
  auto operation = std::make_shared<SaveOperation>(SaveOperation{edited, is_terminating});
  plugin_.HandlerQueue().Async([self = shared_from_this(), operation] {
    if (self->save_ops_.empty()) {
      self->save_ops_.push_back(operation);
      self->Start(operation);
    } else if (self->save_ops_.size() == 1) {
      self->save_ops_.push_back(operation);
    } else {
      logging::Logger()->info("[Save] save already queued");
      self->plugin_.SaveGroup().Leave();
    }
  });
}

void SketchBootstrap::Start(const std::shared_ptr<SaveOperation>& operation) {
  plugin_.OperationQueue().Sync([this, operation] { ProcessSave(operation->edited, operation->is_terminating); });
}

void SketchBootstrap::ProcessSave(bool edited, bool is_terminating) {
  auto self = shared_from_this();
  auto completion = [self](const base::Error& outcome) { self->CompleteSave(outcome); };
  if (plugin_.IsSaveVarnelVersionPaused()) {
    logging::Logger()->info("saving varnel version paused");
    completion({});
    return;
  }
  if (!edited && save_count_ != 0) {
    completion({});
    ++save_count_;
    return;
  }
  logging::Logger()->info("Save varnel version, {}", key_);
  plugin_.OnMain("status window: start saving", [window = window_] { window->StartSaving(); });
  auto doc = Document();
  plugin_.SaveVarnelFile(doc, doc ? doc->FileURL() : std::filesystem::path(), metadata_, is_terminating, completion);
  ++save_count_;
}

void SketchBootstrap::CompleteSave(const base::Error& outcome) {
  plugin_.OnMain("status window: finished saving", [window = window_, outcome] { window->FinishedSaving(outcome); });
  if (IsSaveError(outcome)) {
    plugin_.ShowAlert("An error occurred while saving to Varnel",
                      fmt::format("{}.\n\nIf the issue persists, please contact support at ", outcome.Message()) +
                          plugin_.Options().support_email,
                      {"Ok"});
  }
  logging::Logger()->info("[Save] finished saving");
  plugin_.SaveGroup().Leave();
  plugin_.HandlerQueue().Async([self = shared_from_this()] {
    std::shared_ptr<SaveOperation> next = self->save_ops_.size() > 1 ? self->save_ops_[1] : nullptr;
    self->save_ops_.clear();
    if (next) {
      self->save_ops_.push_back(next);
      self->Start(next);
    }
  });
}

void VarnelPlugin::SaveVarnelFile(std::shared_ptr<hostapi::Document> document, const std::filesystem::path& url,
                                  const sdk::SketchVarnelMetadata& metadata, bool /*is_terminating*/,
                                  const std::function<void(const base::Error&)>& finished) {
  if (!document) {
    DocumentUtils().OpenSketchURL(url, [&](std::shared_ptr<hostapi::Document> opened, bool, const base::Error&) {
      document = std::move(opened);
    });
  }
  if (!document) {
    logging::Logger()->error("document nil when saving!");
    finished({});
    return;
  }
  auto post = [&](std::string_view name) {
    host_.DefaultCenter().Post({std::string(name), nullptr, metadata.ToDictionary()});
  };
  post(kVarnelNotificationVarnelFileSaving);
  base::Error outcome;
  if (metadata.IsFromLegacyVarnelFile() && Manager().SketchMajorVersion() < kContainerSavingBelowVersion) {
    // Converting the open document into the older container form is not there yet.
    logging::Logger()->error("cannot save {}: {}", metadata.Description(), ErrContainerSavingNotBuilt.Message());
    outcome = ErrContainerSavingNotBuilt;
  } else {
    auto timer = logging::Timer::StartTimer("RTOSketchPluginManager: saveToVarnelFile:meta:");
    base::Error err = Manager().API().SaveToVarnelFile(document->FileURL(), metadata);
    timer.StopTimer();
    if (err && !base::Is(err, api::ErrReadOnlyCopy) && !base::Is(err, sdk::ErrBranchMismatch)) {
      logging::Logger()->error("exception saving {} - {}", metadata.Description(), err.Message());
      Manager().API().ReportException(
          err, metadata.ToDictionary(), std::nullopt,
          {"RTOSketchPluginManager.saveVarnelFile:url:varnelMetadata:isTerminating:finished", "^save"});
      outcome = SaveError(err.Message());
    } else {
      outcome = err;
    }
  }
  finished(outcome);
  post(kVarnelNotificationVarnelFileSaved);
}

}  // namespace sketchplugin::bootstrap
