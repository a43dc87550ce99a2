// The plug-in's status windows and its one quick-commit panel, joined to the
// bootstrap, the command-line API and the host. Each window model is
// published to the host as "statusWindow:" and the document key; the panel as
// "quickCommit".
#pragma once

#include <functional>
#include <memory>

#include "VarnelSketchPlugin/bootstrap/bootstrap.h"
#include "VarnelSketchPlugin/sdk/varnel_metadata.h"

namespace sketchplugin::panels {

struct PanelHooks {
  // Restarts Sketch (quitting it and opening it again); its owner gives it.
  std::function<void()> restart_sketch;
  // A newer plug-in is installed; none answers no.
  std::function<bool()> plugin_update_ready;
};

// For PluginOptions::status_window; `plugin` is asked at each window's creation.
std::function<std::shared_ptr<bootstrap::StatusWindow>(const sdk::SketchVarnelMetadata&)> StatusWindowFactory(
    std::function<bootstrap::VarnelPlugin&()> plugin, PanelHooks hooks);

}  // namespace sketchplugin::panels
