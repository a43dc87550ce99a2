// Reaching Sketch from the programs: PNG previews of stored layers,
// artboards and symbols rendered by Sketch's command-line tool, and the
// commit notice to the Sketch plug-in.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "files/sketch/sketchtool/sketchtool.h"

namespace foundation::native {
class AppManager;
}
namespace plugin::client {
class Client;
}
namespace zub {
class Commit;
class Store;
}  // namespace zub

namespace zub::file::sketch {
struct File;
class SketchFileWriter;
}  // namespace zub::file::sketch

namespace zub::file::sketch::sketchcmd {

// A failed run of the tool: "sketchtool command <command> failed with error
// <cause>".
using SketchtoolError = files::sketch::sketchtool::CommandError;

inline const base::Error ErrPreviewsNotFound = base::Error::New("some previews could not be found");

// The payload of a preview failure: the requested ids that have no preview
// yet (all of them when the tool route failed as a whole) and the cause,
// whose text the error carries.
struct FailedToolPreviewGenerationError {
  std::vector<std::string> FailedPreviewObjectIDs;
  base::Error Cause;
};

using PreviewCallback = std::function<void(const std::string& object_id, const base::Error& err)>;

// Renders a PNG per requested id of the document stored at `file_path` (read
// from `commit`, or from disk when it is null) at `scale` ("1", "2", "0.5")
// and moves each to `output_path_format` with its "%s" replaced by the id.
// Ids must be single safe path segments; one that is not, or names no
// object of the document, is not rendered and is named by the failure. Span
// "zub.file.sketch.sketchcmd.SketchtoolGeneratePreviews".
[[nodiscard]] base::Error SketchtoolGeneratePreviews(const base::Context& ctx, const std::vector<std::string>& object_ids,
                                                     const std::string& scale, std::shared_ptr<zub::Commit> commit,
                                                     const PreviewCallback& on_preview, const std::string& file_path,
                                                     const std::string& output_path_format, std::string_view bundle_id,
                                                     foundation::native::AppManager& apps);

// The document written as an archive in a new folder of the store's "tmp"
// (the archive takes the folder's place). Span
// "zub.file.sketch.sketchcmd.createTempSketchFile".
base::Result<std::string> createTempSketchFile(const base::Context& ctx, const zub::Store& store,
                                               const std::shared_ptr<File>& file, std::string_view prefix);

// "export layers" of `items` (repeats kept) in batches bounded like every
// export of the tool; a failing batch ends it with a SketchtoolError.
[[nodiscard]] base::Error sketchtoolExport(const base::Context& ctx, const std::string& tool, const std::string& archive,
                                           const std::string& output_dir, const std::vector<std::string>& items,
                                           const std::vector<std::string>& formats,
                                           const std::vector<std::string>& scales);

struct NotifyCommitParams {
  std::string ProjectID;
  std::string BranchID;
  std::string Status;  // "committing", "finished", "cancelled"
  std::vector<std::string> FileIDs;  // "*": every file
  std::shared_ptr<plugin::client::Client> Client;
};

// Sends "notify-commit" as an optional message: when Sketch is not running
// nothing is started and nothing is delivered, without error.
[[nodiscard]] base::Error NotifyCommit(const base::Context& ctx, const NotifyCommitParams& params);

}  // namespace zub::file::sketch::sketchcmd
