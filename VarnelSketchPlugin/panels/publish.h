// Hands a panel model to the host, which reads its JSON on the main queue
// (the stand-in host prints it in its dump); a model gone reads as null.
#pragma once

#include <memory>
#include <string>

#include "VarnelSketchPlugin/hostapi/host.h"
#include "base/json/value.h"

namespace sketchplugin::panels {

template <class Model>
void PublishPanel(hostapi::Host& host, std::string name, const std::shared_ptr<Model>& model) {
  host.PublishPanel(std::move(name), [weak = std::weak_ptr<Model>(model)]() -> base::json::Value {
    auto self = weak.lock();
    return self ? self->ToJSON() : base::json::Value();
  });
}

}  // namespace sketchplugin::panels
