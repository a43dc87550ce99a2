// Hands a panel model to the host, which reads its JSON on the main queue
// (the stand-in host prints it in its dump); a model gone reads as null.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "VarnelSketchPlugin/hostapi/host.h"
#include "base/json/value.h"

namespace sketchplugin::panels {

// A model with `bool Press(std::string_view control)` has its controls
// worked through the host as well.
template <class Model>
void PublishPanel(hostapi::Host& host, std::string name, const std::shared_ptr<Model>& model) {
  std::weak_ptr<Model> weak = model;
  std::function<bool(std::string_view)> press;
  if constexpr (requires(Model& m, std::string_view control) { m.Press(control); }) {
    press = [weak](std::string_view control) {
      auto self = weak.lock();
      return self && self->Press(control);
    };
  }
  host.PublishPanel(
      std::move(name),
      [weak]() -> base::json::Value {
        auto self = weak.lock();
        return self ? self->ToJSON() : base::json::Value();
      },
      std::move(press));
}

}  // namespace sketchplugin::panels
