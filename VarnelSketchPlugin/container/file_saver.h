// Writes a container to the place the working copy's metadata names, after
// checking that the copy may be saved. The new tree is written beside the old
// one and swapped in, so the path holds the old or the new container as a
// whole at every moment.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "VarnelSketchPlugin/container/file_wrapper.h"
#include "base/error.h"

namespace sketchplugin::hostapi { class Host; }
namespace sketchplugin::sdk { class SketchVarnelMetadata; }
namespace sketchplugin::api { class VarnelAPI; }

namespace sketchplugin::container {

struct Drawing;

// A save that wrote nothing by design; the reasons wrap it.
inline const base::Error ErrSaveSkipped = base::Error::New("save skipped");
inline const base::Error ErrReadOnly = base::Wrap(ErrSaveSkipped, "file is read only");
inline const base::Error ErrRepoOutOfSync = base::Wrap(ErrSaveSkipped, "repo is out of sync with what opened the file");
inline const base::Error ErrEmptyFileWrapper = base::Wrap(ErrSaveSkipped, "file wrapper is empty");
inline const base::Error ErrNoSavePath = base::Error::New("metadata has no save path");

// The document through which a container tree is written and read.
class DrawingDocument {
 public:
  static constexpr std::string_view kType = "design.varnel.container";

  explicit DrawingDocument(FileWrapper wrapper) : wrapper_(std::move(wrapper)) {}
  // A document holding the directory at `path`, read at once.
  static base::Result<DrawingDocument> ReadFromURL(const std::filesystem::path& path);

  const FileWrapper& Wrapper() const { return wrapper_; }
  // Set while the host terminates: the write must then not be left to later.
  bool saveSynchronously = false;
  bool CanAsynchronouslyWrite() const { return !saveSynchronously; }
  // Replaces whatever is at `path` by the tree (ReplaceContainer).
  [[nodiscard]] base::Error SaveToURL(const std::filesystem::path& path) const;

 private:
  FileWrapper wrapper_;
};

class RotamoFileSaver {
 public:
  // Called exactly once per save: none after a write, an error wrapping
  // ErrSaveSkipped when nothing was written by design, any other error when
  // the write failed (the old container is then left whole).
  using Finished = std::function<void(base::Error)>;

  // `host` shows the failure alert on its main queue; null shows none.
  explicit RotamoFileSaver(hostapi::Host* host) : host_(host) {}

  // Checks the metadata (read only, repository out of sync), then writes to
  // its save path. A drawing that cannot be built fails before any check.
  [[nodiscard]] base::Error Save(const Drawing& drawing, const sdk::SketchVarnelMetadata& metadata,
                                 const api::VarnelAPI& api, bool is_terminating, const Finished& finished);
  // Writes without the checks.
  [[nodiscard]] base::Error Save(const Drawing& drawing, const std::filesystem::path& path, const Finished& finished);
  void Save(const FileWrapper& tree, const std::filesystem::path& path, bool is_terminating,
            const Finished& finished);

 private:
  // The drawing's tree; a value the serializer cannot write also gets the
  // alert that tells the user how to mend the document.
  base::Result<FileWrapper> TreeOf(const Drawing& drawing) const;

  hostapi::Host* host_;
};

// Replaces whatever is at `path` by the tree: writes it to a hidden folder
// beside the path, then exchanges the two in one rename and removes the old
// one. On failure the old container is untouched and no temporary remains.
[[nodiscard]] base::Error ReplaceContainer(const FileWrapper& tree, const std::filesystem::path& path);

}  // namespace sketchplugin::container
