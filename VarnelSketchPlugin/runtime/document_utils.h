// The plug-in's one way of opening, saving and closing the host's documents.
// Everything that touches a document runs on the main queue: callers on it
// run inline, others hop to it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"

namespace sketchplugin::hostapi {
class Document;
class Host;
}  // namespace sketchplugin::hostapi

namespace sketchplugin::runtime {

// What the utilities ask of the rest of the plug-in: holding back version
// recording around their own saves, and the teardown of a document's
// bootstrap before it closes. Empty functions do nothing.
struct DocumentHooks {
  std::function<void()> pause_save_version;
  std::function<void()> resume_save_version;
  std::function<void(hostapi::Document&)> teardown;
};

using OpenCompletion =
    std::function<void(std::shared_ptr<hostapi::Document> document, bool already_open, const base::Error& err)>;

class SketchDocumentUtils {
 public:
  SketchDocumentUtils(hostapi::Host& host, DocumentHooks hooks = {});

  // A new empty document, made on the main queue (waiting for it elsewhere).
  std::shared_ptr<hostapi::Document> CreateEmptyDocument();
  // The open document of that file, or null.
  std::shared_ptr<hostapi::Document> OpenDocument(const std::filesystem::path& url) const;
  // A document read from the file, without a window and not listed among
  // the open ones (a document the user has open is left as it is); null when
  // the file cannot be reached. A failed read still gives the document, with
  // `error` set.
  std::shared_ptr<hostapi::Document> ReadDocument(const std::filesystem::path& url, base::Error* error);
  // Shows a document made by ReadDocument, later on the main queue.
  void DisplayReadDocument(std::shared_ptr<hostapi::Document> document);
  // Opens the file without showing it; the completion runs on the calling thread.
  void OpenSketchURL(const std::filesystem::path& url, const OpenCompletion& completion);
  // Opens and shows the file later, on the main queue, and completes there.
  void OpenAndDisplaySketchURL(const std::filesystem::path& url, OpenCompletion completion);
  // Saves in place as an autosave without recording a version; the
  // completion runs on the main queue with the save's error.
  void SaveDocumentAndSkipVarnelVersion(std::shared_ptr<hostapi::Document> document, const std::filesystem::path& url,
                                        std::function<void(const base::Error&)> completion);
  // Tears the document's bootstrap down, then drops its unsaved changes and
  // closes it on the main queue (waiting for that when called elsewhere).
  void CloseDocument(const std::shared_ptr<hostapi::Document>& document, const std::function<void()>& completion = {});
  std::vector<std::shared_ptr<hostapi::Document>> Documents() const;

 private:
  // Runs the task on the main queue: inline there, waiting for it elsewhere.
  void OnMain(const std::function<void()>& task);

  hostapi::Host& host_;
  DocumentHooks hooks_;
};

}  // namespace sketchplugin::runtime
