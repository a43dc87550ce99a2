// Sketch's documents and their controller, and the file coordination that
// their saves go through.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"

namespace sketchplugin::hostapi {

class DocumentData;
class ModelObject;

// The host's save operations, numbered as the host numbers them.
enum class SaveOperation { kSave = 0, kSaveAs = 1, kSaveTo = 2, kAutosaveInPlace = 3, kAutosaveElsewhere = 4 };

inline constexpr std::string_view kSketchFileType = "com.bohemiancoding.sketch.drawing";
inline constexpr std::string_view kDocumentWillCloseNotification = "MSDocumentWillCloseNotification";
inline constexpr std::string_view kDocumentDidBecomeCurrentNotification = "MSDocumentDidBecomeCurrentNotification";
// What a document window tells its observers; the sender is the window (Document::Window).
inline constexpr std::string_view kWindowDidResizeNotification = "NSWindowDidResizeNotification";
inline constexpr std::string_view kWindowWillBeginSheetNotification = "NSWindowWillBeginSheetNotification";
inline constexpr std::string_view kWindowDidEndSheetNotification = "NSWindowDidEndSheetNotification";
inline constexpr std::string_view kWindowDidBecomeMainNotification = "NSWindowDidBecomeMainNotification";

using Completion = std::function<void(const base::Error&)>;

// An object told about writes to a file it presents. The write waits for
// RelinquishToWriter's reacquirer to be taken; the reacquirer is called once
// the write is done, on the writing thread.
class FilePresenter {
 public:
  virtual ~FilePresenter() = default;
  virtual std::filesystem::path PresentedItemURL() const = 0;
  virtual void RelinquishPresentedItemToWriter(std::function<void(std::function<void()> reacquirer)> writer) = 0;
};

class FileCoordinator {
 public:
  virtual ~FileCoordinator() = default;
  virtual void AddFilePresenter(std::shared_ptr<FilePresenter> presenter) = 0;
  virtual void RemoveFilePresenter(const FilePresenter& presenter) = 0;
};

// A document window's content area in screen coordinates and the widths of
// its sidebar and inspector.
struct DocumentWindowGeometry {
  double x = 0, y = 0, width = 0, height = 0, sidebar_width = 0, inspector_width = 0;
};

class Document {
 public:
  virtual ~Document() = default;

  virtual std::filesystem::path FileURL() const = 0;  // empty for an untitled document
  virtual std::string FileType() const = 0;
  virtual std::string DisplayName() const = 0;
  virtual int64_t ChangeCount() const = 0;
  // Records an edit (the document becomes edited).
  virtual void UpdateChangeCount() = 0;
  virtual bool HasWindow() const = 0;
  // None without a window.
  virtual std::optional<DocumentWindowGeometry> WindowGeometry() const { return std::nullopt; }
  // The document window, as the sender of its notifications; null without a window.
  virtual const void* Window() const { return nullptr; }
  virtual bool IsCloudDoc() const = 0;
  virtual bool IsLocked() const = 0;

  virtual std::shared_ptr<DocumentData> DocumentDataObject() const = 0;
  virtual std::shared_ptr<ModelObject> CurrentPage() const = 0;
  virtual void SetCurrentPage(std::string_view page_id) = 0;
  virtual std::vector<std::string> SelectedLayerIDs() const = 0;
  virtual void SetSelectedLayerIDs(std::vector<std::string> ids) = 0;
  virtual double Zoom() const = 0;
  virtual void SetZoom(double zoom) = 0;

  // Writes the document as a .sketch at `url` inside file coordination and
  // calls the completion on the main queue.
  virtual void SaveToURL(const std::filesystem::path& url, std::string_view type, SaveOperation operation,
                         Completion completion) = 0;
  // Moves the file and makes the new place the document's.
  virtual void MoveToURL(const std::filesystem::path& url, Completion completion) = 0;
  // Posts "MSDocumentWillCloseNotification" and closes.
  virtual void Close() = 0;

  // Makes decoded document data (a mutable "MSDocumentData") the document's
  // model, replacing what it held (`setDocumentData:`).
  virtual base::Error SetDocumentData(const std::shared_ptr<ModelObject>& data) = 0;
  // The per-user view settings of the document, its pages and windows
  // (`setMutableUIMetadata:`); false when the host has no such method.
  virtual bool SetMutableUIMetadata(const base::json::Map& metadata) = 0;
  // What `mutableUIMetadata` answers: by object id, each object's settings;
  // none when the host has no such method.
  virtual std::optional<base::json::Map> MutableUIMetadata() const = 0;

  // `setFileURL:` and `readFromURL:ofType:error:`: a document made empty and
  // not yet listed by the controller takes the file's contents.
  virtual void SetFileURL(const std::filesystem::path& url) = 0;
  virtual base::Error ReadFromURL(const std::filesystem::path& url, std::string_view type) = 0;
  // `windowControllers` is not empty.
  virtual bool HasWindowControllers() const = 0;
  // `makeWindowControllers` and `showWindows`.
  virtual void MakeWindowControllers() = 0;
  virtual void ShowWindows() = 0;
  // The document window's `makeKeyWindow`, and the canvas's
  // `zoomToSelection` (`currentHandler`); `RefreshCurrentView` redraws the
  // canvas (`currentView`'s `refresh`).
  virtual void MakeKeyWindow() = 0;
  virtual void ZoomToSelection() = 0;
  virtual void RefreshCurrentView() = 0;

  // The replaceable methods, through the document class's method table.
  virtual bool IsDocumentEdited() = 0;
  virtual int64_t AskToOpenNewerDocument() = 0;
  virtual bool AlertDocumentCorruptionWasDetected() = 0;
};

class DocumentController {
 public:
  virtual ~DocumentController() = default;
  // Open documents, in the order they were opened.
  virtual std::vector<std::shared_ptr<Document>> Documents() const = 0;
  virtual std::shared_ptr<Document> CurrentDocument() const = 0;
  // A new untitled document holding an empty document's data, not shown.
  virtual std::shared_ptr<Document> NewUntitledDocument() = 0;
  // `init` of the document class: an empty document that the controller
  // does not list until it is added.
  virtual std::shared_ptr<Document> MakeDocument() = 0;
  // `addDocument:`.
  virtual void AddDocument(const std::shared_ptr<Document>& document) = 0;
  // Opens the .sketch at `url`; the already open document for that file when
  // there is one (shown again when `display` is set).
  virtual base::Result<std::shared_ptr<Document>> OpenDocumentWithContentsOfURL(const std::filesystem::path& url,
                                                                                bool display) = 0;
};

}  // namespace sketchplugin::hostapi
