// The save queue of a bootstrap and the recording of one version.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "VarnelSketchPlugin/bootstrap/bootstrap.h"
#include "VarnelSketchPlugin/container/file_saver.h"
#include "VarnelSketchPlugin/disassembly/disassembler.h"
#include "VarnelSketchPlugin/hostapi/model.h"
#include "base/file.h"
#include "base/json/decode.h"
#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/hostapi/host.h"
#include "VarnelSketchPlugin/hostapi/notifications.h"
#include "VarnelSketchPlugin/hostapi/queue.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/logging/timer.h"
#include "VarnelSketchPlugin/runtime/document_utils.h"

namespace sketchplugin::bootstrap {
namespace {

// IsSaveError goes by this domain alone, and CompleteSave shows its alert on that answer, so the
// code can change without effect there but the domain cannot.
constexpr std::string_view kSaveErrorDomain = "com.varnelapp.saveerror";
constexpr int64_t kSaveErrorCode = 5002;
// Below this host version, files of the older container form are saved as containers.
constexpr int32_t kContainerSavingBelowVersion = 51;

}  // namespace

base::Error SaveError(std::string reason) {
  // Copies the reason before the next statement moves it; the order of the two matters.
  base::json::Map info{{"NSLocalizedDescription", reason}};
  return base::Error::WithPayload(std::move(reason),
                                  sdk::DomainError{std::string(kSaveErrorDomain), kSaveErrorCode, std::move(info)});
}

bool IsSaveError(const base::Error& err) {
  const auto* domain = base::As<sdk::DomainError>(err);
  return domain && domain->domain == kSaveErrorDomain;
}

// Only updates the status window; the save itself is queued later by EnqueueSave, after the write.
void SketchBootstrap::StartSavingSketchDocument() {
  if (plugin_.IsSaveVarnelVersionPaused()) {
    logging::Logger()->info("saving varnel version paused");
    return;
  }
  logging::Logger()->info("[Save] start saving sketch document");
  plugin_.OnMain("status window: saving sketch file", [window = window_] { window->SavingSketchFile(); });
}

// Expects the caller to have entered the save group. At most two saves are held, one running and
// one waiting. With A running, B waits and C is dropped; B starts after C was written and works on
// the file as it is then, with B's own flags.
void SketchBootstrap::EnqueueSave(bool edited, bool is_terminating) {
  auto operation = std::make_shared<SaveOperation>(SaveOperation{edited, is_terminating});
  plugin_.HandlerQueue().Async([self = shared_from_this(), operation] {
    if (self->save_ops_.empty()) {
      // The running save stays at the front until CompleteSave clears the list, which is how later
      // calls see that one is under way.
      self->save_ops_.push_back(operation);
      self->Start(operation);
    } else if (self->save_ops_.size() == 1) {
      self->save_ops_.push_back(operation);
    } else {
      logging::Logger()->info("[Save] save already queued");
      // A dropped save never reaches CompleteSave, so it gives back its group entry here;
      // otherwise a wait on the group would not end.
      self->plugin_.SaveGroup().Leave();
    }
  });
}

// Blocks the handler queue until ProcessSave returns. CompleteSave can run inside this call, which
// is why it posts its follow-up to the handler queue asynchronously instead of waiting for it.
void SketchBootstrap::Start(const std::shared_ptr<SaveOperation>& operation) {
  plugin_.OperationQueue().Sync([this, operation] { ProcessSave(operation->edited, operation->is_terminating); });
}

// Every path has to lead to one call of the completion, since that leaves the save group and
// starts the waiting save. A path without it would leave the queue busy for good.
void SketchBootstrap::ProcessSave(bool edited, bool is_terminating) {
  auto self = shared_from_this();
  auto completion = [self](const base::Error& outcome) { self->CompleteSave(outcome); };
  // Returns without counting, so a first save skipped by the pause does not use up the exception
  // for unedited documents below.
  if (plugin_.IsSaveVarnelVersionPaused()) {
    logging::Logger()->info("saving varnel version paused");
    completion({});
    return;
  }
  // The first save goes through even when nothing was edited. With a count of 0 an unedited save
  // is recorded and the count becomes 1; the next unedited one is skipped and makes it 2.
  if (!edited && save_count_ != 0) {
    completion({});
    ++save_count_;
    return;
  }
  logging::Logger()->info("Save varnel version, {}", key_);
  plugin_.OnMain("status window: start saving", [window = window_] { window->StartSaving(); });
  auto doc = Document();
  // Without a document the path is empty, and SaveVarnelFile then tries to open one itself.
  plugin_.SaveVarnelFile(doc, doc ? doc->FileURL() : std::filesystem::path(), metadata_, is_terminating, completion);
  ++save_count_;
}

void SketchBootstrap::CompleteSave(const base::Error& outcome) {
  plugin_.OnMain("status window: finished saving", [window = window_, outcome] { window->FinishedSaving(outcome); });
  // Other outcomes, such as a read-only copy or a branch mismatch, reach the status window without
  // an alert.
  if (IsSaveError(outcome)) {
    plugin_.ShowAlert("An error occurred while saving to Varnel",
                      fmt::format("{}.\n\nIf the issue persists, please contact support at ", outcome.Message()) +
                          plugin_.Options().support_email,
                      {"Ok"});
  }
  logging::Logger()->info("[Save] finished saving");
  // Leaves only for the finished save. A waiting one made its own entry, so the group stays
  // occupied until that is done too.
  plugin_.SaveGroup().Leave();
  plugin_.HandlerQueue().Async([self = shared_from_this()] {
    // Entry 0 is the save that just finished and entry 1 the waiting one. The list [A, B] becomes
    // [B], which keeps the running save at the front; [A] becomes empty, and the next EnqueueSave
    // starts at once.
    std::shared_ptr<SaveOperation> next = self->save_ops_.size() > 1 ? self->save_ops_[1] : nullptr;
    self->save_ops_.clear();
    if (next) {
      self->save_ops_.push_back(next);
      self->Start(next);
    }
  });
}

namespace {

// The "libraries" of the project.json beside the save path; none when there is none.
std::optional<base::json::Map> ProjectLibraries(const sdk::SketchVarnelMetadata& metadata) {
  if (!metadata.savePath) return std::nullopt;
  auto path = std::filesystem::path(*metadata.savePath).parent_path() / "project.json";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  auto text = base::ReadFile(path);
  // Carries a read error over into the decode result, so the single check below handles both.
  // Neither stops the save; it goes on without libraries.
  auto project = text ? base::json::Decode(*text) : base::Result<base::json::Value>(std::unexpected(text.error()));
  if (!project) {
    logging::Logger()->error("exception reading libraries while saving varnel file {}", metadata.Description());
    return std::nullopt;
  }
  const auto* map = project->IfMap();
  const auto* libraries = map ? map->Find("libraries") : nullptr;
  if (libraries && libraries->IsMap()) return libraries->AsMap();
  return std::nullopt;
}

// Logs and reports a recording's failure; the save error it becomes.
base::Error FailedRecording(const base::Error& err, const sdk::SketchVarnelMetadata& metadata,
                            const api::VarnelAPI& api) {
  logging::Logger()->error("exception saving {} - {}", metadata.Description(), err.Message());
  api.ReportException(err, metadata.ToDictionary(), std::nullopt,
                      {"RTOSketchPluginManager.saveVarnelFile:url:varnelMetadata:isTerminating:finished", "^save"});
  // Only the message survives in the new error, so tests for a particular original error must come
  // before this call, as in SaveVarnelFile.
  return SaveError(err.Message());
}

}  // namespace

// Reports through finished on each path: fail calls it for errors, the saver for a completed
// write. This relies on the saver not having called it when it returns an error.
base::Error VarnelPlugin::SaveContainer(const std::shared_ptr<hostapi::Document>& document, const sdk::SketchVarnelMetadata& metadata,
                                        bool is_terminating,
                                        const std::function<void(const base::Error&)>& finished) {
  auto fail = [&](const base::Error& err) {
    auto outcome = FailedRecording(err, metadata, Manager().API());
    finished(outcome);
    return outcome;
  };
  auto data = document->DocumentDataObject();
  auto root = data ? data->Root() : nullptr;
  disassembly::DisassemblerOptions options{Manager().Facts(), host_.MetadataForNewHeader(), &Manager().API()};
  auto timer = logging::Timer::StartTimer("RTOSketchPluginManager: drawingFromDocument:name:");
  disassembly::SketchFileDisassembler disassembler(document, metadata.name.value_or(""),
                                                   root ? root->ObjectID() : std::string(),
                                                   ProjectLibraries(metadata), std::move(options));
  auto drawing = disassembler.CreateDrawing();
  timer.StopTimer();
  // A document that cannot be taken apart is a failed save: nothing is written.
  if (!drawing) return fail(drawing.error());
  container::RotamoFileSaver saver(&host_);
  if (auto err = saver.Save(*drawing, metadata, Manager().API(), is_terminating, finished)) return fail(err);
  return {};
}

void VarnelPlugin::SaveVarnelFile(std::shared_ptr<hostapi::Document> document, const std::filesystem::path& url,
                                  const sdk::SketchVarnelMetadata& metadata, bool is_terminating,
                                  const std::function<void(const base::Error&)>& finished) {
  if (!document) {
    // The callback fills a local by reference, so the check below sees the document only if it has
    // run before OpenSketchURL returns.
    DocumentUtils().OpenSketchURL(url, [&](std::shared_ptr<hostapi::Document> opened, bool, const base::Error&) {
      document = std::move(opened);
    });
  }
  if (!document) {
    logging::Logger()->error("document nil when saving!");
    // An empty error still completes the save, so the status window, the group and the queue move
    // on.
    finished({});
    return;
  }
  auto post = [&](std::string_view name) {
    host_.DefaultCenter().Post({std::string(name), nullptr, metadata.ToDictionary()});
  };
  post(kVarnelNotificationVarnelFileSaving);
  // Both conditions are needed: a legacy file under host version 50 becomes a container, while
  // under 51 it goes through the API below.
  if (metadata.IsFromLegacyVarnelFile() && Manager().SketchMajorVersion() < kContainerSavingBelowVersion) {
    // The saver calls the completion once the write is done.
    (void)SaveContainer(document, metadata, is_terminating, finished);
    post(kVarnelNotificationVarnelFileSaved);
    return;
  }
  base::Error outcome;
  {
    auto timer = logging::Timer::StartTimer("RTOSketchPluginManager: saveToVarnelFile:meta:");
    base::Error err = Manager().API().SaveToVarnelFile(document->FileURL(), metadata);
    timer.StopTimer();
    // These two errors are passed on as they are, neither logged nor reported as failures nor
    // turned into save errors.
    if (err && !base::Is(err, api::ErrReadOnlyCopy) && !base::Is(err, sdk::ErrBranchMismatch)) {
      outcome = FailedRecording(err, metadata, Manager().API());
    } else {
      outcome = err;
    }
  }
  finished(outcome);
  post(kVarnelNotificationVarnelFileSaved);
}

}  // namespace sketchplugin::bootstrap
