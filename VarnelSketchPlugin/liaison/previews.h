// Layer previews on request: each object id's layer rendered by Sketch's
// exporter into the client's path, several at once, with a stock image in
// place of a layer that Sketch cannot render.
//
// Each run gets its own serial control queue and concurrent export queue,
// so the manager's preview queue is free again once a run has started. An
// image is written whole (a temporary file renamed into place): a client
// that moves it on the progress reply never sees half of it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "VarnelSketchPlugin/manager/plugin_manager.h"
#include "base/error.h"

namespace sketchplugin::bootstrap {
class VarnelPlugin;
}
namespace sketchplugin::hostapi {
class Document;
}

namespace sketchplugin::liaison {

inline constexpr int kExportLimit = 4;

class PreviewGenerator {
 public:
  using Progress = std::function<void(const std::string& object_id)>;
  using ExportCompletion = std::function<void(const base::Error&)>;

  PreviewGenerator(bootstrap::VarnelPlugin& plugin, std::filesystem::path stock_image);

  base::Error GeneratePreviews(const std::shared_ptr<sdk::SketchMessage>& message, const manager::ReplyBlock& reply);

  // Returns at once; the layers are found and exported on a queue of the
  // call's own, at most four at a time (one in the "test" environment).
  void ExportLayers(std::vector<std::string> object_ids, std::shared_ptr<hostapi::Document> document,
                    std::string output_format, double scale, Progress progress, ExportCompletion completion);

  // The format with its placeholder ("%s", or "%@") replaced by the id; the
  // id goes in as text, never as a format, and only as one path segment.
  static base::Result<std::filesystem::path> OutputPath(std::string_view format, std::string_view object_id);

 private:
  bootstrap::VarnelPlugin& plugin_;
  std::filesystem::path stock_image_;
};

}  // namespace sketchplugin::liaison
