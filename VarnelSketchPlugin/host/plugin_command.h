// The stand-in's plug-in command.
#pragma once

#include <string>

#include "VarnelSketchPlugin/hostapi/plugin_command.h"

namespace sketchplugin::host {

// Holds just its two identifiers; the values live in the objects passed in, so commands with the
// same plugin_id_ see each other's values.
class StandInPluginCommand : public hostapi::PluginCommand {
 public:
  StandInPluginCommand(std::string plugin_id, std::string command_id);

  std::string PluginIdentifier() const override { return plugin_id_; }
  std::string CommandIdentifier() const override { return command_id_; }
  std::optional<base::json::Value> ValueForKeyOnLayer(std::string_view key,
                                                      const hostapi::ModelObject& layer) const override;
  void SetValueForKeyOnLayer(base::json::Value value, std::string_view key, hostapi::ModelObject& layer) override;
  std::optional<base::json::Value> ValueForKeyOnDocument(std::string_view key,
                                                         const hostapi::Document& document) const override;
  void SetValueForKeyOnDocument(base::json::Value value, std::string_view key, hostapi::Document& document) override;

 private:
  // The key of the plug-in's map in an object's user info; under another identifier, values stored
  // earlier are not found.
  const std::string plugin_id_;
  // Takes no part in where values are stored.
  const std::string command_id_;
};

}  // namespace sketchplugin::host
