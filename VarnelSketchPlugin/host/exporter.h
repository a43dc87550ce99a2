// The stand-in exporter: no drawing, but a real PNG of the layer's frame
// size times the scale, in one colour. Failures and delays can be set per
// layer.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "VarnelSketchPlugin/hostapi/exporter.h"

namespace sketchplugin::host {

inline const base::Error ErrNoSuchLayer = base::Error::New("no layer with that id");

class StandInExporter : public hostapi::Exporter {
 public:
  base::Result<std::string> ExportLayer(hostapi::Document& document, const hostapi::ExportRequest& request) override;

  void SetFailure(std::string layer_id, base::Error err);
  void SetDelay(std::string layer_id, std::chrono::milliseconds delay);

 private:
  std::mutex mu_;  // guards failures_ and delays_
  std::map<std::string, base::Error, std::less<>> failures_;
  std::map<std::string, std::chrono::milliseconds, std::less<>> delays_;
};

// A PNG of one RGBA colour.
std::string SolidPNG(uint32_t width, uint32_t height, uint32_t rgba);

}  // namespace sketchplugin::host
