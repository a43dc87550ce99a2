// The plug-in's own values on layers and documents, kept by the host's
// plug-in command under the plug-in's identifier, and the persistent layer
// identifiers built on them: "RotamoIdentifier" (an upper-case UUID) and
// "OriginalSketchObjectID" (the layer's object id when it was assigned). A
// layer whose object id no longer matches is a copy and gets a new one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace sketchplugin::hostapi {
class Document;
class DocumentData;
class ModelObject;
class NotificationCenter;
class PluginCommand;
}  // namespace sketchplugin::hostapi

namespace sketchplugin::runtime {

// Posted with the commander as object and {"layer": the layer's object id,
// "old": the replaced identifier, "new": the new one}.
inline constexpr std::string_view kPersistentIdentifierChangedNotification = "kPersistentIdentifierChangedNotification";

class SketchCommander {
 public:
  // `center` receives the change notifications; none posts nothing.
  SketchCommander(std::shared_ptr<hostapi::PluginCommand> command, hostapi::NotificationCenter* center);

  std::string PluginIdentifier() const;

  // A missing value, key or target stores nothing and is logged.
  void SetValueOnLayer(const std::optional<base::json::Value>& value, std::string_view key, hostapi::ModelObject* layer);
  void SetValueOnDocument(const std::optional<base::json::Value>& value, std::string_view key,
                          hostapi::Document* document);
  std::optional<base::json::Value> ValueOnLayer(std::string_view key, const hostapi::ModelObject& layer) const;
  std::optional<base::json::Value> ValueOnDocument(std::string_view key, const hostapi::Document& document) const;

  // The layer's identifier; none for a copy or a layer without one.
  std::optional<std::string> FetchPersistentIdentifier(const hostapi::ModelObject* layer) const;
  bool LayerNeedsReplacingPersistentIdentifier(const hostapi::ModelObject& layer) const;
  // The outermost of the unbroken chain of ancestors, from the parent up,
  // that need a new identifier; the layer itself when its parent needs none.
  // The host's layers know no parent: `data` finds them from the layer's page.
  std::shared_ptr<hostapi::ModelObject> RootLayerNeedingReplacementPersistentIdentifier(
      const std::shared_ptr<hostapi::ModelObject>& layer, const hostapi::DocumentData& data) const;
  // The identifier after assigning one when needed (always with `override`).
  std::optional<std::string> AssignPersistentIdentifier(hostapi::ModelObject* layer, bool override = false);
  // The layer and, for groups, every layer below it, depth first.
  void AssignPersistentIdentifiersToTree(hostapi::ModelObject& layer);
  // The first layer with the identifier, the root first; shape groups are
  // not searched inside.
  std::shared_ptr<hostapi::ModelObject> FindLayerWithPersistentIdentifier(
      std::string_view identifier, const std::shared_ptr<hostapi::ModelObject>& root) const;

 private:
  std::optional<std::string> TextValue(std::string_view key, const hostapi::ModelObject& layer) const;

  std::shared_ptr<hostapi::PluginCommand> command_;
  hostapi::NotificationCenter* center_;
};

// One document with a commander, for selection and identifier work.
class SketchDocumentService {
 public:
  SketchDocumentService(const std::shared_ptr<hostapi::Document>& document, std::shared_ptr<SketchCommander> commander);

  // The document's selected layers, in the selection's order; none once the
  // document is gone.
  std::vector<std::shared_ptr<hostapi::ModelObject>> SelectedLayers() const;
  // The selected layers of none of the named classes.
  std::vector<std::shared_ptr<hostapi::ModelObject>> SelectedLayersExcept(const std::vector<std::string>& class_names) const;
  // Redraws the document's canvas; nothing once the document is gone.
  void Refresh() const;
  void EnsureConsistentIdentifiersForLayerTree(hostapi::ModelObject& layer) {
    commander_->AssignPersistentIdentifiersToTree(layer);
  }
  std::optional<std::string> FetchPersistentIdentifier(const hostapi::ModelObject* layer) const {
    return commander_->FetchPersistentIdentifier(layer);
  }
  std::shared_ptr<hostapi::ModelObject> FindLayerWithPersistentIdentifier(
      std::string_view identifier, const std::shared_ptr<hostapi::ModelObject>& root) const {
    return commander_->FindLayerWithPersistentIdentifier(identifier, root);
  }

 private:
  std::weak_ptr<hostapi::Document> document_;
  std::shared_ptr<SketchCommander> commander_;
};

}  // namespace sketchplugin::runtime
