// A command of a loaded plug-in (`MSPluginCommand`, from the plug-in
// manager's `commandWithSpecifier:`); it keeps the plug-in's own values on
// layers, saved with the document in each layer's userInfo under the
// plug-in's identifier.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace sketchplugin::hostapi {

class Document;
class ModelObject;

class PluginCommand {
 public:
  virtual ~PluginCommand() = default;
  virtual std::string PluginIdentifier() const = 0;
  virtual std::string CommandIdentifier() const = 0;
  virtual std::optional<base::json::Value> ValueForKeyOnLayer(std::string_view key, const ModelObject& layer) const = 0;
  // Immutable layers keep no values.
  virtual void SetValueForKeyOnLayer(base::json::Value value, std::string_view key, ModelObject& layer) = 0;
  // Values on the document itself, saved in its document data's userInfo.
  virtual std::optional<base::json::Value> ValueForKeyOnDocument(std::string_view key,
                                                                 const Document& document) const = 0;
  virtual void SetValueForKeyOnDocument(base::json::Value value, std::string_view key, Document& document) = 0;
};

}  // namespace sketchplugin::hostapi
