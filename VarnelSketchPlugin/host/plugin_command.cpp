/*
 * Keeps a plug-in's values inside the user info of model objects, in one map filed under the
 * plug-in identifier. The document calls find the root object of the document data and pass it to
 * the layer calls, so both kinds of value share one layout.
 */
#include "VarnelSketchPlugin/host/plugin_command.h"

#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/hostapi/model.h"

namespace sketchplugin::host {

StandInPluginCommand::StandInPluginCommand(std::string plugin_id, std::string command_id)
    : plugin_id_(std::move(plugin_id)), command_id_(std::move(command_id)) {}

std::optional<base::json::Value> StandInPluginCommand::ValueForKeyOnLayer(std::string_view key,
                                                                          const hostapi::ModelObject& layer) const {
  auto info = layer.UserInfo();
  // A missing map, something other than a map, or a missing key all read as no value.
  const auto* values = info.Find(plugin_id_);
  if (!values || !values->IsMap()) return std::nullopt;
  const auto* value = values->AsMap().Find(key);
  if (!value) return std::nullopt;
  // A clone, so that a caller who changes the result does not change the stored value.
  return value->Clone();
}

void StandInPluginCommand::SetValueForKeyOnLayer(base::json::Value value, std::string_view key,
                                                 hostapi::ModelObject& layer) {
  // The write is dropped without a sign to the caller.
  if (layer.IsImmutable()) return;
  auto info = layer.UserInfo();
  auto* values = info.Find(plugin_id_);
  if (!values || !values->IsMap()) {
    // Replaces whatever non-map stood here, and the pointer is looked up again because the old one
    // was null or led to the replaced entry.
    info.Set(plugin_id_, base::json::Map());
    values = info.Find(plugin_id_);
  }
  values->AsMap().Set(key, std::move(value));
}

std::optional<base::json::Value> StandInPluginCommand::ValueForKeyOnDocument(std::string_view key,
                                                                             const hostapi::Document& document) const {
  auto data = document.DocumentDataObject();
  if (!data) return std::nullopt;
  return ValueForKeyOnLayer(key, *data->Root());
}

void StandInPluginCommand::SetValueForKeyOnDocument(base::json::Value value, std::string_view key,
                                                    hostapi::Document& document) {
  auto data = document.DocumentDataObject();
  if (!data) return;
  SetValueForKeyOnLayer(std::move(value), key, *data->Root());
}

}  // namespace sketchplugin::host
