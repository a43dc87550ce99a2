// Sketch's exporter (`MSExportRequest`, `MSSliceMaker`): a layer rendered as
// an image at a scale.
#pragma once

#include <string>

#include "base/error.h"

namespace sketchplugin::hostapi {

class Document;

struct ExportRequest {
  std::string layer_id;
  double scale = 1;
};

class Exporter {
 public:
  virtual ~Exporter() = default;
  // The PNG bytes of the layer's frame at the request's scale.
  [[nodiscard]] virtual base::Result<std::string> ExportLayer(Document& document, const ExportRequest& request) = 0;
};

}  // namespace sketchplugin::hostapi
