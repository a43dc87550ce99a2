/*
 * Opens, reads, shows, saves and closes host documents, moving the work to the main queue where a
 * method needs it. Creating and closing go through OnMain, which returns only after the task has
 * run, while displaying, opening with display and saving from another queue post their work and
 * return at once. Posted tasks capture this object by pointer, so it must live until they have
 * run. The hooks wrap saves and precede closing.
 */
#include "VarnelSketchPlugin/runtime/document_utils.h"

#include <spdlog/spdlog.h>

#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/hostapi/host.h"
#include "VarnelSketchPlugin/hostapi/queue.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/logging/timer.h"

namespace sketchplugin::runtime {

SketchDocumentUtils::SketchDocumentUtils(hostapi::Host& host, DocumentHooks hooks)
    : host_(host), hooks_(std::move(hooks)) {}

void SketchDocumentUtils::OnMain(const std::function<void()>& task) {
  // Asking the dispatcher, not comparing labels: a serial queue that waited
  // on itself would never run the task.
  if (host_.Queues().IsMainQueue()) {
    task();
  } else {
    // Sync blocks the caller until the task has finished, which is what allows callers to pass
    // lambdas that capture their locals by reference.
    host_.Queues().MainQueue().Sync(task);
  }
}

std::shared_ptr<hostapi::Document> SketchDocumentUtils::CreateEmptyDocument() {
  std::shared_ptr<hostapi::Document> document;
  OnMain([&] { document = host_.SharedDocumentController().NewUntitledDocument(); });
  return document;
}

std::shared_ptr<hostapi::Document> SketchDocumentUtils::OpenDocument(const std::filesystem::path& url) const {
  for (const auto& document : host_.SharedDocumentController().Documents()) {
    // Paths are compared as written, without touching the disk: /a/b.sketch and /a/./b.sketch
    // count as different files.
    if (document->FileURL() == url) return document;
  }
  return nullptr;
}

std::shared_ptr<hostapi::Document> SketchDocumentUtils::ReadDocument(const std::filesystem::path& url,
                                                                     base::Error* error) {
  std::error_code ec;
  // A missing file and a failed check both return null here, and the caller's error is left
  // untouched.
  if (!std::filesystem::exists(url, ec)) return nullptr;
  auto timer = logging::Timer::StartTimer("readDocument: " + url.filename().string());
  auto document = host_.SharedDocumentController().MakeDocument();
  document->SetFileURL(url);
  base::Error err = document->ReadFromURL(url, document->FileType());
  timer.StopTimer();
  // Written after a successful read too, replacing any older error in the caller's variable.
  if (error) *error = err;
  return document;
}

void SketchDocumentUtils::DisplayReadDocument(std::shared_ptr<hostapi::Document> document) {
  host_.Queues().MainQueue().Async([this, document = std::move(document)] {
    // Only a document without window controllers is listed and given windows. Showing the same one
    // a second time skips this and just brings up its windows, so it is not added twice.
    if (!document->HasWindowControllers()) {
      host_.SharedDocumentController().AddDocument(document);
      document->MakeWindowControllers();
    }
    document->ShowWindows();
  });
}

void SketchDocumentUtils::OpenSketchURL(const std::filesystem::path& url, const OpenCompletion& completion) {
  // Asked before the open, because afterwards the file's document may be listed on account of this
  // very call.
  bool already_open = OpenDocument(url) != nullptr;
  auto document = host_.SharedDocumentController().OpenDocumentWithContentsOfURL(url, false);
  if (!completion) return;
  if (!document) {
    // A failure reports already_open as false whatever the check above found.
    completion(nullptr, false, document.error());
  } else {
    completion(*document, already_open, {});
  }
}

void SketchDocumentUtils::OpenAndDisplaySketchURL(const std::filesystem::path& url, OpenCompletion completion) {
  // The URL and the completion are copied or moved into the task, since the caller's own may be
  // gone by the time it runs.
  host_.Queues().MainQueue().Async([this, url, completion = std::move(completion)] {
    auto timer = logging::Timer::StartTimer("open file " + url.filename().string());
    bool already_open = OpenDocument(url) != nullptr;
    auto document = host_.SharedDocumentController().OpenDocumentWithContentsOfURL(url, true);
    timer.StopTimer();
    if (!completion) return;
    if (!document) {
      completion(nullptr, false, document.error());
    } else {
      completion(*document, already_open, {});
    }
  });
}

void SketchDocumentUtils::SaveDocumentAndSkipVarnelVersion(std::shared_ptr<hostapi::Document> document,
                                                           const std::filesystem::path& url,
                                                           std::function<void(const base::Error&)> completion) {
  auto save = [this, document, url, completion = std::move(completion)] {
    // The pause sits inside the task, so version recording is held back from the start of the save
    // and not while the task waits in the queue.
    if (hooks_.pause_save_version) hooks_.pause_save_version();
    document->SaveToURL(url, document->FileType(), hostapi::SaveOperation::kAutosaveInPlace,
                        [this, completion](const base::Error& err) {
                          // Resumes first, on failure as well as success, so recording is on again
                          // before the completion runs.
                          if (hooks_.resume_save_version) hooks_.resume_save_version();
                          if (err) logging::Logger()->error("error saving doc {}", err.Message());
                          if (completion) completion(err);
                        });
  };
  if (host_.Queues().IsMainQueue()) {
    save();
  } else {
    host_.Queues().MainQueue().Async(std::move(save));
  }
}

void SketchDocumentUtils::CloseDocument(const std::shared_ptr<hostapi::Document>& document,
                                        const std::function<void()>& completion) {
  logging::Logger()->info("close document");
  // The teardown runs on the calling thread and finishes before the close is handed to the main
  // queue, so the hook still gets an open document.
  if (hooks_.teardown) hooks_.teardown(*document);
  OnMain([&] {
    // The host closes it without a save prompt: unsaved changes are dropped.
    document->Close();
    // Runs on the main queue right after the close and before CloseDocument returns, so a caller
    // on another queue waits for the completion too.
    if (completion) completion();
  });
}

std::vector<std::shared_ptr<hostapi::Document>> SketchDocumentUtils::Documents() const {
  return host_.SharedDocumentController().Documents();
}

}  // namespace sketchplugin::runtime
